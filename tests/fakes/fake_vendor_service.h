#pragma once

#include "core/json.h"

#include <filesystem>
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

// Signs rule packs the way the vendor's signing side does, with a fresh Ed25519 key per signer.
class TestRuleSigner {
public:
    TestRuleSigner();
    TestRuleSigner(const TestRuleSigner&) = delete;
    TestRuleSigner& operator=(const TestRuleSigner&) = delete;

    std::string public_pem() const;
    void write_public_pem(const std::filesystem::path& path) const;
    // Base64 Ed25519 signature over the rule signing context and the canonical payload.
    std::string signature_for(const Json& pack) const;
    // A complete signed pack (sha256 of the text, signature last).
    Json make_pack(const std::string& id, const std::string& version, const std::string& text,
                   const std::string& channel = "stable", int sequence = 1) const;

private:
    std::string public_pem_;
    std::string private_pem_;
};

struct VendorRequest {
    std::string method;
    std::string path;  // without the query
    std::string query; // raw query text
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};

// A loopback stand-in for the vendor service: update check, announcements, rule catalog and rule
// resolution. Scripted replies (by path) win over the built-in answers; the built-in rule answers come
// from the packs added with `add_pack`.
class FakeVendorService {
public:
    FakeVendorService();
    ~FakeVendorService();
    FakeVendorService(const FakeVendorService&) = delete;
    FakeVendorService& operator=(const FakeVendorService&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    int port() const { return port_; }
    // Stops listening: later requests fail to connect.
    void stop();

    // Reply to every request of `path` with this status and body until cleared.
    void set_reply(const std::string& path, int status, std::string body,
                   std::string content_type = "application/json");
    void clear_reply(const std::string& path);
    // Reply to `path` with a redirect to `location`.
    void set_redirect(const std::string& path, const std::string& location, int status = 302);

    // Served by the catalog (newest of each id last added wins for "latest") and by resolve.
    void add_pack(const Json& pack);
    void set_update_reply(const Json& reply);
    void set_announcements(const Json& items);

    std::vector<VendorRequest> requests() const;
    int count(const std::string& path) const;

private:
    struct Scripted {
        int status;
        std::string body;
        std::string content_type;
        std::string location;
    };
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::map<std::string, Scripted> scripted_;
    std::vector<Json> packs_;
    Json update_reply_;
    Json announcements_;
    std::vector<VendorRequest> requests_;
};

} // namespace zorvan::test
