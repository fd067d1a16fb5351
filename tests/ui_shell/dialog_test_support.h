#pragma once

#include "platform/settings_store.h"
#include "support/test_support.h"
#include "ui_shell/fake_prompter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

namespace zorvan::test {

// Runs the event loop until `done` holds; gives up after a generous bound so that a fault fails
// instead of hanging (no test relies on the bound being reached).
inline bool spin_until(const std::function<bool()>& done, int bound_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > bound_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    QCoreApplication::processEvents();
    return true;
}

// A loopback service that accepts connections and never answers: the kernel completes the handshake of
// every client in the listen backlog, and nothing is ever read or written. Closing it resets the waiting
// clients, so that their requests end at once.
class StalledServer {
public:
    StalledServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~StalledServer() { close(); }
    StalledServer(const StalledServer&) = delete;
    StalledServer& operator=(const StalledServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Per-user folder, settings file and prompter of one widget test.
class DialogFixture {
public:
    DialogFixture() : prompter(std::make_shared<FakePrompter>()), scoped(prompter) {
        settings_store::set_file_for_tests(dir / "settings.ini");
    }
    ~DialogFixture() { settings_store::set_file_for_tests({}); }

    TempDir dir;
    EnvGuard local{"LOCALAPPDATA", (dir / "local").string()};
    std::shared_ptr<FakePrompter> prompter;
    ScopedPrompter scoped;
};

} // namespace zorvan::test
