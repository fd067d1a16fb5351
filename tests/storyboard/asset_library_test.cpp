/*
 * Checks how a story dossier becomes a library of master assets and how the bindings of storyboard
 * units are expanded against it. One fixture dossier feeds three service calls: building the
 * library, rebuilding it while keeping images from an old workspace, and expanding units in place.
 * Expansion adds the masters a unit needs, turns plot states into entries that depend on them,
 * sorts the result and numbers it. The tests reduce each list to role, state and number, then look
 * at single fields by index, so those indexes rely on the order checked first.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/text.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

using S = StoryboardAssetService;

// A normalised dossier: one core character with two plot states, a template extra, a reusable bookshop
// with three views, a one-off pier, a phone and an ordinary box.
Json library_dossier() {
    // Later expectations lean on these details. A possible state is written as name｜description,
    // so a binding for 雨夜 can pick up the black raincoat. The reuse policy and importance decide
    // which entries get a master, and forbidden_elements ends up in the negative prompts.
    return {
        {"style_profile",
         {{"visual_style", "国漫厚涂，低饱和"}, {"forbidden_elements", Json::array({"机甲", "魔法阵"})}}},
        {"characters",
         Json::array(
             {{{"asset_id", "CHAR_LIN"},
               {"name", "林晚"},
               {"importance", "CORE"},
               {"master_level", "MULTI_VIEW"},
               {"required_views", 4},
               {"base_age", "十七岁"},
               {"stable_identity", "少女"},
               {"face_shape", "鹅蛋脸"},
               {"hairstyle", "黑色齐肩短发"},
               {"master_prompt", "黑色齐肩短发，鹅蛋脸"},
               {"negative_prompt", "禁止出现：成年妆容"},
               {"possible_states", Json::array({"学生｜穿蓝白校服，白色运动鞋", "雨夜｜穿黑色雨衣，湿发"})}},
              {{"asset_id", "CHAR_EXTRA"},
               {"name", "店员"},
               {"importance", "EXTRA"},
               {"master_level", "TEMPLATE"}}})},
        {"locations",
         Json::array(
             {{{"asset_id", "SCENE_SHOP"},
               {"name", "旧书店"},
               {"reuse_policy", "REUSABLE"},
               {"spatial_layout", "木门朝南，书架沿墙"},
               {"fixed_landmarks", Json::array({"木质柜台", "风铃"})},
               {"view_prompts",
                Json::array({{{"view_id", "VIEW_A"}, {"label", "入口方向全景"}, {"prompt", "从门口看向柜台"}},
                             {{"view_id", "VIEW_B"}, {"label", "柜台方向"}, {"prompt", "从柜台看向门口"}},
                             {{"view_id", "VIEW_C"}, {"label", "书架过道"}, {"prompt", "书架之间的过道"}}})}},
              {{"asset_id", "SCENE_PIER"},
               {"name", "码头"},
               {"reuse_policy", "ONE_OFF"},
               {"fixed_landmarks", Json::array({"铁锚"})},
               {"view_prompts",
                Json::array({{{"view_id", "VIEW_A"}, {"label", "入口方向全景"}, {"prompt", "空码头"}}})}}})},
        {"props", Json::array({{{"asset_id", "PROP_PHONE"},
                                {"name", "手机"},
                                {"importance", "RECURRING"},
                                {"size_reference", "一掌长"},
                                {"master_prompt", "黑色直板手机，金属边框"},
                                {"visual_aliases", Json::array({"手机", "电话"})}},
                               {{"asset_id", "PROP_BOX"}, {"name", "纸箱"}, {"importance", "ORDINARY"}}})}};
}

Json binding(const char* type, const char* name, const char* state, const char* asset_id = "") {
    // The id is empty unless given, so 林晚 has to be found in the dossier by name. The decision
    // starts as REUSE, which makes a later NEW or STATE visible as the work of the expansion.
    return {{"asset_id", asset_id}, {"asset_type", type},  {"name", name},
            {"state_name", state},  {"decision", "REUSE"}, {"image_prompt", ""}};
}

// "role|state|reference_no" per binding.
std::vector<std::string> summary(const Json& bindings) {
    std::vector<std::string> out;
    for (const auto& b : bindings) {
        // Missing fields become an empty text or -1 instead of failing. Library entries carry no
        // reference_no and show -1, and a prop that got no role or state shows as "||5".
        out.push_back(b.value("asset_role", "") + "|" + b.value("state_name", "") + "|" +
                      std::to_string(b.value("reference_no", -1)));
    }
    return out;
}

TEST(AssetLibrary, MastersFromTheDossier) {
    // The result lists characters, then location views, then props. Index 0 is therefore 林晚, 1 to
    // 3 are the bookshop views and 4 is the phone.
    const Json library = S::_master_asset_library(library_dossier());
    // The template extra, the one-off pier and the ordinary box get no master.
    ASSERT_EQ(summary(library), (std::vector<std::string>{"CHARACTER_MASTER|五官身份母版|-1",
                                                          "SCENE_MASTER_VIEW|空间母版·入口方向全景|-1",
                                                          "SCENE_MASTER_VIEW|空间母版·柜台方向|-1",
                                                          "SCENE_MASTER_VIEW|空间母版·书架过道|-1",
                                                          "PROP_MASTER|基础母版|-1"}));
    const Json& master = library[0];
    EXPECT_EQ(master["character_kind"], "HUMAN_ADULT");
    EXPECT_EQ(master["required_views"], 4);
    EXPECT_EQ(master["use_in_video"], false);
    // The key is absent here, while the scene views below carry it as true. A reader of the
    // library must cope with both.
    EXPECT_FALSE(master.contains("requires_reference"));
    // Identity masters carry no project style.
    EXPECT_FALSE(text::contains(master["image_prompt"].get<std::string>(), "国漫厚涂"));
    EXPECT_TRUE(text::contains(master["image_prompt"].get<std::string>(), "鹅蛋脸"));
    const Json& view = library[2];
    EXPECT_EQ(view["view_id"], "VIEW_B");
    EXPECT_EQ(view["requires_reference"], true);
    const std::string prompt = view["image_prompt"];
    // Only the first phrase of the visual style, 国漫厚涂, opens the prompt, and the text goes
    // straight on to the place and the view label. Streaming the prompt shows the full text when
    // the match fails.
    EXPECT_TRUE(text::starts_with(
        prompt, "国漫厚涂。旧书店，柜台方向的空场景全景，清楚展示出入口、固定陈设和空间纵深。"))
        << prompt;
    EXPECT_TRUE(text::contains(prompt, "固定空间布局：木门朝南，书架沿墙"));
    EXPECT_TRUE(text::ends_with(
        prompt, "空场景，无人物；同一场景的不同视角必须共享完全一致的门窗、道路、柜台、家具和固定地标。"));
    EXPECT_EQ(library[4]["visual_aliases"], Json::array({"手机", "电话"}));
    // Fresh entries start without an image. The rebuild test relies on this state for masters that
    // find nothing to carry over.
    for (const auto& entry : library) {
        EXPECT_EQ(entry["preparation_status"], "PENDING_IMAGE");
        EXPECT_EQ(entry["reference_image_path"], "");
    }
}

TEST(AssetLibrary, RebuildCarriesOnlyBoundImages) {
    const Json dossier = library_dossier();
    // Old entries are matched by asset id and state name, with the view id as a second way in for
    // scene views. Some entries have a path but no status, so the path is what makes an image
    // worth carrying.
    Json workspace = {
        {"asset_library",
         Json::array({// An older entry of the same key and a later bound one: the last one counts.
                      {{"asset_id", "CHAR_LIN"},
                       {"state_name", "五官身份母版"},
                       {"reference_image_path", "assets/reference/old.png"}},
                      {{"asset_id", "CHAR_LIN"},
                       {"state_name", "五官身份母版"},
                       {"reference_image_path", "assets/reference/lin.png"},
                       {"preparation_status", "BOUND"},
                       {"image_prompt", "旧提示词"}},
                      // The view was relabelled: found again by its view id.
                      {{"asset_id", "SCENE_SHOP"},
                       {"asset_role", "SCENE_MASTER_VIEW"},
                       {"state_name", "空间母版·旧名字"},
                       {"view_id", "VIEW_C"},
                       {"reference_image_path", "assets/reference/aisle.png"}},
                      // A skip mark and a blank path carry nothing.
                      {{"asset_id", "PROP_PHONE"},
                       {"state_name", "基础母版"},
                       {"preparation_status", "SKIPPED"},
                       {"skip_reason", "用户跳过"},
                       {"reference_image_path", "  "}}})}};
    const Json rebuilt = S::_rebuild_master_asset_library(workspace, dossier);
    EXPECT_EQ(rebuilt[0]["reference_image_path"], "assets/reference/lin.png");
    EXPECT_EQ(rebuilt[0]["preparation_status"], "BOUND");
    // Only the image survives. The old prompt 旧提示词 gives way to the one generated from the current
    // dossier.
    EXPECT_EQ(rebuilt[0]["image_prompt"], S::_master_asset_library(dossier)[0]["image_prompt"]);
    // The old label 旧名字 matches no current state, so aisle.png can reach this entry only through
    // VIEW_C.
    EXPECT_EQ(rebuilt[3]["reference_image_path"], "assets/reference/aisle.png");
    // VIEW_A has no counterpart in the old workspace and stays pending.
    EXPECT_EQ(rebuilt[1]["preparation_status"], "PENDING_IMAGE");
    EXPECT_EQ(rebuilt[4]["preparation_status"], "PENDING_IMAGE");
    // The phone's path holds only blanks, which counts as no image, and its skip is dropped along
    // with the reason.
    EXPECT_FALSE(rebuilt[4].contains("skip_reason"));
    // A forced dossier rebuild starts every master unbound.
    EXPECT_EQ(S::_rebuild_master_asset_library(workspace, dossier, false), S::_master_asset_library(dossier));
}

TEST(AssetLibrary, CharacterInTwoStatesAndTemplates) {
    Json units =
        Json::array({{{"unit_index", 1},
                      {"asset_bindings", Json::array({binding("CHARACTER", "林晚", "雨夜"),
                                                      binding("CHARACTER", "店员", "BASE"),
                                                      binding("CHARACTER", "林晚", "学生"),
                                                      binding("CHARACTER", "路人甲", "injured", "X1")})}}});
    // Four bindings become five, because the two states of 林晚 share a single inserted master. The
    // states BASE and injured come out as 基础状态 and 受伤状态.
    S::_expand_master_assets(units, library_dossier());
    const Json& bindings = units[0]["asset_bindings"];
    // The master sorts first among the characters; the rest by name in code-point order (U+5E97 店,
    // U+6797 林, U+8DEF 路), the two states keeping their order.
    EXPECT_EQ(summary(bindings),
              (std::vector<std::string>{"CHARACTER_MASTER|五官身份母版|1", "CHARACTER_TEMPLATE|基础状态|2",
                                        "CHARACTER_STATE|雨夜|3", "CHARACTER_STATE|学生|4",
                                        "CHARACTER_TEMPLATE|受伤状态|5"}));
    const Json& master = bindings[0];
    EXPECT_EQ(master["decision"], "NEW");
    EXPECT_EQ(master["evidence_basis"], "SOURCE_EXPLICIT");
    // The master only anchors the identity. The state sheets derived from it are what the video
    // uses, as the rainy state below shows.
    EXPECT_EQ(master["use_in_video"], false);
    EXPECT_EQ(master["reason"], "先锁定人物五官、发型和基础体型，后续年龄、换装和伤势均从此母版派生。");
    const Json& rainy = bindings[2];
    EXPECT_EQ(rainy["asset_id"], "CHAR_LIN");
    // The additional brace level makes one object inside the array. With one level less, the two
    // pairs would become two separate arrays.
    EXPECT_EQ(rainy["depends_on"], Json::array({{{"asset_id", "CHAR_LIN"}, {"state_name", "五官身份母版"}}}));
    EXPECT_EQ(rainy["use_in_video"], true);
    EXPECT_TRUE(text::contains(rainy["image_prompt"].get<std::string>(), "黑色雨衣"))
        << rainy["image_prompt"];
    // Negatives compacted with the cross-genre elements.
    EXPECT_EQ(master["negative_prompt"], "避免出现：成年妆容、机甲、魔法阵");
    // A character the dossier lacks becomes a template state sheet with the project style.
    const Json& stranger = bindings[4];
    // The id supplied with the binding is kept, since no dossier entry exists to replace it. No
    // master exists either, so the dependency list below is empty.
    EXPECT_EQ(stranger["asset_id"], "X1");
    EXPECT_EQ(stranger["depends_on"], Json::array());
    EXPECT_TRUE(text::starts_with(stranger["image_prompt"].get<std::string>(), "国漫厚涂"));
}

TEST(AssetLibrary, PropStatesAndLocations) {
    // Unit 1 sets its light, which names the bookshop's state version, with the comma turned into
    // 、. In unit 2 the phone appears under another name but with its id, and its state mixes a
    // placement with a screen change.
    Json units = Json::array(
        {{{"unit_index", 1},
          {"time_and_light", "雨夜，室内灯光"},
          {"asset_bindings", Json::array({binding("PROP", "手机", "拿在手中"),
                                          binding("LOCATION", "旧书店", ""), binding("PROP", "纸箱", "")})}},
         {{"unit_index", 2},
          {"asset_bindings", Json::array({binding("PROP", "电话机", "放在桌上·屏幕亮起", "PROP_PHONE"),
                                          binding("LOCATION", "码头", ""),
                                          [] {
                                              // The lambda is called on the spot, which allows
                                              // fields to be changed inside the initializer list.
                                              // Both the decision and requires_reference say that
                                              // no image is needed, and the expansion overrides
                                              // both for a place.
                                              Json b = binding("LOCATION", "地下室", "");
                                              b["decision"] = "NO_ASSET";
                                              b["requires_reference"] = false;
                                              return b;
                                          }(),
                                          [] {
                                              // The same NO_ASSET decision on a prop, which is
                                              // respected, in contrast to the place above.
                                              Json b = binding("PROP", "雨伞", "");
                                              b["decision"] = "NO_ASSET";
                                              return b;
                                          }()})}}});
    S::_expand_master_assets(units, library_dossier());

    const Json& first = units[0]["asset_bindings"];
    // The bookshop comes first although the phone was bound before it. One location binding grows
    // into three views and a state version, and the box gets an entry of its own without a master.
    EXPECT_EQ(summary(first),
              (std::vector<std::string>{
                  "SCENE_MASTER_VIEW|空间母版·入口方向全景|1", "SCENE_MASTER_VIEW|空间母版·柜台方向|2",
                  "SCENE_MASTER_VIEW|空间母版·书架过道|3", "SCENE_STATE|当前状态·雨夜、室内灯光|4",
                  "PROP_MASTER|基础母版|5", "ORDINARY_PROP|基础状态|6"}));
    // Views chain one after the other; the state version depends on the first view.
    EXPECT_EQ(first[0]["depends_on"], Json::array());
    EXPECT_EQ(first[1]["depends_on"],
              Json::array({{{"asset_id", "SCENE_SHOP"}, {"state_name", "空间母版·入口方向全景"}}}));
    EXPECT_EQ(first[2]["depends_on"],
              Json::array({{{"asset_id", "SCENE_SHOP"}, {"state_name", "空间母版·柜台方向"}}}));
    // Equal to the dependency of the second view, which is the entry view 入口方向全景. The state
    // version therefore does not wait for the end of the chain.
    EXPECT_EQ(first[3]["depends_on"], first[1]["depends_on"]);
    EXPECT_EQ(first[0]["use_in_video"], false);
    EXPECT_EQ(first[3]["decision"], "STATE");
    EXPECT_EQ(first[3]["use_in_video"], true);
    // Holding the phone is no state of the phone: only its master, now used in the video.
    EXPECT_EQ(first[4]["use_in_video"], true);
    EXPECT_EQ(first[4]["reason"], "当前描述属于持握、摆放或操作动作，不建立独立道具状态版；动作由分镜执行。");

    // From 放在桌上·屏幕亮起 only 屏幕亮起 becomes a state, because lying on the table is an action and not a
    // change to the phone.
    const Json& second = units[1]["asset_bindings"];
    // Places by name (地下室 before 码头), then the phone's master, its screen state and the umbrella.
    EXPECT_EQ(summary(second),
              (std::vector<std::string>{"SCENE_REFERENCE|场景参考|1", "SCENE_REFERENCE|场景参考|2",
                                        "PROP_MASTER|基础母版|3", "PROP_STATE|屏幕亮起|4", "||5"}));
    // The place the model marked NO_ASSET still needs its reference image.
    const Json& cellar = second[0];
    EXPECT_EQ(cellar["name"], "地下室");
    EXPECT_EQ(cellar["decision"], "NEW");
    EXPECT_EQ(cellar["requires_reference"], true);
    EXPECT_EQ(cellar["preparation_status"], "PENDING_IMAGE");
    EXPECT_EQ(cellar["reason"], "实际物理场景必须建立参考图，以保持空间、门窗、家具和光线连续。");
    // The pier is known to the dossier as a one-off, so it gets a single scene reference instead
    // of master views, and a different reason from the unknown cellar.
    EXPECT_EQ(second[1]["asset_id"], "SCENE_PIER");
    EXPECT_EQ(second[1]["reason"], "实际物理场景必须建立参考图；一次性场景只是不进入全剧长期资产库。");
    // A state that changes the phone itself: the master leaves the video, the state depends on it.
    EXPECT_EQ(second[2]["use_in_video"], false);
    EXPECT_EQ(second[3]["depends_on"],
              Json::array({{{"asset_id", "PROP_PHONE"}, {"state_name", "基础母版"}}}));
    EXPECT_EQ(second[3]["use_in_video"], true);
    // A NO_ASSET prop is left as the model gave it.
    EXPECT_EQ(second[4]["decision"], "NO_ASSET");
    // The umbrella still takes number 5 in the unit, so numbering covers entries that need no
    // image.
    EXPECT_FALSE(second[4].contains("asset_role"));
}

TEST(AssetLibrary, FilledViewsSharingALabelKeepTheFirstInAUnit) {
    Json dossier = library_dossier();
    // VIEW_B and VIEW_C now share a label, and with it the state name 空间母版·反向空间全景, while their
    // view ids still differ.
    dossier["locations"][0]["view_prompts"] =
        Json::array({{{"view_id", "VIEW_A"}, {"label", "入口方向全景"}, {"prompt", "旧书店的入口方向全景"}},
                     {{"view_id", "VIEW_B"}, {"label", "反向空间全景"}, {"prompt", "旧书店的反向空间全景"}},
                     {{"view_id", "VIEW_C"}, {"label", "反向空间全景"}, {"prompt", "旧书店的反向空间全景"}}});
    // The library keeps both views: one character, three views and one phone make five.
    EXPECT_EQ(S::_master_asset_library(dossier).size(), 5u);
    Json units = Json::array({{{"asset_bindings", Json::array({binding("LOCATION", "旧书店", "")})}}});
    S::_expand_master_assets(units, dossier);
    // Within a unit an asset and state may appear once, so the second 反向空间全景 is dropped and two
    // views remain. The unit gives no time or light, so the state version falls back to 当前剧情状态.
    EXPECT_EQ(summary(units[0]["asset_bindings"]),
              (std::vector<std::string>{"SCENE_MASTER_VIEW|空间母版·入口方向全景|1",
                                        "SCENE_MASTER_VIEW|空间母版·反向空间全景|2",
                                        "SCENE_STATE|当前状态·当前剧情状态|3"}));
    // The summary cannot tell the two views apart, so the view id confirms that the earlier one
    // was kept.
    EXPECT_EQ(units[0]["asset_bindings"][1]["view_id"], "VIEW_B");
}

} // namespace
} // namespace zorvan
