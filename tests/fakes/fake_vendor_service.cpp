/*
 * Signs rule packs with a throwaway key and serves them, along with update and announcement
 * answers, from an HTTP server on a loopback port. One handler takes the GET and POST requests: it
 * records the request, looks for a scripted reply to that exact path, and without one builds the
 * answer from the state the test has set. The handler runs on server threads while the test calls
 * setters and readers, so both sides share one mutex. The constructor returns once the server is
 * running, and the destructor stops it and joins its thread.
 */
#include "fakes/fake_vendor_service.h"

#include "core/base64.h"
#include "core/ed25519.h"
#include "core/files.h"
#include "core/json_text.h"
#include "services/rules/rule_signature.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace zorvan::test {

// ---- signer -----------------------------------------------------------------------------------------

TestRuleSigner::TestRuleSigner() {
    auto pair = ed25519::generate_key_pair();
    public_pem_ = pair.public_pem;
    private_pem_ = pair.private_pem;
}

std::string TestRuleSigner::public_pem() const { return public_pem_; }

void TestRuleSigner::write_public_pem(const std::filesystem::path& path) const {
    files::write_bytes(path, public_pem_);
}

std::string TestRuleSigner::signature_for(const Json& pack) const {
    // The context text goes in front of the payload, so a check must build the same prefixed
    // message; a signature over the payload alone would not match.
    std::string message(RULE_SIGNING_CONTEXT);
    message += canonical_rule_payload(pack);
    return base64::encode(ed25519::sign(private_pem_, message));
}

Json TestRuleSigner::make_pack(const std::string& id, const std::string& version, const std::string& text,
                               const std::string& channel, int sequence) const {
    Json pack{{"id", id},
              {"name", id + " 规则"},
              {"version", version},
              {"sha256", files::sha256_hex(text)},
              {"text", text},
              {"release_id", "REL-" + version},
              {"channel", channel},
              {"sequence", sequence}};
    // Computed while the pack has no signature member yet. A test that later edits something the
    // canonical payload covers must sign again to get a valid pack.
    pack["signature"] = signature_for(pack);
    return pack;
}

// ---- fake service ------------------------------------------------------------------------------------

namespace {

std::string lower(std::string s) {
    // Changes ASCII letters and leaves other bytes alone: "X-Api-Key" becomes "x-api-key", so
    // tests can look headers up by one spelling.
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

std::string dump(const Json& j) { return json_text::dumps(j, json_text::Profile::compact); }

} // namespace

FakeVendorService::FakeVendorService() : server_(std::make_unique<httplib::Server>()) {
    // Both defaults are set before the server thread exists, so they need no lock here.
    update_reply_ = Json{{"update_available", false}};
    announcements_ = Json::array();
    // The handler captures `this`, so the server must be stopped before the members it uses are
    // destroyed; the destructor does that through stop().
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        VendorRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        std::string target = req.target;
        // Cuts at the first '?': "/a?x=1&y=2" gives "x=1&y=2", and a target without one gives an
        // empty query.
        auto q = target.find('?');
        rec.query = q == std::string::npos ? "" : target.substr(q + 1);
        for (const auto& [k, v] : req.headers) {
            rec.headers[lower(k)] = v;
        }
        rec.body = req.body;
        // Held until the handler returns, so answers are built one at a time. The request is
        // stored before its answer is made, so a client that has its answer will find the request
        // in requests().
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(rec);
        // The lookup uses the path without the query and ignores the method, so GET and POST share
        // one scripted reply.
        auto scripted = scripted_.find(req.path);
        if (scripted != scripted_.end()) {
            res.status = scripted->second.status;
            if (!scripted->second.location.empty()) {
                res.set_header("Location", scripted->second.location);
            }
            res.set_content(scripted->second.body, scripted->second.content_type.c_str());
            return;
        }
        Json reply;
        if (req.path == "/v1/update/check") {
            reply = update_reply_;
        } else if (req.path == "/v1/announcements") {
            reply = Json{{"items", announcements_}};
        } else if (req.path == "/v1/rules/catalog") {
            // An empty body reads as an empty object, so the channel falls back to "stable".
            Json payload = json_text::loads(req.body.empty() ? "{}" : req.body);
            std::string channel = payload.value("channel", "stable");
            Json packs = Json::array();
            // Keeps the last added pack of each id, while `order` holds the ids by first
            // appearance. Adding a 1.0, b 1.0, then a 2.0 lists a 2.0 followed by b 1.0; neither
            // version nor sequence is compared.
            std::map<std::string, Json> latest;
            std::vector<std::string> order;
            for (const auto& p : packs_) {
                if (p.value("channel", "") != channel) {
                    continue;
                }
                std::string id = p.value("id", "");
                if (!latest.count(id)) {
                    order.push_back(id);
                }
                latest[id] = p;
            }
            for (const auto& id : order) {
                const Json& p = latest[id];
                // Lists six descriptive members, which an added pack must have. The text, its hash
                // and the signature are left to the resolve answer.
                packs.push_back({{"id", p["id"]},
                                 {"name", p["name"]},
                                 {"version", p["version"]},
                                 {"release_id", p["release_id"]},
                                 {"channel", p["channel"]},
                                 {"sequence", p["sequence"]}});
            }
            reply = Json{{"packs", packs}};
        } else if (req.path == "/v1/rules/resolve") {
            Json payload = json_text::loads(req.body.empty() ? "{}" : req.body);
            std::string id = payload.value("rule_id", "");
            std::string version = payload.value("version", "");
            std::string channel = payload.value("channel", "stable");
            Json found;
            // The loop runs on after a match, so the last added one wins. An empty version matches
            // every version, which gives the same pack as the catalog.
            for (const auto& p : packs_) {
                if (p.value("id", "") == id && p.value("channel", "") == channel &&
                    (version.empty() || p.value("version", "") == version)) {
                    found = p;
                }
            }
            if (found.is_null()) {
                res.status = 404;
                res.set_content(dump({{"ok", false}, {"error", "RULE_NOT_FOUND"}, {"message", "规则包不存在。"}}),
                                "application/json");
                return;
            }
            reply = Json{{"pack", found}};
        } else {
            res.status = 404;
            res.set_content(dump({{"ok", false}, {"error", "NOT_FOUND"}}), "application/json");
            return;
        }
        res.status = 200;
        res.set_content(dump(reply), "application/json");
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // The system picks a free port, and it is known before listening starts, so base_url() is
    // valid as soon as the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("fake vendor service cannot bind");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the loop runs would be lost and leave the thread listening for ever.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeVendorService::~FakeVendorService() { stop(); }

void FakeVendorService::stop() {
    // After the first join the thread is no longer joinable, so the destructor can follow an
    // explicit stop() without effect.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string FakeVendorService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeVendorService::set_reply(const std::string& path, int status, std::string body,
                                  std::string content_type) {
    std::lock_guard<std::mutex> guard(lock_);
    // Replaces whatever was scripted for the path, a redirect included; the empty location marks a
    // plain reply.
    scripted_[path] = Scripted{status, std::move(body), std::move(content_type), ""};
}

void FakeVendorService::clear_reply(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    scripted_.erase(path);
}

void FakeVendorService::set_redirect(const std::string& path, const std::string& location, int status) {
    std::lock_guard<std::mutex> guard(lock_);
    scripted_[path] = Scripted{status, "", "text/plain", location};
}

void FakeVendorService::add_pack(const Json& pack) {
    std::lock_guard<std::mutex> guard(lock_);
    // Earlier packs of the same id stay, so an older version can still be resolved by naming it.
    packs_.push_back(pack);
}

void FakeVendorService::set_update_reply(const Json& reply) {
    std::lock_guard<std::mutex> guard(lock_);
    update_reply_ = reply;
}

void FakeVendorService::set_announcements(const Json& items) {
    std::lock_guard<std::mutex> guard(lock_);
    announcements_ = items;
}

std::vector<VendorRequest> FakeVendorService::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    // The copy is made under the lock, so the test can walk it while more requests arrive.
    return requests_;
}

int FakeVendorService::count(const std::string& path) const {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const auto& r : requests_) {
        n += r.path == path;
    }
    return n;
}

} // namespace zorvan::test
