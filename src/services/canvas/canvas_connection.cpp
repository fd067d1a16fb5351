/*
 * Talks to a canvas service over HTTP: it lists, reads, creates and saves boards, uploads
 * reference pictures and pulls generated media back to disk. JSON traffic and downloads alike go
 * through _request, which turns refusals and transport failures into InfiniteCanvasError and local
 * file failures into OSError. A pull works in two stages: _fetch_media downloads each result to a
 * hidden partial file and checks its content, then place_pulled_file gives it its final name. The
 * connection keeps only the normalized base address, so no call depends on an earlier one.
 */
#include "services/canvas/canvas_connection.h"

#include "core/files.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/pictures.h"
#include "core/text.h"
#include "services/canvas/infinite_canvas_internal.h"
#include "services/canvas/infinite_canvas_preference.h"

#include <fmt/format.h>

#include <deque>
#include <fstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace zorvan {

namespace fs = std::filesystem;
using namespace canvas_detail;

namespace {

constexpr const char* PROBE_FAILED_TEXT = "没有连上vuda。请先在本机启动vuda，确认浏览器能打开后再试。";
constexpr const char* UNREACHABLE_PREFIX = "无法访问vuda：";
constexpr const char* NOT_FOUND_TEXT = "vuda上找不到这张画布，请重新推送当前单元。";
constexpr const char* BUSY_SAVING_TEXT = "画布正在被网页端保存，请关闭该画布页或稍后再试。";
// This must remain a part of BUSY_SAVING_TEXT: _save_canvas recognises a 409 by finding these
// words in the message that _http_message built.
constexpr const char* BUSY_SAVING_MARK = "正在被网页端保存";
constexpr const char* SAVE_CHANGED_TEXT =
    "保存前画布又发生了变化。为避免覆盖网页端的新改动，本次已中止，请重新推送。";
// Added to the reason of a pull that failed part-way.
constexpr const char* PULL_KEPT_NOTHING_TEXT = "本次拉回没有保存任何文件。";
constexpr const char* NO_RESULTS_TEXT = "这张画布上还没有新的生成结果。请先在vuda里出图或出视频，再拉回。";
constexpr std::size_t HTTP_DETAIL_LENGTH = 300;

// The last segment of a name, split into stem and extension (a leading or trailing dot is no
// extension separator).
std::pair<std::string, std::string> stem_and_extension(std::string name) {
    // Trailing slashes go first, so "a/b.tar.gz/" gives "b.tar" and ".gz". ".png" and "clip." have
    // no extension by this rule and come back whole as the stem.
    while (!name.empty() && name.back() == '/') {
        name.pop_back();
    }
    auto slash = name.rfind('/');
    std::string segment = slash == std::string::npos ? name : name.substr(slash + 1);
    auto dot = segment.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == segment.size()) {
        return {segment, ""};
    }
    return {segment.substr(0, dot), segment.substr(dot)};
}

// The saved name of the `number`th pulled result: the canvas's name goes through the file-name rule, so
// that the results folder unpacks on Windows whatever the canvas called them.
std::string result_file_name(int number, const std::string& stem, const std::string& extension) {
    // Number 3 with "shot" and ".png" is offered to the rule as "03_shot.png". The number keeps
    // results of one pull apart when the canvas gave them the same name.
    return files::safe_file_name(fmt::format("{:02d}_{}{}", number, stem, extension),
                                 files::TEMPORARY_SUFFIX_BYTES);
}

// The kind a pulled file's content shows, as the extension it is saved under: a picture only when it
// passes the picture check, a GIF or a video by its signature; nothing for anything else, which is
// refused. `named` (lower case) is kept when it names the same kind (".jpeg", ".mov").
std::optional<std::string> extension_from_content(const fs::path& file, const std::string& named,
                                                  pictures::Checked& picture) {
    picture.problem = pictures::Problem::none; // stays so unless the content begins as a picture
    std::ifstream in(file, std::ios::binary);
    char head[12] = {0};
    in.read(head, sizeof head);
    // A file shorter than the buffer yields a shorter view, so the padding zeros are never
    // compared.
    const std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
    if (const std::optional<pictures::Kind> kind = pictures::signature_kind(bytes)) {
        // The check's outcome is left in `picture` even when it fails, because _fetch_media words
        // its refusal from the problem found there.
        picture = pictures::check_file(file);
        if (!picture) {
            return std::nullopt;
        }
        return pictures::stored_extension(named, *picture.kind);
    }
    if (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a") {
        return std::string(".gif");
    }
    // The length test must come first: substr(4, 4) throws when fewer than four bytes were read.
    if (bytes.size() >= 8 && bytes.substr(4, 4) == "ftyp") {
        // Only ".mov" is kept as named; a file called "clip.m4v" or "clip.png" with this signature
        // is saved as ".mp4".
        return named == ".mov" ? named : std::string(".mp4");
    }
    if (bytes.substr(0, 4) == std::string_view("\x1A\x45\xDF\xA3", 4)) {
        return std::string(".webm");
    }
    return std::nullopt;
}

// Whether two files hold the same bytes (sizes first, then the contents in blocks).
bool same_file_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const auto size_a = fs::file_size(a, ec);
    if (ec) {
        return false;
    }
    const auto size_b = fs::file_size(b, ec);
    if (ec || size_a != size_b) {
        return false;
    }
    std::ifstream in_a(a, std::ios::binary);
    std::ifstream in_b(b, std::ios::binary);
    if (!in_a || !in_b) {
        return false;
    }
    char block_a[65536];
    char block_b[65536];
    // The last, short read sets eof and ends the loop, but its bytes are still compared. For 70000
    // bytes the reads give 65536 and then 4464; for exactly 65536 the second read gives 0 on both
    // sides and ends the loop the same way.
    while (in_a && in_b) {
        in_a.read(block_a, sizeof block_a);
        in_b.read(block_b, sizeof block_b);
        if (in_a.gcount() != in_b.gcount() || !std::equal(block_a, block_a + in_a.gcount(), block_b)) {
            return false;
        }
    }
    // A read error stops the loop without eof and so counts as different. The pulled file then
    // gets its own name and is not dropped as a duplicate.
    return in_a.eof() && in_b.eof();
}

// Puts a fetched result in place under `wanted`. A file pulled before under the same name stays as it is
// (the user may have kept or touched it): the same bytes pulled again are that file, other bytes get a
// name of their own beside it. Returns the path and whether it is a file this pull added.
std::pair<fs::path, bool> place_pulled_file(const fs::path& partial, const fs::path& wanted) {
    fs::path target = wanted;
    try {
        const std::string extension = wanted.extension().string();
        // Each candidate name is tested in turn. If "01_shot.png" exists with other bytes,
        // "01_shot_2.png" is tried next, then "01_shot_3.png", until a name is free or a file with
        // the same bytes turns up.
        for (int copy = 2; fs::exists(target); ++copy) {
            if (same_file_bytes(partial, target)) {
                files::remove_quietly(partial);
                return {target, false};
            }
            const std::string mark = "_" + std::to_string(copy) + extension;
            // The name is built from `wanted` again each time, so marks do not pile up as "_2_3".
            // The mark is added after the file-name rule has run, with its length passed in, so
            // shortening the stem cannot cut off the number or the extension.
            target =
                wanted.parent_path() /
                (files::safe_file_name(wanted.stem().string(), mark.size() + files::TEMPORARY_SUFFIX_BYTES) +
                 mark);
        }
        fs::rename(partial, target);
    } catch (...) {
        // Whatever goes wrong, the partial file is removed here, so the function leaves none
        // behind on any path.
        files::remove_quietly(partial);
        throw;
    }
    return {target, true};
}

} // namespace

CanvasConnection::CanvasConnection(const std::string& base_url) {
    try {
        base_url_ = InfiniteCanvasPreferenceService::normalize_base_url(base_url);
    } catch (const ValueError& e) {
        // The address rule reports a ValueError; it is changed here so that callers meet the same
        // error type as for a failed request.
        throw InfiniteCanvasError(e.what());
    }
}

// 404 and 409 have fixed wordings. For other statuses the text comes from the JSON member
// "detail", then "message", then the raw body, cut to HTTP_DETAIL_LENGTH. A 500 with {"detail":
// "disk full"} therefore ends in "disk full".
std::string CanvasConnection::_http_message(long status, const std::string& body_text) {
    if (status == 404) {
        return NOT_FOUND_TEXT;
    }
    if (status == 409) {
        return BUSY_SAVING_TEXT;
    }
    std::string detail = text::trim(body_text);
    try {
        Json parsed = json_text::loads(detail);
        if (truthy(parsed, "detail")) {
            detail = truthy_text(parsed, "detail");
        } else if (truthy(parsed, "message")) {
            detail = truthy_text(parsed, "message");
        }
    } catch (const Error&) {
        // a plain-text body stays as it is
    }
    return "vuda返回错误（" + std::to_string(status) + "）：" + text::left(detail, HTTP_DETAIL_LENGTH);
}

// Returns nothing only for a 404 when missing_ok is set; any other status from 300 up throws. When
// both a JSON body and a raw body are given, the JSON one is sent.
std::optional<Json> CanvasConnection::_request(const std::string& method, const std::string& path,
                                               const CanvasRequestOptions& options) const {
    http::Request request;
    request.method = method;
    request.url = options.absolute ? path : base_url_ + path;
    request.headers = {{"User-Agent", USER_AGENT}, {"Connection", "close"}};
    if (options.json) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = json_text::dumps(*options.json);
    } else if (options.raw_body) {
        request.headers.emplace_back("Content-Type", options.content_type);
        request.body = *options.raw_body;
    }
    // The canvas lives on this machine: no proxy, and no redirect that could lead the request (or an
    // uploaded picture) anywhere else.
    request.proxy = http::Proxy::direct;
    request.follow_redirects = false;
    // Zero or a negative number means the standard timeout, not an endless wait.
    request.timeout_seconds = options.timeout_seconds > 0 ? options.timeout_seconds : REQUEST_TIMEOUT;
    const bool download = !options.download_to.empty();
    request.max_body_bytes = download ? MAX_MEDIA_BYTES : MAX_JSON_BYTES;
    http::Sink sink;
    if (download) {
        sink.download_to = options.download_to;
    }

    http::Response response;
    try {
        response = http::perform(request, sink);
    } catch (const http::HttpError& e) {
        // A file error means the download could not be written on this machine, so it must not be
        // reported as an unreachable canvas.
        if (e.kind() == http::ErrorKind::file) {
            throw OSError(e.what());
        }
        throw InfiniteCanvasError(std::string(UNREACHABLE_PREFIX) + e.what());
    }
    // Redirects are not followed, so a redirect status is an error like any other.
    if (response.status >= 300) {
        if (options.missing_ok && response.status == 404) {
            return std::nullopt;
        }
        throw InfiniteCanvasError(_http_message(response.status, response.text()));
    }
    // A download's content is already in its file, so there is nothing to parse; an empty object
    // tells the caller that the request succeeded.
    if (download || response.body.empty()) {
        return Json::object();
    }
    if (!text::is_valid_utf8(response.body)) {
        throw InfiniteCanvasError(std::string(UNREACHABLE_PREFIX) + "返回内容不是 UTF-8 文本。");
    }
    try {
        return json_text::loads(response.body);
    } catch (const Error& e) {
        throw InfiniteCanvasError(std::string(UNREACHABLE_PREFIX) + e.what());
    }
}

Json CanvasConnection::probe() const {
    Json reply;
    try {
        CanvasRequestOptions options;
        options.timeout_seconds = PROBE_TIMEOUT;
        reply = _request("GET", "/api/canvases", options).value_or(Json::object());
    } catch (const Error& e) {
        // The configured address is put into the message because a wrong address and a service
        // that is not running look alike from here.
        throw InfiniteCanvasError(std::string(PROBE_FAILED_TEXT) + "\n当前地址：" + base_url_ + "\n" +
                                  e.what());
    }
    const Json* listed = find_member(reply, "canvases");
    // A reply without a "canvases" list still counts as connected and reports zero canvases.
    Json canvases = listed && listed->is_array() ? *listed : Json::array();
    return Json{
        {"ok", true}, {"base_url", base_url_}, {"canvas_count", canvases.size()}, {"canvases", canvases}};
}

std::string CanvasConnection::canvas_page_url(const std::string& canvas_id) const {
    return base_url_ + "/static/smart-canvas.html?id=" + http::percent_encode(canvas_id);
}

// Nothing is returned for a blank id, a 404, a reply without a canvas object or a board marked as
// deleted, so the caller can treat them all as "no such board". Other failures still throw.
std::optional<Json> CanvasConnection::_get_canvas(const std::string& canvas_id) const {
    std::string id = text::trim(canvas_id);
    if (id.empty()) {
        return std::nullopt;
    }
    CanvasRequestOptions options;
    options.missing_ok = true;
    auto reply = _request("GET", "/api/canvases/" + http::percent_encode(id), options);
    if (!reply) {
        return std::nullopt;
    }
    const Json* board = find_member(*reply, "canvas");
    if (!board || !board->is_object() || truthy(*board, "deleted_at")) {
        return std::nullopt;
    }
    return *board;
}

std::optional<Json> CanvasConnection::_resolve_existing_canvas(const std::string& canvas_id,
                                                               const std::string& title,
                                                               const Json* listing) const {
    // The id is tried first because a title can be shared or changed. Only when the id is blank or
    // its board is gone does the title search begin.
    if (!text::trim(canvas_id).empty()) {
        if (auto board = _get_canvas(canvas_id)) {
            return board;
        }
    }
    std::string wanted = text::trim(title);
    if (wanted.empty()) {
        return std::nullopt;
    }
    // Holds the fetched list for the rest of the function, since `listing` points at it. A caller
    // that already has the list passes it in and saves this request.
    Json own;
    if (!listing) {
        Json reply = _request("GET", "/api/canvases").value_or(Json::object());
        const Json* listed = find_member(reply, "canvases");
        own = listed ? *listed : Json::array();
        listing = &own;
    }
    if (!listing->is_array()) {
        return std::nullopt;
    }
    for (const auto& entry : *listing) {
        if (entry.is_object() && text::trim(truthy_text(entry, "title")) == wanted &&
            truthy_text(entry, "kind") == "smart" && !truthy(entry, "deleted_at")) {
            // The list is used only to find the id; the board itself is read afresh. The first
            // entry with a matching title settles the search, even if that read finds nothing.
            return _get_canvas(truthy_text(entry, "id"));
        }
    }
    return std::nullopt;
}

Json CanvasConnection::_create_canvas(const std::string& title) const {
    CanvasRequestOptions options;
    options.json = Json{{"title", text::left(title, 80)}, {"icon", "sparkles"}, {"kind", "smart"}};
    Json reply = _request("POST", "/api/canvases", options).value_or(Json::object());
    const Json* board = find_member(reply, "canvas");
    // An empty object means that the service answered without a board, so the caller has to look
    // for an id before using the result.
    return board && board->is_object() ? *board : Json::object();
}

Json CanvasConnection::_save_canvas(const std::string& canvas_id, const Json& board, const std::string& title,
                                    const Json& nodes, const Json& connections) const {
    std::string saved_title = title;
    if (saved_title.empty()) {
        saved_title = truthy_text(board, "title");
    }
    if (saved_title.empty()) {
        saved_title = "Pelmora分镜";
    }
    // The save sends these members along with the nodes, so what the caller does not edit is
    // copied from the board it read. An empty or null value is replaced by the default as well.
    auto or_default = [&](const char* key, Json fallback) {
        return truthy(board, key) ? *find_member(board, key) : fallback;
    };
    Json body{
        {"title", text::left(saved_title, 80)},
        {"icon", or_default("icon", "sparkles")},
        {"nodes", nodes},
        {"connections", connections},
        {"viewport", or_default("viewport", Json{{"x", 0}, {"y", 0}, {"scale", 1}})},
        {"logs", or_default("logs", Json::array())},
        {"settings", or_default("settings", Json::object())},
        {"client_id", SOURCE_TAG},
        {"base_updated_at", read_int(board, "updated_at").value_or(0)},
    };
    CanvasRequestOptions options;
    options.json = std::move(body);
    try {
        return _request("PUT", "/api/canvases/" + http::percent_encode(canvas_id), options)
            .value_or(Json::object());
    } catch (const InfiniteCanvasError& e) {
        // _request passes on only a message and no status, so the conflict is recognised by its
        // text. It gets another wording here because the user has to push again, not just wait.
        if (text::contains(e.what(), BUSY_SAVING_MARK)) {
            throw InfiniteCanvasError(SAVE_CHANGED_TEXT);
        }
        throw;
    }
}

Json CanvasConnection::_upload_file(const fs::path& path, const pictures::Reference& picture) const {
    const std::string name = path.filename().string();
    // The name and type say what the bytes are: a JPEG named .png goes up as .jpg.
    const std::string sent_name = path.stem().string() + picture.extension;
    // A random boundary makes it practically impossible for the picture's own bytes to contain the
    // separator.
    const std::string boundary = "----PelmoraCanvas" + uuid4_hex();
    std::string body =
        http::multipart_body(boundary, {{"files", picture.bytes, http::multipart_file_name(sent_name),
                                         pictures::mime_type_of(picture.kind)}});
    CanvasRequestOptions options;
    options.raw_body = std::move(body);
    options.content_type = "multipart/form-data; boundary=" + boundary;
    Json reply = _request("POST", "/api/ai/upload", options).value_or(Json::object());
    const Json* uploaded = find_member(reply, "files");
    if (uploaded && uploaded->is_array() && !uploaded->empty()) {
        // One file is sent, so only the first entry of the answer matters. Without a url in it the
        // upload counts as failed, whatever the status was.
        const Json& first = uploaded->front();
        std::string url = truthy_text(first, "url");
        if (!url.empty()) {
            std::string kind = truthy_text(first, "kind");
            return Json{{"url", url}, {"kind", kind.empty() ? "image" : kind}};
        }
    }
    throw InfiniteCanvasError("上传参考图失败：" + name);
}

// Lists the media that one node holds, in the order of its images. The display name is the first
// non-empty one of title, name and type, else "result". Entries without a url are left out.
std::vector<CanvasResultItem> CanvasConnection::_result_items(const Json& node) {
    std::vector<CanvasResultItem> items;
    if (!node.is_object()) {
        return items;
    }
    std::string display = truthy_text(node, "title");
    for (const char* key : {"name", "type"}) {
        if (display.empty()) {
            display = truthy_text(node, key);
        }
    }
    if (display.empty()) {
        display = "result";
    }
    const std::string type = truthy_text(node, "type");
    // These types, and nodes without a type, keep their results in an "images" list; those in the
    // other branch have a single "url". Nodes of any other type yield nothing.
    if (type.empty() || type == "smart-image" || type == "smart-group" || type == "smart-minimax" ||
        type == "output") {
        const Json* images = find_member(node, "images");
        if (images && images->is_array()) {
            int number = 0;
            for (const auto& entry : *images) {
                // Counted before the entry is examined, so skipped entries use up a number too.
                // With the title "shot", ["a.png", 5, {"url": "b.png"}] gives "shot_1" and
                // "shot_3".
                ++number;
                CanvasResultItem item;
                if (entry.is_string()) {
                    item = {entry.get<std::string>(), display + "_" + std::to_string(number)};
                } else if (entry.is_object()) {
                    std::string name = truthy_text(entry, "name");
                    item = {truthy_text(entry, "url"),
                            name.empty() ? display + "_" + std::to_string(number) : name};
                } else {
                    continue;
                }
                if (!item.url.empty()) {
                    items.push_back(std::move(item));
                }
            }
        }
    } else if (type == "image" || type == "video" || type == "minimax" || type == "generator") {
        std::string url = truthy_text(node, "url");
        if (!url.empty()) {
            items.push_back({url, display});
        }
    }
    return items;
}

// Either mark is enough, so a node without the slot is still found by its title.
bool CanvasConnection::_is_generate_node(const Json& node) {
    return truthy_text(node, "manga_slot") == GENERATE_SLOT || truthy_text(node, "title") == GENERATE_TITLE;
}

bool CanvasConnection::_is_assistant_owned_node(const Json& node) {
    return truthy_text(node, "source") == SOURCE_TAG;
}

std::string CanvasConnection::_uid(const std::string& prefix) {
    // Joins the prefix, ten random hex digits and the time in milliseconds, for example
    // "node_3fa94c01be_1700000000000".
    return prefix + "_" + uuid4_hex().substr(0, 10) + "_" + std::to_string(epoch_ms());
}

// Collects the result addresses of a board, limited to one unit where possible, fetches them all
// and then places them. The returned paths follow the order of the nodes and include files from an
// earlier pull whose bytes were the same. It throws when nothing new is left after skip_urls.
std::vector<fs::path> CanvasConnection::pull_results(const std::string& canvas_id, const fs::path& target_dir,
                                                     const std::vector<std::string>& skip_urls,
                                                     std::optional<long long> episode_index,
                                                     std::optional<long long> unit_index) const {
    const std::string id = text::trim(canvas_id);
    if (id.empty()) {
        throw InfiniteCanvasError("还没有送到过画布，请先推送当前单元。");
    }
    Json reply = _request("GET", "/api/canvases/" + http::percent_encode(id)).value_or(Json::object());
    const Json* board = find_member(reply, "canvas");
    if (!board || !board->is_object()) {
        throw InfiniteCanvasError("vuda没有返回可用的画布内容。");
    }
    std::unordered_set<std::string> skip;
    for (const auto& url : skip_urls) {
        std::string trimmed = text::trim(url);
        if (!trimmed.empty()) {
            skip.insert(trimmed);
        }
    }
    const Json nodes = objects_of(*board, "nodes");

    bool keyed = false;
    for (const auto& node : nodes) {
        keyed = keyed || !truthy_text(node, "manga_unit_key").empty();
    }
    // The pull is limited to a unit only when both indexes are given and some node carries a unit
    // key. On a board without keys the scope would be empty and every result would be lost, so the
    // whole board is taken.
    const bool scoped = episode_index && unit_index && keyed;
    std::unordered_set<std::string> scope;
    if (scoped) {
        // The unit's own nodes, then everything reached by a link from them or made from them
        // (`historyFor`), until nothing new turns up.
        std::unordered_map<std::string, std::vector<std::string>> next;
        // Links are followed only from "from" to "to", so what feeds the unit's nodes is not drawn
        // in.
        for (const auto& link : objects_of(*board, "connections")) {
            std::string from = truthy_text(link, "from");
            std::string to = truthy_text(link, "to");
            if (!from.empty() && !to.empty()) {
                next[from].push_back(to);
            }
        }
        const std::string key = InfiniteCanvasPreferenceService::unit_key(*episode_index, *unit_index);
        std::deque<std::string> queue;
        for (const auto& node : nodes) {
            std::string node_id = truthy_text(node, "id");
            std::string origin = truthy_text(node, "historyFor");
            if (!node_id.empty() && !origin.empty()) {
                // A node made from another is entered as a link from its origin. With unit node A,
                // a link from A to G, and R having historyFor G, the queue runs A, G, R and all
                // three are in scope.
                next[origin].push_back(node_id);
            }
            if (!node_id.empty() && truthy_text(node, "manga_unit_key") == key &&
                scope.insert(node_id).second) {
                queue.push_back(node_id);
            }
        }
        while (!queue.empty()) {
            std::string current = std::move(queue.front());
            queue.pop_front();
            auto it = next.find(current);
            if (it == next.end()) {
                continue;
            }
            for (const auto& reached : it->second) {
                // Only a newly inserted id is queued, so a loop of links ends the walk instead of
                // keeping it going forever.
                if (scope.insert(reached).second) {
                    queue.push_back(reached);
                }
            }
        }
    }

    std::vector<CanvasResultItem> wanted;
    std::unordered_set<std::string> taken;
    for (const auto& node : nodes) {
        if (scoped && !scope.count(truthy_text(node, "id"))) {
            continue;
        }
        for (auto& item : _result_items(node)) {
            // The insert comes last and also records the address, so the first node that shows a
            // result names it and later copies are passed over.
            if (item.url.empty() || skip.count(item.url) || !taken.insert(item.url).second) {
                continue;
            }
            if (item.name.empty()) {
                // Takes the last path segment without the query: "/out/a.png?v=1" gives "a.png".
                // Without a slash, rfind returns npos, and adding one wraps to 0, so the whole
                // address is kept.
                std::string address = item.url.substr(0, item.url.find('?'));
                item.name = address.substr(address.rfind('/') + 1);
            }
            if (item.name.empty()) {
                item.name = "result";
            }
            wanted.push_back(std::move(item));
        }
    }
    if (wanted.empty()) {
        throw InfiniteCanvasError(NO_RESULTS_TEXT);
    }
    fs::create_directories(target_dir);
    // Every result is fetched and checked before any is put in place: a pull that fails part-way keeps
    // nothing, and says so.
    std::vector<std::pair<fs::path, fs::path>> fetched; // {partial, target}
    try {
        // Numbers run from 1 over the results actually wanted, so skipped addresses leave no gaps
        // in the saved names.
        int number = 0;
        for (const auto& item : wanted) {
            fetched.push_back(_fetch_media(item.url, target_dir, ++number, item.name));
        }
    } catch (const std::exception& error) {
        // Only the finished downloads are listed here; the one that failed has already removed its
        // own partial file.
        for (const auto& [partial, target] : fetched) {
            files::remove_quietly(partial);
        }
        throw InfiniteCanvasError(std::string(error.what()) + PULL_KEPT_NOTHING_TEXT);
    }
    std::vector<fs::path> saved;
    std::vector<fs::path> placed_new; // only these are taken back when a later one fails
    for (std::size_t i = 0; i < fetched.size(); ++i) {
        try {
            auto [path, is_new] = place_pulled_file(fetched[i].first, fetched[i].second);
            if (is_new) {
                // The path must be copied here before it is moved into `saved` below; the other
                // way round, the list for taking files back would hold empty paths.
                placed_new.push_back(path);
            }
            saved.push_back(std::move(path));
        } catch (const std::exception&) {
            // Starts at i, so the partial files not yet reached go as well. Files that were there
            // before this pull are not in placed_new and stay.
            for (std::size_t j = i; j < fetched.size(); ++j) {
                files::remove_quietly(fetched[j].first);
            }
            for (const auto& placed : placed_new) {
                files::remove_quietly(placed);
            }
            throw InfiniteCanvasError("拉回文件失败：无法保存“" + fetched[i].second.filename().string() +
                                      "”。" + PULL_KEPT_NOTHING_TEXT);
        }
    }
    return saved;
}

// Fetches and places a single result, without the all-or-nothing handling of pull_results.
fs::path CanvasConnection::_download_media(const std::string& url, const fs::path& target_dir, int number,
                                           const std::string& name) const {
    auto [partial, target] = _fetch_media(url, target_dir, number, name);
    return place_pulled_file(partial, target).first;
}

// Returns the checked partial file and the name it should get. From then on the caller owns the
// partial file and must place or remove it; when this throws, it is already gone.
std::pair<fs::path, fs::path> CanvasConnection::_fetch_media(const std::string& url,
                                                             const fs::path& target_dir, int number,
                                                             const std::string& name) const {
    std::string address;
    // "/out/a.png" is appended to the base address as it is, and "out/a.png" gets a slash in
    // between. A full http or https address is passed as a parameter to the canvas's own download
    // route.
    if (text::starts_with(url, "/")) {
        address = base_url_ + url;
    } else if (text::starts_with(url, "http://") || text::starts_with(url, "https://")) {
        // A result kept by an outside service: the canvas fetches it, this program never does.
        address = base_url_ + "/api/download-output?url=" + http::percent_encode(url) +
                  "&name=" + http::percent_encode(name);
    } else {
        address = base_url_ + "/" + url;
    }
    // The reply streams into a hidden sibling; its first bytes may decide the extension.
    const fs::path partial = target_dir / (".canvas-download-" + uuid4_hex() + ".part");
    try {
        CanvasRequestOptions options;
        options.absolute = true;
        options.download_to = partial;
        _request("GET", address, options);
        if (!fs::exists(partial)) {
            files::write_bytes(partial, ""); // an empty reply writes no byte, but is a result all the same
        }
    } catch (...) {
        files::remove_quietly(partial);
        throw;
    }
    auto [stem, extension] = stem_and_extension(name);
    // The content decides the kind, whatever the name says; a name that misstates it is not kept.
    pictures::Checked picture;
    // The extension is lowered first because the comparison with ".mov" is exact: "CLIP.MOV" would
    // otherwise end up as ".mp4".
    const std::optional<std::string> kind_extension =
        extension_from_content(partial, text::to_lower(extension), picture);
    if (!kind_extension) {
        files::remove_quietly(partial);
        // A picture over the limits gets its own reason. After that the wording depends on what
        // the file claimed to be: unrecognised bytes named "clip.mp4" are called an unknown
        // format, the same bytes named "a.png" an unreadable picture.
        if (picture.problem == pictures::Problem::too_many_pixels ||
            picture.problem == pictures::Problem::too_many_bytes) {
            throw InfiniteCanvasError("拉回文件失败：" + pictures::refusal_text(picture, name));
        }
        if (picture.problem == pictures::Problem::none && !pictures::is_picture_extension(extension)) {
            throw InfiniteCanvasError("拉回文件失败：“" + name + "”不是可识别的图片或视频。");
        }
        throw InfiniteCanvasError("拉回文件失败：“" + name + "”不是可读取的图片。");
    }
    // From here the extension found in the content applies: result 2, named "clip.mp4" but holding
    // WebM data, is offered to the file-name rule as "02_clip.webm".
    extension = *kind_extension;
    if (stem.empty()) {
        stem = "result";
    }
    const fs::path target = target_dir / result_file_name(number, stem, extension);
    return {partial, target};
}

} // namespace zorvan
