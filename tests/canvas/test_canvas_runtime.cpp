#include "core/base64.h"
#include "core/files.h"
#include "core/json_text.h"
#include "fakes/fake_canvas_service.h"
#include "platform/process.h"
#include "services/ai/ai_credential_service.h"
#include "services/canvas/infinite_canvas_runtime.h"
#include "support/canvas_runtime_sandbox.h"
#include "support/test_support.h"

#include <atomic>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace zorvan {
namespace {

namespace fs = std::filesystem;
using test::CanvasRuntimeSandbox;
using test::VirtualClock;

Json health(const std::string& version,
            Json features = Json::array({"vinted_seedance", "canvas_bridge_v2", "runtime_control_v1"}),
            const std::string& service = "zorv-zavororo-zavedi") {
    return Json{{"service", service}, {"version", version}, {"features", features}};
}

TEST(CanvasRuntimeRules, VersionKeysAndCompatibility) {
    using Key = std::array<long long, 4>;
    EXPECT_EQ(InfiniteCanvasRuntime::_version_key("2026.09.12"), (Key{2026, 9, 12, 0}));
    EXPECT_EQ(InfiniteCanvasRuntime::_version_key(""), (Key{0, 0, 0, 0}));
    EXPECT_EQ(InfiniteCanvasRuntime::_version_key("v1.2.3.4.5"), (Key{1, 2, 3, 4}));
    EXPECT_EQ(InfiniteCanvasRuntime::_version_key("build 7-beta"), (Key{7, 0, 0, 0}));

    struct Case {
        std::optional<Json> health;
        bool compatible;
    };
    const std::vector<Case> cases{
        {health("2026.9.12"), true},
        {health("2026.09.12.0"), true},
        {health("2027.1.1"), true},
        {health("2026.09.11.99"), false},
        {health(""), false},
        {health("2026.09.12", Json::array({"vinted_seedance", "canvas_bridge_v2"})), false},
        {health("2026.09.12", "vinted_seedance canvas_bridge_v2 runtime_control_v1"), false},
        {health("2026.09.12",
                Json::array({"runtime_control_v1", "x", "canvas_bridge_v2", "vinted_seedance"})),
         true},
        {health("2026.09.12", Json::array(), "Zorv-Zavororo-Zavedi"), false},
        {health("2026.09.12", Json::array({"vinted_seedance", "canvas_bridge_v2", "runtime_control_v1"}),
                "Zorv-Zavororo-Zavedi"),
         false},
        {Json::object(), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InfiniteCanvasRuntime::_is_compatible(c.health), c.compatible)
            << (c.health ? c.health->dump() : "none");
    }

    EXPECT_EQ(InfiniteCanvasRuntime::_compatibility_message(std::nullopt),
              "检测到旧版画布，但无法读取它的版本和忙碌状态。");
    EXPECT_EQ(InfiniteCanvasRuntime::_compatibility_message(Json{{"busy", true}, {"version", "1"}}),
              "画布正在生成任务，为避免丢失结果，已延后自动更新。");
    EXPECT_EQ(InfiniteCanvasRuntime::_compatibility_message(Json{{"version", "2020.1.1"}}),
              "当前画布版本 2020.1.1 与主程序不兼容，且未能安全重启。");
    EXPECT_EQ(InfiniteCanvasRuntime::_compatibility_message(Json::object()),
              "当前画布版本 未知 与主程序不兼容，且未能安全重启。");
}

TEST(CanvasRuntimeRules, TokensAreFreshUrlSafeAndSealedWhereTheSystemCan) {
    const std::string a = InfiniteCanvasRuntime::_new_runtime_token();
    const std::string b = InfiniteCanvasRuntime::_new_runtime_token();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9_-]{43}")));
    EXPECT_NE(a, b);

    auto vault = std::make_shared<credential_vault::InMemoryVault>();
    credential_vault::set_vault_for_tests(vault);
    const std::string sealed = InfiniteCanvasRuntime::_seal_token(a);
    EXPECT_NE(sealed, a);
    EXPECT_TRUE(base64::decode_strict(sealed).has_value());
    EXPECT_EQ(InfiniteCanvasRuntime::_open_token(sealed), a);
    // A value that does not open is a plain token, even when it happens to be valid base64.
    EXPECT_EQ(InfiniteCanvasRuntime::_open_token("abcd"), "abcd");
    EXPECT_EQ(InfiniteCanvasRuntime::_open_token(a), a);

    // No secure storage: the token stays plain.
    vault->set_available(false);
    EXPECT_EQ(InfiniteCanvasRuntime::_seal_token(a), a);
    credential_vault::set_vault_for_tests(nullptr);
}

TEST(CanvasRuntimeRules, CacheBustedPageAddresses) {
    struct Case {
        std::string url;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:3000/static/smart-canvas.html?id=c1",
         "http://127.0.0.1:3000/static/smart-canvas.html?id=c1&canvas_build=b+1%2F2"},
        {"http://127.0.0.1:3000/static/smart-canvas.html",
         "http://127.0.0.1:3000/static/smart-canvas.html?canvas_build=b+1%2F2"},
        {"http://127.0.0.1:3000/p?canvas_build=old&id=c1",
         "http://127.0.0.1:3000/p?canvas_build=b+1%2F2&id=c1"},
        {"http://127.0.0.1:3000/p?a=1&b=&a=2&c", "http://127.0.0.1:3000/p?a=2&b=&c=&canvas_build=b+1%2F2"},
        {"http://127.0.0.1:3000/p?t=%E7%94%BB+x#frag",
         "http://127.0.0.1:3000/p?t=%E7%94%BB+x&canvas_build=b+1%2F2#frag"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InfiniteCanvasRuntime::_with_query_value(c.url, "canvas_build", "b 1/2"), c.expected)
            << c.url;
    }

    test::FakeCanvasService fake;
    fake.set_health_field("build_id", " b7 ");
    InfiniteCanvasRuntime runtime;
    const std::string page = fake.base_url() + "/static/smart-canvas.html?id=c1";
    EXPECT_EQ(runtime.cache_busted_page_url(page), page + "&canvas_build=b7");
    fake.set_health_field("build_id", "  ");
    EXPECT_EQ(runtime.cache_busted_page_url(page), page);
    fake.set_legacy(true);
    EXPECT_EQ(runtime.cache_busted_page_url(page), page);
    const test::ReservedLoopbackPort unused;
    const std::string nothing_there = "http://127.0.0.1:" + std::to_string(unused.port()) + "/p?id=1";
    EXPECT_EQ(runtime.cache_busted_page_url(nothing_there), nothing_there);
}

void make_file(const fs::path& path, bool executable) {
    files::write_bytes(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CanvasRuntimeRules, StartCommandsAndHomes) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / "python" / "bin");
    EXPECT_FALSE(InfiniteCanvasRuntime::_looks_like_home(home));
    EXPECT_TRUE(InfiniteCanvasRuntime::_start_command(home).empty());

    // The interpreter's executables and files without an exec bit never count.
    make_file(home / "python3", true);
    make_file(home / "readme", false);
    EXPECT_FALSE(InfiniteCanvasRuntime::_looks_like_home(home));

    // The entry script: the home's own interpreter, never a search through PATH.
    files::write_bytes(home / "main.py", "print('canvas')\n");
    EXPECT_TRUE(InfiniteCanvasRuntime::_looks_like_home(home));
    if (fs::exists("/usr/bin/python3")) {
        EXPECT_EQ(InfiniteCanvasRuntime::_start_command(home),
                  (std::vector<std::string>{"/usr/bin/python3", (home / "main.py").string()}));
    }
    make_file(home / "python" / "bin" / "python3", true);
    EXPECT_EQ(
        InfiniteCanvasRuntime::_start_command(home),
        (std::vector<std::string>{(home / "python/bin/python3").string(), (home / "main.py").string()}));

    // Other executables in code-point order, then the canvas names in their own order.
    make_file(home / "zeta", true);
    make_file(home / "Zeta", true);
    make_file(home / "画布", true);
    EXPECT_EQ(InfiniteCanvasRuntime::_start_command(home),
              std::vector<std::string>{(home / "Zeta").string()});
    make_file(home / "Zavororo-Zavedi", true);
    EXPECT_EQ(InfiniteCanvasRuntime::_start_command(home),
              std::vector<std::string>{(home / "Zavororo-Zavedi").string()});
    make_file(home / "ZorvanAIGC画布", true);
    EXPECT_EQ(InfiniteCanvasRuntime::_start_command(home),
              std::vector<std::string>{(home / "ZorvanAIGC画布").string()});
    fs::create_directories(home / "vuda"); // a folder of that name is not the program
    EXPECT_EQ(InfiniteCanvasRuntime::_start_command(home),
              std::vector<std::string>{(home / "ZorvanAIGC画布").string()});
}

TEST(CanvasRuntimeRules, HomeDiscoveryOrder) {
    test::TempDir dir;
    const fs::path root = dir / "app" / "bin";
    test::EnvGuard no_home{"PELMORA_CANVAS_HOME", std::nullopt};
    auto make_home = [](const fs::path& folder) {
        fs::create_directories(folder);
        make_file(folder / "vuda", true);
    };
    InfiniteCanvasRuntime runtime;

    InfiniteCanvasRuntime::set_application_for_tests(root, false);
    EXPECT_FALSE(runtime.discover_home());
    make_home(root / "vuda"); // only the installed program looks beside itself
    EXPECT_FALSE(runtime.discover_home());
    make_home(root / "canvas");
    EXPECT_EQ(runtime.discover_home(), fs::canonical(root / "canvas"));
    make_home(dir / "app" / "vuda" / "Zavororo-Zavedi-main");
    EXPECT_EQ(runtime.discover_home(), fs::canonical(dir / "app" / "vuda" / "Zavororo-Zavedi-main"));

    InfiniteCanvasRuntime::set_application_for_tests(root, true);
    EXPECT_EQ(runtime.discover_home(), fs::canonical(root / "canvas"));
    fs::remove_all(root / "canvas");
    EXPECT_EQ(runtime.discover_home(), fs::canonical(root / "vuda"));

    make_home(dir / "chosen");
    {
        test::EnvGuard chosen{"PELMORA_CANVAS_HOME", "  " + (dir / "chosen").string() + "  "};
        EXPECT_EQ(runtime.discover_home(), fs::canonical(dir / "chosen"));
    }
    {
        // A named folder that is no home falls through to the next candidate.
        test::EnvGuard empty{"PELMORA_CANVAS_HOME", (dir / "missing").string()};
        EXPECT_EQ(runtime.discover_home(), fs::canonical(root / "vuda"));
    }
    InfiniteCanvasRuntime::set_application_for_tests(std::nullopt, std::nullopt);
}

#ifdef ZORVAN_FAKE_CANVAS_HOME

class CanvasRuntimeTest : public ::testing::Test {
protected:
    CanvasRuntimeSandbox box;
    VirtualClock clock;

    std::string state_token() const {
        return InfiniteCanvasRuntime::_open_token(InfiniteCanvasRuntime::read_state().value("token", ""));
    }
};

TEST_F(CanvasRuntimeTest, EnsureRunningStartsTheProgramAndHandsOverItsEnvironment) {
    AiCredentialService credentials;
    credentials.save_api_key("autodl-token-0123456789abcdef", "autodl");
    credentials.save_api_key("agnes-key-0123456789abcdefgh", "agnes");

    InfiniteCanvasRuntime runtime;
    EXPECT_FALSE(runtime.is_running(box.base_url()));
    int waits = 0;
    std::optional<pid_t> first_child;
    std::string token_after_first_wait;
    bool nested = false;
    // The child needs real time to listen, which a loaded machine stretches to seconds: here the clock
    // runs at the real pace, so that both calls' deadlines (the nested one's is the default 25 s) are
    // real seconds, many times a start's usual length. Each wait ends as soon as the child answers.
    VirtualClock real_pace(1.0);
    ASSERT_TRUE(runtime.ensure_running(box.base_url(), 120, [&] {
        if (waits++ == 0) {
            // While the child is still coming up, a second call (re-entrant on this thread) starts nothing.
            first_child = InfiniteCanvasRuntime::_child_pid();
            token_after_first_wait = state_token();
            nested = InfiniteCanvasRuntime().ensure_running(box.base_url());
        }
    })) << runtime.last_error;
    EXPECT_TRUE(nested);
    EXPECT_EQ(runtime.last_error, "");
    ASSERT_TRUE(InfiniteCanvasRuntime::_child_pid());
    EXPECT_EQ(InfiniteCanvasRuntime::_child_pid(), first_child);
    EXPECT_EQ(state_token(), token_after_first_wait);
    EXPECT_TRUE(runtime.is_compatible_running(box.base_url()));

    const Json state = InfiniteCanvasRuntime::read_state();
    EXPECT_EQ(state.at("pid"), *InfiniteCanvasRuntime::_child_pid());
    EXPECT_EQ(state.at("home"), fs::canonical(box.home()).string());
    EXPECT_EQ(state.at("base_url"), box.base_url());
    EXPECT_TRUE(state.at("started_at").is_number_float());
    struct stat info {};
    ASSERT_EQ(::stat(InfiniteCanvasRuntime::state_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(InfiniteCanvasRuntime::state_file().parent_path() / "canvas_runtime.tmp"));

    const Json record = box.read_env_record();
    ASSERT_TRUE(record.contains("environment"));
    const Json& env = record.at("environment");
    const std::string token = env.at("PELMORA_CANVAS_RUNTIME_TOKEN");
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(state_token(), token);
    // Sealed in the file, never plain.
    EXPECT_EQ(files::read_bytes(InfiniteCanvasRuntime::state_file()).find(token), std::string::npos);
    EXPECT_EQ(env.at("PELMORA_CANVAS_BUILD_ID"), "2026.09.12");
    EXPECT_EQ(env.at("PELMORA_CANVAS_RESULTS_DIR"), (box.dir / "results").string());
    EXPECT_TRUE(fs::is_directory(box.dir / "results"));
    EXPECT_FALSE(env.contains("PELMORA_CANVAS_DATA"));
    EXPECT_EQ(env.at("AUTODL_ART_TOKEN"), "sha256:" + files::sha256_hex("autodl-token-0123456789abcdef"));
    EXPECT_EQ(env.at("AGNES_API_KEY"), "sha256:" + files::sha256_hex("agnes-key-0123456789abcdefgh"));
    EXPECT_EQ(fs::canonical(record.at("cwd").get<std::string>()), fs::canonical(box.home()));

    // Compatible already: nothing more is started.
    const pid_t child = *InfiniteCanvasRuntime::_child_pid();
    EXPECT_TRUE(InfiniteCanvasRuntime().ensure_running(box.base_url()));
    EXPECT_EQ(InfiniteCanvasRuntime::_child_pid(), child);
}

// A keyring that stays locked is asked once (each ask is another unlock prompt); the canvas still gets
// what the environment holds, and the caller learns why the saved keys are missing.
TEST_F(CanvasRuntimeTest, ALockedKeyringIsAskedOnceAndSaid) {
    struct CountingVault : credential_vault::InMemoryVault {
        std::atomic<int> key_reads{0};
        std::optional<std::string> read(const std::string& service, const std::string& account) override {
            if (service == "PELMORA_AUTODL_ART" || service == "PELMORA_AGNES_VIDEO") {
                ++key_reads;
            }
            return InMemoryVault::read(service, account);
        }
    };
    auto vault = std::make_shared<CountingVault>();
    credential_vault::set_vault_for_tests(vault);
    vault->set_locked(true, "Cannot unlock the collection: the prompt was dismissed");
    test::EnvGuard agnes{"AGNES_API_KEY", "agnes-from-environment-0123"};

    InfiniteCanvasRuntime runtime;
    ASSERT_TRUE(runtime.ensure_running(box.base_url(), 120)) << runtime.last_error;
    EXPECT_EQ(vault->key_reads.load(), 1);
    const Json env = box.read_env_record().at("environment");
    EXPECT_FALSE(env.contains("AUTODL_ART_TOKEN"));
    EXPECT_EQ(env.at("AGNES_API_KEY"), "sha256:" + files::sha256_hex("agnes-from-environment-0123"));
    for (const char* piece :
         {"系统密钥环已锁定", "请先解锁系统密钥环", "AUTODL_ART_TOKEN", "重新启动本程序"}) {
        EXPECT_NE(runtime.key_notice.find(piece), std::string::npos) << piece << ": " << runtime.key_notice;
    }
    EXPECT_TRUE(
        runtime.key_notice.ends_with("\n\n详细信息：Cannot unlock the collection: the prompt was dismissed"))
        << runtime.key_notice;
}

TEST_F(CanvasRuntimeTest, EnsureRunningRefusesForeignAddressesAndReportsStartFailures) {
    InfiniteCanvasRuntime runtime;
    EXPECT_EQ(test::error_of([&] { runtime.ensure_running("http://192.168.1.5:3000"); }),
              "智能画布只允许连接本机 localhost/127.0.0.1 地址。");

    {
        test::EnvGuard nowhere{"PELMORA_CANVAS_HOME", (box.dir / "nowhere").string()};
        EXPECT_FALSE(runtime.ensure_running(box.base_url()));
        EXPECT_EQ(runtime.last_error, "没有找到可启动的画布程序。");
        EXPECT_FALSE(InfiniteCanvasRuntime::_child_pid());
    }

    // A program that exits at once never passes the health check; a time-out below 3 s still waits 3 s.
    fs::remove(box.home() / "vuda");
    make_file(box.home() / "vuda", true);
    int waits = 0;
    const double begin = clock.now();
    EXPECT_FALSE(runtime.ensure_running(box.base_url(), 1, [&] { ++waits; }));
    EXPECT_EQ(runtime.last_error, "新画布进程启动后未能通过健康检查。");
    EXPECT_EQ(waits, 8);
    EXPECT_GE(clock.now() - begin, 3.0);
}

TEST_F(CanvasRuntimeTest, AnIncompatibleStartReportsItsVersion) {
    test::EnvGuard old{"FAKE_CANVAS_VERSION", "2020.01.01"};
    InfiniteCanvasRuntime runtime;
    int waits = 0;
    EXPECT_FALSE(runtime.ensure_running(box.base_url(), 0, [&] { ++waits; }));
    EXPECT_EQ(waits, 8);
    EXPECT_EQ(runtime.last_error, "当前画布版本 2020.01.01 与主程序不兼容，且未能安全重启。");
}

TEST_F(CanvasRuntimeTest, AnIncompatibleCanvasIsReplacedByManagedShutdown) {
    const std::vector<std::map<std::string, std::optional<std::string>>> knobs{
        {{"FAKE_CANVAS_VERSION", "2026.09.11"}},
        {{"FAKE_CANVAS_FEATURES", "vinted_seedance,canvas_bridge_v2"}},
        {{"FAKE_CANVAS_SERVICE", "Zorv-Zavororo-Zavedi"}},
    };
    for (const auto& knob : knobs) {
        SCOPED_TRACE(knob.begin()->first);
        const std::string earlier = InfiniteCanvasRuntime::_new_runtime_token();
        test::SpawnedCanvas old = box.spawn(earlier, knob);
        box.write_state(InfiniteCanvasRuntime::_seal_token(earlier), box.home());
        InfiniteCanvasRuntime runtime;
        ASSERT_FALSE(runtime.is_compatible_running(box.base_url()));

        ASSERT_TRUE(runtime.ensure_running(box.base_url())) << runtime.last_error;
        EXPECT_TRUE(test::eventually([&] { return old.exited(); }));
        EXPECT_NE(InfiniteCanvasRuntime::_child_pid(), old.pid);
        EXPECT_NE(state_token(), earlier);
        InfiniteCanvasRuntime::_end_child_for_tests();
        ASSERT_TRUE(test::eventually([&] { return !runtime.is_running(box.base_url()); }));
    }
}

TEST_F(CanvasRuntimeTest, ManagedShutdownRefusals) {
    test::FakeCanvasService fake;
    fake.set_health_field("version", "2020.01.01");
    fake.set_runtime_token("right");
    const std::string base = fake.base_url();
    struct Case {
        std::string stored_token;
        std::optional<std::pair<int, std::string>> reply;
        std::string message;
    };
    const std::vector<Case> cases{
        {"", std::nullopt, "缺少画布运行会话凭据，已拒绝强制结束进程。"},
        {"wrong", std::nullopt, "画布拒绝安全重启（错误 403）。"},
        {"right", std::pair{409, std::string(R"({"detail":"busy"})")}, "画布正在生成任务，已延后重启。"},
        {"right", std::pair{500, std::string("oops")}, "画布拒绝安全重启（错误 500）。"},
        // An answer that is not {"ok": true} stops nothing; the caller's message applies.
        {"right", std::pair{200, std::string(R"({"ok":"yes"})")},
         "当前画布版本 2020.01.01 与主程序不兼容，且未能安全重启。"},
        {"right", std::pair{200, std::string("[]")},
         "当前画布版本 2020.01.01 与主程序不兼容，且未能安全重启。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fake.clear_replies();
        if (c.reply) {
            fake.set_reply("POST", "/api/runtime/shutdown", c.reply->first, c.reply->second);
        }
        InfiniteCanvasRuntime::_write_state(Json{{"token", c.stored_token}, {"base_url", base}});
        InfiniteCanvasRuntime runtime;
        EXPECT_FALSE(runtime.ensure_running(base));
        EXPECT_EQ(runtime.last_error, c.message);
        EXPECT_FALSE(fake.shutdown_accepted());
        EXPECT_FALSE(InfiniteCanvasRuntime::_child_pid());
    }
}

TEST_F(CanvasRuntimeTest, ABusyCanvasIsNeverStopped) {
    test::FakeCanvasService fake;
    fake.set_runtime_token("right");
    fake.set_health_field("busy", true);
    fake.set_health_field("version", "2020.01.01");
    const std::string base = fake.base_url();
    InfiniteCanvasRuntime::_write_state(
        Json{{"token", "right"}, {"base_url", base}, {"home", box.home().string()}});

    InfiniteCanvasRuntime runtime;
    EXPECT_TRUE(runtime.prepare_for_session(base));
    EXPECT_FALSE(runtime.ensure_running(base));
    EXPECT_EQ(runtime.last_error, "画布正在生成任务，为避免丢失结果，已延后自动更新。");
    EXPECT_FALSE(runtime.stop_for_application_update(box.dir.path()));
    EXPECT_EQ(runtime.last_error, "画布正在生成任务，请等待任务完成后再更新软件。");
    EXPECT_FALSE(fake.shutdown_accepted());
    EXPECT_TRUE(fake.requests_to("POST", "/api/runtime/shutdown").empty());
    EXPECT_FALSE(InfiniteCanvasRuntime::_child_pid());
}

TEST_F(CanvasRuntimeTest, ALegacyCanvasIsFoundByItsPortOnlyWhenItIdentifiesItself) {
    // Identified through app-info, found through its port, ended; the new canvas takes the port.
    test::SpawnedCanvas legacy = box.spawn("", {{"FAKE_CANVAS_LEGACY", "1"}});
    InfiniteCanvasRuntime runtime;
    ASSERT_TRUE(runtime.is_running(box.base_url()));
    ASSERT_FALSE(runtime.runtime_health(box.base_url()));
    ASSERT_TRUE(runtime.ensure_running(box.base_url())) << runtime.last_error;
    EXPECT_TRUE(test::eventually([&] { return legacy.exited(); }));
    EXPECT_TRUE(runtime.is_compatible_running(box.base_url()));
    InfiniteCanvasRuntime::_end_child_for_tests();

    // Something else on the address is never ended.
    test::FakeCanvasService other;
    other.set_legacy(true);
    other.set_app_info(Json{{"repo_url", "https://example.invalid/some/other-app"}, {"tree_url", 3}});
    EXPECT_FALSE(runtime.ensure_running(other.base_url()));
    EXPECT_EQ(runtime.last_error, "本机端口被其他程序占用，已拒绝误杀非画布进程。");
    EXPECT_TRUE(runtime.is_running(other.base_url()));

    // Identified, but the listening process is this program itself.
    other.set_app_info(Json{{"version_url", "https://example.invalid/Zavororo-Zavedi/version.json"}});
    EXPECT_FALSE(runtime.ensure_running(other.base_url()));
    EXPECT_EQ(runtime.last_error, "已确认是旧画布，但无法安全定位它的进程。");
    EXPECT_TRUE(runtime.is_running(other.base_url()));
}

TEST_F(CanvasRuntimeTest, PrepareForSessionRestartsAnEarlierRunsCanvasUnderANewToken) {
    InfiniteCanvasRuntime runtime;
    // Nothing answering: nothing started.
    EXPECT_TRUE(runtime.prepare_for_session(box.base_url()));
    EXPECT_FALSE(InfiniteCanvasRuntime::_child_pid());
    EXPECT_FALSE(runtime.is_running(box.base_url()));

    // An earlier run wrote its token plain (no secure storage then); a compatible canvas is restarted too.
    InfiniteCanvasRuntime::set_application_for_tests(box.dir / "app" / "bin", true);
    const std::string earlier = InfiniteCanvasRuntime::_new_runtime_token();
    test::SpawnedCanvas old = box.spawn(earlier);
    box.write_state(earlier, box.home());
    ASSERT_TRUE(runtime.is_compatible_running(box.base_url()));
    ASSERT_TRUE(runtime.prepare_for_session(box.base_url())) << runtime.last_error;
    EXPECT_TRUE(test::eventually([&] { return old.exited(); }));
    ASSERT_TRUE(InfiniteCanvasRuntime::_child_pid());
    const std::string token = state_token();
    EXPECT_NE(token, earlier);
    const Json env = box.read_env_record().at("environment");
    EXPECT_EQ(env.at("PELMORA_CANVAS_RUNTIME_TOKEN"), token);
    EXPECT_EQ(env.at("PELMORA_CANVAS_DATA"),
              (InfiniteCanvasRuntime::state_file().parent_path() / "canvas").string());
}

TEST_F(CanvasRuntimeTest, UpdateStopHomeRules) {
    InfiniteCanvasRuntime runtime;
    const fs::path install_root = box.dir / "install";
    fs::create_directories(install_root);

    // No state file, or a state file without home: nothing holds the installation.
    EXPECT_TRUE(runtime.stop_for_application_update(install_root));
    InfiniteCanvasRuntime::_write_state(Json{{"base_url", box.base_url()}});
    EXPECT_TRUE(runtime.stop_for_application_update(install_root));

    // A canvas running from elsewhere never blocks an update, whatever its state.
    test::FakeCanvasService busy;
    busy.set_health_field("busy", true);
    InfiniteCanvasRuntime::_write_state(
        Json{{"home", (box.dir / "elsewhere").string()}, {"base_url", busy.base_url()}});
    EXPECT_TRUE(runtime.stop_for_application_update(install_root));
    // Inside the installation but not answering.
    InfiniteCanvasRuntime::_write_state(
        Json{{"home", (install_root / "canvas").string()}, {"base_url", box.base_url()}});
    EXPECT_TRUE(runtime.stop_for_application_update(install_root));

    // Inside the installation, answering, unmanaged and not this run's child: refused.
    test::FakeCanvasService stranger;
    stranger.set_health_field("managed", false);
    InfiniteCanvasRuntime::_write_state(
        Json{{"home", (install_root / "canvas").string()}, {"base_url", stranger.base_url()}});
    EXPECT_FALSE(runtime.stop_for_application_update(install_root));
    EXPECT_EQ(runtime.last_error, "无法确认画布后台进程归属，已拒绝强制结束进程。");
    EXPECT_TRUE(runtime.is_running(stranger.base_url()));
}

TEST_F(CanvasRuntimeTest, UpdateStopEndsThisRunsCanvasManagedOrNot) {
    for (const bool managed : {true, false}) {
        SCOPED_TRACE(managed ? "managed" : "unmanaged");
        test::EnvGuard knob{"FAKE_CANVAS_MANAGED", managed ? "1" : "0"};
        InfiniteCanvasRuntime runtime;
        ASSERT_TRUE(runtime.ensure_running(box.base_url())) << runtime.last_error;
        const pid_t child = *InfiniteCanvasRuntime::_child_pid();
        ASSERT_EQ(runtime.runtime_health(box.base_url())->value("managed", !managed), managed);

        // An update of another installation leaves it running.
        EXPECT_TRUE(runtime.stop_for_application_update(box.dir / "install"));
        EXPECT_TRUE(runtime.is_running(box.base_url()));

        EXPECT_TRUE(runtime.stop_for_application_update(box.dir.path())) << runtime.last_error;
        EXPECT_FALSE(runtime.is_running(box.base_url()));
        EXPECT_FALSE(InfiniteCanvasRuntime::_child_pid());
        EXPECT_FALSE(process::is_running(child));
    }
}

TEST_F(CanvasRuntimeTest, ResultsFolderReachesARunningCanvas) {
    test::FakeCanvasService fake;
    InfiniteCanvasRuntime runtime;
    InfiniteCanvasRuntime::_write_state(Json{{"base_url", fake.base_url()}});
    runtime.sync_generated_results_dir("  ");
    EXPECT_TRUE(fake.requests_to("PATCH", "/api/storage-settings").empty());
    runtime.sync_generated_results_dir(" /data/画布结果 ");
    EXPECT_EQ(fake.storage_settings().at("generated"), "/data/画布结果");
    fake.set_reply("PATCH", "/api/storage-settings", 500, "{}");
    EXPECT_NO_THROW(runtime.sync_generated_results_dir("/x"));
    InfiniteCanvasRuntime::_write_state(Json{{"base_url", "http://example.com"}});
    EXPECT_NO_THROW(runtime.sync_generated_results_dir("/x"));
}

#endif

} // namespace
} // namespace zorvan
