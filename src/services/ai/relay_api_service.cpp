/*
 * Fetches the model ids a key may use from a relay or model service and keeps those that belong to
 * the requested route. list_models checks route, key and host before anything is sent, makes one
 * GET request with the proxy choice and time-out fixed at construction, and reads the ids out of
 * the reply. Connection and service failures leave as DogBeeConfigError with text for the user,
 * while an unknown route is a ValueError.
 */
#include "services/ai/relay_api_service.h"

#include "core/http.h"
#include "core/json_text.h"
#include "core/text.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/network_settings_service.h"

#include <algorithm>

namespace zorvan {

namespace {

// A service that echoes the request must not put the key into a message.
std::string scrub(std::string text, const std::string& key) {
    if (!key.empty()) {
        text = text::replace_all(text, key, "***");
    }
    return text;
}

} // namespace

// Without an explicit choice the proxy is probed here, so construction can block for the probe
// time-out; passing a value avoids that. The choice then holds for the later requests of this
// object.
RelayApiService::RelayApiService(std::optional<bool> use_system_proxy, double timeout_seconds)
    : use_system_proxy_(use_system_proxy ? *use_system_proxy : NetworkSettingsService().should_use_system_proxy()),
      timeout_seconds_(timeout_seconds) {}

std::vector<std::string> RelayApiService::list_models(const std::string& api_key, const std::string& provider) const {
    const AiProvider* p = ai_provider(provider);
    if (!p || !p->lists_models()) {
        throw ValueError("不支持的模型线路。");
    }
    const std::string name = p->name;
    std::string key = text::trim(api_key);
    if (key.empty()) {
        throw DogBeeConfigError("请先粘贴或保存 " + name + " API Key。");
    }
    std::string host = service_host(provider);
    if (host.empty()) {
        throw DogBeeConfigError(missing_host_message(provider, name));
    }
    http::Request req;
    req.method = "GET";
    req.url = host + "/v1/models";
    req.headers = {{"Authorization", "Bearer " + key}, {"Accept", "application/json"}, {"User-Agent", "Pelmora/0.1"}};
    req.proxy = use_system_proxy_ ? http::Proxy::system : http::Proxy::direct;
    req.timeout_seconds = timeout_seconds_;
    // Set because the Authorization header carries the key.
    req.require_secure = true;
    req.max_body_bytes = 16ull * 1024 * 1024;

    http::Response resp;
    Json reply;
    try {
        resp = http::perform(req);
    } catch (const http::HttpError& e) {
        throw DogBeeConfigError("暂时无法连接 " + name + "：" + scrub(e.what(), key));
    }
    if (resp.status == 401 || resp.status == 403) {
        throw DogBeeConfigError(name + " API Key 无效，或该分组没有访问权限。");
    }
    if (resp.status < 200 || resp.status >= 300) {
        std::string detail = text::left(resp.text(), 160);
        throw DogBeeConfigError(name + " 模型列表请求失败（错误" + std::to_string(resp.status) + "）：" + scrub(detail, key));
    }
    // A body that is not JSON gets the same message as a failed connection.
    try {
        reply = json_text::loads(resp.text());
    } catch (const std::exception& e) {
        throw DogBeeConfigError("暂时无法连接 " + name + "：" + scrub(e.what(), key));
    }

    std::vector<std::string> ids;
    if (reply.is_object() && reply.contains("data") && reply["data"].is_array()) {
        for (const auto& row : reply["data"]) {
            std::string id;
            if (row.is_object()) {
                auto it = row.find("id");
                if (it != row.end()) {
                    // An id that is not a string is written out as JSON, so {"id": 42} gives "42";
                    // a row without an id stays empty and is dropped below.
                    id = it->is_string() ? it->get<std::string>() : json_text::dumps(*it);
                }
            } else {
                id = row.is_string() ? row.get<std::string>() : json_text::dumps(row);
            }
            id = text::trim(id);
            // The first occurrence wins and the service's order is kept.
            if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) {
                ids.push_back(id);
            }
        }
    }
    std::vector<std::string> kept;
    // The marker is compared with the lower-cased id, so it has to be lower case itself to match.
    for (const auto& id : ids) {
        // Without a marker only the route's own fixed models are kept.
        bool keep = p->list_marker ? text::contains(text::to_lower(id), p->list_marker)
                                   : std::any_of(p->models.begin(), p->models.end(), [&](const auto& choice) {
                                         return choice.second == id && id != AUTO_MODEL;
                                     });
        if (keep) {
            kept.push_back(id);
        }
    }
    // Also reached when the reply has no data array, as the id list is then empty.
    if (kept.empty()) {
        throw DogBeeConfigError("这个 API Key 的分组中没有发现 " + name + " 模型，请检查中转站密钥分组。");
    }
    return kept;
}

} // namespace zorvan
