/*
 * Checks how ServiceApiClient, and the ServiceGateway constructed from it, talk to the vendor
 * service, with a fake that records requests and returns scripted replies. The tests script the
 * fake, call the client, then compare the returned JSON, the recorded requests or the error.
 * Errors are copied into a Failure by failure_of, so that message, code and status can be checked
 * separately. A status of 0 marks a call that ended without a usable reply.
 */
#include "core/config.h"
#include "core/http.h"
#include "fakes/fake_vendor_service.h"
#include "services/ai/service_api_client.h"

#include <gtest/gtest.h>

using namespace zorvan;

namespace {

ServiceApiClient direct_client(const std::string& base) {
    return ServiceApiClient(base, 5.0, [] { return false; });
}

struct Failure {
    std::string message;
    std::string code;
    // Starts at -1, which matches neither an HTTP status nor the 0 expected for calls without a
    // usable reply.
    int status = -1;
};

// Copies the fields out of the caught error, so they outlive the catch block. Any other exception
// type passes through to the test.
template <class F> Failure failure_of(F&& call) {
    try {
        call();
    } catch (const ServiceApiError& e) {
        return {e.what(), e.code(), e.status()};
    }
    // FAIL() would not compile here because it returns without a value, so the failure is recorded
    // and an empty Failure goes back.
    ADD_FAILURE() << "no ServiceApiError";
    return {};
}

} // namespace

TEST(ServiceApiClientAddress, CheckedAtEachRequestNotAtConstruction) {
    struct Case {
        const char* base;
        const char* code; // empty: accepted
    };
    // Https is accepted for a named host, plain http only for the loopback names, compared without
    // regard to case. The refused 127.x row shows that the match is on the exact address and not
    // on the whole loopback range.
    const Case cases[] = {
        {"https://vendor.example.com", ""},
        {"https://vendor.example.com:8443/api", ""},
        {"http://localhost:8080", ""},
        {"http://LocalHost:8080", ""},
        {"http://127.0.0.1:9", ""},
        {"http://[::1]:9", ""},
        {"http://192.168.1.20:8080", "INSECURE_SERVICE_ENDPOINT"},
        {"http://127.0.0.2:8080", "INSECURE_SERVICE_ENDPOINT"},
        {"http://vendor.example.com", "INSECURE_SERVICE_ENDPOINT"},
        {"ftp://localhost", "INSECURE_SERVICE_ENDPOINT"},
        {"https://", "INSECURE_SERVICE_ENDPOINT"},
        {"vendor.example.com", "INSECURE_SERVICE_ENDPOINT"},
        {"", "SERVICE_NOT_CONFIGURED"},
    };
    for (const auto& c : cases) {
        ServiceApiClient client = direct_client(c.base); // never throws
        // Accepted rows run the address check alone, since nothing needs to be listening at those
        // addresses.
        if (std::string(c.code).empty()) {
            EXPECT_NO_THROW(client._validated_base_url()) << c.base;
            continue;
        }
        // Refused rows go through an ordinary request method, which proves that the check is part
        // of the request path.
        Failure f = failure_of([&] { client.list_announcements(); });
        EXPECT_EQ(f.code, c.code) << c.base;
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.message, std::string(c.code) == "SERVICE_NOT_CONFIGURED" ? ServiceApiClient::NOT_CONFIGURED_MESSAGE
                                                                            : ServiceApiClient::INSECURE_MESSAGE);
    }
    // All trailing slashes are cut, here two of them.
    EXPECT_EQ(direct_client("https://vendor.example.com//").base_url(), "https://vendor.example.com");
}

class ServiceApiClientTest : public ::testing::Test {
protected:
    test::FakeVendorService fake;
    // Must stay below the fake, whose address it reads while being initialized. The extra slashes
    // would show up in the recorded paths if the client did not trim them.
    ServiceApiClient client = direct_client(fake.base_url() + "//");
};

TEST_F(ServiceApiClientTest, RequestsCarryTheDocumentedShape) {
    fake.set_update_reply({{"update_available", true}, {"latest_version", "0.3.0"}});
    // The space and the two Chinese characters exercise the form encoding: the space becomes a
    // plus sign, and each character becomes three percent-encoded UTF-8 bytes.
    Json reply = client.check_update("0.2.0 测试");
    EXPECT_EQ(reply["latest_version"], "0.3.0");
    test::TestRuleSigner signer;
    fake.add_pack(signer.make_pack("asset_extraction", "2", "规则", "beta"));
    EXPECT_EQ(client.list_rule_packs("beta")["packs"][0]["id"], "asset_extraction");
    EXPECT_EQ(client.resolve_rule_pack("asset_extraction", "2", "beta")["pack"]["text"], "规则");
    auto requests = fake.requests();
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/update/check");
    EXPECT_EQ(requests[0].query, "current_version=0.2.0+%E6%B5%8B%E8%AF%95");
    EXPECT_EQ(requests[0].headers["accept"], "application/json");
    EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].headers["content-type"], "application/json; charset=utf-8");
    // Bodies are compared as text, so the key order and the space after each colon and comma are
    // part of the expectation.
    EXPECT_EQ(requests[1].body, "{\"channel\": \"beta\"}");
    EXPECT_EQ(requests[2].path, "/v1/rules/resolve");
    EXPECT_EQ(requests[2].body, "{\"rule_id\": \"asset_extraction\", \"version\": \"2\", \"channel\": \"beta\"}");
}

TEST_F(ServiceApiClientTest, ReplyEnvelopeAndErrorBodies) {
    const std::string path = "/v1/announcements";
    // A refusal inside a 200 reply.
    fake.set_reply(path, 200, R"({"ok": false, "error": "X", "message": "M"})");
    Failure f = failure_of([&] { client.list_announcements(); });
    EXPECT_EQ(f.message, "M");
    EXPECT_EQ(f.code, "X");
    // The HTTP status is kept although the body refuses, so a caller cannot tell success from the
    // status alone.
    EXPECT_EQ(f.status, 200);
    // A refusal without message gets the client's own text.
    fake.set_reply(path, 200, R"({"ok": false})");
    f = failure_of([&] { client.list_announcements(); });
    EXPECT_EQ(f.message, ServiceApiClient::REFUSED_MESSAGE);
    // `ok` that is not exactly false is a success.
    fake.set_reply(path, 200, R"({"ok": 0, "items": [1]})");
    EXPECT_EQ(client.list_announcements()["items"], Json::array({1}));
    // Empty body, and JSON that is not an object, give an empty mapping.
    fake.set_reply(path, 200, "");
    EXPECT_EQ(client.list_announcements(), Json::object());
    fake.set_reply(path, 200, "[1, 2]");
    EXPECT_EQ(client.list_announcements(), Json::object());
    // A 200 body that is not JSON, or not UTF-8, counts as an unreachable service.
    fake.set_reply(path, 200, "<html>hi</html>", "text/html");
    f = failure_of([&] { client.list_announcements(); });
    EXPECT_EQ(f.message, ServiceApiClient::UNREACHABLE_MESSAGE);
    EXPECT_EQ(f.status, 0);
    // The byte 0xFF cannot occur in UTF-8, so only the encoding of this otherwise well-formed JSON
    // is wrong.
    fake.set_reply(path, 200, "{\"a\": \"\xff\"}");
    EXPECT_EQ(failure_of([&] { client.list_announcements(); }).message, ServiceApiClient::UNREACHABLE_MESSAGE);
    // An HTML error page.
    fake.set_reply(path, 503, "<html><body>Service Unavailable</body></html>", "text/html");
    f = failure_of([&] { client.list_announcements(); });
    EXPECT_EQ(f.message, ServiceApiClient::UNAVAILABLE_MESSAGE);
    EXPECT_EQ(f.code, "");
    // An error status survives an unreadable body, unlike the 200 page above, which is reported
    // with status 0.
    EXPECT_EQ(f.status, 503);
    // A JSON error body: the service's words win.
    fake.set_reply(path, 429, R"({"error": "RATE_LIMITED", "message": "请求过于频繁。"})");
    f = failure_of([&] { client.list_announcements(); });
    EXPECT_EQ(f.message, "请求过于频繁。");
    EXPECT_EQ(f.code, "RATE_LIMITED");
    EXPECT_EQ(f.status, 429);
}

TEST_F(ServiceApiClientTest, RedirectsStayOnSecureOrLocalAddresses) {
    fake.set_redirect("/v1/announcements", fake.base_url() + "/v1/moved");
    fake.set_reply("/v1/moved", 200, R"({"items": ["moved"]})");
    EXPECT_EQ(client.list_announcements()["items"][0], "moved");
    // Plain http to an address that is not this machine's loopback is never followed.
    fake.set_redirect("/v1/announcements", "http://0.0.0.0:" + std::to_string(fake.port()) + "/v1/moved");
    // The first redirect already reached this path once, so the count is compared with its value
    // from before the call. The fake's own port is used, so a followed redirect could really
    // arrive and be counted.
    int before = fake.count("/v1/moved");
    EXPECT_EQ(failure_of([&] { client.list_announcements(); }).message, ServiceApiClient::UNREACHABLE_MESSAGE);
    EXPECT_EQ(fake.count("/v1/moved"), before);
}

TEST_F(ServiceApiClientTest, UnreachableServiceAndGatewayMapping) {
    // The gateway gets a client of its own; the fixture's client is used again at the end.
    ServiceGateway gateway(direct_client(fake.base_url()));
    gateway.check_update();
    EXPECT_EQ(fake.requests().back().query,
              std::string("current_version=") + http::form_encode(config::APP_VERSION));
    fake.set_reply("/v1/announcements", 200, R"({"ok": false, "error": "MAINTENANCE", "message": "维护中"})");
    // Caught by hand because the gateway reports ServiceRequestError, while failure_of looks for
    // ServiceApiError.
    try {
        gateway.list_announcements();
        FAIL();
    } catch (const ServiceRequestError& e) {
        EXPECT_STREQ(e.what(), "维护中");
        EXPECT_EQ(e.code(), "MAINTENANCE");
    }
    // Comes last, since no request after this can be answered.
    fake.stop();
    Failure f = failure_of([&] { client.list_rule_packs(); });
    EXPECT_EQ(f.message, ServiceApiClient::UNREACHABLE_MESSAGE);
    EXPECT_EQ(f.code, "");
    EXPECT_EQ(f.status, 0);
}
