#include "services/canvas/infinite_canvas_preference.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json_text.h"
#include "core/text.h"

#include <array>
#include <system_error>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

// The host as the address's own text names it (lower-cased, IPv6 brackets removed), read the way the
// address was typed: "127.1" stays "127.1" and is refused, although a resolver would take it for the
// loopback address. Empty when the address has no usable host part.
std::optional<std::string> raw_host(const std::string& url, bool& has_user_info) {
    auto sep = url.find("://");
    if (sep == std::string::npos) {
        return std::nullopt;
    }
    std::string scheme = text::to_lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    std::string rest = url.substr(sep + 3);
    std::string netloc = rest.substr(0, rest.find_first_of("/?#"));
    has_user_info = netloc.find('@') != std::string::npos;
    bool open = netloc.find('[') != std::string::npos;
    bool close = netloc.find(']') != std::string::npos;
    if (open != close) {
        return std::nullopt;
    }
    std::string host;
    if (!netloc.empty() && netloc.front() == '[') {
        auto end = netloc.find(']');
        host = netloc.substr(1, end - 1);
    } else {
        host = netloc.substr(0, netloc.find(':'));
    }
    if (host.empty()) {
        return std::nullopt;
    }
    return text::to_lower(host);
}

bool is_local_address(const std::string& url) {
    bool has_user_info = false;
    auto host = raw_host(url, has_user_info);
    if (!host || has_user_info) {
        return false;
    }
    static const std::array<std::string, 3> allowed{"127.0.0.1", "localhost", "::1"};
    bool listed = false;
    for (const auto& name : allowed) {
        listed = listed || *host == name;
    }
    if (!listed) {
        return false;
    }
    // The transfer library reads the address on its own; where it can read it, it must see a loopback
    // host too, so that no difference between the two readings can lead off this machine.
    std::string seen = http::url_host(url);
    return seen.empty() || http::is_loopback_host(seen);
}

Json default_document() {
    return Json{{"base_url", InfiniteCanvasPreferenceService::DEFAULT_BASE_URL},
                {"last_push", Json::object()},
                {"episode_canvases", Json::object()}};
}

Json object_entries(const Json& document, const char* key) {
    Json out = Json::object();
    auto it = document.find(key);
    if (it == document.end() || !it->is_object()) {
        return out;
    }
    for (const auto& [k, v] : it->items()) {
        if (v.is_object()) {
            out[k] = v;
        }
    }
    return out;
}

std::string episode_key(long long episode_index) {
    return std::to_string(episode_index);
}

} // namespace

std::string InfiniteCanvasPreferenceService::normalize_base_url(std::string_view value) {
    std::string address = text::trim(value);
    while (!address.empty() && address.back() == '/') {
        address.pop_back();
    }
    if (address.empty()) {
        return DEFAULT_BASE_URL;
    }
    if (address.find("://") == std::string::npos) {
        address = "http://" + address;
    }
    if (!is_local_address(address)) {
        throw ValueError(NOT_LOCAL_MESSAGE);
    }
    return address;
}

std::string InfiniteCanvasPreferenceService::unit_key(long long episode_index, long long unit_index) {
    return std::to_string(episode_index) + ":" + std::to_string(unit_index);
}

fs::path InfiniteCanvasPreferenceService::file_path(const ProjectContext& context) {
    return context.root / FILE_NAME;
}

Json InfiniteCanvasPreferenceService::get(const ProjectContext& context) {
    Json document = default_document();
    Json stored;
    try {
        std::string bytes = files::read_bytes(file_path(context));
        if (!text::is_valid_utf8(bytes)) {
            return document;
        }
        stored = json_text::loads(bytes);
    } catch (const Error&) {
        return document;
    }
    if (!stored.is_object()) {
        return document;
    }
    document["last_push"] = object_entries(stored, "last_push");
    document["episode_canvases"] = object_entries(stored, "episode_canvases");
    std::string base_url = DEFAULT_BASE_URL;
    if (auto it = stored.find("base_url");
        it != stored.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        base_url = it->get<std::string>();
    }
    try {
        document["base_url"] = normalize_base_url(base_url);
    } catch (const ValueError&) {
        document["base_url"] = DEFAULT_BASE_URL;
    }
    return document;
}

void InfiniteCanvasPreferenceService::write(const ProjectContext& context, const Json& document) {
    // A temporary sibling renamed over the file: a crash mid-write must not turn every board and push
    // record into defaults.
    files::atomic_write_json(file_path(context), document);
}

Json InfiniteCanvasPreferenceService::set_base_url(const ProjectContext& context, std::string_view base_url) {
    std::string normalized = normalize_base_url(base_url);
    Json document = get(context);
    document["base_url"] = normalized;
    write(context, document);
    return document;
}

Json InfiniteCanvasPreferenceService::remember_push(const ProjectContext& context, long long episode_index,
                                                    long long unit_index, const std::string& canvas_id,
                                                    const std::string& title,
                                                    const std::vector<std::string>& pushed_urls) {
    Json urls = Json::array();
    for (const auto& url : pushed_urls) {
        if (!text::is_blank(url)) {
            urls.push_back(url);
        }
    }
    Json document = get(context);
    document["last_push"][unit_key(episode_index, unit_index)] =
        Json{{"canvas_id", text::trim(canvas_id)}, {"title", text::trim(title)}, {"pushed_urls", urls}};
    write(context, document);
    return document;
}

Json InfiniteCanvasPreferenceService::last_push_for(const ProjectContext& context, long long episode_index,
                                                    long long unit_index) {
    Json document = get(context);
    const Json& records = document.at("last_push");
    auto it = records.find(unit_key(episode_index, unit_index));
    return it == records.end() ? Json::object() : *it;
}

Json InfiniteCanvasPreferenceService::remember_episode_canvas(const ProjectContext& context,
                                                              long long episode_index,
                                                              const std::string& canvas_id,
                                                              const std::string& title) {
    Json document = get(context);
    document["episode_canvases"][episode_key(episode_index)] =
        Json{{"canvas_id", text::trim(canvas_id)}, {"title", text::trim(title)}};
    write(context, document);
    return document;
}

Json InfiniteCanvasPreferenceService::episode_canvas_for(const ProjectContext& context,
                                                         long long episode_index) {
    Json document = get(context);
    const Json& records = document.at("episode_canvases");
    auto it = records.find(episode_key(episode_index));
    return it == records.end() ? Json::object() : *it;
}

} // namespace zorvan
