#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Child processes without a shell: an argument vector, a new session, no inherited descriptors.
namespace zorvan::process {

struct SpawnOptions {
    std::filesystem::path working_dir;                     // empty: the current folder
    std::map<std::string, std::optional<std::string>> env; // added (value) or removed (nullopt)
    bool discard_output = false;                           // stdout and stderr to /dev/null
};

// Starts `program` with `args` (argv[1..]) in a new session and does not wait for it.
// Returns the process id; throws OSError when it cannot be started.
pid_t spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const SpawnOptions& options = {});

// True while a process with that id exists (a zombie child counts as gone once reaped by the caller).
bool is_running(pid_t pid);

// Ends the process at once (SIGKILL); with `group`, its whole process group, whose leader it must be
// (every process started by spawn_detached leads its own session). A process that is already gone
// counts as ended. False when the signal is refused.
bool terminate(pid_t pid, bool group = false);

// Waits up to `bound` for the process to exit (a child of ours is reaped); true once it is gone.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds bound);

// The id of a process that listens on this TCP port of the machine (IPv4 or IPv6), from /proc/net/tcp,
// /proc/net/tcp6 and the socket links in /proc/<pid>/fd; nullopt when none is found or the owner's
// descriptors cannot be read (another user's process).
std::optional<pid_t> listening_port_owner(int port);

} // namespace zorvan::process
