#pragma once

#include "core/json.h"

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvan {

// Looks after the outside canvas program as a process on this machine: finds its home, starts it there
// as a child with an environment of its own, checks that what answers on the canvas address is a
// compatible canvas, replaces an incompatible one or one left running by an earlier run, stops it before
// an application update, and points a running canvas to the generated-results folder.
//
// Callers create a new instance for each use. The child handle and the re-entrant lifecycle lock are
// shared by every instance of the process. Lifecycle operations report refusals as false plus a Chinese
// message in `last_error`; only the address rule of `ensure_running` raises.
class InfiniteCanvasRuntime {
public:
    static constexpr const char* DEFAULT_BASE_URL = "http://127.0.0.1:3000";
    static constexpr const char* MIN_CANVAS_VERSION = "2026.09.12";
    static constexpr std::array<const char*, 3> REQUIRED_FEATURES{"vinted_seedance", "canvas_bridge_v2",
                                                                  "runtime_control_v1"};
    static constexpr const char* SERVICE_NAME = "zorv-zavororo-zavedi";
    static constexpr const char* ENV_HOME = "PELMORA_CANVAS_HOME";
    static constexpr double DEFAULT_TIMEOUT = 25.0;

    // The canvas executables, tried in this order before any other executable of the home.
    static constexpr std::array<const char*, 3> EXECUTABLE_NAMES{"vuda", "ZorvanAIGC画布", "Zavororo-Zavedi"};
    // The entry script, run by the home's own interpreter (else the system's) when the home has no
    // executable; the interpreter's executables never count as the canvas program.
    static constexpr const char* ENTRY_SCRIPT = "main.py";
    static constexpr const char* PRIVATE_INTERPRETER = "python/bin/python3";
    static constexpr const char* SYSTEM_INTERPRETER = "/usr/bin/python3";
    static constexpr std::array<const char*, 2> INTERPRETER_NAMES{"python", "python3"};

    std::string last_error;
    // After a start that could not read the canvas's saved keys from the keyring (locked or unreadable):
    // what happened and what to do, in Chinese, the system's own text after "详细信息："; else empty.
    std::string key_notice;

    // ---- probes (no lock) ----
    // True when the canvas client's probe succeeds at the address; a refused address gives false.
    bool is_running(const std::string& base_url) const;
    // The health object, or nothing (no answer, error status, not a JSON object, refused address).
    std::optional<Json> runtime_health(const std::string& base_url) const;
    bool is_compatible_running(const std::string& base_url) const;

    // ---- lifecycle (hold the lifecycle lock) ----
    // True when a compatible canvas answers, after replacing an incompatible one and starting the program
    // when needed; `on_wait` runs at every poll. A non-local address raises the address rule's ValueError.
    bool ensure_running(const std::string& base_url = DEFAULT_BASE_URL,
                        double timeout_seconds = DEFAULT_TIMEOUT, const std::function<void()>& on_wait = {});
    // Restarts a canvas left running by an earlier run so that it runs as this run's child; nothing
    // answering and a busy canvas both give true.
    bool prepare_for_session(const std::optional<std::string>& base_url = std::nullopt);
    // True when no canvas started from inside install_root is still running afterwards.
    bool stop_for_application_update(const std::filesystem::path& install_root);

    // ---- no lock ----
    // The page address with the canvas build id in its `canvas_build` query key.
    std::string cache_busted_page_url(const std::string& page_url) const;
    std::optional<std::filesystem::path> discover_home() const;
    // Tells a running canvas where to write generated results; every failure is ignored.
    void sync_generated_results_dir(const std::string& path) const;

    // ---- rules, exposed for tests ----
    static bool _is_compatible(const std::optional<Json>& health);
    // Every run of digits as an integer, padded with zeros, the first four.
    static std::array<long long, 4> _version_key(const std::string& version);
    static std::string _compatibility_message(const std::optional<Json>& health);
    // 32 random bytes, URL-safe base64 without padding.
    static std::string _new_runtime_token();
    // Program and arguments for a home; empty when the home has nothing to start.
    static std::vector<std::string> _start_command(const std::filesystem::path& home);
    static bool _looks_like_home(const std::filesystem::path& folder);
    // The query of `url` with `key` set to `value` (form encoding); scheme, host, path, fragment kept.
    static std::string _with_query_value(const std::string& url, const std::string& key,
                                         const std::string& value);

    // The state file "canvas_runtime.json" in the per-user folder, and its reader (a damaged file is an
    // empty object) and writer (through "canvas_runtime.tmp", mode 0600; errors ignored).
    static std::filesystem::path state_file();
    static Json read_state();
    static void _write_state(const Json& state);
    // The token in the state file: sealed per user where the system can, else plain.
    static std::string _seal_token(const std::string& token);
    static std::string _open_token(const std::string& stored);

    // ---- test seams ----
    // Every wait goes through this clock (seconds). An empty member keeps the real one.
    struct Clock {
        std::function<double()> now;
        std::function<void(double seconds)> sleep;
        std::function<bool(pid_t pid, double seconds)> wait_for_exit;
    };
    static void set_clock_for_tests(Clock clock);
    // The application root (the executable's folder) and whether the program counts as installed;
    // nullopt restores what the running executable says.
    static void set_application_for_tests(std::optional<std::filesystem::path> root,
                                          std::optional<bool> installed);
    static std::filesystem::path application_root();
    static bool is_installed();
    // The child this process started last and still holds, or nothing.
    static std::optional<pid_t> _child_pid();
    // Ends a child still held (with its process group) and forgets it.
    static void _end_child_for_tests();

private:
    bool replace_running(const std::string& base_url, const std::optional<Json>& health);
    bool managed_shutdown(const std::string& base_url);
    bool legacy_stop(const std::string& base_url);
    bool start(const std::string& base_url);
    // Polls the probe every 0.2 s for up to `seconds`; true once nothing answers.
    bool wait_until_silent(const std::string& base_url, double seconds) const;
    void set_default_error(const char* message);
};

} // namespace zorvan
