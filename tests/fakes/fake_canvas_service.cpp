#include "fakes/fake_canvas_service.h"

#include "core/json_text.h"
#include "core/py_values.h"

#include <httplib.h>

#include <stdexcept>

namespace zorvan::test {

namespace {

constexpr const char* BOARDS_PATH = "/api/canvases";
constexpr const char* BOARD_PREFIX = "/api/canvases/";

// Starting health document. Its "busy" member is more than a reported value: the shutdown route
// reads it back and refuses while it is set, so a test that replaces the whole document also
// decides whether shutdown can succeed.
Json default_health() {
    return Json{{"service", "zorv-zavororo-zavedi"},
                {"version", "2026.09.12"},
                {"features", Json::array({"vinted_seedance", "canvas_bridge_v2", "runtime_control_v1"})},
                {"busy", false},
                {"managed", true},
                {"build_id", "2026.09.12"}};
}

// Rebuilds a value with the members of each object inserted in the opposite order, at every depth.
// Arrays keep their order because it carries meaning: {"a":1,"b":[2,3]} is rebuilt as "b":[2,3]
// first, then "a":1.
Json reversed_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) {
            out.push_back(reversed_keys(item));
        }
        return out;
    }
    if (!value.is_object()) {
        return value;
    }
    // The members are collected first so that they can be walked backwards; children are already
    // reversed when they are stored here.
    std::vector<std::pair<std::string, Json>> members;
    for (const auto& [key, item] : value.items()) {
        members.emplace_back(key, reversed_keys(item));
    }
    Json out = Json::object();
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        out[it->first] = std::move(it->second);
    }
    return out;
}

// Escapes both kinds of quote as well, since the result is also placed inside a quoted attribute.
// Working character by character keeps the "&" of an inserted entity from being escaped again: a<b
// becomes a&lt;b.
std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string lower(std::string text) {
    for (char& c : text) {
        // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes, hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A missing member and one that is not a string both give an empty string, so callers need no type
// check and cannot hit a type error.
std::string text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key counts as not set, just like a present value that py::is_falsy accepts.
bool is_set(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && !py::is_falsy(*it);
}

void reply_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(json_text::dumps(body, json_text::Profile::compact), "application/json");
}

} // namespace

// Port 0 asks the system for a free port. Throws std::runtime_error when binding fails; the thread
// has not been started at that point, so there is nothing to join.
FakeCanvasService::FakeCanvasService(int port,
                                     const std::function<void(FakeCanvasService&)>& before_listening)
    : server_(std::make_unique<httplib::Server>()), health_(default_health()),
      app_info_(Json{{"name", "zavororo-zavedi"},
                     {"repo_url", "https://example.invalid/zorv/zavororo-zavedi"},
                     {"version", "2025.01.01"}}) {
    // The handlers capture this, so the object must stay at its address while the server lives.
    // The method name comes from the registration, not the request: a HEAD request, which httplib
    // gives to its GET handlers, is recorded as GET.
    auto route = [this](const char* method) {
        return [this, method](const httplib::Request& req, httplib::Response& res) {
            handle(method, &req, &res);
        };
    };
    // The pattern takes any path, which leaves the choice of route, including the 404, to
    // handle().
    server_->Get(".*", route("GET"));
    server_->Post(".*", route("POST"));
    server_->Put(".*", route("PUT"));
    server_->Patch(".*", route("PATCH"));
    server_->Delete(".*", route("DELETE"));
    // One request per connection: a browser's idle keep-alive connection would hold stop() for seconds.
    server_->set_keep_alive_max_count(1);
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) {
        throw std::runtime_error("fake canvas cannot bind");
    }
    // Runs after the bind, so the callback can already read the final port, and before the
    // listening thread exists, so no request is answered with half-made settings. The lock is not
    // held, which lets the callback use the setters.
    if (before_listening) {
        before_listening(*this);
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the loop runs would be lost and leave the thread listening for ever.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeCanvasService::~FakeCanvasService() {
    stop();
}

// May be called repeatedly: the destructor calls it again after an explicit stop, and joinable()
// skips the second join. Don't call it with lock_ held, because the join waits for running
// handlers and they need that lock.
void FakeCanvasService::stop() {
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string FakeCanvasService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Milliseconds since the epoch, pushed forward when the clock has not moved or has gone back. With
// a last stamp of 1000, a clock at 1000 gives 1001 and a clock at 5000 gives 5000. Two edits
// within one millisecond therefore still differ. The caller must hold the lock.
long long FakeCanvasService::next_stamp() {
    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    last_stamp_ = std::max(last_stamp_ + 1, now);
    return last_stamp_;
}

// ---- knobs ----

void FakeCanvasService::set_health(Json health) {
    std::lock_guard<std::mutex> guard(lock_);
    health_ = std::move(health);
}

void FakeCanvasService::set_health_field(const std::string& key, Json value) {
    std::lock_guard<std::mutex> guard(lock_);
    health_[key] = std::move(value);
}

Json FakeCanvasService::health() const {
    std::lock_guard<std::mutex> guard(lock_);
    return health_;
}

void FakeCanvasService::set_health_delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> guard(lock_);
    health_delay_ = delay;
}

// Legacy mode makes the health and shutdown routes answer 404; the other routes are unaffected.
void FakeCanvasService::set_legacy(bool legacy) {
    std::lock_guard<std::mutex> guard(lock_);
    legacy_ = legacy;
}

void FakeCanvasService::set_app_info(Json info) {
    std::lock_guard<std::mutex> guard(lock_);
    app_info_ = std::move(info);
}

// While the token is empty, the shutdown route refuses every request, even one that sends an empty
// token header.
void FakeCanvasService::set_runtime_token(std::string token) {
    std::lock_guard<std::mutex> guard(lock_);
    token_ = std::move(token);
}

bool FakeCanvasService::shutdown_accepted() const {
    std::lock_guard<std::mutex> guard(lock_);
    return shutdown_accepted_;
}

// Returns false on timeout. The predicate is checked before waiting, so a shutdown accepted
// earlier returns true at once. The wait releases the lock, so requests are still served
// meanwhile.
bool FakeCanvasService::wait_for_shutdown(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return shutdown_signal_.wait_for(guard, timeout, [this] { return shutdown_accepted_; });
}

Json FakeCanvasService::storage_settings() const {
    std::lock_guard<std::mutex> guard(lock_);
    return storage_settings_;
}

// The key is method and path, such as "GET /api/app-info". The query string is not part of it, so
// one entry answers all queries on that path. It takes precedence over the built-in route until it
// is replaced or clear_replies() is called.
void FakeCanvasService::set_reply(const std::string& method, const std::string& path, int status,
                                  std::string body, std::string content_type) {
    std::lock_guard<std::mutex> guard(lock_);
    scripted_[method + " " + path] = {status, std::move(body), std::move(content_type), ""};
}

// Shares the table with set_reply(), so the later call for the same method and path wins. The
// non-empty location is what makes handle() send a Location header.
void FakeCanvasService::set_redirect(const std::string& method, const std::string& path,
                                     const std::string& location, int status) {
    std::lock_guard<std::mutex> guard(lock_);
    scripted_[method + " " + path] = {status, "", "text/plain", location};
}

void FakeCanvasService::clear_replies() {
    std::lock_guard<std::mutex> guard(lock_);
    scripted_.clear();
}

// The hook runs on the server's thread for each request, after recording and before the answer is
// worked out. It may therefore change the state that this very request will see, for example edit
// a board so that the PUT in progress meets a conflict.
void FakeCanvasService::set_request_hook(std::function<void(const CanvasRequest&, FakeCanvasService&)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
}

void FakeCanvasService::set_reorder_keys(bool reorder) {
    std::lock_guard<std::mutex> guard(lock_);
    reorder_ = reorder;
}

// ---- boards ----

std::string FakeCanvasService::add_board(Json board) {
    std::lock_guard<std::mutex> guard(lock_);
    // An id that is missing, empty or not a string is replaced by a generated one.
    std::string id = text_member(board, "id");
    if (id.empty()) {
        id = "canvas-" + std::to_string(next_board_++);
    }
    Json stored{{"id", id},
                {"title", text_member(board, "title")},
                {"kind", "smart"},
                {"icon", "sparkles"},
                {"nodes", Json::array()},
                {"connections", Json::array()},
                {"viewport", Json{{"x", 0}, {"y", 0}, {"scale", 1}}},
                {"logs", Json::array()},
                {"settings", Json::object()},
                {"deleted_at", nullptr}};
    // The caller's members override the defaults above, and unknown ones are kept too.
    for (const auto& [key, value] : board.items()) {
        stored[key] = value;
    }
    // Set again because the loop may have copied an unusable id: for {"id": 7} the board would
    // otherwise carry 7 while being stored under a generated name.
    stored["id"] = id;
    // A stamp given by the caller is kept, so a test can seed a board with a known or old one.
    if (!board.contains("updated_at")) {
        stored["updated_at"] = next_stamp();
    }
    // Adding a board under an existing id replaces its content but keeps its place in the listing,
    // without a duplicate entry.
    if (!boards_.count(id)) {
        order_.push_back(id);
    }
    boards_[id] = std::move(stored);
    return id;
}

std::optional<Json> FakeCanvasService::board(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = boards_.find(id);
    return it == boards_.end() ? std::nullopt : std::optional<Json>(it->second);
}

// Throws std::out_of_range for an unknown id. The callback runs with the lock held, so it must
// work on the board it is given; calling back into a locking method of this service would
// deadlock. Any "updated_at" it sets is overwritten by a fresh stamp, so a client holding the old
// one gets a conflict.
void FakeCanvasService::edit_board(const std::string& id, const std::function<void(Json& board)>& edit) {
    std::lock_guard<std::mutex> guard(lock_);
    Json& board = boards_.at(id);
    edit(board);
    board["updated_at"] = next_stamp();
}

// Only marks the board. It stays in the listing and can still be read by GET, while PUT answers
// 404. Throws std::out_of_range for an unknown id.
void FakeCanvasService::delete_board(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock_);
    Json& board = boards_.at(id);
    board["deleted_at"] = next_stamp();
    board["updated_at"] = board["deleted_at"];
}

std::vector<std::string> FakeCanvasService::board_ids() const {
    std::lock_guard<std::mutex> guard(lock_);
    return order_;
}

void FakeCanvasService::put_file(const std::string& path, std::string bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    files_[path] = std::move(bytes);
}

std::optional<std::string> FakeCanvasService::file(const std::string& path) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(path);
    return it == files_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Registers the bytes that the download route returns for exactly this URL; that route looks here
// and makes no outside request.
void FakeCanvasService::put_remote(const std::string& url, std::string bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    remote_[url] = std::move(bytes);
}

std::vector<CanvasRequest> FakeCanvasService::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

// Takes no lock itself, because requests() does and the mutex is not recursive. It filters that
// copy, so moving entries out leaves the record intact. The match is a plain prefix:
// "/api/canvases" also finds "/api/canvases/canvas-1".
std::vector<CanvasRequest> FakeCanvasService::requests_to(const std::string& method,
                                                          const std::string& path_prefix) const {
    std::vector<CanvasRequest> out;
    for (auto& request : requests()) {
        if (request.method == method && request.path.rfind(path_prefix, 0) == 0) {
            out.push_back(std::move(request));
        }
    }
    return out;
}

void FakeCanvasService::clear_requests() {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.clear();
}

// ---- serving ----

std::string FakeCanvasService::page_html(const std::string& id) const {
    // Caller holds the lock.
    std::string title = "智能画布";
    std::string groups;
    // An unknown id still yields a page, with the default title and an empty list.
    auto it = boards_.find(id);
    if (it != boards_.end()) {
        title = text_member(it->second, "title");
        // Several nodes may share a unit key. The first one supplies the title and the position,
        // so keys B, A, B give two items, B then A.
        std::map<std::string, std::string> seen;
        std::vector<std::string> keys;
        for (const auto& node : it->second.value("nodes", Json::array())) {
            if (!node.is_object()) {
                continue;
            }
            std::string key = text_member(node, "manga_unit_key");
            if (!key.empty() && !seen.count(key)) {
                seen[key] = text_member(node, "title");
                keys.push_back(key);
            }
        }
        for (const auto& key : keys) {
            groups += "<li data-unit-key=\"" + html_escape(key) + "\">" + html_escape(seen[key]) + "</li>\n";
        }
    }
    // The "bridge" paragraph shows progress as text: "waiting" until the ready event, then "ready"
    // or "missing", and "folder:" plus the choice once a folder is picked. The "play" and "choose"
    // query parameters make the page call the bridge by itself.
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
           "</title></head>\n<body>\n<h1 id=\"board\">" + html_escape(title) + "</h1>\n<ul id=\"groups\">\n" +
           groups +
           "</ul>\n<p id=\"bridge\">waiting</p>\n<script>\n"
           "window.addEventListener('zorv-canvas-desktop-ready', function () {\n"
           "  var bridge = window.zorvCanvasDesktop;\n"
           "  var status = document.getElementById('bridge');\n"
           "  status.textContent = bridge ? 'ready' : 'missing';\n"
           "  if (!bridge) { return; }\n"
           "  var query = new URLSearchParams(window.location.search);\n"
           "  if (query.get('play')) { bridge.playVideo(query.get('play'), query.get('play_title') || ''); "
           "}\n"
           "  if (query.get('choose')) {\n"
           "    bridge.chooseAssetFolder(function (folder) { status.textContent = 'folder:' + folder; });\n"
           "  }\n"
           "});\n"
           "</script>\n</body></html>\n";
}

// The untyped pointers must be the httplib request and response that the constructor's handlers
// pass in; the casts check nothing.
void FakeCanvasService::handle(const std::string& method, const void* request, void* response) {
    const auto& req = *static_cast<const httplib::Request*>(request);
    auto& res = *static_cast<httplib::Response*>(response);

    CanvasRequest record;
    record.method = method;
    record.path = req.path;
    record.target = req.target;
    for (const auto& [key, value] : req.params) {
        // Assignment keeps the last value when a query parameter is repeated.
        record.params[key] = value;
    }
    for (const auto& [key, value] : req.headers) {
        // Names are stored in lower case, so the token lookup below works however the client
        // spelled the header.
        record.headers[lower(key)] = value;
    }
    record.body = req.body;
    for (const auto& [name, file] : req.files) {
        record.files.push_back({file.name, file.filename, file.content_type, file.content});
    }
    std::function<void(const CanvasRequest&, FakeCanvasService&)> hook;
    {
        // Recording comes first, so scripted, refused and unknown requests are in the record too.
        // The hook is copied so that it can run after the lock is released; called under the lock,
        // it would deadlock on its first use of the service.
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(record);
        hook = hook_;
    }
    if (hook) {
        hook(record, *this);
    }
    const std::string& path = record.path;

    if (method == "GET" && path == "/api/runtime/health") {
        // The delay is copied under the lock and slept without it, so a slow health check does not
        // hold up other requests. It comes before the scripted lookup and so slows scripted health
        // replies as well.
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::mutex> guard(lock_);
            delay = health_delay_;
        }
        std::this_thread::sleep_for(delay);
    }

    // Held from here to the end, so a request sees and changes the state as one step. Nothing
    // below may call a public method that takes the lock.
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = scripted_.find(method + " " + path); it != scripted_.end()) {
        res.status = it->second.status;
        if (!it->second.location.empty()) {
            res.set_header("Location", it->second.location);
        }
        res.set_content(it->second.body, it->second.content_type.c_str());
        return;
    }
    // Turns a parse failure into an empty result, which the routes answer with 400 instead of
    // letting the exception leave the handler.
    auto parsed_body = [&]() -> std::optional<Json> {
        try {
            return json_text::loads(record.body);
        } catch (...) {
            return std::nullopt;
        }
    };
    // Reordering affects only the reply; the stored board keeps its own order.
    auto send_board = [&](int status, const Json& board) {
        reply_json(res, status, Json{{"canvas", reorder_ ? reversed_keys(board) : board}});
    };

    if (path == "/api/runtime/health" && method == "GET") {
        if (legacy_) {
            reply_json(res, 404, Json{{"detail", "Not Found"}});
        } else {
            reply_json(res, 200, health_);
        }
        return;
    }
    // The order of the checks decides the reply: legacy mode gives 404 first, then a wrong token
    // gives 403 even while busy, and only a caller with the right token learns of the busy state
    // through 409.
    if (path == "/api/runtime/shutdown" && method == "POST") {
        auto token = record.headers.find("x-canvas-runtime-token");
        if (legacy_) {
            reply_json(res, 404, Json{{"detail", "Not Found"}});
        } else if (token_.empty() || token == record.headers.end() || token->second != token_) {
            reply_json(res, 403, Json{{"detail", "runtime token refused"}});
        } else if (is_set(health_, "busy")) {
            reply_json(res, 409, Json{{"detail", "busy"}});
        } else {
            // Only signals the owner. The port stays open until the owner calls stop(), which
            // cannot be done here because it would wait for this very handler.
            shutdown_accepted_ = true;
            shutdown_signal_.notify_all();
            reply_json(res, 200, Json{{"ok", true}});
        }
        return;
    }
    if (path == "/api/app-info" && method == "GET") {
        reply_json(res, 200, app_info_);
        return;
    }
    if (path == "/api/storage-settings") {
        if (method == "PATCH") {
            auto body = parsed_body();
            if (!body || !body->is_object()) {
                reply_json(res, 400, Json{{"detail", "expected a JSON object"}});
                return;
            }
            // Merges top-level keys only. With {"a":{"x":1}} stored, a patch of {"a":{"y":2}}
            // leaves {"a":{"y":2}}. Other methods on this path just read the settings.
            for (const auto& [key, value] : body->items()) {
                storage_settings_[key] = value;
            }
        }
        reply_json(res, 200, Json{{"ok", true}, {"settings", storage_settings_}});
        return;
    }
    if (path == BOARDS_PATH && method == "GET") {
        Json listing = Json::array();
        for (const auto& id : order_) {
            const Json& board = boards_.at(id);
            // The fallbacks are Json values so that the stored value passes through with its own
            // type; a null "deleted_at" stays null.
            listing.push_back(Json{{"id", id},
                                   {"title", board.value("title", Json(""))},
                                   {"kind", board.value("kind", Json("smart"))},
                                   {"updated_at", board.value("updated_at", Json(0))},
                                   {"deleted_at", board.value("deleted_at", Json(nullptr))}});
        }
        reply_json(res, 200, Json{{"canvases", listing}});
        return;
    }
    if (path == BOARDS_PATH && method == "POST") {
        auto body = parsed_body();
        if (!body || !body->is_object()) {
            reply_json(res, 400, Json{{"detail", "expected a JSON object"}});
            return;
        }
        // The counter is shared with add_board(). Only title, kind and icon are taken from the
        // body; posted nodes or settings are ignored and need a PUT.
        std::string id = "canvas-" + std::to_string(next_board_++);
        Json board{{"id", id},
                   {"title", body->value("title", Json("未命名画布"))},
                   {"kind", body->value("kind", Json("smart"))},
                   {"icon", body->value("icon", Json("sparkles"))},
                   {"nodes", Json::array()},
                   {"connections", Json::array()},
                   {"viewport", Json{{"x", 0}, {"y", 0}, {"scale", 1}}},
                   {"logs", Json::array()},
                   {"settings", Json::object()},
                   {"updated_at", next_stamp()},
                   {"deleted_at", nullptr}};
        order_.push_back(id);
        boards_[id] = board;
        send_board(200, board);
        return;
    }
    if (path.rfind(BOARD_PREFIX, 0) == 0 && (method == "GET" || method == "PUT")) {
        std::string id = path.substr(std::string(BOARD_PREFIX).size());
        auto it = boards_.find(id);
        // A deleted board can be read but not written.
        if (it == boards_.end() || (method == "PUT" && is_set(it->second, "deleted_at"))) {
            reply_json(res, 404, Json{{"detail", "Canvas not found"}});
            return;
        }
        Json& board = it->second;
        if (method == "GET") {
            send_board(200, board);
            return;
        }
        auto body = parsed_body();
        if (!body || !body->is_object()) {
            reply_json(res, 400, Json{{"detail", "expected a JSON object"}});
            return;
        }
        // A missing or unreadable base counts as 0, so such an update is refused for a board with
        // a positive stamp.
        long long base =
            body->contains("base_updated_at") ? py::read_int(body->at("base_updated_at")).value_or(0) : 0;
        long long current = py::read_int(board.value("updated_at", Json(0))).value_or(0);
        // With a stored stamp of 1005, a base of 1004 is refused and 1005 is accepted. The check
        // precedes the copying below, so a refused update changes nothing.
        if (current > base) {
            reply_json(res, 409, Json{{"detail", "Canvas changed since base_updated_at"}});
            return;
        }
        // Other members of the body, such as id, kind or deleted_at, are ignored; listed keys that
        // are absent keep their stored value.
        for (const char* key : {"title", "icon", "nodes", "connections", "viewport", "logs", "settings"}) {
            if (body->contains(key)) {
                board[key] = body->at(key);
            }
        }
        board["updated_at"] = next_stamp();
        send_board(200, board);
        return;
    }
    if (path == "/api/ai/upload" && method == "POST") {
        Json uploaded = Json::array();
        for (const auto& file : record.files) {
            // Only parts sent under the form field "files" are stored. If there are none, the
            // request ends in the 400 below.
            if (file.name != "files") {
                continue;
            }
            std::string extension;
            auto dot = file.filename.rfind('.');
            if (dot != std::string::npos) {
                // Keeps only letters and digits after the last dot, in lower case: "Shot 1.MP4"
                // gives "mp4", "a.tar.gz" gives "gz". A name without a dot, or ending in one, gets
                // a URL without an extension.
                for (char c : lower(file.filename.substr(dot + 1))) {
                    if (std::isalnum(static_cast<unsigned char>(c))) {
                        extension += c;
                    }
                }
            }
            std::string url = "/assets/uploads/" + std::to_string(next_upload_++) +
                              (extension.empty() ? "" : "." + extension);
            // Stored under its URL, so a later GET of that URL is served by the file lookup at the
            // end of this method.
            files_[url] = file.content;
            bool video = file.content_type.rfind("video/", 0) == 0;
            uploaded.push_back(Json{{"url", url},
                                    {"name", file.filename},
                                    {"kind", video ? "video" : "image"},
                                    {"size", file.content.size()}});
        }
        if (uploaded.empty()) {
            reply_json(res, 400, Json{{"detail", "no files"}});
            return;
        }
        reply_json(res, 200, Json{{"files", uploaded}});
        return;
    }
    if (path == "/api/download-output" && method == "GET") {
        auto url = record.params.find("url");
        // A missing "url" parameter and an unregistered URL both end in the same 404.
        auto it = url == record.params.end() ? remote_.end() : remote_.find(url->second);
        if (it == remote_.end()) {
            reply_json(res, 404, Json{{"detail", "Output not found"}});
            return;
        }
        res.status = 200;
        res.set_content(it->second, "application/octet-stream");
        return;
    }
    if (path == "/static/smart-canvas.html" && method == "GET") {
        auto id = record.params.find("id");
        res.status = 200;
        res.set_content(page_html(id == record.params.end() ? "" : id->second), "text/html; charset=utf-8");
        return;
    }
    // Stored files come after the built-in routes, so a file put under the path of a GET route
    // above is not served; set_reply() can override such a path.
    if (method == "GET") {
        if (auto it = files_.find(path); it != files_.end()) {
            res.status = 200;
            res.set_content(it->second, "application/octet-stream");
            return;
        }
    }
    reply_json(res, 404, Json{{"detail", "Not Found"}});
}

} // namespace zorvan::test
