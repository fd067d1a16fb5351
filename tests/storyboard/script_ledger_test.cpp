#include "services/storyboard/storyboard_asset_service.h"

#include "support/storyboard_script_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;
using storyboard::SceneTerms;

Json ledger_beat(const char* type, const char* content, const char* speaker = "") {
    return Json{{"type", type}, {"speaker", speaker}, {"content", content}};
}

Json one_scene_script(const char* location, Json beats) {
    return Json{{"scenes",
                 Json::array({Json{{"scene_no", 1}, {"location", location}, {"beats", std::move(beats)}}})}};
}

Strings physical_locations(const Json& ledger) {
    Strings places;
    for (const auto& row : ledger) {
        places.push_back(row["physical_location"].get<std::string>());
    }
    return places;
}

TEST(StoryboardScriptLedger, FixtureLedgerRowsInScriptOrder) {
    Json ledger = S::_script_beat_ledger(test::storyboard_script());
    ASSERT_EQ(ledger.size(), 8u);
    const Json& first = ledger[0];
    Strings keys;
    for (auto it = first.begin(); it != first.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (Strings{"beat_id", "scene_no", "location", "physical_location", "physical_scene_terms",
                             "type", "speaker", "content"}));
    EXPECT_EQ(first["beat_id"], "S1-B1");
    EXPECT_EQ(first["physical_scene_terms"], Json::array({"房间"}));
    EXPECT_EQ(ledger[2]["speaker"], "林晚");
    EXPECT_EQ(ledger[5]["beat_id"], "S2-B3");
    EXPECT_EQ(ledger[7]["type"], "NARRATION");
    EXPECT_EQ(physical_locations(ledger), (Strings{"林晚的房间", "林晚的房间", "林晚的房间", "老街", "旧书店",
                                                   "旧书店", "旧书店阁楼", "旧书店阁楼"}));
}

TEST(StoryboardScriptLedger, PhysicalLocationWalk) {
    // A beat without a cue inherits the place before it; the walk through a multi-place heading only
    // moves forward unless a beat names a place outright.
    Json ledger = S::_script_beat_ledger(one_scene_script(
        "教室→走廊",
        Json::array({ledger_beat("ACTION", "林舟坐在教室后排。"), ledger_beat("ACTION", "他起身。"),
                     ledger_beat("ACTION", "走廊尽头传来脚步声。")})));
    EXPECT_EQ(physical_locations(ledger), (Strings{"教室", "教室", "走廊"}));

    ledger = S::_script_beat_ledger(one_scene_script(
        "教室→走廊→操场",
        Json::array({ledger_beat("ACTION", "走廊尽头有人影。"), ledger_beat("ACTION", "他回头看黑板。"),
                     ledger_beat("ACTION", "他回到教室。")})));
    EXPECT_EQ(physical_locations(ledger), (Strings{"走廊", "走廊", "教室"}));

    // A reference word within 16 characters before a place keeps the beat where it is; walking in
    // establishes the new place; a dialogue beat never establishes one.
    ledger = S::_script_beat_ledger(one_scene_script(
        "林舟的房间",
        Json::array({ledger_beat("ACTION", "他想起那条路线上的车站"), ledger_beat("ACTION", "他走进车站"),
                     ledger_beat("DIALOGUE", "我在车站等你。", "林舟")})));
    EXPECT_EQ(physical_locations(ledger), (Strings{"林舟的房间", "车站", "林舟的房间"}));
    EXPECT_EQ(ledger[1]["physical_scene_terms"], Json::array({"车站"}));

    // Scene terms sort by code point, not by vocabulary order (车站 comes before 广场 there).
    ledger = S::_script_beat_ledger(
        one_scene_script("车站广场", Json::array({ledger_beat("ACTION", "人群散去。")})));
    EXPECT_EQ(ledger[0]["physical_scene_terms"], Json::array({"广场", "车站"}));
}

TEST(StoryboardScriptLedger, LocationCandidates) {
    struct Case {
        std::string heading;
        Json beats;
        Strings expected;
    };
    const std::vector<Case> cases = {
        {"教室与走廊", Json::array(), {"教室", "走廊"}},
        // Pieces around 与 that are neither place words nor found in the beats keep the heading whole.
        {"林家与王家", Json::array({ledger_beat("ACTION", "两人对峙。")}), {"林家与王家"}},
        {"林家与王家", Json::array({ledger_beat("ACTION", "林家的人走到王家门前。")}), {"林家", "王家"}},
        {"老街 -> 旧书店，", Json::array(), {"老街", "旧书店"}},
        {"教室（时空压缩）→走廊 => 教室", Json::array(), {"教室", "走廊"}},
        {"教室（夜）", Json::array(), {"教室（夜）"}},
        // A camera move through one space folds its sub-areas into the enclosing space (no
        // de-duplication afterwards); a sub-area of another kind of place stays.
        {"教室→讲台前（镜头推移，时空压缩）", Json::array(), {"教室", "教室"}},
        {"教室→走廊入口（镜头推移，时空压缩）", Json::array(), {"教室", "走廊入口"}},
        {"教室→讲台前", Json::array(), {"教室", "讲台前"}},
        {"", Json::array(), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::_physical_location_candidates(c.heading, c.beats), c.expected) << c.heading;
    }
}

TEST(StoryboardScriptLedger, ExplicitCurrentLocationAlias) {
    const SceneTerms room = {"房间"};
    struct Case {
        std::string content;
        SceneTerms terms;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", room, ""},
        {"他走进医院", room, "医院"},
        {"医院里只剩他一人", room, "医院"},
        {"天台，风很大", room, "天台"},
        {"他准备前往医院", room, ""},
        {"他打算 去往 医院", room, ""},
        {"他前往医院。随后走进医院", room, "医院"},
        // The scene's own kind of place is never newly established.
        {"他走进病房", {"医院"}, ""},
        // Earliest position, then the longer alias.
        {"在车站广场等人", room, "车站广场"},
        // A reference word earlier in the clause needs a transition after it.
        {"屏幕上显示着一长串密密麻麻看不懂的数字，他在医院", room, ""},
        {"屏幕上显示着一长串密密麻麻看不懂的数字，他转眼走进医院", room, "医院"},
        {"医院的灯很亮", room, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::_explicit_current_location_alias(c.content, c.terms), c.expected) << c.content;
    }
    // Authored names of the episode form their own group; a name matching the scene's own place is
    // skipped. Names go into the pattern literally.
    EXPECT_EQ(S::_explicit_current_location_alias("他走进旧书店(二楼)", room, {"旧书店(二楼)"}),
              "旧书店(二楼)");
    EXPECT_EQ(S::_explicit_current_location_alias("他走进旧书店", room, {"旧书店"}, {"旧书店"}), "");
    EXPECT_EQ(S::_explicit_current_location_alias("他走进旧书店", room, {"旧.店"}), "");
}

TEST(StoryboardScriptLedger, RenderedScriptFallback) {
    const Json script = {{"full_script",
                          "第3集：夜课\r\n本集钩子：有人敲门\r\n场景3：教室（夜）\r\n动作：灯灭了。\r\n"
                          "场景任务 ：林舟摸黑找手机\r\n\r\n【场景４ 走廊】脚步声\\n门开了\n"
                          "结尾悬念：门外站着谁？\n动作：不属于任何场景"},
                         {"scenes", Json::array()}};
    Json index = S::_script_scene_index(script);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0]["scene_no"], 3);
    EXPECT_EQ(index[0]["heading"], "场景3：教室（夜）");
    EXPECT_EQ(index[0]["text"], "动作：灯灭了。\n动作：林舟摸黑找手机");
    EXPECT_EQ(index[1]["scene_no"], 4);
    EXPECT_EQ(index[1]["heading"], "【场景４ 走廊】");
    Json ledger = S::_script_beat_ledger(script);
    ASSERT_EQ(ledger.size(), 4u);
    EXPECT_EQ(ledger[0]["beat_id"], "S3-B1");
    EXPECT_EQ(ledger[0]["type"], "SCRIPT_LINE");
    EXPECT_EQ(ledger[0]["location"], "场景3：教室（夜）");
    EXPECT_EQ(ledger[1]["content"], "动作：林舟摸黑找手机");
    EXPECT_EQ(ledger[2]["content"], "脚步声");
    EXPECT_EQ(ledger[3]["beat_id"], "S4-B2");
    EXPECT_EQ(ledger[3]["content"], "门开了");

    EXPECT_EQ(S::_formal_script_body("梗概\n完整分集剧本：\n林舟推门。"), "林舟推门。");
    EXPECT_EQ(S::_formal_script_body("  只有正文  "), "只有正文");
    EXPECT_TRUE(S::_script_scene_index(Json{{"full_script", "没有场景标题的正文"}}).empty());
    // A structured scene without beats is read from its lines; one without text gives no beat.
    Json loose = {{"scenes", Json::array({Json{{"scene_no", "２"}, {"location", "  "}, {"beats", "x"}},
                                          "not a scene"})}};
    Json loose_index = S::_script_scene_index(loose);
    ASSERT_EQ(loose_index.size(), 1u);
    EXPECT_EQ(loose_index[0]["scene_no"], 2);
    EXPECT_EQ(loose_index[0]["heading"], "场景2");
    EXPECT_TRUE(S::_script_beat_ledger(loose).empty());
}

TEST(StoryboardScriptLedger, StructuredSceneNumbers) {
    auto numbers_of = [](Json scene_no) {
        Json script = {{"scenes", Json::array({Json{{"location", "甲"}},
                                               Json{{"scene_no", scene_no}, {"location", "乙"}}})}};
        std::vector<long long> numbers;
        for (const auto& scene : S::_script_scene_index(script)) {
            numbers.push_back(scene["scene_no"].get<long long>());
        }
        return numbers;
    };
    EXPECT_EQ(numbers_of(7), (std::vector<long long>{1, 7}));
    EXPECT_EQ(numbers_of("１２"), (std::vector<long long>{1, 12}));
    EXPECT_EQ(numbers_of(4.9), (std::vector<long long>{1, 4}));
    EXPECT_EQ(numbers_of(0), (std::vector<long long>{1, 2}));
    EXPECT_EQ(numbers_of(""), (std::vector<long long>{1, 2}));
    EXPECT_EQ(numbers_of(nullptr), (std::vector<long long>{1, 2}));
    for (const Json& bad : {Json("第二场"), Json(true), Json::array({1}), Json("2.5")}) {
        EXPECT_EQ(test::error_of([&] { numbers_of(bad); }),
                  "定稿剧本第2个场景的编号无法识别，请返回第5步检查剧本。")
            << bad.dump();
    }
}

TEST(StoryboardScriptLedger, Normalisers) {
    EXPECT_EQ(
        S::_normalize_source_beat_ids(Json::array({"S01-B02", "s1_b2", "场景1节拍2", "B2", "场景１：节拍２",
                                                   nullptr, "S 3 - B 1", 5, "S2B10；S4-B1"})),
        (Strings{"S1-B2", "S3-B1", "S2-B10"}));
    EXPECT_EQ(S::_normalize_source_beat_ids("s2-b3"), (Strings{"S2-B3"}));
    EXPECT_EQ(S::_normalize_source_beat_ids(Json{{"id", "S1-B1"}}), Strings{});

    struct Case {
        Json value;
        std::vector<long long> expected;
    };
    const std::vector<Case> cases = {
        {"场景2、场景5", {2, 5}},
        {Json::array({"场景2、场景5"}), {2}},
        {0, {}},
        {-1, {}},
        {"场景１２", {12}},
        {"Scene 3 镜头4", {3, 4}},
        {2.7, {2}},
        {true, {}},
        {Json::array({3, "3", "s4", nullptr, false, 0, Json::array({5}), 6.5}), {3, 4, 6}},
        {Json{{"scene_no", 1}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::_normalize_source_scene_nos(c.value), c.expected) << c.value.dump();
    }

    EXPECT_EQ(S::_normalize_source_beat_range(" S1-B1~S1-B3 "), (Strings{"S1-B1~S1-B3"}));
    EXPECT_EQ(S::_normalize_source_beat_range(Json::array({" 甲 ", "", nullptr, 3})), (Strings{"甲", "3"}));
    EXPECT_EQ(S::_normalize_source_beat_range(7), Strings{});
}

TEST(StoryboardScriptLedger, EvidenceAndInference) {
    const Json script = test::storyboard_script();
    Json ledger = S::_script_beat_ledger(script);
    Json pair = Json::array({ledger[1], ledger[2]});
    EXPECT_EQ(S::_beat_evidence_text(pair), "一把旧钥匙从相册里滑落。\n林晚：这是外婆的钥匙。");

    EXPECT_EQ(S::_infer_source_beat_ids("林晚：这是外婆的钥匙。\n 店主：你终于来了。", ledger),
              (Strings{"S1-B3", "S2-B3"}));
    // Evidence of six characters or more also matches a beat that contains it.
    EXPECT_EQ(S::_infer_source_beat_ids("旧钥匙从相册", ledger), (Strings{"S1-B2"}));
    // Shorter evidence matches only a beat that lies whole inside it.
    EXPECT_EQ(S::_infer_source_beat_ids("外婆的钥匙", ledger), Strings{});
    EXPECT_EQ(S::_infer_source_beat_ids(" \n", ledger), Strings{});

    Json index = S::_script_scene_index(script);
    // Evidence words are whole runs of ideographs.
    EXPECT_EQ(S::_infer_source_scene_nos("她推开旧书店的门", index), (std::vector<long long>{2}));
    EXPECT_EQ(S::_infer_source_scene_nos("林晚推开旧书店的门", index), std::vector<long long>{});
    // Ties return every best scene in index order.
    EXPECT_EQ(S::_infer_source_scene_nos("旧书店", index), (std::vector<long long>{2, 3}));
    EXPECT_EQ(S::_infer_source_scene_nos("毫无关系", index), std::vector<long long>{});
    EXPECT_EQ(S::_infer_source_scene_nos("林晚", Json::array()), std::vector<long long>{});
}

} // namespace
} // namespace zorvan
