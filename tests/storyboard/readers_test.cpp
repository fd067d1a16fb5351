/*
 * Pins down how the storyboard asset service reads loosely shaped JSON: picking keys, unwrapping
 * nested answers, turning values into text and lists, checking segment times, choosing a prompt
 * and building the asset catalog. The cases centre on odd input such as null, blanks, wrong types
 * and numbers held as text, which must give a defined result instead of an error. The tests share
 * no state; small builders between them make the timed segments and asset bindings. Most tables
 * print the input or the case name on failure, so a broken row can be found.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/json_text.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

using S = StoryboardAssetService;

// Presence and content are separate questions here: _first_value stops at units although its list
// is empty, while _first_non_empty passes over the null title and the empty units and takes shots.
// Swapping one reader for the other changes which key decides.
TEST(StoryboardReaders, FirstPresentKeyWinsEvenWhenEmpty) {
    const Json answer = {{"units", Json::array()}, {"shots", Json::array({1})}, {"title", nullptr}};
    EXPECT_EQ(S::_first_value(answer, {"units", "shots"}), Json::array());
    EXPECT_EQ(S::_first_value(answer, {"missing", "shots"}), Json::array({1}));
    EXPECT_TRUE(S::_first_value(answer, {"missing"}).is_null());
    // A list is not searched for keys, even when an element inside it has the key.
    EXPECT_TRUE(S::_first_value(Json::array({answer}), {"units"}).is_null());
    // A key holding null is present: it decides, and the no-copy reader tells it from an absent key.
    EXPECT_NE(S::_first_present(answer, {"title", "units"}), nullptr);
    EXPECT_TRUE(S::_first_present(answer, {"title", "units"})->is_null());
    EXPECT_EQ(S::_first_present(answer, {"nothing"}), nullptr);
    EXPECT_EQ(S::_first_non_empty(answer, {"title", "units", "shots"}), Json::array({1}));
}

TEST(StoryboardReaders, DescriptionText) {
    struct Case {
        Json value;
        std::string default_text;
        std::string expected;
    };
    // An empty mapping gives empty text and ignores the default, whereas null, 0, false and an
    // empty list give the default, trimmed. In a mapping, a non-blank description or summary is
    // returned alone; failing that, the other fields are written as label and text joined by ；. So
    // a blank description with current_time 黄昏 gives 当前时间：黄昏, and the blank main_light is left
    // out.
    const std::vector<Case> cases = {
        {{{"description", ""}, {"current_time", "黄昏"}, {"main_light", ""}}, "", "当前时间：黄昏"},
        {Json::object(), "默认", ""},
        {0, "默认", "默认"},
        {false, " 默认 ", "默认"},
        {nullptr, "默认", "默认"},
        {Json::array(), "默认", "默认"},
        {Json::array({"甲", "乙"}), "", "甲；乙"},
        {{{"summary", "  概要 "}, {"main_light", "窗光"}}, "", "概要"},
        {{{"description", "  "}, {"说明", "补充"}}, "", "补充"},
        // Unknown keys keep their own name; nested mappings give their description text; empty
        // lists and mappings are skipped while 0 is written.
        {{{"prop_state", {{"description", "破损"}}},
          {"extra", 0},
          {"list", Json::array()},
          {"m", Json::object()}},
         "",
         "道具状态：破损；extra：0"},
        {{{"lighting", Json::array({"冷光", {{"detail", "侧逆光"}}})}}, "", "光线要求：冷光；侧逆光"},
        {1.5, "", "1.5"},
        {"  文本\u3000", "默认", "文本"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::_description_text(c.value, c.default_text), c.expected) << c.value.dump();
    }
}

TEST(StoryboardReaders, UnwrapsUpToFourWrappers) {
    const Json unit_holder = {{"units", Json::array({{{"title", "甲"}}})}};
    // result, data, output and storyboard are the four wrappers, so the limit is just reached and
    // the unit list comes out.
    const Json four = {{"result", {{"data", {{"output", {{"storyboard", unit_holder}}}}}}}};
    EXPECT_EQ(S::_unwrap_result(four), unit_holder);
    const Json chinese = {{"结果", {{"分镜结果", {{"工作区", {{"分镜", Json::array()}}}}}}}};
    EXPECT_EQ(S::_unwrap_result(chinese), (Json{{"分镜", Json::array()}}));
    // A fifth wrapper is not removed: the unit list stays out of reach.
    const Json five = {{"workspace", four}};
    // workspace uses up one of the four steps, so result, data and output still go but storyboard
    // remains around the units.
    Json reached = S::_unwrap_result(five);
    EXPECT_FALSE(reached.contains("units"));
    EXPECT_EQ(reached, (Json{{"storyboard", unit_holder}}));
    // The first present wrapper decides; a wrapper that is no mapping stops the descent.
    const Json odd = {{"result", "文本"}, {"data", unit_holder}};
    // result is present but holds text, so the input comes back unchanged and data is not tried in
    // its place.
    EXPECT_EQ(S::_unwrap_result(odd), odd);
    EXPECT_EQ(S::_unwrap_result(Json::array({unit_holder})), Json::object());
    EXPECT_EQ(S::_unwrap_result("x"), Json::object());
}

TEST(StoryboardReaders, JoinPromptAndStringLists) {
    // Each part loses its outer whitespace and closing 。 before the parts are joined, which
    // prevents doubled stops: " 甲。" and "乙\n" become 甲。乙。 and the part "。。" vanishes. A closing 。
    // is written even when no part is left.
    EXPECT_EQ(S::_join_prompt({" 甲。", "", "  ", "乙\n", 3, nullptr, "。。"}), "甲。乙。3。");
    EXPECT_EQ(S::_join_prompt({}), "。");
    EXPECT_EQ(S::_join_prompt({"\u3000", Json::array()}), "。");
    EXPECT_EQ(S::_string_list("甲；乙;\n丙 \r\n；"), (std::vector<std::string>{"甲", "乙", "丙"}));
    // List items are trimmed and blank or null ones dropped, but the number 2 is kept as text. A
    // bare number, as in the next check, gives an empty list.
    EXPECT_EQ(S::_string_list(Json::array({" 甲 ", "", nullptr, 2})), (std::vector<std::string>{"甲", "2"}));
    EXPECT_TRUE(S::_string_list(5).empty());
    EXPECT_TRUE(S::_string_list(Json::object({{"a", "b"}})).empty());
}

TEST(StoryboardReaders, NegativeConstraints) {
    using List = std::vector<std::string>;
    struct Case {
        Json value;
        List expected;
    };
    // Five single characters in a list are taken as one phrase that was split apart and are
    // joined; four are left as separate entries. Repeated rules are kept once, in first-seen
    // order. An empty items list does not block rules, and runs of whitespace, the wide space
    // included, shrink to one space. Nested lists and mappings are flattened in place, while the
    // numbers and null among them are dropped.
    const std::vector<Case> cases = {
        {"无字幕；无水印；无字幕", {"无字幕", "无水印"}},
        {Json::array({"无", "字", "幕", "水", "印"}), {"无字幕水印"}},
        {Json::array({"无", "字", "幕", "水"}), {"无", "字", "幕", "水"}},
        {{{"items", Json::array()}, {"rules", "不要  模糊 ；；、禁止文字，\n ;"}}, {"不要 模糊", "禁止文字"}},
        {{{"description", "画面\u3000变形"}}, {"画面 变形"}},
        {Json::array({Json::array({"甲;乙"}), "丙", 3, nullptr, {{"constraints", "丁"}}}),
         {"甲", "乙", "丙", "丁"}},
        {Json::object(), {}},
        {7, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::_normalize_negative_constraints(c.value), c.expected) << c.value.dump();
    }
}

TEST(StoryboardReaders, SmallPredicatesAndReport) {
    EXPECT_TRUE(S::_asset_requires_reference(Json::object()));
    // The number 0 does not switch the reference off; the boolean false below does.
    EXPECT_TRUE(S::_asset_requires_reference({{"decision", "REUSE"}, {"requires_reference", 0}}));
    EXPECT_FALSE(S::_asset_requires_reference({{"decision", "NO_ASSET"}}));
    EXPECT_FALSE(S::_asset_requires_reference({{"decision", "NEW"}, {"requires_reference", false}}));

    // Values are cut to whole seconds before the test, so 15.9 counts as 15. Text is accepted when
    // it is numeric, which "十" is not.
    for (const Json& yes : {Json(10), Json(15), Json("15"), Json(10.0), Json(15.9)}) {
        EXPECT_TRUE(S::_is_short_unit(yes)) << yes.dump();
    }
    for (const Json& no : {Json(30), Json(), Json("十"), Json(0), Json(20)}) {
        EXPECT_FALSE(S::_is_short_unit(no)) << no.dump();
    }

    std::vector<std::pair<int, std::string>> calls;
    // The percentage is cut, not rounded, so 62.7 arrives as 62. The next call has no receiver and
    // must simply do nothing.
    S::_report([&](int percent, const std::string& message) { calls.emplace_back(percent, message); }, 62.7,
               "进行中");
    S::_report(nullptr, 10, "无人接收");
    // ASSERT stops the test here if the count is wrong, so the element access below cannot run on
    // an empty vector.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::pair<int, std::string>{62, "进行中"}));
}

Json timed(std::vector<std::pair<double, double>> ranges) {
    Json segments = Json::array();
    for (auto [start, end] : ranges) {
        segments.push_back({{"start_sec", start}, {"end_sec", end}, {"image", "画面"}});
    }
    return segments;
}

// Each boundary is computed from its index, so the end of one segment equals the start of the next
// exactly and no rounding error builds up. even_segments(15, 2.0) ends at 30.
Json even_segments(int count, double length) {
    std::vector<std::pair<double, double>> ranges;
    for (int i = 0; i < count; ++i) {
        ranges.emplace_back(i * length, (i + 1) * length);
    }
    return timed(ranges);
}

TEST(StoryboardReaders, SegmentTimeline) {
    struct Case {
        const char* name;
        Json segments;
        Json duration;
        bool valid;
    };
    // Ten segments of 0.8 s and two of 1.0 s: each at least min(1.0, 10 / 12) - 0.05 s.
    std::vector<std::pair<double, double>> twelve;
    // The lengths add up to 10 × 0.8 + 2 × 1.0 = 10 s. The running sum may drift by a tiny
    // fraction, which the comparison in tenths absorbs.
    double cursor = 0;
    for (int i = 0; i < 12; ++i) {
        double length = i < 10 ? 0.8 : 1.0;
        twelve.emplace_back(cursor, cursor + length);
        cursor += length;
    }
    // Both thirty-second rows fill the time without a gap, so only the segment length separates
    // them: 1.5 s is refused and 2 s accepted. Times are compared in tenths: 3.04 counts as 3.0
    // and 9.96 as 10.0, while 9.9, 10.1 or a start at 3.1 after an end at 3 is a real mismatch.
    const std::vector<Case> cases = {
        {"thirty seconds of 1.5 s segments", even_segments(20, 1.5), 30, false},
        {"thirty seconds of 2 s segments", even_segments(15, 2.0), 30, true},
        {"twelve short segments", timed(twelve), 10, true},
        {"exact thirds", timed({{0, 3}, {3, 6}, {6, 10}}), 10, true},
        {"gap", timed({{0, 3}, {3.1, 6}, {6, 10}}), 10, false},
        {"overlap", timed({{0, 3}, {2.9, 6}, {6, 10}}), 10, false},
        {"overrun", timed({{0, 3}, {3, 6}, {6, 10.1}}), 10, false},
        {"short of the end", timed({{0, 3}, {3, 6}, {6, 9.9}}), 10, false},
        {"rounded to tenths", timed({{0, 3.04}, {3.04, 6}, {6, 9.96}}), 10, true},
        {"reversed", timed({{0, 6}, {6, 3}, {3, 10}}), 10, false},
        {"too short", timed({{0, 0.5}, {0.5, 10}}), 10, false},
        {"duration as text", timed({{0, 5}, {5, 10}}), "10", true},
        {"missing duration", timed({{0, 5}}), nullptr, false},
        {"empty", Json::array(), 10, false},
        {"not a list", Json::object(), 10, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::_segments_timeline_valid(c.segments, c.duration), c.valid) << c.name;
    }
    // Start and end may be numeric text with outer spaces. A segment without an end, or one that
    // is no mapping, makes the whole timeline invalid.
    EXPECT_TRUE(S::_segments_timeline_valid(Json::array({{{"start_sec", "0"}, {"end_sec", " 10 "}}}), 10));
    EXPECT_FALSE(S::_segments_timeline_valid(Json::array({{{"start_sec", 0}}}), 10));
    EXPECT_FALSE(S::_segments_timeline_valid(Json::array({"0-10"}), 10));
}

// The order is manual override, then the original AI prompt, then the cached copy. A blank text,
// even one made of a wide space, counts as absent and hands over to the next, and the chosen text
// is trimmed. Null input gives an empty string.
TEST(StoryboardReaders, EffectiveVideoPrompt) {
    EXPECT_EQ(
        S::effective_video_prompt({{"manual_prompt_override", " 手改 "}, {"ai_prompt_original", "原版"}}),
        "手改");
    EXPECT_EQ(S::effective_video_prompt({{"manual_prompt_override", "\u3000"},
                                         {"ai_prompt_original", " 原版\n"},
                                         {"copy_prompt", "缓存"}}),
              "原版");
    EXPECT_EQ(S::effective_video_prompt({{"ai_prompt_original", ""}, {"copy_prompt", " 缓存 "}}), "缓存");
    EXPECT_EQ(S::effective_video_prompt({{"manual_prompt_override", " "}, {"copy_prompt", ""}}), "");
    EXPECT_EQ(S::effective_video_prompt(nullptr), "");
}

Json binding(std::string id, std::string type, std::string name, std::string state = "",
             std::string decision = "NEW") {
    return {{"asset_id", id},      {"asset_type", type},   {"name", name},
            {"state_name", state}, {"decision", decision}, {"preparation_status", "PENDING_IMAGE"}};
}

TEST(StoryboardReaders, AssetCatalog) {
    Json library = Json::array({binding("CHAR_A", "CHARACTER", "林小雨", "五官身份母版"),
                                binding("SCENE_A", "LOCATION", "客厅", "空间母版·正面")});
    // Same id and state as the library entry but another type: the later binding wins, so CHAR_A
    // is expected under PROP and not under CHARACTER.
    Json rebound = binding("CHAR_A", "PROP", "林小雨", "五官身份母版"); // the library state bound again
    Json no_asset = binding("PROP_X", "PROP", "茶杯", "", "NO_ASSET");
    Json not_needed = binding("PROP_Y", "PROP", "门", "");
    not_needed["requires_reference"] = false;
    Json unit1 = {
        {"unit_index", 1},
        {"asset_bindings", Json::array({binding("SCENE_B", "LOCATION", "客厅"), rebound, no_asset})}};
    Json unit2 = {
        {"unit_index", 2},
        {"asset_bindings", Json::array({binding("PROP_K", "PROP", "旧钥匙"),
                                        binding("SCENE_C", "LOCATION", "书房", "夜晚"), not_needed})}};
    Json unit3 = {{"unit_index", 1}, {"asset_bindings", Json::array({binding("PROP_K", "PROP", "旧钥匙")})}};
    Json unit4 = {{"unit_index", 1},
                  {"asset_bindings", Json::array({binding("CHAR_B", "CHARACTER", "老王")})}};
    // Episodes are deliberately out of order, with 2 before 1, and the last one holds a unit that
    // is plain text and has to be skipped.
    Json workspace = {
        {"asset_library", library},
        {"episodes", Json::array({{{"episode_index", 2}, {"units", Json::array({unit1, unit2})}},
                                  {{"episode_index", 1}, {"units", Json::array({unit3})}},
                                  {{"episode_index", 3}, {"units", Json::array({unit4, "坏数据"})}}})},
    };
    Json catalog = S::_organize_asset_catalog(workspace);
    // An asset is identified by id and state together, and an empty state becomes 基础状态. PROP_K is
    // bound in two episodes with the same state, so it is listed once.
    const Json expected_groups = json_text::loads(R"([
        {"group_id": "CHARACTER", "label": "人物", "asset_keys": [["CHAR_B", "基础状态"]]},
        {"group_id": "LOCATION", "label": "场景",
         "asset_keys": [["SCENE_A", "空间母版·正面"], ["SCENE_B", "基础状态"], ["SCENE_C", "夜晚"]]},
        {"group_id": "PROP", "label": "道具",
         "asset_keys": [["CHAR_A", "五官身份母版"], ["PROP_K", "基础状态"]]}])");
    EXPECT_EQ(catalog["groups"], expected_groups);
    // Folders are filled from unit bindings alone: SCENE_A is also named 客厅 but sits only in the
    // library, so it is in no folder. A unit's LOCATION binding names its folder; unit3 and unit4
    // have none and share 未命名场景, with episodes 1 and 3. Keys in a folder follow the asset id,
    // which puts CHAR_B before PROP_K although PROP_K's episode comes first.
    const Json expected_folders = json_text::loads(R"([
        {"folder_id": "SCENE_1", "label": "书房", "asset_keys": [["PROP_K", "基础状态"], ["SCENE_C", "夜晚"]],
         "episode_indices": [2]},
        {"folder_id": "SCENE_2", "label": "客厅", "asset_keys": [["CHAR_A", "五官身份母版"], ["SCENE_B", "基础状态"]],
         "episode_indices": [2]},
        {"folder_id": "SCENE_3", "label": "未命名场景",
         "asset_keys": [["CHAR_B", "基础状态"], ["PROP_K", "基础状态"]], "episode_indices": [1, 3]}])");
    EXPECT_EQ(catalog["scene_folders"], expected_folders);
    // Searching the whole dumped catalog covers groups and folders at once: an asset marked
    // NO_ASSET, or one needing no reference, must not show up anywhere.
    EXPECT_EQ(json_text::dumps(catalog).find("PROP_X"), std::string::npos);
    EXPECT_EQ(json_text::dumps(catalog).find("PROP_Y"), std::string::npos);

    Json empty = S::_organize_asset_catalog(Json::object());
    // The three groups exist even without assets, so a reader can count on them; folders appear
    // only when units supply them.
    EXPECT_EQ(empty["groups"].size(), 3u);
    EXPECT_EQ(empty["scene_folders"], Json::array());
}

} // namespace
} // namespace zorvan
