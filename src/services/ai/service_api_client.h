#pragma once

#include "core/errors.h"
#include "core/json.h"

#include <functional>
#include <optional>
#include <string>

// The one JSON-over-HTTPS client of the vendor's own service (update check, announcements, rule
// catalog, rule resolution) and the thin gateway that the update check and the announcements use.
namespace zorvan {

class ServiceApiError : public RuntimeError {
public:
    ServiceApiError(const std::string& message, std::string code = "", int status = 0)
        : RuntimeError(message), code_(std::move(code)), status_(status) {}
    const std::string& code() const { return code_; }
    int status() const { return status_; }

private:
    std::string code_;
    int status_;
};

class ServiceRequestError : public RuntimeError {
public:
    ServiceRequestError(const std::string& message, std::string code = "")
        : RuntimeError(message), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

class ServiceApiClient {
public:
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 12.0;
    // Replies larger than this are refused as unreadable.
    static constexpr std::uint64_t MAX_REPLY_BYTES = 32ull * 1024 * 1024;

    static constexpr const char* NOT_CONFIGURED_MESSAGE = "尚未配置官方服务地址，暂时无法连接服务。";
    static constexpr const char* INSECURE_MESSAGE = "官方服务地址必须使用 HTTPS；只有本机开发地址才允许使用 HTTP。";
    static constexpr const char* REFUSED_MESSAGE = "官方服务返回了失败结果，请稍后重试。";
    static constexpr const char* UNAVAILABLE_MESSAGE = "官方服务暂时不可用，请稍后重试。";
    static constexpr const char* UNREACHABLE_MESSAGE = "无法连接官方服务，请检查网络后重试。";

    // Whether a request goes through the system proxy; asked before every request.
    using ProxyDecision = std::function<bool()>;

    // Without a base URL, SERVICE_API_BASE; trailing "/" removed. Nothing is checked here.
    explicit ServiceApiClient(std::optional<std::string> base_url = std::nullopt,
                              std::optional<double> timeout_seconds = std::nullopt,
                              ProxyDecision proxy_decision = nullptr);

    const std::string& base_url() const { return base_url_; }
    double timeout() const { return timeout_; }

    Json check_update(const std::string& current_version) const;
    Json list_announcements() const;
    Json list_rule_packs(const std::string& channel = "stable") const;
    Json resolve_rule_pack(const std::string& rule_id, const std::string& version = "",
                           const std::string& channel = "stable") const;

    // The base URL when it may be used; ServiceApiError SERVICE_NOT_CONFIGURED or
    // INSECURE_SERVICE_ENDPOINT otherwise.
    std::string _validated_base_url() const;
    Json _request(const std::string& method, const std::string& path,
                  const std::optional<Json>& payload = std::nullopt) const;

private:
    std::string base_url_;
    double timeout_;
    ProxyDecision proxy_decision_;
};

class ServiceGateway {
public:
    ServiceGateway();
    // A gateway over a given client (tests).
    explicit ServiceGateway(ServiceApiClient client);

    Json check_update(const std::string& current_version = "") const;
    Json list_announcements() const;

private:
    ServiceApiClient client_;
};

} // namespace zorvan
