/*
 * Checks the text helpers of StoryboardAssetService that turn loosely shaped dossier data into
 * state names, asset keys and scene categories. Inputs go in as plain strings or small JSON
 * values, and results are compared exactly, including order and scores. The first two tests cover
 * states and descriptor lookup. The last two build on each other: names and terms are settled
 * first, then the mentions, matches and scores that compare places.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

using S = StoryboardAssetService;
using Terms = storyboard::SceneTerms;

TEST(StoryboardDossier, StateNames) {
    using List = std::vector<std::string>;
    // Text is split at ； and at line breaks, and the trailing break adds no empty entry.
    EXPECT_EQ(S::_state_descriptions("少年期；受伤\n"), (List{"少年期", "受伤"}));
    // The first two objects show the usual forms: an id is joined to its text by ｜, and without an
    // id just the trimmed text remains. In the third, state_id is present but empty and still
    // counts as the id, so X is not used. The object without content and the null yield nothing,
    // while the bare number becomes the text 3.
    Json states = Json::array({{{"state_id", "S1"}, {"description", "受伤"}},
                               {{"id", ""}, {"visual_details", " 满身泥 "}},
                               {{"state_id", ""}, {"id", "X"}, {"description", "首个键即便为空也算数"}},
                               {{"state_id", ""}, {"description", ""}},
                               nullptr,
                               " 雨夜 ",
                               3});
    EXPECT_EQ(S::_state_descriptions(states),
              (List{"S1｜受伤", "满身泥", "首个键即便为空也算数", "雨夜", "3"}));
    // A number is accepted as an item of a list but not as the whole value.
    EXPECT_TRUE(S::_state_descriptions(5).empty());

    // The reader is a function pointer, so three functions with the same signature share one
    // table.
    struct Case {
        std::string (*read)(const Json&);
        Json value;
        std::string expected;
    };
    // Codes are split into parts and compared without case. In hand_xyz_hand the unknown part
    // becomes 当前 and the second hand is dropped as a repeat. Two underscores leave no part, so the
    // fallback 当前剧情状态 appears. Scene labels keep recognised time and light words in order of
    // appearance, which is why the second 清晨 vanishes and 屋内整洁 gives the fallback. Prop names lose
    // clauses about where the prop is held or lies, and 拿在手中 alone leaves nothing.
    const std::vector<Case> cases = {
        {S::_chinese_state, "", "基础状态"},
        {S::_chinese_state, "BASE-INJURED", "受伤恢复初期"},
        {S::_chinese_state, "base state", "基础状态"},
        {S::_chinese_state, "night_crowded", "夜晚·人群密集"},
        {S::_chinese_state, "hand_xyz_hand", "手中·当前"},
        {S::_chinese_state, " Drawn--Sheathed ", "拔出·入鞘"},
        {S::_chinese_state, "__", "当前剧情状态"},
        {S::_chinese_state, " 受伤后 ", "受伤后"},
        {S::_scene_state_label, "2019年春节前后，清晨。雨夜；清晨", "2019年、春节前后、清晨、雨夜"},
        {S::_scene_state_label, "深夜里的室内灯光", "深夜、室内灯光"},
        {S::_scene_state_label, "屋内整洁", "当前剧情状态"},
        {S::_scene_state_label, " 。；", "当前剧情状态"},
        {S::_intrinsic_prop_state_name, "放在桌上·屏幕亮起", "屏幕亮起"},
        {S::_intrinsic_prop_state_name, "拿在手中｜刀刃出鞘；贴到耳边", "刀刃出鞘"},
        {S::_intrinsic_prop_state_name, "拿在手中", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(c.value), c.expected) << c.value.dump();
    }

    // The empty string counts as a base state, and surrounding spaces are ignored.
    for (const char* base : {"", " 默认状态 ", "基础", "中性状态"}) {
        EXPECT_TRUE(S::_is_base_state(base)) << base;
    }
    EXPECT_FALSE(S::_is_base_state("受伤"));

    struct Visual {
        const char* state;
        bool changes_look;
    };
    // A prop state is visual when at least one clause changes the look, so 放在桌上·屏幕亮起 counts. The
    // pair 贴到耳边 and 贴到墙上 matters: against the ear is a way of holding the prop, against a wall is
    // not. 靠在他的脸旁 shows that words may stand between the verb and the face.
    for (auto [state, changes_look] : std::vector<Visual>{{"屏幕亮起", true},
                                                          {"放在桌上·屏幕亮起", true},
                                                          {"拿在手中", false},
                                                          {"贴到耳边", false},
                                                          {"靠在他的脸旁", false},
                                                          {"贴到墙上", true},
                                                          {"沾满泥土", true},
                                                          {"基础状态", false}}) {
        EXPECT_EQ(S::_prop_state_is_visual(state), changes_look) << state;
    }
}

TEST(StoryboardDossier, FindDescriptor) {
    Json items = Json::array(
        {"坏数据", {{"asset_id", "char_a"}, {"name", "林小雨"}}, {{"asset_id", "CHAR_B"}, {"name", "老王"}}});
    // Addresses are compared, so a returned copy would fail. The text at index 0 is no object and
    // must be passed over without an error.
    EXPECT_EQ(S::_find_descriptor(items, " char_b ", ""), &items[2]);
    // The id decides even though the name belongs to the other entry. The name is used when the id
    // finds nothing, as the CHAR_X rows show.
    EXPECT_EQ(S::_find_descriptor(items, "CHAR_A", "老王"), &items[1]);
    EXPECT_EQ(S::_find_descriptor(items, "CHAR_X", ""), nullptr);
    EXPECT_EQ(S::_find_descriptor(items, "CHAR_X", "老王"), &items[2]);
    // Names may contain each other in either direction: 小雨 lies within 林小雨, and 老王 within 老王头
    // below.
    EXPECT_EQ(S::_find_descriptor(items, nullptr, "小雨"), &items[1]);
    EXPECT_EQ(S::_find_descriptor(items, "", "老王头"), &items[2]);
    // An empty name is contained in every string, so it has to be ruled out before that test.
    EXPECT_EQ(S::_find_descriptor(items, "", ""), nullptr);
    EXPECT_EQ(S::_find_descriptor(Json::object(), "CHAR_A", "林小雨"), nullptr);
    const Json& frozen = items;
    EXPECT_EQ(S::_find_descriptor(frozen, "char_a", ""), &items[1]);
    (*S::_find_descriptor(items, "CHAR_A", ""))["face_shape"] = "略圆润脸";
    // The write through the returned pointer must land in items itself, since callers may fill in
    // a descriptor this way.
    EXPECT_EQ(items[1]["face_shape"], "略圆润脸");
}

Json place(std::string name, std::string prompt = "", std::string anchor = "") {
    return {{"name", name}, {"image_prompt", prompt}, {"consistency_anchor", anchor}};
}

TEST(StoryboardScenes, NamesAndTerms) {
    // Keys make different spellings equal: case, spaces and hyphens go, and 箱, 箱子 and 盒子 become 盒.
    // The measure word 一只 is removed from 一只小猫, but not from 一只猫, where a single character would
    // remain. From 老式旧台灯 just one age word goes, so 旧台灯 is left.
    for (auto [name, key] : std::vector<std::pair<Json, std::string>>{{"Phone-X 手机", "phonex手机"},
                                                                      {"旧木箱子", "木盒"},
                                                                      {"木箱", "木盒"},
                                                                      {"木盒子", "木盒"},
                                                                      {"一只猫", "一只猫"},
                                                                      {"一只小猫", "小猫"},
                                                                      {"老式旧台灯", "旧台灯"},
                                                                      {nullptr, ""}}) {
        EXPECT_EQ(S::_asset_name_key(name), key) << name.dump();
    }
    // A lamp alone says nothing about the place, so 台灯下 has no term, while 床边 or 室内 beside it
    // gives 房间. One text can carry two terms, as with the school gate and the road.
    for (auto [text, terms] : std::vector<std::pair<std::string, Terms>>{{"卧室里的书桌", {"房间"}},
                                                                         {"床边的台灯", {"房间"}},
                                                                         {"台灯下", {}},
                                                                         {"台灯照着室内", {"房间"}},
                                                                         {"学校门口的路上", {"校门", "街道"}},
                                                                         {"车站广场", {"车站", "广场"}}}) {
        EXPECT_EQ(S::_scene_terms(text), terms) << text;
    }
    EXPECT_EQ(S::_scene_terms({{"description", "候车厅"}}), Terms{"车站"});
    // Overlapping landmarks are all kept: 书桌 also yields 桌.
    EXPECT_EQ(S::_scene_landmarks("书桌旁的床"), (Terms{"书桌", "桌", "床"}));
    // Size and position are fixed here, so adding or reordering an entry means updating both
    // checks.
    EXPECT_EQ(S::_scene_vocabulary().size(), 22u);
    EXPECT_EQ(S::_scene_vocabulary()[2].label, "学校门口");

    // The term comes from the anchor text, since 老宅 itself names no category. The next check shows
    // the difference: an alias must be generic in the name itself.
    EXPECT_EQ(S::_scene_name_terms(place("老宅", "", "院子里有一口井")), Terms{"院落"});
    EXPECT_FALSE(S::_scene_name_is_category_alias(place("老宅", "", "院子里有一口井")));
    // 中学教室后排靠窗区域 contains a category word but describes one particular spot, so it is no alias.
    // Brackets around 卧室 don't matter, and an empty name is not generic.
    for (auto [name, alias] : std::vector<std::pair<const char*, bool>>{{"车站出站口", true},
                                                                        {"汽车站", true},
                                                                        {"车站广场", true},
                                                                        {"（卧室）", true},
                                                                        {"中学教室后排靠窗区域", false},
                                                                        {"", false}}) {
        EXPECT_EQ(S::_scene_name_is_category_alias(place(name)), alias) << name;
    }
    // The shared tail of master view prompts is left out of the comparison text.
    EXPECT_EQ(S::_scene_asset_text(
                  place("教室", "破旧课桌。空场景，无人物；同一场景的不同视角必须共享门、窗、走廊", "黑板")),
              "教室。破旧课桌。黑板。");
    // A prompt made of nothing but the shared tail adds no text, so the name stands alone. If the
    // tail stayed, its 门, 窗 and 走廊 would make unrelated places look alike.
    EXPECT_EQ(S::_scene_asset_text(place("站台", "同一场景的不同视角必须共享顶棚")), "站台。");
}

TEST(StoryboardScenes, MentionsMatchesAndScores) {
    // The bad entry at index 1 is skipped but still counted, so the bedroom keeps segment_index 2.
    // The last 校门口 repeats a known key and adds nothing. 路上 counts as a 街道 term in the test above
    // but is no mention, so 街道 first appears with the third segment.
    Json unit = {{"segments", Json::array({{{"image", "学校门口的路上"}},
                                           "坏数据",
                                           {{"image", "回到卧室，街道传来车声"}},
                                           {{"image", "校门口"}}})}};
    Json expected = Json::array(
        {{{"key", "校门"}, {"name", "学校门口"}, {"context", "学校门口的路上"}, {"segment_index", 0}},
         {{"key", "房间"}, {"name", "房间"}, {"context", "回到卧室，街道传来车声"}, {"segment_index", 2}},
         {{"key", "街道"}, {"name", "街道"}, {"context", "回到卧室，街道传来车声"}, {"segment_index", 2}}});
    EXPECT_EQ(S::_scene_mentions(unit), expected);
    EXPECT_EQ(S::_scene_mentions(Json::object()), Json::array());

    struct Match {
        const char* expected;
        const char* actual;
        bool same;
    };
    // Places match by category or by a long enough common part. 汽车站 and 火车站 are both stations.
    // 城东旧仓库 shares the three characters 旧仓库 with the first warehouse but just 仓库 with the second,
    // which is too little. ！！ has no comparable text left and matches nothing.
    for (auto [expected_place, actual_place, same] : std::vector<Match>{{"出租屋", "我的房间", true},
                                                                        {"汽车站", "火车站", true},
                                                                        {"教室", "操场", false},
                                                                        {"老房间", "房间里", true},
                                                                        {"城东旧仓库", "旧仓库大门", true},
                                                                        {"城东旧仓库", "码头仓库", false},
                                                                        {"Room 101", "room101", true},
                                                                        {"！！", "教室", false}}) {
        EXPECT_EQ(S::_location_text_matches(expected_place, actual_place), same)
            << expected_place << " / " << actual_place;
    }

    struct Score {
        const char* expected;
        Json asset;
        long long score;
    };
    // Equal name keys give 1000, so 旧木箱子 and 木盒 count as equal, and an empty side gives -1000.
    // 教室外的走廊 contains 教室 but is a corridor, so its score is negative. 老槐树下 shares 老槐树 with the
    // village tree and stays slightly positive.
    for (const auto& [expected_place, asset, score] : std::vector<Score>{{"教室", place("教室外的走廊"), -15},
                                                                         {"教室", place("教室"), 1000},
                                                                         {"旧木箱子", place("木盒"), 1000},
                                                                         {"老槐树下", place("村口老槐树"), 3},
                                                                         {"", place("教室"), -1000},
                                                                         {"教室", place(""), -1000},
                                                                         {"卧室", place("厨房"), -80}}) {
        EXPECT_EQ(S::_physical_location_match_score(expected_place, asset), score) << expected_place;
    }

    // A name found in the text outranks shared furniture, which scores 14 in the next check. With
    // no name at all, 候车厅 still links the asset to 车站前 through the common term.
    EXPECT_EQ(S::_scene_match_score("他走进老宅", place("老宅")), 100);
    EXPECT_EQ(S::_scene_match_score("卧室书桌旁", place("小屋", "木床、书桌")), 14);
    EXPECT_EQ(S::_scene_match_score("操场上奔跑", place("小屋", "木床、书桌")), 0);
    EXPECT_EQ(S::_scene_match_score("车站前", place("", "候车厅")), 10);
}

} // namespace
} // namespace zorvan
