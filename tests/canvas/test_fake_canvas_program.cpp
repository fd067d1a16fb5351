#include "core/files.h"
#include "core/http.h"
#include "core/json_text.h"
#include "fakes/fake_canvas_service.h"
#include "platform/process.h"
#include "services/canvas/infinite_canvas_client.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace zorvan {
namespace {

namespace fs = std::filesystem;

http::Response send(const std::string& method, const std::string& url, const std::string& body = "",
                    const http::Headers& headers = {}) {
    http::Request request;
    request.method = method;
    request.url = url;
    request.body = body;
    request.headers = headers;
    request.headers.emplace_back("Content-Type", "application/json");
    request.proxy = http::Proxy::direct;
    return http::perform(request);
}

// The runtime side of the fake, which the canvas runtime relies on.
TEST(FakeCanvasService, RuntimeKnobs) {
    test::FakeCanvasService fake;
    fake.set_runtime_token("tok");
    const http::Headers token{{"X-Canvas-Runtime-Token", "tok"}};
    const std::string base = fake.base_url();

    fake.set_health_field("version", "2026.01.01");
    EXPECT_EQ(json_text::loads(send("GET", base + "/api/runtime/health").body).at("version"), "2026.01.01");
    fake.set_health_field("busy", true);
    EXPECT_EQ(send("POST", base + "/api/runtime/shutdown", "{}", token).status, 409);
    EXPECT_FALSE(fake.shutdown_accepted());

    EXPECT_EQ(send("PATCH", base + "/api/storage-settings", R"({"generated": "/tmp/out"})").status, 200);
    EXPECT_EQ(fake.storage_settings().at("generated"), "/tmp/out");

    fake.set_legacy(true);
    EXPECT_EQ(send("GET", base + "/api/runtime/health").status, 404);
    EXPECT_EQ(send("POST", base + "/api/runtime/shutdown", "{}", token).status, 404);
    Json info = json_text::loads(send("GET", base + "/api/app-info").body);
    EXPECT_NE(info.at("repo_url").get<std::string>().find("zavororo-zavedi"), std::string::npos);

    fake.set_legacy(false);
    fake.set_health_field("busy", false);
    EXPECT_EQ(send("POST", base + "/api/runtime/shutdown", "{}").status, 403);
    EXPECT_EQ(send("POST", base + "/api/runtime/shutdown", "{}", token).status, 200);
    EXPECT_TRUE(fake.wait_for_shutdown(std::chrono::milliseconds(0)));
}

#ifdef ZORVAN_FAKE_CANVAS_HOME

// Polls `done` every 20 ms for at most 10 s (a bound for a slow machine, not a time-out under test).
template <class Done> bool eventually(Done done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

http::Response shutdown(const std::string& base_url, const std::string& token) {
    http::Request request;
    request.method = "POST";
    request.url = base_url + "/api/runtime/shutdown";
    request.headers = {{"Content-Type", "application/json"}, {"X-Canvas-Runtime-Token", token}};
    request.body = "{}";
    request.proxy = http::Proxy::direct;
    return http::perform(request);
}

TEST(FakeCanvasProgram, ListensRecordsItsEnvironmentAndExitsOnAnAcceptedShutdown) {
    test::TempDir dir;
    const fs::path program = fs::path(ZORVAN_FAKE_CANVAS_HOME) / "vuda";
    ASSERT_TRUE(fs::exists(program));
    process::SpawnOptions options;
    options.working_dir = dir.path();
    options.discard_output = true;
    options.env = {{"FAKE_CANVAS_PORT", "0"},
                   {"PELMORA_CANVAS_RUNTIME_TOKEN", "runtime-token"},
                   {"PELMORA_CANVAS_BUILD_ID", "2026.09.12"},
                   {"PELMORA_CANVAS_RESULTS_DIR", (dir / "results").string()},
                   {"AGNES_API_KEY", "agnes-secret"},
                   {"FAKE_CANVAS_ENV_FILE", std::nullopt}};
    const pid_t pid = process::spawn_detached(program, {}, options);
    int status = -1;
    auto exited = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};

    const fs::path record = dir / "fake_canvas_env.json";
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    Json recorded = json_text::loads(files::read_bytes(record));
    const Json& environment = recorded.at("environment");
    EXPECT_EQ(environment.at("PELMORA_CANVAS_RUNTIME_TOKEN"), "runtime-token");
    EXPECT_EQ(environment.at("PELMORA_CANVAS_RESULTS_DIR"), (dir / "results").string());
    EXPECT_EQ(environment.at("AGNES_API_KEY"), "sha256:" + files::sha256_hex("agnes-secret"));
    EXPECT_FALSE(environment.contains("AUTODL_ART_TOKEN"));
    EXPECT_EQ(fs::canonical(recorded.at("cwd").get<std::string>()), fs::canonical(dir.path()));

    const std::string base_url = "http://127.0.0.1:" + std::to_string(recorded.at("port").get<int>());
    EXPECT_EQ(InfiniteCanvasClient(base_url).probe().at("canvas_count"), 0);
    http::Request ask;
    ask.url = base_url + "/api/runtime/health";
    ask.proxy = http::Proxy::direct;
    Json health = json_text::loads(http::perform(ask).body);
    EXPECT_EQ(health.at("managed"), true);
    EXPECT_EQ(health.at("build_id"), "2026.09.12");

    EXPECT_EQ(shutdown(base_url, "wrong").status, 403);
    EXPECT_FALSE(exited());
    http::Response accepted = shutdown(base_url, "runtime-token");
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(json_text::loads(accepted.body).at("ok"), true);
    ASSERT_TRUE(eventually(exited));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

#endif

} // namespace
} // namespace zorvan
