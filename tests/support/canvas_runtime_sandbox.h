#pragma once

// A private world for the canvas runtime: a temporary canvas home holding the fake canvas program, a
// reserved loopback port the program listens on, a temporary per-user folder, an in-memory vault and a
// virtual clock, so that the runtime's waits take milliseconds.

#include "core/files.h"
#include "core/json_text.h"
#include "platform/credential_vault.h"
#include "platform/process.h"
#include "services/canvas/infinite_canvas_runtime.h"
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zorvan::test {

// Polls `done` every 10 ms for at most 10 s (a bound for a slow machine, not a time-out under test).
template <class Done> bool eventually(Done done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A loopback port nobody listens on, kept for this object's lifetime. It lies below the kernel's
// ephemeral range, so no socket bound to port 0 and no outgoing connection is ever given it, and a lock
// in the abstract socket namespace keeps the other test processes off it: it stays free between being
// chosen here and being bound by a program started later (a port merely released is not).
class ReservedLoopbackPort {
public:
    ReservedLoopbackPort() {
        const int first = 20000;
        const int end = ephemeral_low();
        std::random_device seed;
        const int span = end - first;
        const int start = static_cast<int>(seed() % static_cast<unsigned>(span));
        for (int i = 0; i < span && port_ == 0; ++i) {
            const int candidate = first + (start + i) % span;
            if (take_lock(candidate) && bindable(candidate)) {
                port_ = candidate;
            } else if (lock_ >= 0) {
                ::close(lock_);
                lock_ = -1;
            }
        }
    }
    ~ReservedLoopbackPort() {
        if (lock_ >= 0) {
            ::close(lock_);
        }
    }
    ReservedLoopbackPort(const ReservedLoopbackPort&) = delete;
    ReservedLoopbackPort& operator=(const ReservedLoopbackPort&) = delete;

    int port() const {
        return port_;
    }

private:
    static int ephemeral_low() {
        int low = 32768;
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range >> low;
        return low > 20100 ? low : 32768;
    }
    bool take_lock(int candidate) {
        lock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "zorvan-test-port-" + std::to_string(candidate);
        std::memcpy(address.sun_path + 1, name.data(), name.size()); // abstract: sun_path[0] stays 0
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        return lock_ >= 0 && ::bind(lock_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    static bool bindable(int candidate) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(candidate));
        const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return ok;
    }

    int lock_ = -1;
    int port_ = 0;
};

// Virtual seconds: a sleep advances them at once and really sleeps a fraction of them (an eighth unless
// told), so that a process being started or stopped still gets real time to do it. Waiting for a child's
// exit ends as soon as it exits, so it keeps its real bound. The last clock made is the one in use.
class VirtualClock {
public:
    explicit VirtualClock(double real_fraction = 1.0 / 8) {
        auto now = now_;
        InfiniteCanvasRuntime::set_clock_for_tests(
            {[now] { return now->load(); },
             [now, real_fraction](double seconds) {
                 now->store(now->load() + seconds);
                 std::this_thread::sleep_for(std::chrono::duration<double>(seconds * real_fraction));
             },
             [now](pid_t pid, double seconds) {
                 bool gone = process::wait_for_exit(
                     pid, std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
                 now->store(now->load() + seconds);
                 return gone;
             }});
    }
    ~VirtualClock() { InfiniteCanvasRuntime::set_clock_for_tests({}); }
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    double now() const { return now_->load(); }

private:
    std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(0.0);
};

// A child started by a test (an "earlier run's" canvas); killed and reaped at the end.
struct SpawnedCanvas {
    pid_t pid = 0;
    ~SpawnedCanvas() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // True once the process has ended (and is reaped).
    bool exited() {
        if (pid <= 0) {
            return true;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = 0;
            return true;
        }
        return false;
    }
};

class CanvasRuntimeSandbox {
public:
    CanvasRuntimeSandbox()
        : base_url_("http://127.0.0.1:" + std::to_string(reserved_.port())),
          vault_(std::make_shared<credential_vault::InMemoryVault>()) {
        credential_vault::set_vault_for_tests(vault_);
        std::filesystem::create_directories(home());
#ifdef ZORVAN_FAKE_CANVAS_HOME
        std::filesystem::copy_file(std::filesystem::path(ZORVAN_FAKE_CANVAS_HOME) / "vuda", home() / "vuda");
#endif
        InfiniteCanvasRuntime::set_application_for_tests(dir / "app" / "bin", false);
    }
    ~CanvasRuntimeSandbox() {
        InfiniteCanvasRuntime::_end_child_for_tests();
        InfiniteCanvasRuntime::set_application_for_tests(std::nullopt, std::nullopt);
        credential_vault::set_vault_for_tests(nullptr);
    }
    CanvasRuntimeSandbox(const CanvasRuntimeSandbox&) = delete;
    CanvasRuntimeSandbox& operator=(const CanvasRuntimeSandbox&) = delete;

    TempDir dir;
    std::filesystem::path home() const {
        return dir / "home";
    }
    const std::string& base_url() const {
        return base_url_;
    }
    int port() const {
        return reserved_.port();
    }
    std::shared_ptr<credential_vault::InMemoryVault> vault() const {
        return vault_;
    }
    // What the canvas started by the runtime recorded of its environment.
    std::filesystem::path env_record() const {
        return dir / "canvas_env.json";
    }

    Json read_env_record() const {
        if (!eventually([&] { return std::filesystem::exists(env_record()); })) {
            return Json::object();
        }
        return json_text::loads(files::read_bytes(env_record()));
    }

    // Starts the fake program as an earlier run would have left it, with `token` and extra knobs, and
    // waits until it answers.
    SpawnedCanvas spawn(const std::string& token,
                        std::map<std::string, std::optional<std::string>> knobs = {}) const {
        process::SpawnOptions options;
        options.working_dir = home();
        options.discard_output = true;
        options.env = std::move(knobs);
        options.env["PELMORA_CANVAS_RUNTIME_TOKEN"] = token;
        options.env["FAKE_CANVAS_ENV_FILE"] = (dir / "earlier_env.json").string();
        SpawnedCanvas spawned;
        spawned.pid = process::spawn_detached(home() / "vuda", {}, options);
        eventually([&] { return InfiniteCanvasRuntime().is_running(base_url_); });
        return spawned;
    }

    // The state file of an earlier run.
    void write_state(const std::string& stored_token, const std::filesystem::path& canvas_home) const {
        InfiniteCanvasRuntime::_write_state(Json{{"pid", 1},
                                                 {"token", stored_token},
                                                 {"home", canvas_home.string()},
                                                 {"base_url", base_url_},
                                                 {"started_at", 1.5}});
    }

private:
    ReservedLoopbackPort reserved_;
    std::string base_url_;
    std::shared_ptr<credential_vault::InMemoryVault> vault_;

public:
    EnvGuard local{"LOCALAPPDATA", (dir / "local").string()};
    EnvGuard canvas_home{"PELMORA_CANVAS_HOME", home().string()};
    EnvGuard results{"PELMORA_CANVAS_RESULTS_DIR", (dir / "results").string()};
    EnvGuard fake_port{"FAKE_CANVAS_PORT", std::to_string(reserved_.port())};
    EnvGuard fake_record{"FAKE_CANVAS_ENV_FILE", env_record().string()};
    EnvGuard no_autodl{"AUTODL_ART_TOKEN", std::nullopt};
    EnvGuard no_agnes{"AGNES_API_KEY", std::nullopt};
    EnvGuard no_token{"PELMORA_CANVAS_RUNTIME_TOKEN", std::nullopt};
    EnvGuard no_data{"PELMORA_CANVAS_DATA", std::nullopt};
    EnvGuard no_legacy{"FAKE_CANVAS_LEGACY", std::nullopt};
    EnvGuard no_version{"FAKE_CANVAS_VERSION", std::nullopt};
    EnvGuard no_service{"FAKE_CANVAS_SERVICE", std::nullopt};
    EnvGuard no_features{"FAKE_CANVAS_FEATURES", std::nullopt};
    EnvGuard no_busy{"FAKE_CANVAS_BUSY", std::nullopt};
    EnvGuard no_managed{"FAKE_CANVAS_MANAGED", std::nullopt};
};

} // namespace zorvan::test
