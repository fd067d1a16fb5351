/*
 * Checks how StoryboardAssetService turns loosely shaped dossier answers into one fixed JSON form,
 * and what it then derives from such a dossier. Hand-written Json goes into the service's static
 * functions, and results are compared with exact strings, ids and key orders, so wording and order
 * count as behaviour here. The first tests cover normalising; later ones split character masters,
 * rate locations against script scenes and build prompts. Tests share no state, but order matters
 * inside one: _apply_scene_reuse_policy changes the dossier in place before
 * _temporary_location_index reads it.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/errors.h"
#include "core/json_text.h"
#include "core/text.h"
#include "services/project/project_context.h"
#include "support/storyboard_script_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

using S = StoryboardAssetService;
using test::error_of;

// Wraps episodes in the record shape that the evidence, prompt and reuse functions are given. The
// vector is taken by value and moved into the result.
Json approved(std::vector<Json> episodes) {
    return {{"record_type", "APPROVED_EPISODE_SCRIPTS"}, {"episodes", std::move(episodes)}};
}

// Keeps list order and turns a missing name into an empty string, so a nameless item still upsets
// the comparison instead of vanishing from it.
std::vector<std::string> names_of(const Json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        out.push_back(item.value("name", ""));
    }
    return out;
}

// Joins id and label with a space so that one comparison covers both along with the view order,
// for example "VIEW_A 门口".
std::vector<std::string> views_of(const Json& location) {
    std::vector<std::string> out;
    for (const auto& view : location["view_prompts"]) {
        out.push_back(view.value("view_id", "") + " " + view.value("label", ""));
    }
    return out;
}

// Feeds the same kind of content in three layouts and expects the same flat lists each time, then
// checks how deep the search goes and what happens when nothing is found.
TEST(VisualDossierNormaliser, FindsTheListsInAnyShape) {
    // A wrapper around the dossier.
    Json wrapped = {{"data",
                     {{"visual_world_dossier",
                       {{"style_profile", {{"genre", "都市悬疑"}, {"visual_style", "国漫厚涂，低饱和"}}},
                        {"characters", Json::array({{{"name", "林晚"}}})},
                        {"locations", Json::array({{{"name", "旧书店"}}})},
                        {"props", Json::array({{{"name", "钥匙"}}})}}}}}};
    Json dossier = S::_normalize_visual_dossier(wrapped, "");
    EXPECT_EQ(dossier["schema_version"], "VISUAL_WORLD_DOSSIER_V2");
    EXPECT_EQ(names_of(dossier["characters"]), std::vector<std::string>{"林晚"});
    EXPECT_EQ(names_of(dossier["locations"]), std::vector<std::string>{"旧书店"});
    EXPECT_EQ(names_of(dossier["props"]), std::vector<std::string>{"钥匙"});
    EXPECT_EQ(dossier["style_profile"]["genre"], "都市悬疑");
    // The input gives no era, so the normaliser fills in a fixed phrase, while genre and
    // visual_style pass through unchanged.
    EXPECT_EQ(dossier["style_profile"]["era"], "按当前作品设定");
    EXPECT_EQ(dossier["style_profile"]["visual_style"], "国漫厚涂，低饱和");
    // Collecting keys in iteration order checks the order as well as the set. The order is not
    // alphabetical (genre comes before era), so Json has to preserve insertion order for this to
    // hold.
    std::vector<std::string> keys;
    for (auto it = dossier["style_profile"].begin(); it != dossier["style_profile"].end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"genre", "era", "visual_style", "color_system",
                                              "architecture_system", "clothing_system", "prop_system",
                                              "forbidden_elements", "world_rules"}));

    // Characters as a name -> description mapping; places and props from one typed list.
    Json mapping = {{"characters", {{"林晚", "短发少女"}, {"周叔", {{"importance", "配角"}}}, {"空白", ""}}},
                    {"assets", Json::array({{{"type", "场景"}, {"name", "旧书店"}},
                                            {{"asset_type", "prop"}, {"name", "钥匙"}},
                                            {{"type", "道具"}, {"name", " "}},
                                            "not an item"})}};
    // The mapping key becomes the name. A string value becomes stable_identity, an object value
    // supplies fields, and 空白 is dropped because its description is empty. In the typed list, the
    // blank-named prop and the bare string are skipped without an error.
    dossier = S::_normalize_visual_dossier(mapping, "");
    EXPECT_EQ(names_of(dossier["characters"]), (std::vector<std::string>{"林晚", "周叔"}));
    EXPECT_EQ(dossier["characters"][0]["stable_identity"], "短发少女");
    EXPECT_EQ(dossier["characters"][1]["importance"], "RECURRING");
    EXPECT_EQ(names_of(dossier["locations"]), std::vector<std::string>{"旧书店"});
    EXPECT_EQ(names_of(dossier["props"]), std::vector<std::string>{"钥匙"});

    // Chinese keys work too: the list sits under 资产清单, the kind under 类型, and the name may come
    // from 人物 or 名称.
    Json typed = {{"result",
                   {{"资产清单", Json::array({{{"类型", "人物"}, {"人物", "林晚"}},
                                              {{"类型", "地点"}, {"名称", "码头"}}})}}}};
    dossier = S::_normalize_visual_dossier(typed, "");
    EXPECT_EQ(names_of(dossier["characters"]), std::vector<std::string>{"林晚"});
    EXPECT_EQ(names_of(dossier["locations"]), std::vector<std::string>{"码头"});

    // Lists deeper than depth 6 are not looked for.
    Json deep = Json::array({{{"characters", Json::array({{{"name", "深处"}}})}}});
    // Each pass adds one enclosing object, so the list ends up under six levels. The two size
    // checks below straddle the limit: six wrappers hide the character, while removing one makes
    // it visible again.
    for (int i = 0; i < 6; ++i) {
        deep = Json{{"level", deep}};
    }
    EXPECT_EQ(S::_dossier_items(deep, "CHARACTER").size(), 0u);
    EXPECT_EQ(S::_dossier_items(deep["level"], "CHARACTER").size(), 1u);
    // An unknown kind yields an empty array, not null, so callers can iterate over the result.
    EXPECT_EQ(S::_dossier_items(deep, "VEHICLE"), Json::array());

    // An empty object, plain text and a character with a blank name all leave nothing usable. Each
    // must raise the same message instead of returning an empty dossier.
    for (const Json& empty :
         {Json::object(), Json("纯文本"), Json{{"characters", Json::array({{{"name", ""}}})}}}) {
        EXPECT_EQ(error_of([&] { S::_normalize_visual_dossier(empty, ""); }),
                  "重新建立视觉档案时没有抽出人物、场景或道具，原档案未改动。请再点一次“重新建立视觉档案”。");
    }
}

// Each of the four characters takes a different route through id, importance and level handling.
// The second half tests _stable_asset_id and _importance directly.
TEST(VisualDossierNormaliser, CharactersLevelsAndIdentifiers) {
    Json answer = {
        {"characters",
         Json::array(
             {{{"name", "林晚"}, {"asset_id", "c-01"}, {"importance", "A级主角"}},
              {{"name", "周叔"}, {"asset_id", "C1"}, {"importance", "路人"}},
              {{"name", "阿黄"}, {"id", "角色一"}, {"character_kind", "ANIMAL"}, {"master_level", "三视图"}},
              {{"name", "店主"},
               {"role_type", "配角"},
               {"permanent_identity", "中年男性书店老板"},
               {"identity_profile", {{"hairstyle", "寸头"}}},
               {"age", "四十五岁"}}})}};
    Json characters = S::_normalize_visual_dossier(answer, "")["characters"];
    // A usable id from the answer is kept but upper-cased, so c-01 and C-01 come out the same.
    EXPECT_EQ(characters[0]["asset_id"], "C-01");
    // 主角 with grade A becomes CORE, which leads to MULTI_VIEW and four required views. 路人 below
    // becomes EXTRA, which leads to TEMPLATE and none.
    EXPECT_EQ(characters[0]["importance"], "CORE");
    EXPECT_EQ(characters[0]["master_level"], "MULTI_VIEW");
    EXPECT_EQ(characters[0]["required_views"], 4);
    // The supplied C1 is not kept, although c-01 above is. Its replacement is the CHAR_ prefix
    // plus ten hex digits.
    EXPECT_EQ(characters[1]["asset_id"], "CHAR_1C92D86AC5");
    EXPECT_EQ(characters[1]["importance"], "EXTRA");
    EXPECT_EQ(characters[1]["master_level"], "TEMPLATE");
    EXPECT_EQ(characters[1]["required_views"], 0);
    // The id arrives under "id" and is not usable, so the result equals the one generated from the
    // name with no id supplied.
    EXPECT_EQ(characters[2]["asset_id"], S::_stable_asset_id("CHAR", "", "阿黄"));
    EXPECT_EQ(characters[2]["master_level"], "THREE_VIEW");
    EXPECT_EQ(characters[2]["character_kind"], "ANIMAL");
    // This character has no stable_identity, so permanent_identity stands in for it.
    EXPECT_EQ(characters[3]["stable_identity"], "中年男性书店老板");
    EXPECT_EQ(characters[3]["importance"], "RECURRING");
    // With no master_level in the answer, RECURRING leads to THREE_VIEW, between MULTI_VIEW for
    // CORE and TEMPLATE for EXTRA.
    EXPECT_EQ(characters[3]["master_level"], "THREE_VIEW");
    EXPECT_EQ(characters[3]["source_evidence"], "根据定稿剧本与视觉世界档案交叉确认");
    // Written as a literal on purpose: a change to the hash or its input would give existing names
    // different ids, and comparing two calls with each other would not reveal that.
    EXPECT_EQ(S::_stable_asset_id("CHAR", "", "林晚"), "CHAR_8483E0FA8A");
    // Surrounding spaces are trimmed before upper-casing, and underscores and hyphens are allowed
    // in an id.
    EXPECT_EQ(S::_stable_asset_id("SCENE", " scene_shop-2 ", "旧书店"), "SCENE_SHOP-2");
    // An id of 81 characters is too long to keep, so a generated one with the PROP_ prefix
    // replaces it.
    EXPECT_EQ(S::_stable_asset_id("PROP", std::string(81, 'A'), "钥匙"), "PROP_A5700B9B99");
    std::vector<std::string> keys;
    for (auto it = characters[0].begin(); it != characters[0].end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"asset_id",           "name",
                                              "importance",         "master_level",
                                              "character_kind",     "required_views",
                                              "base_age",           "stable_identity",
                                              "body_proportions",   "face_shape",
                                              "brows_eyes",         "nose_mouth",
                                              "hairstyle",          "skin_tone",
                                              "permanent_features", "source_evidence",
                                              "master_prompt",      "consistency_anchor",
                                              "negative_prompt",    "possible_states"}));

    // The three kinds share CORE and RECURRING but differ in the lowest rank: EXTRA for people,
    // TEMPORARY for places, ORDINARY for props.
    const std::vector<std::string> people = {"CORE", "EXTRA", "RECURRING"};
    const std::vector<std::string> places = {"CORE", "RECURRING", "TEMPORARY"};
    const std::vector<std::string> things = {"CORE", "ORDINARY", "RECURRING"};
    struct Case {
        Json value;
        // Points at the vectors declared above, which outlive the table, so no case needs its own
        // copy.
        const std::vector<std::string>* allowed;
        const char* expected;
    };
    // Grade C maps to the lowest rank of the given kind, with or without a space before 级. The
    // letter must stand alone, so ABC级 falls back. A grade beats a word: A级配角 is CORE despite 配角.
    // Words belonging to another kind, such as 路人 for a place or 临时 for a person, also give the
    // fallback, as null does.
    for (const Case& c : std::vector<Case>{{"核心", &people, "CORE"},
                                           {"core", &people, "CORE"},
                                           {"配角", &people, "RECURRING"},
                                           {"b级", &people, "RECURRING"},
                                           {"C级群演", &people, "EXTRA"},
                                           {"C 级", &places, "TEMPORARY"},
                                           {"C级", &things, "ORDINARY"},
                                           {"ABC级", &people, "RECURRING"},
                                           {"A级配角", &things, "CORE"},
                                           {"一次性场景", &places, "TEMPORARY"},
                                           {"一次性道具", &things, "ORDINARY"},
                                           {"路人", &places, "RECURRING"},
                                           {"临时", &people, "RECURRING"},
                                           {Json(), &things, "RECURRING"}}) {
        EXPECT_EQ(S::_importance(c.value, *c.allowed, "RECURRING"), c.expected) << c.value.dump();
    }
}

TEST(VisualDossierNormaliser, LocationViewsAndProps) {
    // Normalises a single location, named 旧书店 unless the item gives another name. Returning by
    // value copies the location out before the temporary dossier is destroyed.
    auto location = [](Json item) {
        item["name"] = item.value("name", "旧书店");
        return S::_normalize_visual_dossier({{"locations", Json::array({item})}}, "")["locations"][0];
    };
    Json three_views = Json::array({{{"label", "门口"}, {"prompt", "门口向内"}},
                                    {{"label", "柜台"}, {"prompt", "柜台向外"}},
                                    {{"label", "阁楼"}, {"prompt", "阁楼楼梯"}}});
    Json temporary = location({{"importance", "临时"}, {"views", three_views}});
    EXPECT_EQ(temporary["importance"], "TEMPORARY");
    EXPECT_EQ(temporary["minimum_views"], 1);
    // A temporary place needs one view, so the three supplied are cut to the first.
    EXPECT_EQ(views_of(temporary), std::vector<std::string>{"VIEW_A 门口"});

    Json core = location({{"importance", "核心"}, {"spatial_layout", "木门朝南"}});
    // A CORE place with no views gets two generated ones. Their prompts share one template filled
    // with the name, the view label and the layout.
    EXPECT_EQ(views_of(core), (std::vector<std::string>{"VIEW_A 入口方向全景", "VIEW_B 反向空间全景"}));
    EXPECT_EQ(core["view_prompts"][0]["prompt"], "旧书店的入口方向全景，严格依据同一空间布局：木门朝南。空场"
                                                 "景，无人物，横屏16:9，清晰展示固定出入口和主要陈设。");
    EXPECT_EQ(core["view_prompts"][1]["prompt"], "旧书店的反向空间全景，严格依据同一空间布局：木门朝南。空场"
                                                 "景，无人物，横屏16:9，清晰展示固定出入口和主要陈设。");

    // A count given as the string "3" is accepted. Generated views after the first reuse the
    // reverse-angle label, so B and C differ in id alone.
    Json asked = location({{"minimum_views", "3"}});
    EXPECT_EQ(views_of(asked), (std::vector<std::string>{"VIEW_A 入口方向全景", "VIEW_B 反向空间全景",
                                                         "VIEW_C 反向空间全景"}));
    // Without a spatial_layout the colon and the layout text are left out, so the sentence has no
    // empty slot.
    EXPECT_EQ(asked["view_prompts"][2]["prompt"], "旧书店的反向空间全景，严格依据同一空间布局。空场景，无人物"
                                                  "，横屏16:9，清晰展示固定出入口和主要陈设。");

    // Skipped answer views keep their position's letter; the master prompt stands in for missing views.
    Json mixed = location({{"view_prompts", Json::array({"not a view",
                                                         {{"prompt", ""}},
                                                         {{"id", "back"},
                                                          {"camera_angle", "俯拍"},
                                                          {"prompt", "书架过道。必须保持一致：木门"}}})}});
    EXPECT_EQ(views_of(mixed), std::vector<std::string>{"BACK 视角C"});
    // The camera angle is put in front of the prompt, and the text from 必须保持一致 onwards is cut off.
    EXPECT_EQ(mixed["view_prompts"][0]["prompt"], "俯拍。书架过道。");
    Json mastered = location({{"importance", "CORE"}, {"master_prompt", "木门朝南的老书店"}});
    EXPECT_EQ(views_of(mastered), (std::vector<std::string>{"VIEW_A 入口方向全景", "VIEW_B 反向空间全景"}));
    EXPECT_EQ(mastered["view_prompts"][0]["prompt"], "木门朝南的老书店");

    // The requested count is clamped: view letters end at Z.
    Json huge = location({{"minimum_views", 1000000000}});
    EXPECT_EQ(huge["minimum_views"], 26);
    // Must stop the test on failure, because the next line reads index 25.
    ASSERT_EQ(huge["view_prompts"].size(), 26u);
    EXPECT_EQ(huge["view_prompts"][25]["view_id"], "VIEW_Z");
    Json many = Json::array();
    for (int i = 0; i < 40; ++i) {
        many.push_back({{"prompt", "视角" + std::to_string(i)}});
    }
    // The cap also applies to views the answer supplies: 40 go in and 26 come out, with no count
    // requested.
    EXPECT_EQ(location({{"views", many}})["view_prompts"].size(), 26u);
    // Text that is not a whole number is refused, not rounded, and so is an array holding 3. The
    // message names the scene, which is why this case sets its own name.
    for (const Json& bad : {Json("三个"), Json("3.5"), Json::array({3})}) {
        EXPECT_EQ(error_of([&] {
                      location({{"name", "码头"}, {"minimum_views", bad}});
                  }),
                  "视觉档案中场景“码头”的最少视角数不是有效数字，请重新建立视觉档案。")
            << bad.dump();
    }
    // An empty string counts as no request and yields the minimum of 1, unlike the invalid values
    // above.
    EXPECT_EQ(location({{"minimum_views", ""}})["minimum_views"], 1);

    // The key checks joining: appearance and material form the master prompt, and current_state is
    // split at ； into states. The box checks the opposite ends, with supplied aliases replacing
    // the default of its own name, and an empty prompt when there is nothing to join.
    Json props = S::_normalize_visual_dossier(
        {{"props", Json::array({{{"name", "钥匙"},
                                 {"importance", "普通"},
                                 {"appearance", "黄铜"},
                                 {"material", "金属"},
                                 {"current_state", "生锈；缺齿"}},
                                {{"name", "木箱"}, {"aliases", "箱子；旧木箱"}}})}},
        "")["props"];
    EXPECT_EQ(props[0]["importance"], "ORDINARY");
    EXPECT_EQ(props[0]["master_prompt"], "黄铜。金属");
    EXPECT_EQ(props[0]["possible_states"], Json::array({"生锈", "缺齿"}));
    EXPECT_EQ(props[0]["visual_aliases"], Json::array({"钥匙"}));
    EXPECT_EQ(props[1]["visual_aliases"], Json::array({"箱子", "旧木箱"}));
    EXPECT_EQ(props[1]["master_prompt"], "");
}

// Scars, tattoos, moles and birthmarks are kept on a character when the script text mentions such
// a mark, and are removed otherwise.
TEST(VisualDossierNormaliser, IdentityMarksNeedScriptEvidence) {
    const Json answer = {
        {"characters", Json::array({{{"name", "林晚"},
                                     {"master_prompt", "黑色短发，左脸一道刀疤，圆脸"},
                                     {"possible_states", Json::array({"受伤｜手臂有伤疤"})}}})}};
    const std::string plain =
        S::_visual_dossier_evidence_text(approved({{{"full_script", "林晚走进书店。"}}}));
    const std::string tattooed =
        S::_visual_dossier_evidence_text(approved({{{"full_script", "林晚手臂上有纹身。"}}}));
    // The script mentions a tattoo while the answer speaks of scars, and the scars stay. Evidence
    // of one mark therefore lifts the filter for other marks as well.
    Json kept = S::_normalize_visual_dossier(answer, tattooed)["characters"][0];
    EXPECT_TRUE(text::contains(kept["master_prompt"].get<std::string>(), "刀疤"));
    EXPECT_EQ(kept["possible_states"], Json::array({"受伤｜手臂有伤疤"}));
    // Without evidence the scar clause is cut and the remaining clauses are rejoined with ；. The
    // state that mentions a scar disappears, leaving an empty array.
    Json cleaned = S::_normalize_visual_dossier(answer, plain)["characters"][0];
    EXPECT_EQ(cleaned["master_prompt"], "黑色短发；圆脸");
    EXPECT_EQ(cleaned["possible_states"], Json::array());
    // Full stops, commas and line breaks all separate clauses. The repeated 短发 is kept once and
    // the mole clause is dropped.
    EXPECT_EQ(S::_remove_unconfirmed_identity_marks("短发。短发，眼角有痣\n圆脸", ""), "短发；圆脸");
    // When evidence exists the text comes back untouched, with its original comma instead of the ；
    // that cleaning would put there.
    EXPECT_EQ(S::_remove_unconfirmed_identity_marks("短发，胎记", "胎记"), "短发，胎记");
}

// A master describes the permanent look. Clothing, held objects, injuries, moods and real
// backgrounds are state, and must be detected and moved out.
TEST(VisualDossierMasters, StateLeakAndSplit) {
    struct Case {
        const char* master;
        bool leaks;
    };
    // Several cases guard against matching too eagerly. One age is fine but two different ages
    // leak, in digits or Chinese numerals. 穿越者 contains 穿 without describing clothes. Neutral
    // expressions and plain white or light grey backgrounds pass, while a street background or a
    // determined look does not.
    for (const Case& c : std::vector<Case>{{"", false},
                                           {"黑色短发，圆脸，中性面部表情，纯白色背景", false},
                                           {"十七岁少女", false},
                                           {"十七岁，后来二十五岁", true},
                                           {"17岁，25 岁", true},
                                           {"身穿蓝色校服", true},
                                           {"穿越者的气质", false},
                                           {"穿蓝色外套", true},
                                           {"手持长剑", true},
                                           {"从少年成长为剑客", true},
                                           {"眼神坚定", true},
                                           {"以古镇街道为背景", true},
                                           {"浅灰背景，黑色长发", false},
                                           {"受伤后的面容", true}}) {
        EXPECT_EQ(S::_character_master_has_state_leak(Json{{"master_prompt", c.master}}), c.leaks)
            << c.master;
    }
    // Clean clauses stay in the master, and the leaking clause is appended as a state labelled
    // 母版分离补充, after the existing ones.
    auto [master, states] =
        S::_separate_character_master_state("黑色短发，身穿蓝色校服。", {"学生｜蓝色校服"});
    EXPECT_EQ(master, "黑色短发");
    EXPECT_EQ(states, (std::vector<std::string>{"学生｜蓝色校服", "母版分离补充｜身穿蓝色校服"}));
    // The same text already among the states is not added again.
    EXPECT_EQ(S::_separate_character_master_state("黑色短发，身穿蓝色校服", states).second, states);

    Json dossier = {{"characters", Json::array({{{"asset_id", "CHAR_LIN"},
                                                 {"name", "林晚"},
                                                 {"master_level", "MULTI_VIEW"},
                                                 {"master_prompt", "黑色短发，身穿蓝色校服"},
                                                 {"possible_states", Json::array({"学生｜穿蓝色校服"})}},
                                                {{"asset_id", "CHAR_EXTRA"},
                                                 {"name", "路人"},
                                                 {"master_level", "TEMPLATE"},
                                                 {"master_prompt", "身穿灰色外套"}}})}};
    Json workspace = {
        {"asset_library", Json::array({{{"asset_id", "CHAR_LIN"},
                                        {"state_name", "五官身份母版"},
                                        {"reference_image_path", "assets/reference/lin.png"}}})}};
    ProjectContext ctx;
    auto [split_workspace, split] = S::_ensure_character_dossier_split(ctx, workspace, dossier);
    const Json& lin = split["characters"][0];
    EXPECT_EQ(lin["master_prompt"], "黑色短发");
    // 穿蓝色校服 is not the same text as 身穿蓝色校服, so the moved clause is still added. Overlapping
    // wording does not count as a duplicate.
    EXPECT_EQ(lin["possible_states"], Json::array({"学生｜穿蓝色校服", "母版分离补充｜身穿蓝色校服"}));
    EXPECT_EQ(split["characters"][1], dossier["characters"][1]); // templates are left alone
    // The returned workspace carries the split dossier too, so the two halves of the pair agree
    // and can be passed back in together.
    EXPECT_EQ(split_workspace["visual_world_dossier"], split);
    // The library record came in with an image path but no preparation_status, and leaves marked
    // BOUND.
    EXPECT_EQ(split_workspace["asset_library"][0]["preparation_status"], "BOUND");
    EXPECT_TRUE(split_workspace.contains("asset_catalog"));
    // A second run adds nothing more.
    auto again = S::_ensure_character_dossier_split(ctx, split_workspace, split);
    EXPECT_EQ(again.second["characters"][0]["possible_states"], lin["possible_states"]);
}

// Counts the script scenes in which each location appears, derives its reuse policy from that, and
// then builds cards for the locations that are not reusable.
TEST(VisualDossierScenes, ReusePolicyAndOneOffCards) {
    Json script = test::storyboard_script();
    // The heading reads 旧书店阁楼, which contains 旧书店 without equalling it, and this scene still
    // counts for the shop below.
    Json second = {
        {"episode_index", 2}, {"title", "阁楼"}, {"full_script", "场景1：旧书店阁楼\n林晚打开木箱。"}};
    Json dossier = {
        {"style_profile", {{"visual_style", "国漫厚涂，低饱和"}}},
        {"characters", Json::array({{{"name", "林晚"}}})},
        {"locations",
         Json::array(
             {{{"asset_id", "SCENE_STREET"}, {"name", "老街"}},
              {{"asset_id", "SCENE_SHOP"}, {"name", "旧书店"}},
              {{"asset_id", "SCENE_ROOM"},
               {"name", "卧室"},
               {"spatial_layout", "书桌靠窗"},
               {"fixed_landmarks", Json::array({"台灯", "木书桌"})},
               {"negative_prompt", "现代电器"},
               {"view_prompts", Json::array({{{"prompt", ""}}, {{"prompt", "林晚坐在书桌前，台灯亮着"}}})}},
              {{"asset_id", "SCENE_PIER"}, {"name", "码头"}},
              "not a location"})}};
    S::_apply_scene_reuse_policy(dossier, approved({script, second}));
    const Json& locations = dossier["locations"];
    // 老街 is named twice inside one scene: one occurrence.
    EXPECT_EQ(locations[0]["reuse_policy"], "ONE_OFF");
    EXPECT_EQ(locations[0]["script_occurrences"], Json::array({{{"episode_index", 1}, {"scene_no", 2}}}));
    // 旧书店 shows in two scenes of episode 1 and one of episode 2.
    EXPECT_EQ(locations[1]["reuse_policy"], "REUSABLE");
    EXPECT_EQ(locations[1]["script_occurrence_count"], 3);
    EXPECT_EQ(locations[1]["script_occurrences"], Json::array({{{"episode_index", 1}, {"scene_no", 2}},
                                                               {{"episode_index", 1}, {"scene_no", 3}},
                                                               {{"episode_index", 2}, {"scene_no", 1}}}));
    // 卧室 is found by its scene category (林晚的房间), the only candidate.
    EXPECT_EQ(locations[2]["script_occurrence_count"], 1);
    // A place found in no scene is kept with a count of zero. It still gets a card below, so cards
    // are not limited to places seen once.
    EXPECT_EQ(locations[3]["script_occurrence_count"], 0);
    EXPECT_EQ(dossier["scene_reuse_policy_version"], "SCRIPT_SCENE_REUSE_V1");

    Json cards = S::_temporary_location_index(dossier);
    // The reusable shop and the plain string get no card, and the others keep dossier order. The
    // check must stop the test on failure because cards[1] is read next.
    ASSERT_EQ(names_of(cards), (std::vector<std::string>{"老街", "卧室", "码头"}));
    const Json& room = cards[1];
    EXPECT_EQ(room["asset_role"], "TEMPORARY_SCENE");
    EXPECT_EQ(room["state_name"], "本镜一次性场景");
    EXPECT_EQ(room["preparation_status"], "NOT_REQUIRED");
    // A one-off place needs no reference image prepared beforehand, yet it still takes part in the
    // video.
    EXPECT_EQ(room["requires_reference"], false);
    EXPECT_EQ(room["use_in_video"], true);
    EXPECT_EQ(room["negative_prompt"], "现代电器");
    // The view prompt describes a person sitting at the desk. The card must lose that action but
    // keep the layout, since it describes an empty place.
    EXPECT_FALSE(text::contains(room["image_prompt"].get<std::string>(), "坐在"));
    EXPECT_TRUE(text::contains(room["image_prompt"].get<std::string>(), "书桌靠窗"));
    // The match record, by contrast, keeps the person. It joins the layout, the landmarks and the
    // view prompt, passing over the first view because its prompt is empty.
    EXPECT_EQ(S::_location_match_record(locations[2])["image_prompt"],
              "书桌靠窗。台灯、木书桌。林晚坐在书桌前，台灯亮着。");

    // With no object among the locations there is nothing to rate, so the version stamp is not
    // written.
    Json no_locations = {{"locations", Json::array({"x"})}};
    S::_apply_scene_reuse_policy(no_locations, approved({script}));
    EXPECT_FALSE(no_locations.contains("scene_reuse_policy_version"));
}

// Prompt text is compared literally, so rewording a prompt means changing these strings with it.
TEST(VisualDossierPrompts, SystemAndUserPrompts) {
    const std::string system = S::_visual_dossier_system_prompt("规则正文");
    EXPECT_TRUE(text::starts_with(
        system, "你只负责建立本剧视觉档案：从定稿全剧抽出需要长期复用的人物、场景、道具。"
                "必须按当前作品自己的时代和世界观来写，禁止套用固定题材词表。只从定稿全剧提取"));
    EXPECT_TRUE(
        text::contains(system, "只返回可见事实，不要抄写六画面模板或必须保持一致。顶层输出 style_profile"));
    // The rules passed in come last, under their own heading, after the fixed instructions.
    EXPECT_TRUE(text::ends_with(system, "只输出标准JSON。\n\n【当前生效的人物场景道具规则】\n规则正文"));

    ProjectContext ctx;
    ctx.name = "旧钥匙";
    // Each episode lacks some fields, to show the defaults: a missing title becomes null, a
    // missing script an empty string, and a missing ledger an empty object.
    Json content = approved({{{"episode_index", 1}, {"title", "开端"}, {"full_script", "场景1：书店"}},
                             {{"episode_index", 2}, {"continuity_ledger", {{"钥匙", "在林晚手里"}}}}});
    // The expected form has a space after each comma and colon and leaves Chinese text unescaped.
    // The default separators of a compact JSON dump would not match.
    const std::string scripts =
        "[{\"episode_index\": 1, \"title\": \"开端\", \"full_script\": \"场景1：书店\", "
        "\"continuity_ledger\": {}}, {\"episode_index\": 2, \"title\": null, \"full_script\": "
        "\"\", \"continuity_ledger\": {\"钥匙\": \"在林晚手里\"}}]";
    const std::string head =
        "【当前项目】旧钥匙\n【制作依据】只使用已确认的定稿剧本建立视觉档案；原著档案已在前置流程完成核验，"
        "本步骤不重新读取、补写或改回原著内容。\n\n【整部定稿剧本】\n";
    EXPECT_EQ(S::_visual_dossier_user_prompt(ctx, content), head + scripts);
    // The style is trimmed before use and adds a closing section. Without a style, as in the check
    // above, the prompt ends right after the scripts.
    EXPECT_EQ(
        S::_visual_dossier_user_prompt(ctx, content, "  水墨  "),
        head + scripts +
            "\n\n【用户确认的本剧统一视觉风格】\n水墨\n该内容只覆盖画面的艺术表现、渲染媒介、色彩和质感方向；"
            "不得覆盖定稿剧本的题材事实、时代、世界规则、人物身份、服装依据、场景空间结构或道具事实。"
            "请将其落实到style_profile.visual_style，并让人物、场景、道具提示词保持同一视觉方向。");
    // The evidence text is the same serialised script list that the prompt contains, without the
    // headings, so marks are checked against the text the prompt presents.
    EXPECT_EQ(S::_visual_dossier_evidence_text(content), scripts);

    // The schema is strict: the four sections are required and extra top-level keys are refused.
    // It asks for an integer minimum_views, although the normaliser also accepts a numeric string
    // such as "3".
    const Json& schema = S::VISUAL_DOSSIER_SCHEMA();
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_EQ(schema["required"], Json::array({"style_profile", "characters", "locations", "props"}));
    EXPECT_EQ(schema["properties"]["locations"]["items"]["properties"]["minimum_views"]["type"], "integer");
}

} // namespace
} // namespace zorvan
