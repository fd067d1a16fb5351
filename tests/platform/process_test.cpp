/*
 * Starts real processes and a real local server, then checks what the process helpers report about
 * them. The first test spawns a shell with a background child, lets a short wait run out, ends the
 * group and confirms that both are gone. Its order matters: the later checks need a pid that has
 * already exited. The second test looks up the owner of a port while the server listens and again
 * after it stops.
 */
#include "core/files.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace zorvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gone, or a zombie nobody has reaped yet (a container's first process may never reap orphans).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the one to trust. In "12 (sh) Z" it is at index 6 and the state letter at 8.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Process, WaitForExitHasABoundAndTerminateEndsTheWholeGroup) {
    test::TempDir dir;
    const fs::path grandchild_file = dir / "grandchild";
    // The shell leads its own session; its background child belongs to the same process group.
    const pid_t pid = process::spawn_detached(
        "/bin/sh", {"-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", grandchild_file.string()});
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            // WNOHANG gives 0 while the child still runs, as after a failed assertion. The
            // negative pid then kills its whole group.
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    pid_t grandchild = 0;
    for (int i = 0; i < 1000 && grandchild == 0; ++i) {
        // The file may be absent or still empty; the pid then stays 0 and the loop tries again.
        std::ifstream in(grandchild_file);
        in >> grandchild;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(grandchild, 0);

    EXPECT_FALSE(process::wait_for_exit(pid, 30ms));
    EXPECT_TRUE(process::is_running(pid));
    EXPECT_TRUE(process::terminate(pid, true));
    EXPECT_TRUE(process::wait_for_exit(pid, 10s));
    EXPECT_FALSE(process::is_running(pid));
    bool grandchild_ended = false;
    // The grandchild is no child of this process, so waitpid cannot watch it; its state is polled
    // instead.
    for (int i = 0; i < 1000 && !grandchild_ended; ++i) {
        grandchild_ended = ended(grandchild);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(grandchild_ended);
    // Ending what has gone already counts as done; waiting for it returns at once.
    EXPECT_TRUE(process::terminate(pid, false));
    EXPECT_TRUE(process::wait_for_exit(pid, 0ms));
    EXPECT_FALSE(process::terminate(0));
}

TEST(Process, ListeningPortOwner) {
    httplib::Server server;
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(process::listening_port_owner(port), ::getpid());
    server.stop();
    thread.join();
    EXPECT_EQ(process::listening_port_owner(port), std::nullopt);
    EXPECT_EQ(process::listening_port_owner(0), std::nullopt);
    // 70000 is above 65535, the highest TCP port.
    EXPECT_EQ(process::listening_port_owner(70000), std::nullopt);
}

} // namespace
} // namespace zorvan
