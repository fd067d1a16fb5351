#pragma once

#include "core/errors.h"

#include <filesystem>

namespace zorvan {

// One project, one writer: the process that opens a project holds an exclusive flock on a file in the
// project folder that names its pid. The system drops the lock when that process ends, however it ends,
// so a lock left by a crashed copy is simply free again.
inline constexpr const char* PROJECT_LOCK_FILE_NAME = ".zorvan-open.lock";

// Another live process has the project open.
class ProjectInUseError : public RuntimeError {
public:
    ProjectInUseError(const std::string& message, long holder_pid)
        : RuntimeError(message), holder_pid_(holder_pid) {}
    // The holder named by the lock file; 0 when it names none.
    long holder_pid() const { return holder_pid_; }

private:
    long holder_pid_ = 0;
};

struct ProjectLockAttempt {
    bool taken = false;  // this process holds the lock (now or from before)
    long holder_pid = 0; // when not taken: the pid the lock file names (0 when none)
};

// Takes the lock of the project folder `root` for this process, or keeps the one it holds already. The
// lock stays until the process ends or the folder is gone. A file system that keeps no locks gives the
// lock as taken, so such a project opens as it always did.
ProjectLockAttempt take_project_lock(const std::filesystem::path& root);

} // namespace zorvan
