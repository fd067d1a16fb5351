#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zorvan::test {

struct FormPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct ImageRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;            // empty for multipart requests, which are parsed into `parts`
    std::vector<FormPart> parts; // multipart fields and files, grouped by name in arrival order
};

// A loopback stand-in for the image API: POST /v1/images/generations and /v1/images/edits answer with
// the scripted reply; GET /files/<name> serves the files put there. A reply may hang until the fake
// stops or `release` is called.
class FakeImageService {
public:
    FakeImageService();
    ~FakeImageService();
    FakeImageService(const FakeImageService&) = delete;
    FakeImageService& operator=(const FakeImageService&) = delete;

    // "http://127.0.0.1:<port>/v1"
    std::string base_url() const;
    std::string root_url() const;

    void set_reply(int status, std::string body, std::string content_type = "application/json");
    // A b64_json reply carrying these bytes.
    void reply_with_image(const std::string& bytes);
    void hang();
    void release();
    void put_file(const std::string& name, std::string bytes);

    std::vector<ImageRequest> requests() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    int status_ = 200;
    std::string body_;
    std::string content_type_ = "application/json";
    std::shared_ptr<std::atomic<bool>> hanging_ = std::make_shared<std::atomic<bool>>(false);
    std::map<std::string, std::string> files_;
    std::vector<ImageRequest> requests_;
};

} // namespace zorvan::test
