#include "services/storyboard/storyboard_asset_service.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/session.h"
#include "fakes/fake_text_model.h"
#include "platform/settings_store.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "services/rules/rule_pack_service.h"
#include "services/rules/tri_core_orchestrator.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "support/storyboard_script_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

namespace zorvan {
namespace {

using test::EnvGuard;
using test::error_of;
using test::TempDir;

// A model answer: one character, a bookshop shown in two scenes, a bedroom and a key.
Json dossier_answer() {
    return {
        {"style_profile", {{"genre", "都市奇幻"}, {"era", "当代"}, {"visual_style", "国漫厚涂，低饱和"}}},
        {"characters", Json::array({{{"asset_id", "CHAR_LIN"},
                                     {"name", "林晚"},
                                     {"importance", "CORE"},
                                     {"base_age", "十七岁"},
                                     {"face_shape", "鹅蛋脸"},
                                     {"hairstyle", "黑色齐肩短发"},
                                     {"master_prompt", "黑色齐肩短发，鹅蛋脸"},
                                     {"possible_states", Json::array({"学生｜穿蓝白校服，白色运动鞋"})}}})},
        {"locations", Json::array({{{"asset_id", "SCENE_SHOP"},
                                    {"name", "旧书店"},
                                    {"importance", "RECURRING"},
                                    {"minimum_views", 2},
                                    {"spatial_layout", "木门朝南，书架沿墙"},
                                    {"view_prompts", Json::array()}},
                                   {{"asset_id", "SCENE_ROOM"}, {"name", "林晚的房间"}}})},
        {"props",
         Json::array({{{"asset_id", "PROP_KEY"}, {"name", "旧钥匙"}, {"master_prompt", "黄铜钥匙"}}})}};
}

// A text client that answers from a script and records what it was asked.
class ScriptedClient : public TextModelClient {
public:
    using Step = std::function<Json()>;
    explicit ScriptedClient(std::deque<Step> steps) : steps_(std::move(steps)) {}
    Json generate(const std::string& system_prompt, const std::string& user_prompt) override {
        prompts.emplace_back(system_prompt, user_prompt);
        if (steps_.empty()) {
            throw RuntimeError("没有准备好的回答。");
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        return step();
    }
    std::optional<std::string> provider() const override { return "scripted"; }
    std::vector<std::pair<std::string, std::string>> prompts;

private:
    std::deque<Step> steps_;
};

class DossierEnsure : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard no_rules_env{RulePackService::ENV_NAME, std::nullopt};
    ProjectContext ctx = ProjectService().create_project(dir.path(), "旧钥匙");
    StoryDossierService dossier_service;
    std::vector<storyboard::TextClientSetup> setups;
    std::vector<std::pair<int, std::string>> progress;
    std::shared_ptr<ScriptedClient> client;

    void publish(bool original = true) {
        if (original) {
            dossier_service.create_revision(ctx, "ORIGINAL", {{"record_type", "ORIGINAL_FACTS"}}, "原著", {},
                                            true);
        }
        Json second = {
            {"episode_index", 2}, {"title", "阁楼"}, {"full_script", "场景1：旧书店\n店主关上门。"}};
        dossier_service.create_revision(ctx, "ADAPTATION",
                                        {{"record_type", "APPROVED_EPISODE_SCRIPTS"},
                                         {"episodes", Json::array({test::storyboard_script(), second})}},
                                        "确认2集完整漫剧剧本", {}, true);
    }
    DossierLayerSnapshot adaptation() { return *dossier_service.get_active_snapshot(ctx)["ADAPTATION"]; }

    // An engine whose clients come from `client` (nullptr fails the test when a client is made).
    StoryboardAssetService engine() {
        return StoryboardAssetService(
            [this](const storyboard::TextClientSetup& setup) -> std::unique_ptr<TextModelClient> {
                setups.push_back(setup);
                if (!client) {
                    ADD_FAILURE() << "no client expected";
                    return nullptr;
                }
                struct Borrowed : TextModelClient {
                    std::shared_ptr<ScriptedClient> inner;
                    Json generate(const std::string& s, const std::string& u) override {
                        return inner->generate(s, u);
                    }
                };
                auto borrowed = std::make_unique<Borrowed>();
                borrowed->inner = client;
                return borrowed;
            });
    }
    storyboard::VisualDossierOptions options(const Json* current = nullptr, bool force = false) {
        storyboard::VisualDossierOptions o;
        o.current = current;
        o.force_rebuild = force;
        o.progress_callback = [this](int percent, const std::string& text) {
            progress.emplace_back(percent, text);
        };
        o.status_callback = [](const std::string&) {};
        return o;
    }
    std::vector<db::CoreRun> runs() {
        return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
            return db::query<db::CoreRun>(c, "WHERE core_type = ? ORDER BY created_at, rowid",
                                          std::string("ASSET_EXTRACTION"));
        });
    }
    std::optional<DossierLayerSnapshot> production() {
        return dossier_service.get_active_snapshot(ctx)["PRODUCTION"];
    }
};

TEST_F(DossierEnsure, BuildSavesOneRunAndOneRevision) {
    publish();
    client =
        std::make_shared<ScriptedClient>(std::deque<ScriptedClient::Step>{[] { return dossier_answer(); }});
    Json older = {{"asset_library", Json::array({{{"asset_id", "CHAR_LIN"},
                                                  {"state_name", "五官身份母版"},
                                                  {"reference_image_path", "assets/reference/lin.png"}}})}};
    auto [workspace, dossier] = engine()._ensure_visual_world_dossier(ctx, adaptation(), "sk-test", "bailian",
                                                                      "qwen-plus", options(&older));
    ASSERT_EQ(client->prompts.size(), 1u);
    EXPECT_TRUE(text::contains(client->prompts[0].first, "\n\n【当前生效的人物场景道具规则】\n"));
    EXPECT_TRUE(text::starts_with(client->prompts[0].second, "【当前项目】旧钥匙\n"));
    // The client made for the route.
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].provider, "bailian");
    EXPECT_EQ(setups[0].model, "qwen-plus");
    EXPECT_EQ(setups[0].api_key, "sk-test");
    EXPECT_EQ(setups[0].schema, StoryboardAssetService::VISUAL_DOSSIER_SCHEMA());
    EXPECT_EQ(setups[0].options.network_attempts, 1);
    EXPECT_EQ(setups[0].options.request_timeout, 180);
    EXPECT_TRUE(setups[0].options.stream_response);
    EXPECT_FALSE(setups[0].options.auto_fallback);
    EXPECT_TRUE(static_cast<bool>(setups[0].options.status_callback));
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{
                            {4, "AI智能引擎首次建立本剧视觉世界档案；完成后所有分集都会直接复用……"},
                            {10, "本剧视觉世界档案已建立，正在按定稿剧本制作当前分集……"}}));

    EXPECT_EQ(dossier["generation_route"], (Json{{"provider", "bailian"}, {"model", "qwen-plus"}}));
    EXPECT_EQ(dossier["asset_rule_pack_id"], "asset_extraction");
    EXPECT_EQ(dossier["asset_rule_pack_version"], "1.0.0");
    EXPECT_EQ(dossier["visual_style_mode"], "AUTO");
    EXPECT_EQ(dossier["visual_style_signature"], VisualStylePreferenceService::signature("AUTO", ""));
    EXPECT_EQ(dossier["locations"][0]["reuse_policy"], "REUSABLE");
    EXPECT_EQ(dossier["locations"][1]["reuse_policy"], "ONE_OFF");
    // The older workspace's keys first, then the build's in document order.
    std::vector<std::string> keys;
    for (auto it = workspace.begin(); it != workspace.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "asset_library", "record_type", "schema_version", "adaptation_revision_id",
                        "asset_rule_pack_id", "asset_rule_pack_version", "visual_style_mode",
                        "visual_style_signature", "visual_world_dossier", "asset_catalog"}));
    EXPECT_EQ(workspace["adaptation_revision_id"], adaptation().revision_id);
    EXPECT_EQ(workspace["visual_world_dossier"], dossier);
    // The saved image of the character master carries over.
    EXPECT_EQ(workspace["asset_library"][0]["preparation_status"], "BOUND");

    std::vector<db::CoreRun> rows = runs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "COMPLETED");
    EXPECT_EQ(rows[0].rule_pack_id, "asset_extraction");
    EXPECT_EQ(json_text::loads(rows[0].input_payload_json)["task_name"],
              "建立题材自适应的本剧视觉世界档案与资产母版计划");
    EXPECT_EQ(json_text::loads(rows[0].input_payload_json)["task_payload"],
              (Json{{"mode", "VISUAL_WORLD_DOSSIER"}, {"adaptation_revision_id", adaptation().revision_id}}));
    auto saved = production();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->content, workspace);
    EXPECT_EQ(rows[0].output_revision_id, saved->revision_id);
    // The request went through the telemetry.
    std::string log = files::read_bytes(ctx.root / "logs" / "storyboard_request_metrics.jsonl");
    EXPECT_TRUE(text::contains(log, "\"stage\":\"VISUAL_DOSSIER\"")) << log;
}

TEST_F(DossierEnsure, FreshWorkspaceAndForcedRebuild) {
    publish();
    client = std::make_shared<ScriptedClient>(
        std::deque<ScriptedClient::Step>{[] { return dossier_answer(); }, [] { return dossier_answer(); }});
    StoryboardAssetService service = engine();
    storyboard::VisualDossierOptions custom = options();
    custom.visual_style_override = " 水墨淡彩 ";
    auto [workspace, dossier] =
        service._ensure_visual_world_dossier(ctx, adaptation(), "k", "deepseek", "m", custom);
    EXPECT_EQ(workspace["record_type"], "STORYBOARD_ASSET_WORKSPACE");
    EXPECT_EQ(workspace["rule_pack_id"], "doubao_storyboard_10s");
    EXPECT_EQ(workspace["rule_pack_version"], "1.0.0");
    EXPECT_EQ(workspace["default_duration_seconds"], 10);
    EXPECT_EQ(workspace["episodes"], Json::array());
    EXPECT_EQ(workspace["visual_style_mode"], "CUSTOM");
    EXPECT_EQ(dossier["style_profile"]["visual_style"], "水墨淡彩");
    EXPECT_TRUE(text::contains(client->prompts[0].second, "【用户确认的本剧统一视觉风格】\n水墨淡彩\n"));

    // A forced rebuild asks again and starts every master unbound.
    workspace["asset_library"][0]["reference_image_path"] = "assets/reference/lin.png";
    workspace["asset_library"][0]["preparation_status"] = "BOUND";
    auto rebuilt = service._ensure_visual_world_dossier(ctx, adaptation(), "k", "deepseek", "m",
                                                        options(&workspace, true));
    EXPECT_EQ(client->prompts.size(), 2u);
    EXPECT_EQ(rebuilt.first["asset_library"][0]["preparation_status"], "PENDING_IMAGE");
    EXPECT_EQ(runs().size(), 2u);
}

TEST_F(DossierEnsure, ReuseSendsNoRequest) {
    publish();
    Json dossier = StoryboardAssetService::_normalize_visual_dossier(dossier_answer(), "");
    dossier["generation_route"] = {{"provider", "apikl"}, {"model", ""}};
    Json current = StoryboardAssetService::_new_workspace("REV_OLD");
    current["visual_world_dossier"] = dossier;
    current["asset_library"] = Json::array({{{"asset_id", "SCENE_SHOP"},
                                             {"asset_role", "SCENE_MASTER_VIEW"},
                                             {"state_name", "空间母版·入口方向全景"},
                                             {"reference_image_path", "assets/reference/shop.png"}}});
    const Json before = current;
    auto [workspace, reused] = engine()._ensure_visual_world_dossier(ctx, adaptation(), "k", "bailian",
                                                                     "qwen-plus", options(&current));
    EXPECT_TRUE(setups.empty());
    EXPECT_EQ(current, before); // worked on copies
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{
                            {4, "已复用项目中已完成的全剧视觉档案，切换 API 线路不会重复生成（apikl）。"}}));
    EXPECT_EQ(reused["generation_route"], dossier["generation_route"]);
    EXPECT_EQ(reused["locations"][0]["reuse_policy"], "REUSABLE");
    EXPECT_EQ(reused["scene_reuse_policy_version"], "SCRIPT_SCENE_REUSE_V1");
    EXPECT_EQ(workspace["visual_style_mode"], "AUTO");
    EXPECT_EQ(workspace["adaptation_revision_id"], "REV_OLD");
    EXPECT_EQ(workspace["asset_library"][1]["preparation_status"], "BOUND");
    EXPECT_TRUE(workspace.contains("asset_catalog"));
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(production().has_value());

    // Both route parts joined; none gives no brackets.
    progress.clear();
    current["visual_world_dossier"]["generation_route"] = {{"provider", "bailian"}, {"model", "qwen-plus"}};
    engine()._ensure_visual_world_dossier(ctx, adaptation(), "k", "x", "y", options(&current));
    current["visual_world_dossier"].erase("generation_route");
    engine()._ensure_visual_world_dossier(ctx, adaptation(), "k", "x", "y", options(&current));
    EXPECT_EQ(progress[0].second,
              "已复用项目中已完成的全剧视觉档案，切换 API 线路不会重复生成（bailian / qwen-plus）。");
    EXPECT_EQ(progress[1].second, "已复用项目中已完成的全剧视觉档案，切换 API 线路不会重复生成。");
}

TEST_F(DossierEnsure, FailuresFinishTheRunAndKeepTheSavedDossier) {
    publish();
    client =
        std::make_shared<ScriptedClient>(std::deque<ScriptedClient::Step>{[] { return dossier_answer(); }});
    StoryboardAssetService service = engine();
    auto [saved_workspace, saved_dossier] =
        service._ensure_visual_world_dossier(ctx, adaptation(), "k", "bailian", "m", options());
    const std::string saved_revision = production()->revision_id;

    Json bad_views = dossier_answer();
    bad_views["locations"][0]["minimum_views"] = "很多";
    struct Case {
        const char* name;
        ScriptedClient::Step step;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"request failure", []() -> Json { throw ScriptGenerationError("模型服务暂时不可用。", true); },
         "模型服务暂时不可用。"},
        {"empty answer",
         [] {
             return Json{{"characters", Json::array()}};
         },
         "重新建立视觉档案时没有抽出人物、场景或道具，原档案未改动。请再点一次“重新建立视觉档案”。"},
        {"count that is no number", [bad_views] { return bad_views; },
         "视觉档案中场景“旧书店”的最少视角数不是有效数字，请重新建立视觉档案。"},
    };
    for (const Case& c : cases) {
        client = std::make_shared<ScriptedClient>(std::deque<ScriptedClient::Step>{c.step});
        EXPECT_EQ(error_of([&, &saved_workspace = saved_workspace] {
                      service._ensure_visual_world_dossier(ctx, adaptation(), "k", "bailian", "m",
                                                           options(&saved_workspace, true));
                  }),
                  c.message)
            << c.name;
        db::CoreRun last = runs().back();
        EXPECT_EQ(last.status, "FAILED") << c.name;
        EXPECT_EQ(last.severity, "RED") << c.name;
        EXPECT_EQ(json_text::loads(last.output_payload_json.value_or("{}")),
                  (Json{{"error", c.message}, {"provider", "bailian"}, {"model", "m"}}))
            << c.name;
        EXPECT_EQ(production()->revision_id, saved_revision) << c.name;
    }
    // The client's own error type reaches the caller unchanged.
    client = std::make_shared<ScriptedClient>(
        std::deque<ScriptedClient::Step>{[]() -> Json { throw ScriptGenerationError("余额不足。", true); }});
    EXPECT_THROW(
        service._ensure_visual_world_dossier(ctx, adaptation(), "k", "bailian", "m", options(nullptr, true)),
        ScriptGenerationError);
    EXPECT_EQ(runs().size(), 5u);
}

TEST_F(DossierEnsure, MissingOriginalLayerStopsBeforeAnyRun) {
    publish(false);
    EXPECT_EQ(error_of([&] {
                  engine()._ensure_visual_world_dossier(ctx, adaptation(), "k", "bailian", "m", options());
              }),
              "缺少运行条件：原著事实");
    EXPECT_TRUE(setups.empty());
    EXPECT_TRUE(runs().empty());
}

TEST_F(DossierEnsure, GivenClientIsUsedAsItIs) {
    publish();
    ScriptedClient given({[] { return dossier_answer(); }});
    storyboard::VisualDossierOptions o = options();
    o.client = &given;
    engine()._ensure_visual_world_dossier(ctx, adaptation(), "k", "bailian", "m", o);
    EXPECT_EQ(given.prompts.size(), 1u);
    EXPECT_TRUE(setups.empty());
}

TEST_F(DossierEnsure, BuildAgainstTheLoopbackTextModel) {
    TempDir settings;
    settings_store::set_file_for_tests(settings.path() / "settings.ini");
    test::FakeTextModelService fake;
    std::vector<std::unique_ptr<EnvGuard>> env;
    env.push_back(std::make_unique<EnvGuard>("PELMORA_HOST_BAILIAN", fake.base_url()));
    env.push_back(std::make_unique<EnvGuard>("PELMORA_USE_SYSTEM_PROXY", "0"));
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    }
    publish();
    fake.enqueue(test::FakeReply::chat_stream({json_text::dumps(dossier_answer())}));
    std::vector<std::string> statuses;
    storyboard::VisualDossierOptions o = options();
    o.status_callback = [&](const std::string& s) { statuses.push_back(s); };
    auto [workspace, dossier] = StoryboardAssetService()._ensure_visual_world_dossier(
        ctx, adaptation(), "sk-test-key", "bailian", "qwen-plus", o);
    ASSERT_EQ(fake.request_count(), 1u);
    Json sent = fake.requests()[0].json();
    EXPECT_EQ(sent["model"], "qwen-plus");
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(dossier["characters"][0]["asset_id"], "CHAR_LIN");
    EXPECT_EQ(runs().at(0).status, "COMPLETED");
    EXPECT_EQ(production()->content, workspace);
    settings_store::set_file_for_tests({});
}

} // namespace
} // namespace zorvan
