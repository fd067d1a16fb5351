/*
 * Answers image API calls from a loopback HTTP server running on its own thread. Handlers log each
 * request first; a POST then waits while the hang flag is set and gets the one scripted status and
 * body, whatever its path, while a GET under /files/ gets stored bytes. Handlers and test calls
 * share the reply, files and log under one mutex; the hang flag is atomic and stays outside it.
 */
#include "fakes/fake_image_service.h"

#include "core/base64.h"
#include "core/json_text.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace zorvan::test {

FakeImageService::FakeImageService() : server_(std::make_unique<httplib::Server>()) {
    auto record = [this](const httplib::Request& req) {
        ImageRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        for (const auto& [k, v] : req.headers) {
            std::string name = k;
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            rec.headers[name] = v;
        }
        rec.body = req.body;
        for (const auto& [name, file] : req.files) {
            rec.parts.push_back({file.name, file.filename, file.content_type, file.content});
        }
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(std::move(rec));
    };
    server_->Post(".*", [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // The wait runs without the lock, so a test can still read the log or call set_reply
        // meanwhile. The reply is read afterwards, so a hung POST gets whatever is set by then.
        auto hanging = hanging_;
        while (hanging->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> guard(lock_);
        res.status = status_;
        res.set_content(body_, content_type_.c_str());
    });
    server_->Get("/files/(.*)", [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::lock_guard<std::mutex> guard(lock_);
        // The key is all that follows /files/, slashes included; an unknown name gives 404.
        auto it = files_.find(req.matches[1]);
        if (it == files_.end()) {
            res.status = 404;
            return;
        }
        res.status = 200;
        res.set_content(it->second, "image/png");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("fake image service cannot bind");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the loop runs would be lost and leave the thread listening for ever.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Clearing the flag comes first: a hung POST would otherwise keep its worker looping, and the join
// would never return.
FakeImageService::~FakeImageService() {
    hanging_->store(false);
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string FakeImageService::root_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeImageService::base_url() const { return root_url() + "/v1"; }

void FakeImageService::set_reply(int status, std::string body, std::string content_type) {
    std::lock_guard<std::mutex> guard(lock_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
}

void FakeImageService::reply_with_image(const std::string& bytes) {
    // The extra brace layer makes `data` an array holding one object: {"created": 1, "data":
    // [{"b64_json": ...}]}.
    set_reply(200, json_text::dumps(Json{{"created", 1}, {"data", {{{"b64_json", base64::encode(bytes)}}}}}));
}

void FakeImageService::hang() { hanging_->store(true); }
void FakeImageService::release() { hanging_->store(false); }

void FakeImageService::put_file(const std::string& name, std::string bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    files_[name] = std::move(bytes);
}

std::vector<ImageRequest> FakeImageService::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

} // namespace zorvan::test
