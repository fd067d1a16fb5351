/*
 * Checks which provider, key, model, host and proxy are used when the environment, the settings
 * store, the credential vault and built-in defaults can supply one. The tests write a value to one
 * source, read it through the service and then add a stronger or a broken source. The model-list
 * tests let the relay service query a fake on this machine and compare the filtered list, the
 * recorded request or the error text. The last part covers the proxy choice, including a
 * connection attempt to the configured address.
 */
#include "ai_fixture.h"

#include "fakes/fake_text_model.h"

#include "platform/settings_store.h"
#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/ai/network_settings_service.h"
#include "services/ai/relay_api_service.h"
#include "services/ai/relay_model_preference_service.h"

#include "core/text.h"

#include <chrono>
#include <filesystem>
#include <fstream>

using namespace zorvan;
using zorvan::test::FakeReply;
using zorvan::test::FakeTextModelService;

namespace {

// Gives the message of any std::exception the call throws. A call that succeeds yields a marker
// that matches no expected text, so a missing refusal fails the comparison instead of passing
// unnoticed.
template <typename F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace

class RouteTest : public AiFixture {};

TEST_F(RouteTest, ProviderFromEnvironmentThenSettingsThenDefault) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> stored;
        std::string expected;
    };
    // A blank value or one that names no fixed route passes the choice to the next source. With
    // openai in the environment and mimo in the settings the result is mimo; with openai in the
    // settings alone it is the default, bailian. Usable values are trimmed and put in lower case,
    // so " DeepSeek " gives deepseek.
    for (const Case& c : {Case{" DeepSeek ", std::nullopt, "deepseek"}, Case{"openai", "mimo", "mimo"},
                          Case{"nonsense", std::nullopt, "bailian"}, Case{"", " DOUBAO ", "doubao"},
                          Case{std::nullopt, "openai", "bailian"}, Case{std::nullopt, std::nullopt, "bailian"}}) {
        settings_store::remove("AiProviderRoute");
        if (c.stored) {
            settings_store::write("AiProviderRoute", *c.stored);
        }
        zorvan::test::EnvGuard g("PELMORA_AI_PROVIDER", c.env);
        EXPECT_EQ(AiRoutePreferenceService().get_provider(), c.expected) << c.env.value_or("<unset>");
    }
    AiRoutePreferenceService s;
    EXPECT_EQ(error_text([&] { s.set_provider("openai"); }), "不支持的固定线路。");
    s.set_provider(" DogBee_Claude ");
    EXPECT_EQ(settings_store::read("AiProviderRoute").value_or(""), "dogbee_claude");
}

TEST_F(RouteTest, ApiKeysComeFromTheVaultThenTheEnvironment) {
    AiCredentialService creds;
    EXPECT_FALSE(creds.get_api_key("deepseek").has_value());
    set_env("DEEPSEEK_API_KEY", "env-key");
    EXPECT_EQ(creds.get_api_key("deepseek").value_or(""), "env-key");
    // A saved key wins over the variable that is still set, and the blanks around it are removed
    // before it is stored.
    creds.save_api_key("  sk-vault-0123456789abc  ", "deepseek");
    EXPECT_EQ(creds.get_api_key("deepseek").value_or(""), "sk-vault-0123456789abc");
    EXPECT_EQ(vault_->read("PELMORA_DEEPSEEK", "api_key").value_or(""), "sk-vault-0123456789abc");

    // A vault that fails to read leaves the environment to decide.
    vault_->fail_with("keyring locked");
    EXPECT_EQ(creds.get_api_key("deepseek").value_or(""), "env-key");
    vault_->fail_with("");

    // The raw text has 21 characters, so a length test before trimming would let it through. The
    // next key has 20 after trimming and is accepted, which puts the minimum at 20.
    const std::string short_key = "kkkkkkkkkkkkkkkkkkk  "; // 19 characters once trimmed
    EXPECT_EQ(error_text([&] { creds.save_api_key(short_key, "bailian"); }), "API密钥格式不正确。");
    creds.save_api_key(" " + std::string(20, 'k'), "bailian");
    EXPECT_EQ(vault_->read("PELMORA_BAILIAN", "api_key").value_or(""), std::string(20, 'k'));

    for (auto op : {0, 1, 2}) {
        std::string msg = error_text([&] {
            if (op == 0) {
                creds.get_api_key("nope");
            } else if (op == 1) {
                creds.save_api_key(std::string(30, 'k'), "nope");
            } else {
                creds.delete_api_key("nope");
            }
        });
        EXPECT_EQ(msg, "不支持的API平台。");
    }
}

TEST_F(RouteTest, DeleteIgnoresOnlyAMissingEntryAndNoVaultRefusesToSave) {
    AiCredentialService creds;
    creds.delete_api_key("mimo"); // nothing stored: fine
    creds.save_api_key(std::string(24, 'm'), "mimo");
    // Only a missing entry is forgiven when deleting. This failure has another cause, so its text
    // must reach the caller; otherwise the user would believe that the key is gone.
    vault_->fail_with("access denied");
    EXPECT_EQ(error_text([&] { creds.delete_api_key("mimo"); }), "access denied");
    vault_->fail_with("");
    creds.delete_api_key("mimo");
    EXPECT_EQ(vault_->size(), 0u);

    vault_->set_available(false);
    set_env("MIMO_API_KEY", "from-env");
    EXPECT_EQ(creds.get_api_key("mimo").value_or(""), "from-env");
    std::string msg = error_text([&] { creds.save_api_key(std::string(24, 'm'), "mimo"); });
    EXPECT_EQ(msg.rfind("无法保存API密钥：系统凭据保管库不可用。请确认系统密钥环服务", 0), 0u) << msg;
    EXPECT_NE(msg.find("MIMO_API_KEY"), std::string::npos);
    // The message may name the variable to set but must not repeat part of the key the user typed.
    EXPECT_EQ(msg.find("mmmm"), std::string::npos);
    creds.delete_api_key("mimo");
}

// A desktop with D-Bus but no keyring service: saving says so in Chinese, tells how to get a keyring and
// keeps the bus's English text as detail only. Reading records why the vault gave nothing.
TEST_F(RouteTest, AMissingKeyringIsExplainedInChinese) {
    credential_vault::KeychainVault::Options options;
    options.probe = [] {
        return credential_vault::KeyringPresence{
            credential_vault::KeyringPresence::State::no_secret_service,
            "org.freedesktop.DBus.Error.ServiceUnknown: The name "
            "org.freedesktop.secrets was not provided by any .service files"};
    };
    AiCredentialService creds(std::make_shared<credential_vault::KeychainVault>(options));
    const std::string msg = error_text([&] { creds.save_api_key(std::string(32, 'k'), "deepseek"); });
    EXPECT_EQ(
        msg.rfind(
            "无法保存API密钥：没有找到系统密钥环服务。请确认系统密钥环服务（例如桌面自带的 GNOME 密钥环", 0),
        0u)
        << msg;
    EXPECT_NE(msg.find("DEEPSEEK_API_KEY"), std::string::npos);
    const auto detail = msg.find("\n\n详细信息：org.freedesktop.DBus.Error.ServiceUnknown");
    ASSERT_NE(detail, std::string::npos);
    EXPECT_EQ(msg.substr(0, detail).find("freedesktop"), std::string::npos);

    EXPECT_FALSE(creds.get_api_key("deepseek"));
    ASSERT_TRUE(creds.last_vault_failure());
    EXPECT_EQ(creds.last_vault_failure()->message, "没有找到系统密钥环服务。");
    // Written to the vault directly, past the length rule of save_api_key; reading accepts the
    // single character. The new service takes the fixture's vault, while `creds` keeps the one
    // without a keyring.
    vault_->write("PELMORA_DEEPSEEK", "api_key", "k");
    AiCredentialService working;
    EXPECT_TRUE(working.get_api_key("deepseek"));
    EXPECT_FALSE(working.last_vault_failure());
}

TEST_F(RouteTest, ModelTablesRelayRuleAndPreferredRoute) {
    AiCredentialService creds;
    // doubao gets no key here, which a check near the end needs: a provider without a key has no
    // route.
    for (const char* p : {"dogbee_gpt", "apikl", "mimo", "bailian", "deepseek"}) {
        creds.save_api_key(std::string("key-for-") + p + "-0123456789", p);
    }
    // DogBee without a saved model: no route although its key exists.
    EXPECT_EQ(model_for_task("dogbee_gpt", task::SCRIPT_GENERATION), DOGBEE_MODEL_REQUIRED);
    EXPECT_FALSE(preferred_route(creds, task::SCRIPT_GENERATION, "dogbee_gpt").has_value());

    // apikl: default model for every task, then the saved one.
    for (const char* t : {task::STORY_CONTEXT, task::STORYBOARD_GENERATION, "anything"}) {
        EXPECT_EQ(model_for_task("apikl", t), "gpt-5.6-sol");
    }
    RelayModelPreferenceService().set_model("apikl", "gpt-5.6-terra");
    EXPECT_EQ(model_for_task("apikl", task::CORE_ADAPTATION), "gpt-5.6-terra");
    EXPECT_TRUE(is_supported_model("apikl", "gpt-5.6-terra"));
    // Saving a model narrows the relay to that one model; the former default is refused from then
    // on.
    EXPECT_FALSE(is_supported_model("apikl", "gpt-5.6-sol"));
    auto route = preferred_route(creds, task::STORY_CONTEXT, "apikl");
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->model, "gpt-5.6-terra");
    EXPECT_EQ(route->api_key, "key-for-apikl-0123456789");

    // mimo without a saved model runs its task models, and both count as supported.
    EXPECT_EQ(model_for_task("mimo", task::SCRIPT_GENERATION), "mimo-v2.5-pro");
    EXPECT_EQ(model_for_task("mimo", task::STORYBOARD_GENERATION), "mimo-v2.5");
    EXPECT_EQ(model_for_task("mimo", "unknown_task"), "mimo-v2.5");
    EXPECT_TRUE(is_supported_model("mimo", "mimo-v2.5-pro"));
    EXPECT_TRUE(is_supported_model("mimo", "mimo-v2.5"));
    RelayModelPreferenceService().set_model("mimo", "mimo-v2.5");
    EXPECT_EQ(model_for_task("mimo", task::SCRIPT_GENERATION), "mimo-v2.5");
    EXPECT_FALSE(is_supported_model("mimo", "mimo-v2.5-pro"));

    // Fixed routes.
    EXPECT_TRUE(is_supported_model("bailian", "qwen3.7-plus"));
    EXPECT_TRUE(is_supported_model("bailian", "qwen-long"));
    EXPECT_FALSE(is_supported_model("bailian", AUTO_MODEL));
    EXPECT_TRUE(is_supported_model("openai", "gpt-5.6-sol"));
    EXPECT_FALSE(is_supported_model("gpt_image", "anything"));
    EXPECT_EQ(model_for_task("openai", task::LIGHTWEIGHT), "gpt-5.6-luna");
    EXPECT_EQ(model_for_task("deepseek", task::STORY_CONTEXT), "deepseek-v4-pro");
    EXPECT_FALSE(preferred_route(creds, task::DEFAULT, "doubao").has_value()); // no key
    ASSERT_EQ(PROVIDER_OPTIONS().front(), (LabelPair{"阿里云百炼（官方）", "bailian"}));
    EXPECT_EQ(PROVIDER_OPTIONS().size(), 9u);
}

TEST_F(RouteTest, RelayModelValidationAndEnvironmentOverride) {
    RelayModelPreferenceService s;
    // Blank, one character too long, and two with a space inside, the second an ideographic space
    // in UTF-8. Its literal is split because a hex escape takes in every hex digit that follows,
    // and the 5 would be one.
    for (const std::string& bad : {std::string("  "), std::string(201, 'm'), std::string("gpt 5"),
                                   std::string("gpt\xE3\x80\x80" "5")}) {
        EXPECT_EQ(error_text([&] { s.set_model("apikl", bad); }), "模型ID不正确，请从模型列表中选择。");
    }
    EXPECT_EQ(error_text([&] { s.set_model("bailian", "x"); }), "不支持的模型线路。");
    // The limit of 200 applies after trimming: with its blanks this text has 203 characters.
    s.set_model("dogbee_claude", "  " + std::string(200, 'c') + " ");
    EXPECT_EQ(s.get_model("dogbee_claude").value_or(""), std::string(200, 'c'));
    // For models the environment wins over the saved value, the reverse of the order for API keys.
    set_env("DOGBEE_CLAUDE_MODEL", " claude-x ");
    EXPECT_EQ(s.get_model("dogbee_claude").value_or(""), "claude-x");
}

TEST_F(RouteTest, ServiceHostsFromEnvironmentSettingsOrDefault) {
    EXPECT_EQ(service_host("deepseek"), "https://api.deepseek.com");
    EXPECT_EQ(service_host("apikl"), "");
    settings_store::write("ServiceHosts/apikl", " relay.example.com/ ");
    EXPECT_EQ(service_host("apikl"), "https://relay.example.com");
    set_env("PELMORA_HOST_APIKL", "http://127.0.0.1:9/");
    EXPECT_EQ(service_host("apikl"), "http://127.0.0.1:9");
    EXPECT_NE(missing_host_message("dogbee_gpt", "DogBee GPT").find("PELMORA_HOST_DOGBEE_GPT"), std::string::npos);
}

// The message of a route without a host names the file, the section and the line; written into the
// settings file exactly as shown (after the program's own values), the route then lists its models. The
// form earlier builds wrote ([Pelmora] ServiceHosts\apikl=...) is still read.
TEST_F(RouteTest, TheMissingHostMessageCanBeFollowedAsWritten) {
    FakeTextModelService fake;
    // Puts a value of the program's own into the file before the lines from the message are
    // appended; the check further down shows that it survives the edit.
    settings_store::write("UiTheme", "dark");
    const std::string message = missing_host_message("apikl", "快连 GPT");
    EXPECT_EQ(message.rfind("快连 GPT的服务地址尚未设置。", 0), 0u);
    EXPECT_NE(message.find("PELMORA_HOST_APIKL"), std::string::npos);
    const std::string file_mark = "设置文件 ";
    const auto from = message.find(file_mark) + file_mark.size();
    const auto to = message.find(" 中加入", from);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(std::filesystem::path(message.substr(from, to - from)), settings_file_);
    const auto first_line = message.find('\n') + 1;
    std::string lines = message.substr(first_line, message.find("\n或") + 1 - first_line);
    EXPECT_EQ(lines, "[ServiceHosts]\napikl=https://服务地址\n");
    lines = text::replace_all(lines, "https://服务地址", fake.base_url());
    // The leading line break makes sure that the section header starts a line of its own. The
    // unnamed stream closes at the end of the statement, so the text is in the file before the
    // service reads it.
    std::ofstream(settings_file_, std::ios::app) << "\n" << lines;

    fake.enqueue(FakeReply::json({{"data", {{{"id", "gpt-5.6-sol"}}}}}));
    EXPECT_EQ(RelayApiService(false, 5.0).list_models("k", "apikl"), std::vector<std::string>{"gpt-5.6-sol"});
    EXPECT_EQ(settings_store::read("UiTheme").value_or(""), "dark");

    std::ofstream(settings_file_, std::ios::trunc)
        << "[Pelmora]\nServiceHosts\\apikl_grok=relay.example.com\n";
    EXPECT_EQ(service_host("apikl_grok"), "https://relay.example.com");
}

// Points five relay hosts at one fake on this machine. The fake is a member and so is ready before
// SetUp reads its address. dogbee_claude gets no host, and FailureTexts depends on that for its
// missing-host error.
class ModelListTest : public AiFixture {
protected:
    void SetUp() override {
        AiFixture::SetUp();
        for (const char* k : {"APIKL", "APIKL_GROK", "DOGBEE_GPT", "MIMO", "AGNES"}) {
            set_env(std::string("PELMORA_HOST_") + k, fake.base_url());
        }
    }
    FakeTextModelService fake;
    RelayApiService relay{false, 5.0};
};

TEST_F(ModelListTest, FiltersDeduplicatesAndSendsTheKeyHeaders) {
    // The list may mix objects with an id and plain strings. The preview model is filtered out and
    // the repeated mimo-v2.5 is kept once, at its first place.
    fake.enqueue(FakeReply::json(
        {{"data", {{{"id", "mimo-v2.5"}}, {{"id", "mimo-v2.5-pro"}}, {{"id", "mimo-v3-preview"}}, "mimo-v2.5"}}}));
    EXPECT_EQ(relay.list_models(" mimo-key ", "mimo"), (std::vector<std::string>{"mimo-v2.5", "mimo-v2.5-pro"}));
    auto r = fake.requests().back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/v1/models");
    EXPECT_EQ(r.header("authorization").value_or(""), "Bearer mimo-key");
    EXPECT_EQ(r.header("accept").value_or(""), "application/json");
    EXPECT_EQ(r.header("user-agent").value_or(""), "Pelmora/0.1");

    // The match on the name ignores upper and lower case, but the id is returned as the service
    // spelled it.
    fake.enqueue(FakeReply::json({{"data", {{{"id", "GROK-4.6-Fast"}}, {{"id", "gpt-5.6-sol"}}}}}));
    EXPECT_EQ(relay.list_models("k", "apikl_grok"), (std::vector<std::string>{"GROK-4.6-Fast"}));

    fake.enqueue(FakeReply::json({{"data", {"gpt-5.6-sol", {{"id", "gpt-5.6-sol"}}, {{"id", " gpt-5.6-luna "}}}}}));
    EXPECT_EQ(relay.list_models("k", "apikl"), (std::vector<std::string>{"gpt-5.6-sol", "gpt-5.6-luna"}));
}

TEST_F(ModelListTest, FailureTexts) {
    struct Case {
        FakeReply reply;
        std::string provider;
        std::string expected;
    };
    std::string long_body(300, 'e');
    std::vector<Case> cases = {
        {FakeReply::http_error(401, "{}"), "apikl", "快连 GPT API Key 无效，或该分组没有访问权限。"},
        {FakeReply::http_error(403, "{}"), "dogbee_gpt", "DogBee GPT API Key 无效，或该分组没有访问权限。"},
        {FakeReply::text(502, long_body), "agnes",
         "Agnes 生视频 模型列表请求失败（错误502）：" + std::string(160, 'e')},
        {FakeReply::json({{"data", {{{"id", "claude-x"}}}}}), "apikl",
         "这个 API Key 的分组中没有发现 快连 GPT 模型，请检查中转站密钥分组。"},
        {FakeReply::json({{"object", "list"}}), "agnes",
         "这个 API Key 的分组中没有发现 Agnes 生视频 模型，请检查中转站密钥分组。"},
    };
    for (auto& c : cases) {
        fake.enqueue(c.reply);
        EXPECT_EQ(error_text([&] { relay.list_models("the-key", c.provider); }), c.expected);
    }
    // Status 200 with a body that is not JSON is reported as a failed connection. The body repeats
    // the key, so quoting it would put the key into the message.
    fake.enqueue(FakeReply::text(200, "<html>the-key</html>"));
    std::string not_json = error_text([&] { relay.list_models("the-key", "apikl"); });
    EXPECT_EQ(not_json.rfind("暂时无法连接 快连 GPT：", 0), 0u);
    EXPECT_EQ(not_json.find("the-key"), std::string::npos);

    EXPECT_EQ(error_text([&] { relay.list_models("  ", "agnes"); }), "请先粘贴或保存 Agnes 生视频 API Key。");
    EXPECT_EQ(error_text([&] { relay.list_models("k", "bailian"); }), "不支持的模型线路。");
    EXPECT_NE(error_text([&] { relay.list_models("k", "dogbee_claude"); }).find("服务地址尚未设置"),
              std::string::npos);
    EXPECT_THROW(relay.list_models("k", "dogbee_claude"), DogBeeConfigError);
}

TEST_F(ModelListTest, KeyIsNeverSentToAPlainHttpHost) {
    // Overrides the fake's address from SetUp. Names under .invalid are reserved and do not
    // resolve, so the test contacts no outside machine.
    set_env("PELMORA_HOST_APIKL", "http://example.invalid");
    std::string msg = error_text([&] { relay.list_models("secret-key", "apikl"); });
    EXPECT_EQ(msg.rfind("暂时无法连接 快连 GPT：", 0), 0u);
    EXPECT_EQ(fake.request_count(), 0u);
}

class ProxyTest : public AiFixture {};

TEST_F(ProxyTest, PreferenceFromEnvironmentThenSettings) {
    NetworkSettingsService s;
    EXPECT_TRUE(s.use_system_proxy());
    s.set_use_system_proxy(false);
    EXPECT_EQ(settings_store::read("UseSystemProxy").value_or(""), "0");
    EXPECT_FALSE(s.use_system_proxy());
    // A stored value that cannot be understood falls back to the default, on.
    settings_store::write("UseSystemProxy", "abc");
    EXPECT_TRUE(s.use_system_proxy());
    struct Case {
        const char* value;
        bool on;
    };
    // In the variable, by contrast, unknown text such as 2 means off. An empty variable also
    // counts as set and switches the proxy off, where an empty PELMORA_AI_PROVIDER passes the
    // choice to the settings.
    for (const Case& c : {Case{"", false}, Case{"Yes", true}, Case{" ON ", true}, Case{"true", true},
                          Case{"0", false}, Case{"2", false}}) {
        zorvan::test::EnvGuard g("PELMORA_USE_SYSTEM_PROXY", std::string(c.value));
        EXPECT_EQ(s.use_system_proxy(), c.on) << c.value;
    }
}

TEST_F(ProxyTest, ProxyEntryParsing) {
    using P = std::optional<std::pair<std::string, int>>;
    EXPECT_EQ(NetworkSettingsService::proxy_host_port("127.0.0.1:7890"), (P{{"127.0.0.1", 7890}}));
    EXPECT_EQ(NetworkSettingsService::proxy_host_port("http://user:pw@Proxy.Local:3128/"), (P{{"proxy.local", 3128}}));
    EXPECT_EQ(NetworkSettingsService::proxy_host_port("socks5://[::1]:1080"), (P{{"::1", 1080}}));
    EXPECT_EQ(NetworkSettingsService::proxy_host_port("http://proxy.local"), std::nullopt);
    EXPECT_EQ(NetworkSettingsService::proxy_host_port("http://:80"), std::nullopt);

    // Each variable is added while the weaker ones stay set, so the three checks give the order:
    // https_proxy, then HTTPS_PROXY, then http_proxy.
    set_env("http_proxy", "http://a:1");
    EXPECT_EQ(NetworkSettingsService::system_proxy_entry().value_or(""), "http://a:1");
    set_env("HTTPS_PROXY", "http://b:2");
    EXPECT_EQ(NetworkSettingsService::system_proxy_entry().value_or(""), "http://b:2");
    set_env("https_proxy", "http://c:3");
    EXPECT_EQ(NetworkSettingsService::system_proxy_entry().value_or(""), "http://c:3");
}

TEST_F(ProxyTest, DeadLoopbackProxyMeansDirectWithinTheProbeTime) {
    NetworkSettingsService s;
    EXPECT_FALSE(s.should_use_system_proxy()); // no proxy configured
    int dead_port = 0;
    {
        // The fake takes a port and frees it again when the block ends, so the address below is
        // well formed but nobody listens there.
        FakeTextModelService gone;
        dead_port = gone.port();
    }
    set_env("https_proxy", "127.0.0.1:" + std::to_string(dead_port));
    EXPECT_FALSE(s.should_use_system_proxy()); // a refused connection: no proxy to go through

    FakeTextModelService live;
    set_env("https_proxy", "http://127.0.0.1:" + std::to_string(live.port()));
    EXPECT_TRUE(s.should_use_system_proxy());
    set_env("PELMORA_USE_SYSTEM_PROXY", "0");
    EXPECT_FALSE(s.should_use_system_proxy());
}
