#include "services/project/project_lock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

struct HeldLock {
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
};

std::mutex& held_guard() {
    static std::mutex guard;
    return guard;
}

// The locks this process holds, one descriptor each (a second descriptor on the same file would be
// refused by the first one's lock).
std::vector<HeldLock>& held_locks() {
    static std::vector<HeldLock> locks;
    return locks;
}

// The live process the lock file names, 0 when it names none that lives.
long holder_named_in(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    long pid = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < 100000000; ++i) {
        pid = pid * 10 + (buf[i] - '0');
    }
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
        return 0;
    }
    return pid;
}

} // namespace

ProjectLockAttempt take_project_lock(const fs::path& root) {
    const fs::path file = root / PROJECT_LOCK_FILE_NAME;
    std::lock_guard<std::mutex> guard(held_guard());
    auto& locks = held_locks();
    // A held lock whose file is gone belongs to a folder that was deleted: let its descriptor go. A folder
    // that was moved or renamed keeps its lock.
    locks.erase(std::remove_if(locks.begin(), locks.end(),
                               [](const HeldLock& held) {
                                   struct stat st {};
                                   if (::fstat(held.fd, &st) == 0 && st.st_nlink > 0) {
                                       return false;
                                   }
                                   ::close(held.fd);
                                   return true;
                               }),
                locks.end());
    struct stat current {};
    if (::stat(file.c_str(), &current) == 0) {
        for (const HeldLock& held : locks) {
            if (held.dev == current.st_dev && held.ino == current.st_ino) {
                return {true, 0};
            }
        }
    }
    // Close-on-exec: a program this process starts must not keep the project locked after it ends.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return {true, 0};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK || err == EAGAIN) {
            const long holder = holder_named_in(fd);
            ::close(fd);
            return {false, holder};
        }
        ::close(fd);
        return {true, 0};
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return {true, 0};
    }
    locks.push_back(HeldLock{st.st_dev, st.st_ino, fd});
    return {true, 0};
}

} // namespace zorvan
