#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Process control for the updater: waiting for a process by id, starting a detached program and ending
// a rejected one.
namespace zorvan::updater::process {

// Waits until the process `pid` (any process, not only a child) has exited. Returns true when it is
// gone, false when it still runs after `timeout`. A process that cannot be opened counts as gone.
bool wait_for_exit(long long pid, std::chrono::milliseconds timeout);

// A program started by `spawn_detached`. It runs in a session of its own, so it survives the updater.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid() const { return pid_; }
    // True once the program has ended (it is not reaped, so the id cannot be reused meanwhile).
    bool has_exited() const;
    // Nothing while it runs; then its exit status, or minus the signal that ended it.
    std::optional<int> exit_code() const;
    // SIGTERM, then SIGKILL when it is still there; waits at most `wait` in all and reaps it.
    // Every error is ignored.
    void end(std::chrono::milliseconds wait);

private:
    pid_t pid_ = -1;
};

// Starts `exe` without arguments, with `cwd` as working folder, the updater's environment plus
// `extra_env` ("NAME=value" entries replacing variables of the same name), in a new session and with
// no descriptor other than the standard three inherited. Throws std::system_error when it cannot start.
Child spawn_detached(const std::filesystem::path& exe, const std::filesystem::path& cwd,
                     const std::vector<std::string>& extra_env = {});

} // namespace zorvan::updater::process
