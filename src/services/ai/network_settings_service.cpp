/*
 * Decides whether requests go through the system proxy. should_use_system_proxy runs the steps in
 * order: the on/off setting, the proxy entry from the environment, its host and port, and a TCP
 * probe; the first that fails gives false. The setting is on unless the environment variable or
 * the stored value turns it off.
 */
#include "services/ai/network_settings_service.h"

#include "core/errors.h"
#include "core/http.h"
#include "core/text.h"
#include "platform/settings_store.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvan {

namespace {

std::optional<std::string> env_non_empty(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as missing, so the search moves on to the next name.
    if (v && *v) {
        return std::string(v);
    }
    return std::nullopt;
}

} // namespace

bool NetworkSettingsService::use_system_proxy() const {
    // Once set, the variable decides alone: an empty value or a word outside this list, such as
    // "enabled", means off, and the stored value is not read.
    if (const char* env = std::getenv(ENVIRONMENT_NAME)) {
        std::string v = text::to_lower(text::trim(env));
        return v == "1" || v == "on" || v == "yes" || v == "true";
    }
    if (!settings_store::available()) {
        return true;
    }
    try {
        auto stored = settings_store::read(VALUE_NAME);
        if (!stored) {
            return true;
        }
        std::string v = text::trim(*stored);
        std::size_t used = 0;
        long long n = std::stoll(v, &used, 10);
        // stoll stops at the first character that doesn't fit: "1x" uses 1 of 2 characters and
        // counts as damaged, which means on. Empty or overflowing text throws and ends the same
        // way; "0" is off.
        if (used != v.size()) {
            return true;
        }
        return n != 0;
    } catch (const std::exception&) {
        return true;
    }
}

void NetworkSettingsService::set_use_system_proxy(bool enabled) const {
    if (!settings_store::available()) {
        throw RuntimeError("当前系统不支持保存代理设置。");
    }
    settings_store::write(VALUE_NAME, enabled ? "1" : "0");
}

std::optional<std::string> NetworkSettingsService::system_proxy_entry() {
    // The order is the priority: https names before http, and lower case before upper case within
    // each.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
        if (auto v = env_non_empty(name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, int>> NetworkSettingsService::proxy_host_port(const std::string& entry) {
    std::string e = text::trim(entry);
    if (e.find("://") == std::string::npos) {
        e = "http://" + e;
    }
    const auto parts = http::parse_url(e);
    if (!parts || parts->host.empty() || !parts->port || *parts->port <= 0) {
        return std::nullopt;
    }
    return std::make_pair(parts->host, *parts->port);
}

bool NetworkSettingsService::tcp_probe(const std::string& host, int port, double timeout_seconds) {
    using Clock = std::chrono::steady_clock;
    // One deadline is shared by the addresses tried, so a host with several doesn't multiply the
    // connection wait.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port_text = std::to_string(port);
    if (::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found) != 0 || !found) {
        return false;
    }
    bool connected = false;
    for (addrinfo* a = found; a && !connected; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and poll can limit the wait.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd, POLLOUT, 0};
            // A negative timeout would make poll wait without end, hence the test for time left.
            if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1) {
                int err = 0;
                socklen_t len = sizeof(err);
                // poll also wakes when the connection was refused; only SO_ERROR equal to 0 means
                // it was made.
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
        ::close(fd);
        if (Clock::now() >= deadline) {
            break;
        }
    }
    ::freeaddrinfo(found);
    return connected;
}

// The probe comes last because it alone uses the network. A proxy that is configured but not
// running gives false, so callers can connect directly instead of failing on it.
bool NetworkSettingsService::should_use_system_proxy() const {
    if (!use_system_proxy()) {
        return false;
    }
    auto entry = system_proxy_entry();
    if (!entry) {
        return false;
    }
    auto hp = proxy_host_port(*entry);
    if (!hp) {
        return false;
    }
    return tcp_probe(hp->first, hp->second, PROBE_TIMEOUT_SECONDS);
}

} // namespace zorvan
