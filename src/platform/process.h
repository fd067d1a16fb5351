#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Child processes without a shell: an argument vector, a new session, no inherited descriptors.
namespace zorvan::process {

struct SpawnOptions {
    std::filesystem::path working_dir;                       // empty: the current folder
    std::map<std::string, std::optional<std::string>> env;   // added (value) or removed (nullopt)
    bool discard_output = false;                             // stdout and stderr to /dev/null
};

// Starts `program` with `args` (argv[1..]) in a new session and does not wait for it.
// Returns the process id; throws OSError when it cannot be started.
pid_t spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const SpawnOptions& options = {});

// True while a process with that id exists (a zombie child counts as gone once reaped by the caller).
bool is_running(pid_t pid);

} // namespace zorvan::process
