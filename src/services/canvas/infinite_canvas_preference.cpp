/*
 * Keeps a project's canvas settings in one JSON file and decides which addresses count as local.
 * Reading goes through get, which starts from the defaults and copies over only the stored parts
 * that have the right shape. The setters load that cleaned document, change one part, write the
 * whole of it back and return it. No state is held between calls, so each lookup reads the file
 * again. A new top-level key has to be added to default_document and copied in get, or the next
 * write drops what was stored under it.
 */
#include "services/canvas/infinite_canvas_preference.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json_text.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

// Only this machine, named as typed: libcurl reads "127.1" as 127.0.0.1, a resolver would too, yet the
// rule takes the host only as the address spells it; user info is refused.
bool is_local_address(const std::string& url) {
    const auto parts = http::parse_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->has_user_info) {
        return false;
    }
    // Compared whole, not as a prefix, so "localhost.example" does not match.
    static const std::array<std::string, 3> allowed{"127.0.0.1", "localhost", "::1"};
    if (std::find(allowed.begin(), allowed.end(), parts->host) == allowed.end()) {
        return false;
    }
    // The parsed IPv6 host has no brackets but a typed URL needs them, so they are put back before
    // the two are compared.
    const std::string named = parts->host == "::1" ? "[::1]" : parts->host;
    // Relies on "://" being present, which normalize_base_url sees to before it calls this.
    // Lower-casing lets "LOCALHOST" match here.
    const std::string typed = text::to_lower(url.substr(url.find("://") + 3));
    return text::starts_with(typed, named) &&
           (typed.size() == named.size() ||
            std::string_view(":/?#").find(typed[named.size()]) != std::string::npos);
}

// All three keys are present from the start, which is why the lookups below can use at() on a
// document from get without a check.
Json default_document() {
    return Json{{"base_url", InfiniteCanvasPreferenceService::DEFAULT_BASE_URL},
                {"last_push", Json::object()},
                {"episode_canvases", Json::object()}};
}

// A missing or wrongly typed member gives an empty object, and entries that are not objects are
// left out: {"1:2": {...}, "1:3": 5} keeps only "1:2". Callers can therefore treat each record
// found as an object.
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

// The separator keeps pairs apart that would otherwise run together: episode 1 unit 23 gives
// "1:23", episode 12 unit 3 gives "12:3". Changing the format would orphan the records already
// stored.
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
        // Checked before parsing, so bytes that are not UTF-8 never reach the document and give
        // the defaults.
        if (!text::is_valid_utf8(bytes)) {
            return document;
        }
        stored = json_text::loads(bytes);
    } catch (const Error&) {
        return document;
    }
    // Valid JSON can still be a list or a number, and the member lookups below need an object.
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
    // The address is checked again on each read, since the file may have been edited by hand. A
    // refused one falls back to the default by itself; the push and board records read above are
    // kept.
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
    // Runs before the file is touched, so a refused address throws and leaves the stored document
    // as it was.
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
    // Starts as an array so that a push without usable addresses is stored as [] and not as null.
    Json urls = Json::array();
    for (const auto& url : pushed_urls) {
        if (!text::is_blank(url)) {
            urls.push_back(url);
        }
    }
    Json document = get(context);
    // Replaces the unit's earlier record whole; addresses from previous pushes are not merged in.
    // The episode's board record is separate and is set by remember_episode_canvas.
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
    // Returned by value, because the document it comes from ends with this call.
    return it == records.end() ? Json::object() : *it;
}

Json InfiniteCanvasPreferenceService::remember_episode_canvas(const ProjectContext& context,
                                                              long long episode_index,
                                                              const std::string& canvas_id,
                                                              const std::string& title) {
    Json document = get(context);
    // One record per episode, so a later board replaces the earlier one. The push records of its
    // units stay untouched and may still name the old board.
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
