/*
 * Sends JSON requests to the configured service and turns each outcome into a JSON object or a
 * ServiceApiError. The public calls only pick a method, path and payload; _request checks the
 * address, sends, then judges transport, status, body and the "ok" member in that order.
 * ServiceGateway wraps two of those calls and rethrows their errors as ServiceRequestError, so its
 * callers deal with one error type. The client's settings are fixed at construction, and the proxy
 * question is asked again for each request.
 */
#include "services/ai/service_api_client.h"

#include "core/config.h"
#include "core/http.h"
#include "core/json_text.h"
#include "core/text.h"
#include "services/ai/network_settings_service.h"

namespace zorvan {

ServiceApiClient::ServiceApiClient(std::optional<std::string> base_url, std::optional<double> timeout_seconds,
                                   ProxyDecision proxy_decision)
    : base_url_(text::without_trailing(base_url ? *base_url : config::service_api_base(), '/')),
      timeout_(timeout_seconds ? *timeout_seconds : DEFAULT_TIMEOUT_SECONDS),
      proxy_decision_(proxy_decision ? std::move(proxy_decision) : ProxyDecision([] {
          // The lambda runs inside _request, so a new NetworkSettingsService answers for each
          // request instead of one answer being kept from construction.
          return NetworkSettingsService().should_use_system_proxy();
      })) {}

std::string ServiceApiClient::_validated_base_url() const {
    if (base_url_.empty()) {
        throw ServiceApiError(NOT_CONFIGURED_MESSAGE, "SERVICE_NOT_CONFIGURED");
    }
    const auto parts = http::parse_url(base_url_);
    if (parts && parts->scheme == "https" && !parts->host.empty()) {
        return base_url_;
    }
    if (parts && parts->scheme == "http" &&
        (parts->host == "::1" || parts->host == "127.0.0.1" || parts->host == "localhost")) {
        return base_url_;
    }
    throw ServiceApiError(INSECURE_MESSAGE, "INSECURE_SERVICE_ENDPOINT");
}

Json ServiceApiClient::_request(const std::string& method, const std::string& path,
                                const std::optional<Json>& payload) const {
    http::Request request;
    request.method = method;
    request.url = _validated_base_url() + path;
    request.headers.emplace_back("Accept", "application/json");
    // A payload handed in with GET is dropped: neither a body nor a Content-Type goes out.
    if (payload && method != "GET") {
        request.body = json_text::dumps(*payload, json_text::Profile::plain);
        request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    }
    request.timeout_seconds = timeout_;
    request.max_body_bytes = MAX_REPLY_BYTES;
    // Redirects go only to https (or to http on this machine), never down to plain http elsewhere.
    request.follow_redirects = true;
    request.require_secure = true;

    http::Response response;
    try {
        // Asked inside the try, so a failure to read the proxy setting also surfaces as the
        // unreachable message.
        request.proxy = proxy_decision_() ? http::Proxy::system : http::Proxy::direct;
        response = http::perform(request);
    } catch (const std::exception&) {
        throw ServiceApiError(UNREACHABLE_MESSAGE);
    }
    const int status = static_cast<int>(response.status);

    if (status >= 400) {
        std::string message;
        std::string code;
        // The error body is only a source of better wording. A 503 with an HTML page still gives
        // the general message, an empty code and status 503.
        if (text::is_valid_utf8(response.body)) {
            try {
                Json body = json_text::loads(response.body);
                if (body.is_object()) {
                    message = json_text::member_text(body, "message");
                    code = json_text::member_text(body, "error");
                }
            } catch (const std::exception&) {
                // A body that is no JSON names no message: the general one below.
            }
        }
        throw ServiceApiError(message.empty() ? UNAVAILABLE_MESSAGE : message, code, status);
    }

    // Success without a body counts as an empty object, so callers can look up members without
    // testing for null.
    if (response.body.empty()) {
        return Json::object();
    }
    if (!text::is_valid_utf8(response.body)) {
        throw ServiceApiError(UNREACHABLE_MESSAGE);
    }
    Json body;
    try {
        body = json_text::loads(response.body);
    } catch (const std::exception&) {
        throw ServiceApiError(UNREACHABLE_MESSAGE);
    }
    // Valid JSON of another shape, such as a list, is treated like an empty reply and raises no
    // error.
    if (!body.is_object()) {
        return Json::object();
    }
    auto ok = body.find("ok");
    // Only a literal false refuses. A reply without "ok", or with "ok": 0, is returned as a
    // success.
    if (ok != body.end() && ok->is_boolean() && !ok->get<bool>()) {
        std::string message = json_text::member_text(body, "message");
        throw ServiceApiError(message.empty() ? REFUSED_MESSAGE : message,
                              json_text::member_text(body, "error"), status);
    }
    return body;
}

Json ServiceApiClient::check_update(const std::string& current_version) const {
    return _request("GET", "/v1/update/check?current_version=" + http::form_encode(current_version));
}

Json ServiceApiClient::list_announcements() const { return _request("GET", "/v1/announcements"); }

Json ServiceApiClient::list_rule_packs(const std::string& channel) const {
    return _request("POST", "/v1/rules/catalog", Json{{"channel", channel}});
}

Json ServiceApiClient::resolve_rule_pack(const std::string& rule_id, const std::string& version,
                                         const std::string& channel) const {
    return _request("POST", "/v1/rules/resolve", Json{{"rule_id", rule_id}, {"version", version}, {"channel", channel}});
}

ServiceGateway::ServiceGateway() : client_() {}

ServiceGateway::ServiceGateway(ServiceApiClient client) : client_(std::move(client)) {}

Json ServiceGateway::check_update(const std::string& current_version) const {
    try {
        return client_.check_update(current_version.empty() ? std::string(config::APP_VERSION) : current_version);
    } catch (const ServiceApiError& e) {
        // The message and code survive the change of type; the HTTP status does not.
        throw ServiceRequestError(e.what(), e.code());
    }
}

Json ServiceGateway::list_announcements() const {
    try {
        return client_.list_announcements();
    } catch (const ServiceApiError& e) {
        throw ServiceRequestError(e.what(), e.code());
    }
}

} // namespace zorvan
