#include "core/http.h"

#include "fakes/fake_text_model.h"
#include "support/test_support.h"

#include "core/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace zorvan;
using zorvan::test::FakeReply;
using zorvan::test::FakeTextModelService;

namespace {

http::Request req(const FakeTextModelService& fake, const std::string& path, const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.url = fake.base_url() + path;
    r.proxy = http::Proxy::direct;
    r.timeout_seconds = 5;
    return r;
}

} // namespace

TEST(Http, SendsMethodHeadersAndBodyAndReadsReply) {
    FakeTextModelService fake;
    FakeReply reply = FakeReply::json({{"ok", true}});
    reply.headers = {{"X-Test", "yes"}};
    fake.enqueue(reply);
    fake.enqueue(FakeReply::json({{"patched", 1}}));

    auto r = req(fake, "/v1/thing", "POST");
    r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}, {"Connection", "close"}};
    r.body = R"({"a":"中文"})";
    auto resp = http::perform(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header("x-test").value_or(""), "yes");
    EXPECT_EQ(Json::parse(resp.body)["ok"], true);

    auto p = req(fake, "/api/storage", "PATCH");
    p.body = R"({"generated":"/tmp"})";
    EXPECT_EQ(http::perform(p).status, 200);

    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/thing");
    EXPECT_EQ(seen[0].header("authorization").value_or(""), "Bearer k");
    EXPECT_EQ(seen[0].body, R"({"a":"中文"})");
    EXPECT_FALSE(seen[0].header("expect").has_value());
    EXPECT_EQ(seen[1].method, "PATCH");
    EXPECT_EQ(seen[1].body, R"({"generated":"/tmp"})");
}

TEST(Http, ErrorStatusIsAReplyWithItsBodyEvenWithALineSink) {
    FakeTextModelService fake;
    fake.enqueue(FakeReply::http_error(429, R"({"error":"slow down"})"));
    int lines = 0;
    http::Sink sink;
    sink.on_line = [&](std::string_view) {
        ++lines;
        return true;
    };
    auto resp = http::perform(req(fake, "/x"), sink);
    EXPECT_EQ(resp.status, 429);
    EXPECT_EQ(resp.body, R"({"error":"slow down"})");
    EXPECT_EQ(lines, 0);
}

TEST(Http, LinesAreSplitOnBytesAndDecodedWithReplacement) {
    FakeTextModelService fake;
    // A multi-byte character split across pieces, an undecodable byte, CR kept, no final newline.
    fake.enqueue(FakeReply::raw_stream({"one\n\xE4\xB8", "\xAD two\r\nbad \xFF end\n", "last"}));
    std::vector<std::string> lines;
    http::Sink sink;
    sink.on_line = [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
    };
    auto resp = http::perform(req(fake, "/s"), sink);
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body.empty());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "中 two\r", "bad \xEF\xBF\xBD end", "last"}));
}

TEST(Http, LineHandlerCanStopOrFailTheExchange) {
    FakeTextModelService fake;
    FakeReply endless = FakeReply::raw_stream({"a\n", "b\n"});
    endless.hang_after = true;
    fake.enqueue(endless);
    fake.enqueue(FakeReply::raw_stream({"x\n"}));

    // The server stays silent after "b": an exchange that went on waiting would end in a time-out error,
    // not in a reply.
    http::Sink stop;
    stop.on_line = [](std::string_view l) { return l != "b"; };
    EXPECT_EQ(http::perform(req(fake, "/s"), stop).status, 200);

    http::Sink fail;
    fail.on_line = [](std::string_view) -> bool { throw ValueError("bad line"); };
    EXPECT_THROW(http::perform(req(fake, "/s"), fail), ValueError);
}

TEST(Http, InactivityTimeOutEndsASilentStream) {
    FakeTextModelService fake;
    FakeReply r = FakeReply::raw_stream({"data: 1\n"});
    r.hang_after = true;
    fake.enqueue(r);
    auto rq = req(fake, "/s");
    rq.timeout_seconds = 0.3;
    http::Sink sink;
    sink.on_line = [](std::string_view) { return true; };
    try {
        http::perform(rq, sink);
        FAIL() << "no time-out";
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.kind(), http::ErrorKind::timeout); // the inactivity limit, on a server that never ends
    }
}

TEST(Http, CancelFromAnotherThreadEndsTheWaitWithinAPollSlice) {
    FakeTextModelService fake;
    fake.enqueue(FakeReply::silence());
    auto cancel = make_cancel_flag();
    http::Wait wait;
    wait.cancel = cancel;
    wait.poll_interval = std::chrono::milliseconds(200);
    std::thread setter([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->store(true);
    });
    try {
        http::fetch(req(fake, "/s"), wait);
        FAIL() << "not cancelled";
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.kind(), http::ErrorKind::cancelled); // not the request's own 5 s limit
    }
    setter.join();
}

TEST(Http, FetchGivesUpAfterItsOwnLimitAndTicks) {
    FakeTextModelService fake;
    fake.enqueue(FakeReply::silence());
    http::Wait wait;
    wait.poll_interval = std::chrono::milliseconds(20);
    wait.max_wait = std::chrono::milliseconds(150);
    int ticks = 0;
    wait.on_tick = [&](std::chrono::milliseconds) { ++ticks; };
    EXPECT_THROW(http::fetch(req(fake, "/s"), wait), http::HttpError);
    EXPECT_GT(ticks, 2);

    // A fake of its own: on a loaded machine the abandoned request may reach the first fake only after
    // this one and take its reply.
    FakeTextModelService answering;
    answering.enqueue(FakeReply::json({{"v", 2}}));
    http::Wait plain;
    plain.poll_interval = std::chrono::milliseconds(10);
    EXPECT_EQ(Json::parse(http::fetch(req(answering, "/j"), plain).body)["v"], 2);
}

TEST(Http, BodyCapAppliesToAnnouncedAndStreamedLengths) {
    FakeTextModelService fake;
    fake.enqueue(FakeReply::text(200, std::string(2000, 'x')));
    FakeReply streamed = FakeReply::raw_stream({std::string(600, 'y'), std::string(600, 'y')});
    streamed.gap = std::chrono::milliseconds(1);
    fake.enqueue(streamed);
    for (int i = 0; i < 2; ++i) {
        auto rq = req(fake, "/big");
        rq.max_body_bytes = 1000;
        try {
            http::perform(rq);
            FAIL() << "cap not applied";
        } catch (const http::HttpError& e) {
            EXPECT_EQ(e.kind(), http::ErrorKind::too_large);
        }
    }
}

TEST(Http, RedirectsFollowOnlySafeTargetsAndDropTheKeyAcrossHosts) {
    FakeTextModelService fake;
    FakeReply to_other_host = FakeReply::text(302, "");
    to_other_host.headers = {{"Location", "http://localhost:" + std::to_string(fake.port()) + "/next"}};
    fake.enqueue(to_other_host);
    fake.enqueue(FakeReply::json({{"done", true}}));
    auto rq = req(fake, "/start", "POST");
    rq.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
    rq.body = "{}";
    auto resp = http::perform(rq);
    EXPECT_EQ(resp.status, 200);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].path, "/next");
    EXPECT_FALSE(seen[1].header("authorization").has_value());

    FakeReply to_plain_http = FakeReply::text(301, "");
    to_plain_http.headers = {{"Location", "http://example.com/x"}};
    fake.enqueue(to_plain_http);
    try {
        http::perform(req(fake, "/start"));
        FAIL() << "unsafe redirect followed";
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.kind(), http::ErrorKind::redirect);
    }
    EXPECT_EQ(fake.request_count(), 3u);
}

TEST(Http, RedirectToAnotherPortOfTheSameHostDropsEveryKey) {
    FakeTextModelService first, second;
    FakeReply to_other_port = FakeReply::text(307, "");
    to_other_port.headers = {{"Location", second.base_url() + "/next"}};
    first.enqueue(to_other_port);
    second.enqueue(FakeReply::json({{"done", true}}));
    auto rq = req(first, "/start");
    rq.headers = {{"Authorization", "Bearer secret"},
                  {"api-key", "secret"},
                  {"X-Api-Key", "secret"},
                  {"Cookie", "session=secret"},
                  {"Accept", "application/json"}};
    EXPECT_EQ(http::perform(rq).status, 200);
    ASSERT_EQ(second.request_count(), 1u);
    const auto seen = second.requests()[0];
    for (const char* name : {"authorization", "api-key", "x-api-key", "cookie"}) {
        EXPECT_FALSE(seen.header(name).has_value()) << name;
    }
    EXPECT_EQ(seen.header("accept").value_or(""), "application/json");

    // The same origin keeps the key.
    FakeReply same_origin = FakeReply::text(307, "");
    same_origin.headers = {{"Location", first.base_url() + "/again"}};
    first.enqueue(same_origin);
    first.enqueue(FakeReply::json({{"done", true}}));
    EXPECT_EQ(http::perform(rq).status, 200);
    EXPECT_EQ(first.requests().back().header("authorization").value_or(""), "Bearer secret");
}

TEST(Http, SecureUrlRuleRefusesPlainHttpBeforeSending) {
    http::Request r;
    r.url = "http://example.com/v1/chat";
    r.require_secure = true;
    try {
        http::perform(r);
        FAIL();
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.kind(), http::ErrorKind::insecure_url);
        EXPECT_EQ(std::string(e.what()).find("example"), std::string::npos);
    }
    struct Case {
        const char* url;
        bool secure;
    };
    for (const Case& c : {Case{"https://api.example.com/v1", true}, Case{"http://127.0.0.1:9/x", true},
                          Case{"http://127.8.0.1/x", true}, Case{"http://localhost:80/", true},
                          Case{"http://[::1]:8/", true}, Case{"http://10.0.0.1/", false},
                          Case{"http://example.com", false}, Case{"ftp://example.com", false},
                          Case{"not a url", false}}) {
        EXPECT_EQ(http::is_secure_url(c.url), c.secure) << c.url;
    }
}

TEST(Http, DownloadWritesTheBodyToAFileAndFeedsTheChunks) {
    FakeTextModelService fake;
    std::string payload(300000, 'z');
    fake.enqueue(FakeReply::text(200, payload, "application/octet-stream"));
    zorvan::test::TempDir dir;
    http::Sink sink;
    sink.download_to = dir / "update.zip";
    std::size_t fed = 0;
    sink.on_data = [&](std::string_view b) { fed += b.size(); };
    auto resp = http::perform(req(fake, "/pkg"), sink);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.bytes_received, payload.size());
    EXPECT_EQ(fed, payload.size());
    EXPECT_EQ(files::read_bytes(dir / "update.zip"), payload);
    EXPECT_EQ(std::filesystem::status(dir / "update.zip").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Http, DroppedConnectionAndRefusedPortAreNetworkErrors) {
    FakeTextModelService fake;
    fake.enqueue(FakeReply::dropped());
    http::Sink sink;
    sink.on_line = [](std::string_view) { return true; };
    EXPECT_THROW(http::perform(req(fake, "/s"), sink), http::HttpError);

    int dead_port = 0;
    {
        FakeTextModelService gone;
        dead_port = gone.port();
    }
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(dead_port) + "/";
    r.proxy = http::Proxy::direct;
    r.timeout_seconds = 1;
    try {
        http::perform(r);
        FAIL();
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.kind(), http::ErrorKind::connect);
    }
}

TEST(Http, MultipartBodyIsExact) {
    std::string body = http::multipart_body(
        "BND", {{"image[]", "PNGDATA", std::string("a\"b.png"), "image/png"}, {"model", "gpt", {}, ""}, {"n", "1", {}, ""}});
    EXPECT_EQ(body, "--BND\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ngpt\r\n"
                    "--BND\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n1\r\n"
                    "--BND\r\nContent-Disposition: form-data; name=\"image[]\"; filename=\"a_b.png\"\r\n"
                    "Content-Type: image/png\r\n\r\nPNGDATA\r\n--BND--\r\n");
    EXPECT_EQ(http::new_multipart_boundary().size(), 19u + 32u);
}

TEST(Http, UrlsAreReadAndWrittenBackByLibcurl) {
    struct Case {
        const char* url;
        bool readable;
        const char* scheme;
        const char* host;
        int port; // 0: none named
        int effective_port;
        bool user_info;
    };
    for (const Case& c :
         {Case{"HTTPS://Api.Example.com/v1?x=1", true, "https", "api.example.com", 0, 443, false},
          Case{"http://user:pw@Proxy.Local:3128/", true, "http", "proxy.local", 3128, 3128, true},
          Case{"socks5://[::1]:1080", true, "socks5", "::1", 1080, 1080, false},
          Case{"http://127.0.0.1:3000@x.com", true, "http", "x.com", 0, 80, true},
          Case{"http://:80", false, "", "", 0, 0, false},
          Case{"http://[::1:3000", false, "", "", 0, 0, false},
          Case{"http://x:99999", false, "", "", 0, 0, false},
          Case{"localhost:8765", false, "", "", 0, 0, false}}) {
        SCOPED_TRACE(c.url);
        const auto parts = http::parse_url(c.url);
        ASSERT_EQ(parts.has_value(), c.readable);
        if (parts) {
            EXPECT_EQ(parts->scheme, c.scheme);
            EXPECT_EQ(parts->host, c.host);
            EXPECT_EQ(parts->port.value_or(0), c.port);
            EXPECT_EQ(parts->effective_port, c.effective_port);
            EXPECT_EQ(parts->has_user_info, c.user_info);
        }
    }
    EXPECT_EQ(http::parse_url("http://h/p?a=1&b=%20#f")->query, "a=1&b=%20");
    EXPECT_FALSE(http::parse_url("http://h/p")->query.has_value());
    // Written back as it was read: the path untouched, the fragment kept.
    EXPECT_EQ(http::with_query("http://127.0.0.1:3000/a/../p?old=1#frag", "new=2"),
              "http://127.0.0.1:3000/a/../p?new=2#frag");
    EXPECT_EQ(http::url_origin("http://127.0.0.1:3000/static/page.html?id=1#x"), "http://127.0.0.1:3000");
    EXPECT_EQ(http::url_origin("https://[::1]/"), "https://[::1]");
    EXPECT_FALSE(http::url_origin("no url").has_value());
}

TEST(Http, PercentAndFormEncodingRoundTrip) {
    struct Case {
        std::string text;
        std::string percent;
        std::string form;
    };
    for (const Case& c :
         {Case{"", "", ""}, Case{"b 1/2", "b%201%2F2", "b+1%2F2"}, Case{"a-b._~c", "a-b._~c", "a-b._~c"},
          Case{"画+&=", "%E7%94%BB%2B%26%3D", "%E7%94%BB%2B%26%3D"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(http::percent_encode(c.text), c.percent);
        EXPECT_EQ(http::form_encode(c.text), c.form);
        EXPECT_EQ(http::form_decode(c.form), c.text);
    }
    // A "%" without two hex digits stays; lower-case digits decode too.
    EXPECT_EQ(http::form_decode("100%+%zz%4"), "100% %zz%4");
    EXPECT_EQ(http::form_decode("%e7%94%bb"), "画");
}
