#include "support/test_support.h"

#include "core/files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace zorvan::test {

TempDir::TempDir() : path_(files::make_private_temp_dir("zorvan-test-")) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int run_in_child(const std::function<void()>& fn) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -2;
    }
    if (pid == 0) {
        try {
            fn();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

void kill_self() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(9); // not reached
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) {
        old_ = std::string(v);
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

EnvGuard::~EnvGuard() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::filesystem::path test_data_dir() {
    if (const char* v = std::getenv("ZORVAN_TEST_DATA")) {
        if (std::filesystem::is_directory(v)) {
            return v;
        }
    }
    return {};
}

} // namespace zorvan::test
