#pragma once

#include <optional>
#include <string>

namespace zorvan {

// The user's proxy preference and the per-request choice between the system proxy and a direct
// connection. On Linux the system proxy configuration is the https_proxy / http_proxy environment
// (lower-case names first).
class NetworkSettingsService {
public:
    static constexpr const char* VALUE_NAME = "UseSystemProxy";
    static constexpr const char* ENVIRONMENT_NAME = "PELMORA_USE_SYSTEM_PROXY";
    static constexpr double PROBE_TIMEOUT_SECONDS = 0.35;

    bool use_system_proxy() const;
    // True only when the preference is on and the configured proxy accepts a TCP connection within the
    // probe time-out; blocks for up to that long.
    bool should_use_system_proxy() const;
    void set_use_system_proxy(bool enabled) const;

    // The system proxy entry: the https entry, else the http entry; nullopt when neither is set.
    static std::optional<std::string> system_proxy_entry();
    // Host and port of a proxy entry ("http://" assumed without a scheme); nullopt when either is missing.
    static std::optional<std::pair<std::string, int>> proxy_host_port(const std::string& entry);
    // A TCP connection attempt that is closed at once.
    static bool tcp_probe(const std::string& host, int port, double timeout_seconds);
};

} // namespace zorvan
