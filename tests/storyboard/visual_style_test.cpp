/*
 * Checks how a work's stored story facts become the visual style line that the storyboard's asset
 * prompts use. Most tests build a small dossier as JSON, call a static method of the service and
 * compare the exact Chinese text, so wording and punctuation are part of what is tested. The
 * enrichment tests go through one helper that works on a copy, which lets a test compare a dossier
 * with its enriched form. The camera style test is the one that needs a project folder on disk.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/files.h"
#include "core/text.h"
#include "services/project/project_context.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

using S = StoryboardAssetService;

// Opening and closing of the generated style line. Expected texts are head, fact clauses and tail
// joined by “；”, so without facts the line is head, “；” and tail.
const std::string AUTO_LINE_HEAD =
    "高品质影视化漫剧视觉表达；统一角色设计与比例、清晰空间透视、细腻材质层次、自然且有层次的光影";
const std::string AUTO_LINE_TAIL = "只使用当前作品已确认事实，不擅自套用其他题材、时代或媒介";

// Takes the dossier by value, so the caller's object stays as it was. The profile is copied out
// first because the call changes the dossier it came from; a missing profile is passed as an empty
// object, one of the wrong type as it stands.
Json enriched(Json dossier) {
    const Json profile = dossier.value("style_profile", Json::object());
    S::_enrich_auto_visual_style(dossier, profile);
    return dossier;
}

TEST(VisualStyle, ConcreteStyleLine) {
    EXPECT_EQ(S::_concrete_visual_style(
                  {{"visual_style", "适配当前作品的高品质漫剧视觉风格"}, {"genre", "都市"}, {"era", "现代"}}),
              "题材：都市；时代：现代");
    EXPECT_EQ(S::_concrete_visual_style(Json::object()), S::VISUAL_STYLE_FALLBACK);
    EXPECT_EQ(S::_concrete_visual_style("不是映射"), S::VISUAL_STYLE_FALLBACK);
    EXPECT_EQ(S::_concrete_visual_style({{"画面风格", " 国漫厚涂 "}}), "国漫厚涂");
    // A field holding one of the placeholder texts contributes nothing.
    EXPECT_EQ(
        S::_concrete_visual_style({{"style", "按当前作品设定"}, {"medium", "视觉媒介"}, {"类型", "悬疑"}}),
        "题材：悬疑");
    // 200 characters go in and 180 come out; the label in front is not counted in the limit.
    const std::string long_world(200, 'x');
    EXPECT_EQ(S::_concrete_visual_style({{"world_rules", long_world}}), "世界规则：" + std::string(180, 'x'));
}

TEST(VisualStyle, EnrichmentReplacesPlaceholderLines) {
    // Each list feeds one system field: the string among the locations is passed over, and of the
    // student's state only the clothing clause “穿蓝白校服” is kept, without age or hair.
    const Json dossier = {
        {"style_profile",
         {{"visual_style", "适配当前作品的高品质漫剧视觉风格"}, {"genre", "都市"}, {"era", "现代"}}},
        {"locations", Json::array({"坏数据", {{"spatial_layout", "老式两居室，客厅连着阳台。墙面发黄"}}})},
        {"characters", Json::array({{{"possible_states", Json::array({"学生｜16岁，短发，穿蓝白校服"})}}})},
        {"props", Json::array({{{"master_prompt", "铜钥匙，齿纹清晰。挂红绳"}}})}};
    const Json once = enriched(dossier);
    const Json& style = once["style_profile"];
    EXPECT_EQ(style["visual_style"],
              AUTO_LINE_HEAD + "；题材与叙事基调：都市；时代与社会环境：现代；" + AUTO_LINE_TAIL);
    EXPECT_EQ(style["visual_style_source"], "AUTO_STORY_FACTS");
    EXPECT_EQ(style["architecture_system"], "老式两居室，客厅连着阳台");
    EXPECT_EQ(style["clothing_system"], "穿蓝白校服");
    EXPECT_EQ(style["prop_system"], "铜钥匙，齿纹清晰");
    EXPECT_EQ(style["color_system"], S::AUTO_COLOR_SYSTEM);
    EXPECT_EQ(S::_asset_style_text(once), "高品质影视化漫剧视觉表达");
    // An enrichment-made line is recomputed on every run and comes out the same.
    EXPECT_EQ(enriched(once), once);

    // A concrete line from the model or the user stays.
    const Json model = {
        {"style_profile", {{"visual_style", "国漫厚涂风格，冷暖对比光影"}, {"genre", "都市"}}}};
    // Equality with the whole input shows that a concrete line keeps the enrichment from adding
    // anything, the source mark and the system fields included.
    EXPECT_EQ(enriched(model), model);
    EXPECT_EQ(S::_asset_style_text(model), "国漫厚涂风格");

    Json junk = "not a dossier";
    S::_enrich_auto_visual_style(junk, Json());
    EXPECT_EQ(junk, "not a dossier");
    const Json bare = enriched({{"style_profile", "坏"}});
    EXPECT_EQ(bare["style_profile"]["visual_style"], AUTO_LINE_HEAD + "；" + AUTO_LINE_TAIL);
    EXPECT_EQ(bare["style_profile"]["architecture_system"], "");
}

TEST(VisualStyle, StoredListsAndMarkersReadAsFacts) {
    struct Case {
        Json genre;
        std::string expected;
    };
    // Text written like a Python or JSON list is read as a list. In a mapping with a confirmed
    // entry the unconfirmed one is dropped, while in plain text only the markers go and both facts
    // stay.
    const std::vector<Case> cases = {
        {"['都市', '悬疑']", "都市；悬疑"},
        {R"(["都市", "悬疑"])", "都市；悬疑"},
        {Json::array({"都市", "悬疑"}), "都市；悬疑"},
        {"{'confirmed': ['都市', '家庭'], 'inferred_but_unconfirmed': '悬疑'}", "都市；家庭"},
        {{{"确认", "年代"}}, "年代"},
        {"[第3集] Confirmed: 都市  \n 推断：悬疑", "都市 悬疑"},
        {"[未闭合", "未闭合"},
    };
    for (const auto& c : cases) {
        Json dossier = {{"style_profile", {{"visual_style", ""}, {"genre", c.genre}}}};
        const Json out = enriched(dossier);
        EXPECT_EQ(out["style_profile"]["visual_style"],
                  AUTO_LINE_HEAD + "；题材与叙事基调：" + c.expected + "；" + AUTO_LINE_TAIL)
            << c.genre.dump();
    }
}

TEST(VisualStyle, UserStyleOverridesAndSurvivesEnrichment) {
    Json dossier = {{"style_profile", "坏"}};
    S::_apply_visual_style_override(dossier, "  ");
    EXPECT_EQ(dossier["style_profile"], "坏");
    // 90 characters after the label: more than the 80 at which a plain line is cut in
    // AssetStyleText, so a shortened user line would show.
    const std::string user = "色彩：" + std::string(90, 'y');
    S::_apply_visual_style_override(dossier, " " + user + " ");
    EXPECT_EQ(dossier["style_profile"], (Json{{"visual_style", user},
                                              {"visual_style_source", "USER_CUSTOM"},
                                              {"visual_style_override", user}}));
    EXPECT_EQ(S::_asset_style_text(dossier), std::string(90, 'y')); // whole, without its label
    EXPECT_EQ(enriched(dossier), dossier);
}

TEST(VisualStyle, AssetStyleText) {
    auto style_text = [](const std::string& line) {
        return S::_asset_style_text({{"style_profile", {{"visual_style", line}}}});
    };
    EXPECT_EQ(style_text("题材：都市；时代：现代"), "都市");
    EXPECT_EQ(style_text("建筑体系：砖混老楼；国漫厚涂,低饱和"), "国漫厚涂");
    // Only material clauses: the whole line, unwrapped.
    EXPECT_EQ(style_text("空间材质：青砖灰瓦"), "青砖灰瓦");
    EXPECT_EQ(style_text("题材；色彩：\n服装体系：布衣"), "题材；色彩：\n服装体系：布衣");
    EXPECT_EQ(style_text(std::string(100, 'z')), std::string(80, 'z'));
    EXPECT_EQ(S::_asset_style_text(Json::object()), "");

    EXPECT_EQ(S::_unwrap_style_clause("；色彩；"), "");
    // A label whose content is only another label unwraps to nothing.
    EXPECT_EQ(S::_unwrap_style_clause("色彩：题材"), "");
    EXPECT_EQ(S::_unwrap_style_clause("色彩 ：冷青，"), "冷青");
    EXPECT_EQ(S::_unwrap_style_clause("国漫风格：厚涂"), "国漫风格：厚涂");
}

TEST(VisualStyle, ProjectCameraStyle) {
    test::TempDir dir;
    ProjectContext ctx{"PRJ_0123456789AB", "测试项目", dir.path() / "project", {}};
    EXPECT_EQ(S::_project_camera_style(nullptr), "");
    EXPECT_EQ(S::_project_camera_style(&ctx), "");
    for (const std::string saved : {"第一视角", "POV"}) {
        files::write_bytes(VisualStylePreferenceService::_path(ctx),
                           R"({"mode": "AUTO", "camera_style": ")" + saved + R"("})");
        EXPECT_EQ(S::_project_camera_style(&ctx), "第一视角（POV）") << saved;
    }
    files::write_bytes(VisualStylePreferenceService::_path(ctx),
                       R"({"mode": "AUTO", "camera_style": "俯视"})");
    EXPECT_EQ(S::_project_camera_style(&ctx), "");
}

} // namespace
} // namespace zorvan
