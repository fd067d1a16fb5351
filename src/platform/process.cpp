#include "platform/process.h"

#include "core/errors.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zorvan::process {

pid_t spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const SpawnOptions& options) {
    std::vector<std::string> argv_store;
    argv_store.push_back(program.string());
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // Environment: ours, with the requested additions and removals.
    std::map<std::string, std::string> env_map;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) {
            env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            env_map[name] = *value;
        } else {
            env_map.erase(name);
        }
    }
    std::vector<std::string> env_store;
    for (const auto& [name, value] : env_map) {
        env_store.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : env_store) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.discard_output) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nothing but the three standard descriptors reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.working_dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        throw OSError("无法启动程序：" + program.string() + "\n" + std::strerror(rc));
    }
    return pid;
}

bool is_running(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        return false; // our child, now reaped
    }
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool terminate(pid_t pid, bool group) {
    if (pid <= 0) {
        return false;
    }
    if (::kill(group ? -pid : pid, SIGKILL) == 0) {
        return true;
    }
    if (errno == ESRCH) {
        // The process (or the whole group) has gone already. A group whose leader was reaped but
        // whose members still run answers the group signal above, so ESRCH really means gone.
        return true;
    }
    return false;
}

namespace {

// Reaps the process when it is our child and has exited; true when it is gone.
bool reaped_or_gone(pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        return true;
    }
    if (r < 0 && errno == ECHILD) {
        // Not our child: gone when no process of that id remains.
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    return false;
}

} // namespace

bool wait_for_exit(pid_t pid, std::chrono::milliseconds bound) {
    if (pid <= 0) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // A pidfd wakes us the moment the process ends; where the kernel has none, poll every 10 ms.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno == ESRCH) {
        reaped_or_gone(pid);
        return true;
    }
    bool gone = false;
    while (!(gone = reaped_or_gone(pid))) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        if (fd >= 0) {
            pollfd entry{fd, POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return gone;
}

namespace {

// Socket inodes in LISTEN state (st 0A) on the port, from one /proc/net table.
void listening_inodes(const char* table, int port, std::set<std::string>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >>
              inode)) {
            continue;
        }
        auto colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A" || inode == "0") {
            continue;
        }
        try {
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
                inodes.insert(inode);
            }
        } catch (const std::exception&) {
            // A line whose port is no number names no listening socket.
        }
    }
}

} // namespace

std::optional<pid_t> listening_port_owner(int port) {
    if (port <= 0 || port > 65535) {
        return std::nullopt;
    }
    std::set<std::string> inodes;
    listening_inodes("/proc/net/tcp", port, inodes);
    listening_inodes("/proc/net/tcp6", port, inodes);
    if (inodes.empty()) {
        return std::nullopt;
    }
    std::set<std::string> links;
    for (const auto& inode : inodes) {
        links.insert("socket:[" + inode + "]");
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    std::optional<pid_t> found;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code fd_ec;
        for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
             fd.increment(fd_ec)) {
            std::error_code link_ec;
            fs::path target = fs::read_symlink(fd->path(), link_ec);
            if (!link_ec && links.count(target.string())) {
                pid_t pid = static_cast<pid_t>(std::stol(name));
                // The lowest id: the listening parent rather than a worker that inherited the socket.
                if (!found || pid < *found) {
                    found = pid;
                }
                break;
            }
        }
    }
    return found;
}

} // namespace zorvan::process
