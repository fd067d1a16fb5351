#pragma once

#include "core/json.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zorvan::test {

struct CanvasFormFile {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct CanvasRequest {
    std::string method;
    std::string path;                           // decoded, without the query
    std::string target;                         // the request target as sent (still percent-encoded)
    std::map<std::string, std::string> params;  // decoded query
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;                           // empty for multipart uploads, see `files`
    std::vector<CanvasFormFile> files;
};

// A loopback stand-in for the canvas program, the whole HTTP interface it must offer:
//   GET  /api/runtime/health, POST /api/runtime/shutdown (token, 409 while busy), GET /api/app-info,
//   GET and PATCH /api/storage-settings,
//   GET and POST /api/canvases, GET and PUT /api/canvases/<id> (409 when `base_updated_at` is stale),
//   POST /api/ai/upload, media under /assets/, /output/, /api/storage-files/generated/,
//   GET /api/download-output?url=&name= (answered from `put_remote`, never fetched from outside),
//   GET /static/smart-canvas.html?id=&canvas_build= (lists the board's unit groups).
// Boards live in memory; every save or edit raises `updated_at`.
class FakeCanvasService {
public:
    // Port 0 picks a free port on 127.0.0.1. `before_listening` runs once the port is bound and before
    // the first request can arrive (a program sets its knobs there, so no request sees the defaults).
    explicit FakeCanvasService(int port = 0,
                               const std::function<void(FakeCanvasService&)>& before_listening = {});
    ~FakeCanvasService();
    FakeCanvasService(const FakeCanvasService&) = delete;
    FakeCanvasService& operator=(const FakeCanvasService&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    int port() const { return port_; }
    void stop();

    // ---- runtime knobs ----
    // The health object (default: a compatible, idle, managed canvas).
    void set_health(Json health);
    void set_health_field(const std::string& key, Json value);
    Json health() const;
    void set_health_delay(std::chrono::milliseconds delay);
    // A canvas from before the runtime interface: no health and no shutdown (404); app-info identifies it.
    void set_legacy(bool legacy);
    void set_app_info(Json info);
    // The shutdown needs this token in X-Canvas-Runtime-Token; empty refuses every shutdown.
    void set_runtime_token(std::string token);
    bool shutdown_accepted() const;
    // Waits until a shutdown was accepted; false after `timeout`.
    bool wait_for_shutdown(std::chrono::milliseconds timeout) const;
    Json storage_settings() const;

    // ---- scripted replies ----
    // Every request of that method and decoded path answers with this status and body until cleared.
    void set_reply(const std::string& method, const std::string& path, int status, std::string body,
                   std::string content_type = "application/json");
    // Every request of that method and path answers with a redirect to `location`.
    void set_redirect(const std::string& method, const std::string& path, const std::string& location,
                      int status = 302);
    void clear_replies();
    // Runs before each request is answered (after it was logged), without the fake's lock: a test
    // edits a board here to change it between two requests of the client.
    void set_request_hook(std::function<void(const CanvasRequest&, FakeCanvasService&)> hook);
    // Boards go out with the members of every object in reverse order.
    void set_reorder_keys(bool reorder);

    // ---- boards ----
    // Adds a board (id, kind "smart", lists and `updated_at` filled in when missing); returns its id.
    std::string add_board(Json board);
    std::optional<Json> board(const std::string& id) const;
    // Changes a board as the canvas page would (raises `updated_at`).
    void edit_board(const std::string& id, const std::function<void(Json& board)>& edit);
    void delete_board(const std::string& id);
    std::vector<std::string> board_ids() const;

    // ---- media ----
    void put_file(const std::string& path, std::string bytes); // e.g. "/assets/output/a.mp4"
    std::optional<std::string> file(const std::string& path) const;
    // What "/api/download-output" answers for an outside address.
    void put_remote(const std::string& url, std::string bytes);

    // ---- request log ----
    std::vector<CanvasRequest> requests() const;
    std::vector<CanvasRequest> requests_to(const std::string& method, const std::string& path_prefix) const;
    void clear_requests();

private:
    struct Scripted {
        int status;
        std::string body;
        std::string content_type;
        std::string location;
    };
    void handle(const std::string& method, const void* request, void* response);
    long long next_stamp();
    std::string page_html(const std::string& id) const;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable shutdown_signal_;
    Json health_;
    std::chrono::milliseconds health_delay_{0};
    bool legacy_ = false;
    Json app_info_;
    std::string token_;
    bool shutdown_accepted_ = false;
    Json storage_settings_ = Json::object();
    std::map<std::string, Scripted> scripted_; // "METHOD path"
    std::function<void(const CanvasRequest&, FakeCanvasService&)> hook_;
    bool reorder_ = false;
    std::vector<std::string> order_;
    std::map<std::string, Json> boards_;
    int next_board_ = 1;
    int next_upload_ = 1;
    long long last_stamp_ = 0;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> remote_;
    std::vector<CanvasRequest> requests_;
};

} // namespace zorvan::test
