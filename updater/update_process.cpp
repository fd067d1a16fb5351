/*
 * Starts a program in its own session and watches or stops processes by id. spawn_detached returns
 * a Child holding the new id; exit_code and has_exited look at it without reaping, and end
 * signals, waits and reaps. wait_for_exit needs no parent relation: it uses a pidfd or, where the
 * kernel has none, polls the id.
 */
#include "update_process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zorvan::updater::process {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Headers without the call number give ENOSYS, just as an old kernel does, so wait_for_exit takes
// the same fallback.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Waits on a pidfd with poll, resuming after signals with the time that is left.
bool poll_pidfd(int fd, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        // poll waits forever on a negative timeout, so a passed deadline becomes 0 and the
        // descriptor is still checked once.
        if (left.count() < 0) {
            left = milliseconds(0);
        }
        pollfd pfd{fd, POLLIN, 0};
        int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (n > 0) {
            return true;
        }
        if (n == 0) {
            return false;
        }
        if (errno != EINTR) {
            return true; // the descriptor is unusable: treat the process as gone rather than hang
        }
    }
}

bool process_exists(pid_t pid) {
    // Signal 0 only tests the id; EPERM means the process exists but may not be signalled.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

bool wait_for_exit(long long pid, milliseconds timeout) {
    if (pid <= 0 || pid > INT_MAX) {
        return true; // no such process can be opened
    }
    const auto p = static_cast<pid_t>(pid);
    int fd = open_pidfd(p);
    if (fd >= 0) {
        bool gone = poll_pidfd(fd, timeout);
        ::close(fd);
        return gone;
    }
    if (errno != ENOSYS) {
        return true; // cannot be opened: already gone
    }
    // Kernels without pidfd: poll for the id.
    const auto deadline = Clock::now() + timeout;
    while (process_exists(p)) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
}

bool Child::has_exited() const {
    return exit_code().has_value();
}

std::optional<int> Child::exit_code() const {
    if (pid_ <= 0) {
        return -SIGKILL;
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the status in place, so this can be called again and the id stays taken until
    // end reaps the child. While the child runs, WNOHANG makes the call succeed with si_pid 0.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == ECHILD) {
            return -SIGKILL; // gone without a status to read: not a clean exit
        }
        return std::nullopt;
    }
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    // Exit status 3 gives 3 and death by SIGTERM (15) gives -15, so a signal cannot be mistaken
    // for an exit status.
    return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

void Child::end(milliseconds wait) {
    if (pid_ <= 0) {
        return;
    }
    // The child is not reaped before this point, so its id still names it (or its zombie).
    const auto term_phase = wait * 4 / 5;
    if (!has_exited()) {
        ::kill(pid_, SIGTERM);
        // With a wait of 10 s, SIGTERM gets 8 s and SIGKILL the remaining 2 s.
        if (!wait_for_exit(pid_, term_phase)) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(pid_, wait - term_phase);
        }
    }
    ::waitpid(pid_, nullptr, WNOHANG);
    pid_ = -1;
}

Child spawn_detached(const std::filesystem::path& exe, const std::filesystem::path& cwd,
                     const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& extra : extra_env) {
            if (extra.substr(0, extra.find('=')) == name) {
                replaced = true;
            }
        }
        // An inherited variable gives way to the entry of the same name in extra_env.
        if (!replaced) {
            env_text.push_back(std::move(entry));
        }
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    // Pointers are taken only once env_text is complete, since growing the vector could move the
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string exe_text = exe.string();
    std::vector<char*> argv{exe_text.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    std::string cwd_text = cwd.string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());
    // Closes the descriptors from 3 up; standard input, output and error stay inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    // Blocked and ignored signals survive exec, so both are reset; otherwise the child could start
    // with SIGTERM blocked and end would have to wait for SIGKILL.
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe_text.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "无法启动 " + exe_text);
    }
    return Child(pid);
}

} // namespace zorvan::updater::process
