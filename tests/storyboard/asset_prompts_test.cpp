/*
 * Pins the text that StoryboardAssetService builds for reference images and writes back into a
 * unit. A shared dossier goes, with a binding and sometimes a unit, through
 * _compose_binding_image_prompt, which branches on asset_type for places, props and characters;
 * the filters that strip people, handling or echoed template text are also called directly. Sheets
 * are compared as whole strings, so line order counts: style, facts, template, then any lock
 * lines. The later tests cover the final prompt, the in-place filling of bindings, and the
 * clean-up of negative prompts and audio.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/text.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

using S = StoryboardAssetService;

// A small dossier: a project style, one character with a school state, a dog, a warehouse and a phone.
Json prompt_dossier() {
    // The values are picked to be filtered. The style has two parts, and the expected sheets that
    // carry a style show 国漫厚涂 without 低饱和. View V1 merely repeats the template, and V2 mixes one
    // fact about the room, 木门朝东, with a named person, an unnamed one and a "no people" note.
    return {{"style_profile", {{"visual_style", "国漫厚涂，低饱和"}}},
            {"characters", Json::array({{{"asset_id", "CHR_LIN"},
                                         {"name", "林晚"},
                                         {"possible_states", Json::array({"学生｜16岁，短发，校服"})}},
                                        {{"asset_id", "CHR_DOG"},
                                         {"name", "阿黄"},
                                         {"character_kind", "ANIMAL"},
                                         {"master_prompt", "金毛犬，穿红色小马甲"}}})},
            {"locations",
             Json::array({{{"asset_id", "LOC_WH"},
                           {"name", "旧仓库"},
                           {"fixed_landmarks", Json::array({"铁皮货架"})},
                           {"view_prompts",
                            Json::array({{{"view_id", "V1"}, {"prompt", S::LOCATION_SHEET_TEMPLATE()}},
                                         {{"view_id", "V2"},
                                          {"prompt", "木门朝东，林晚靠在门边，"
                                                     "人物站在门口，无人物"}}})}}})},
            {"props", Json::array({{{"asset_id", "PRP_PHONE"},
                                    {"name", "手机"},
                                    {"master_prompt", "黑色直板手机，金属边框"},
                                    {"size_reference", "一掌长"}}})}};
}

// Builds an expected sheet with a newline between parts and none at the end, so a stray blank line
// or a trailing newline from the service fails the comparison.
std::string lines(std::initializer_list<std::string> parts) {
    return text::join(std::vector<std::string>(parts), "\n");
}

// Place facts are joined in a set order: name, landmarks, view prompts, then what the unit's
// matching shots add.
TEST(AssetPrompts, LocationSheets) {
    const Json dossier = prompt_dossier();
    // The one segment plays at 街口, not at 码头, so its street lamp must not turn up in the sheet
    // below.
    const Json unit = {{"segments", Json::array({{{"image", "街口路灯下"}, {"scene_name", "街口"}}})}};
    // A place the dossier does not know, with nothing else to say: its name, then the template.
    EXPECT_EQ(S::_compose_binding_image_prompt({{"asset_type", "location"}, {"name", "码头"}}, dossier, unit),
              lines({"国漫厚涂", "当前空间：码头", S::LOCATION_SHEET_TEMPLATE()}));
    // A view that is the template adds nothing; people and their actions never reach a scene.
    const Json binding = {{"asset_type", "LOCATION"}, {"asset_id", "LOC_WH"}, {"name", "旧仓库"}};
    // The unit is null here, so the result rests on the dossier alone. The names to remove are
    // passed in; 人物站在门口 has no such name and still goes, as does 无人物.
    EXPECT_EQ(S::_location_visual_facts(dossier["locations"][0], binding, Json(), {"林晚"}),
              "旧仓库，铁皮货架，木门朝东");
    // Two scenes in one unit: the segment at 旧仓库 adds its puddles to the facts, the one at 街口 adds
    // nothing.
    const Json rainy = {{"segments", Json::array({{{"image", "仓库里积水反光"}, {"scene_name", "旧仓库"}},
                                                  {{"image", "林晚奔跑"}, {"scene_name", "街口"}}})}};
    EXPECT_EQ(S::_compose_binding_image_prompt(binding, dossier, rainy),
              lines({"国漫厚涂", "当前空间：旧仓库，铁皮货架，木门朝东，仓库里积水反光",
                     S::LOCATION_SHEET_TEMPLATE()}));
    // The place name need not equal the scene name: 仓库 finds the segment of 旧仓库.
    EXPECT_EQ(S::_location_unit_context(rainy, "仓库"), "仓库里积水反光");
    // With no names given, general person wording and postures are still recognised: the clause
    // counting two people and the one about sitting by the bed both go.
    EXPECT_EQ(S::_sanitize_location_prompt("画面中有两个人物，窗边一盏台灯。坐在床边", {}), "窗边一盏台灯");
    // Text that already has its label is not labelled twice, and text made of separators gives an
    // empty string instead of a bare label.
    EXPECT_EQ(S::_present_location_facts("当前空间：门厅"), "当前空间：门厅");
    EXPECT_EQ(S::_present_location_facts(" ；， "), "");
}

TEST(AssetPrompts, PropSheets) {
    const Json dossier = prompt_dossier();
    // The state sheet takes its facts from the state name and leaves out the master prose and the
    // size, which would describe the prop in its base look.
    const std::string state_sheet = S::_compose_binding_image_prompt(
        {{"asset_type", "PROP"}, {"name", "手机"}, {"state_name", "手机·暗屏"}}, dossier);
    // The screen line comes last and follows the state 暗屏, not the prop being a phone: the two
    // other phone sheets below do not have it.
    EXPECT_EQ(state_sheet, lines({"国漫厚涂", "当前可见状态：手机·暗屏", S::PROP_SHEET_TEMPLATE(),
                                  S::PROP_STATE_LOCK(), S::PROP_SCREEN_LINE()}));
    // Handling is no state of the prop: the master sheet with the master prose and size.
    EXPECT_EQ(S::_compose_binding_image_prompt(
                  {{"asset_type", "PROP"}, {"name", "手机"}, {"state_name", "拿在手中"}}, dossier),
              lines({"国漫厚涂", "当前道具：手机，黑色直板手机，金属边框，尺寸约一掌长",
                     S::PROP_SHEET_TEMPLATE()}));
    // A state with nothing to say names the prop.
    EXPECT_EQ(
        S::_compose_binding_image_prompt(
            {{"asset_type", "PROP"}, {"asset_role", "PROP_STATE"}, {"name", "手机"}, {"state_name", ""}},
            dossier),
        lines({"国漫厚涂", "当前可见状态：手机", S::PROP_SHEET_TEMPLATE(), S::PROP_STATE_LOCK()}));
    // A clause with a character's name and a clause about where the prop lies are both dropped,
    // which leaves the visible condition of the prop.
    EXPECT_EQ(S::_sanitize_prop_prompt("林晚拿着手机，屏幕裂痕，放在桌上", {"林晚"}), "屏幕裂痕");
    // A shot counts when its text contains one of the given prop names; 窗外 names none and is left
    // out.
    EXPECT_EQ(
        S::_prop_unit_context(
            {{"segments", Json::array({{{"image", "桌上的旧手机亮起"}}, {{"image", "窗外"}}})}}, {"旧手机"}),
        "桌上的旧手机亮起");
    // Template and style echo is dropped from the facts.
    EXPECT_EQ(S::_drop_prop_template_echo("单件道具参考图，统一棚拍光，国漫厚涂，铜钥匙", "国漫厚涂"),
              "铜钥匙");
}

TEST(AssetPrompts, CharacterSheetsThroughTheDispatch) {
    const Json dossier = prompt_dossier();
    // The binding carries neither name nor kind. The dossier entry is found by asset_id, and its
    // ANIMAL kind leads to the animal template.
    const std::string dog = S::_compose_binding_image_prompt(
        {{"asset_type", "CHARACTER"}, {"asset_role", "CHARACTER_MASTER"}, {"asset_id", "CHR_DOG"}}, dossier);
    EXPECT_TRUE(text::starts_with(dog, "高精度动物身份设定板")) << dog; // no project style on a master
    // Age and hair come from the dossier state 学生, while its vague 校服 gives way to the three
    // concrete garments in the binding. Keeping both would describe two outfits in one picture.
    const std::string state =
        S::_compose_binding_image_prompt({{"asset_type", "CHARACTER"},
                                          {"name", "林晚"},
                                          {"state_name", "学生"},
                                          {"image_prompt", "穿白色短袖衬衫、深蓝长裤、白色运动鞋"}},
                                         dossier);
    EXPECT_EQ(state, lines({"国漫厚涂", "当前剧情外观：16岁，短发，穿白色短袖衬衫，深蓝长裤，白色运动鞋",
                            S::CHARACTER_STATE_TEMPLATE()}));
    // A type without a sheet of its own gets its image_prompt back, trimmed, with no style or
    // template added.
    EXPECT_EQ(
        S::_compose_binding_image_prompt({{"asset_type", "SOUND"}, {"image_prompt", " 雷声 "}}, dossier),
        "雷声");
}

TEST(AssetPrompts, FinalGenerationPrompt) {
    // The anchor is split into 铜钥匙 and 齿纹清晰. The first is already in the image prompt, so just the
    // second is written out as a rule.
    Json key = {{"asset_role", "ORDINARY_PROP"},
                {"image_prompt", "铜钥匙"},
                {"consistency_anchor", "铜钥匙；齿纹清晰"},
                {"negative_prompt", "禁止出现：塑料感"}};
    EXPECT_EQ(S::compose_final_generation_prompt(key), "铜钥匙\n必须保持一致：齿纹清晰\n禁止出现：塑料感");
    key["consistency_anchor"] = "铜钥匙、齿纹清晰"; // anchors are cut only at full stops and semicolons
    // Nested prohibition labels collapse into a single 禁止出现： in front of the item.
    key["negative_prompt"] = "禁止混入本剧以外元素：禁止出现 塑料感";
    EXPECT_EQ(S::compose_final_generation_prompt(key),
              "铜钥匙\n必须保持一致：铜钥匙、齿纹清晰\n禁止出现：塑料感");
    // An empty anchor and a null negative prompt add no line, not even a label.
    key["consistency_anchor"] = "";
    key["negative_prompt"] = nullptr;
    EXPECT_EQ(S::compose_final_generation_prompt(key), "铜钥匙");

    // A character master ends after its image prompt: the identity lock wording is taken out, and
    // neither the anchor nor the negative prompt is appended.
    const Json master = {{"asset_role", "CHARACTER_MASTER"},
                         {"image_prompt", "  人物身份锁定：五官不变。高精度极简角色设定板，林晚  "},
                         {"consistency_anchor", "左眉痣"},
                         {"negative_prompt", "禁止出现：文字"}};
    EXPECT_EQ(S::compose_final_generation_prompt(master), "。高精度极简角色设定板，林晚");
    EXPECT_EQ(S::compose_final_generation_prompt(Json()), "");
}

TEST(AssetPrompts, FillsUnitPromptsButNeverNoAssetOnes) {
    // One binding for each way through the fill: no asset wanted, a place to compose, an entry
    // that is no object, a missing prompt, a blank prompt, a usable prompt, and identity prose.
    Json unit = {{"asset_bindings",
                  Json::array({{{"asset_type", "LOCATION"},
                                {"name", "码头"},
                                {"decision", "no_asset"},
                                {"image_prompt", "原样"}},
                               {{"asset_type", "LOCATION"}, {"name", "码头"}, {"decision", "NEW"}},
                               "坏数据",
                               {{"asset_type", "FX"}, {"name", "雾气"}},
                               {{"asset_type", "FX"}, {"name", "火光"}, {"image_prompt", "  "}},
                               {{"asset_type", "FX"}, {"name", "烟"}, {"image_prompt", "白烟"}},
                               {{"asset_type", "FX"}, {"name", "人"}, {"image_prompt", "身份锁定：旧脸"}}})},
                 {"segments", Json::array()}};
    const Json dossier = prompt_dossier();
    // The unit is changed in place and the same object is returned, so callers may chain the call
    // but must not expect a copy.
    Json& same = S::_fill_asset_prompts_from_dossier(unit, dossier);
    EXPECT_EQ(&same, &unit);
    const Json& bindings = unit["asset_bindings"];
    // The decision is recognised in lower case too, and the binding keeps its old prompt even
    // though its place could have been composed.
    EXPECT_EQ(bindings[0]["image_prompt"], "原样");
    EXPECT_EQ(bindings[1]["image_prompt"],
              lines({"国漫厚涂", "当前空间：码头", S::LOCATION_SHEET_TEMPLATE()}));
    EXPECT_EQ(bindings[2], "坏数据");
    // A missing prompt and one of spaces both count as empty. The fallback is the style and the
    // name, each closed with a full stop.
    EXPECT_EQ(bindings[3]["image_prompt"], "国漫厚涂。雾气。");
    EXPECT_EQ(bindings[4]["image_prompt"], "国漫厚涂。火光。");
    EXPECT_EQ(bindings[5]["image_prompt"], "白烟");
    EXPECT_EQ(bindings[6]["image_prompt"], ""); // identity is locked by the master image, never by prose
    // A value that is not an object passes through unchanged.
    Json not_a_unit = Json::array();
    EXPECT_EQ(S::_fill_asset_prompts_from_dossier(not_a_unit, dossier), Json::array());
}

TEST(AssetPrompts, CompactNegativesAndSilentAudio) {
    // The label is rewritten from 禁止出现 to 避免出现, and the fifth term does not survive.
    EXPECT_EQ(S::_compact_asset_negative_prompt({"禁止出现：文字、水印、LOGO、边框、多余人物"}),
              "避免出现：文字、水印、LOGO、边框");
    // Terms are split, stripped of their labels and deduplicated before the limit of 3 applies: 文字
    // and 水印 are two, the second 文字 does not count, so 血腥 is the third and 现代汽车 is cut.
    EXPECT_EQ(S::_compact_asset_negative_prompt({"避免出现：文字；水印", "文字、血腥。", "现代汽车"}, 3),
              "避免出现：文字、水印、血腥");
    EXPECT_EQ(S::_compact_asset_negative_prompt({"", nullptr, "禁止出现："}), "");

    // Music clauses are dropped in either letter case, 没有配乐 included, and repeated sounds are
    // merged. Segments that are objects end with 无背景音乐, even one that had no audio; the string
    // entry stays as it is.
    Json unit = {{"segments", Json::array({{{"audio", "雨声；轻柔钢琴配乐；脚步声"}},
                                           {{"audio", "没有配乐"}},
                                           {{"audio", "BGM渐弱\nbgm；心跳声；心跳声"}},
                                           Json::object(),
                                           "坏数据"})}};
    S::_enforce_unit_audio_constraints(unit);
    const Json expected = Json::array({{{"audio", "雨声；脚步声；无背景音乐"}},
                                       {{"audio", "无背景音乐"}},
                                       {{"audio", "心跳声；无背景音乐"}},
                                       {{"audio", "无背景音乐"}},
                                       "坏数据"});
    EXPECT_EQ(unit["segments"], expected);
    // A second run must change nothing: the closing 无背景音乐 is itself a clause about music and must
    // be neither doubled nor lost.
    S::_enforce_unit_audio_constraints(unit);
    EXPECT_EQ(unit["segments"], expected);
}

} // namespace
} // namespace zorvan
