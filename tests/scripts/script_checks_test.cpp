// Strict check, self-check merge, classifiers, evidence tracing, runtime and the duration model.

#include "script_fixture.h"

#include <functional>
#include <gtest/gtest.h>

namespace zorvan::test_scripts {
namespace {

// Gives a fresh document on each call, so one case's changes cannot leak into the next.
Json normalised() {
    return S::_normalize_result_shape(answer(), plan());
}

// Applies the change after normalisation, so the normaliser gets no chance to repair the fault.
// Returns the error text, or "(no error)" when the check passes. The target of 60 with bounds 45
// to 75 is the same pair that the Bounds test expects for a 60-second plan.
std::string check_error(const std::function<void(Json&)>& mutate, bool allow_narration = true) {
    Json doc = normalised();
    mutate(doc);
    return error_of([&] { S::_validate_and_check(doc, SOURCE, 60, 45, 75, allow_narration); });
}

// Returns a reference into the document, so the mutators can assign to the scene in place. It is
// no longer valid once doc["scenes"] is replaced.
Json& first_scene(Json& doc) {
    return doc["scenes"][0];
}
Json& first_line(Json& doc) {
    return doc["scenes"][0]["beats"][0];
}

TEST(ScriptCheck, EachRowOfTheStrictCheck) {
    struct Row {
        std::function<void(Json&)> mutate;
        std::string message;
        // Rows that leave this out run with narration allowed. The three rows that set it to false
        // expect the messages about a client who wants no narration.
        bool allow_narration = true;
    };
    // Each row puts one kind of fault into a valid document and expects the exact message, so a
    // reworded message fails here. The limit of 1 to 8 scenes is tried just outside both ends,
    // with 0 and 9. Json(9, x) needs its parentheses: it builds an array of nine copies, whereas
    // braces would build the two-element array [9, x]. The VO and Voice-Over rows show that
    // spaces, upper or lower case and a narrator label inside the content of a SYSTEM line do not
    // get round the ban.
    const std::vector<Row> rows = {
        {[](Json& d) { d["extra"] = 1; }, "剧本顶层字段不完整。"},
        {[](Json& d) { d["title"] = "  "; }, "title不能为空。"},
        {[](Json& d) { d["opening_hook"] = "他看着屏幕，屏幕上显示："; },
         "opening_hook引出了对白或信息但没有后续内容，请补全后再生成。"},
        {[](Json& d) { d["ending_cliffhanger"] = 5; }, "ending_cliffhanger不能为空。"},
        {[](Json& d) { d["scenes"] = Json::array(); }, "每集必须包含1至8个可制作场景。"},
        {[](Json& d) { d["scenes"] = Json(9, d["scenes"][0]); }, "每集必须包含1至8个可制作场景。"},
        {[](Json& d) { first_scene(d)["mood"] = "紧张"; }, "场景字段不完整。"},
        {[](Json& d) { first_scene(d)["characters"] = "林舟"; }, "场景现场人物必须是列表。"},
        {[](Json& d) { first_scene(d)["offscreen_characters"] = "王五"; }, "场景远程或画外人物必须是列表。"},
        {[](Json& d) { first_scene(d)["props"] = nullptr; }, "场景道具必须是列表。"},
        {[](Json& d) {
             // Two names are on both lists and are reported as 乙、甲, which is code point order and
             // not the order they were given in. 林舟 is on one list only and is not named.
             first_scene(d)["characters"] = Json::array({"甲", "乙", "林舟"});
             first_scene(d)["offscreen_characters"] = Json::array({"甲", "乙"});
         },
         "人物不能同时属于现场和远程/画外名单：乙、甲"},
        {[](Json& d) { first_scene(d)["beats"] = Json::array(); }, "场景不能没有动作或台词。"},
        {[](Json& d) { first_line(d).erase("speaker"); }, "剧本行字段不完整。"},
        {[](Json& d) { first_line(d)["type"] = "MONOLOGUE"; }, "剧本行类型无效。"},
        {[](Json& d) { first_line(d)["type"] = "NARRATION"; },
         "客户已选择不需要旁白，剧本不得包含NARRATION旁白行。", false},
        {[](Json& d) { first_line(d) = line("DIALOGUE", " VO ", "你来了。"); },
         "客户已选择不需要旁白，剧本不得用画外音、SYSTEM或旁白说话人规避。", false},
        {[](Json& d) { first_line(d) = line("SYSTEM", "", "Voice-Over：那一夜很冷。"); },
         "客户已选择不需要旁白，剧本不得用画外音、SYSTEM或旁白说话人规避。", false},
        {[](Json& d) { first_line(d)["content"] = " "; }, "剧本行内容不能为空。"},
        {[](Json& d) { first_line(d)["content"] = "短信上写着："; },
         "剧本行引出了对白或信息但没有后续内容，请补全后再生成。"},
        {[](Json& d) { d["source_evidence"] = Json::array(); }, "缺少原文依据。"},
        {[](Json& d) {
             // The entry has three filled keys and is still refused, so the check looks for the
             // complete set of fields and not merely for filled ones.
             d["adaptation_changes"] =
                 Json::array({Json{{"type", "a"}, {"source", "b"}, {"adaptation", "c"}}});
         },
         "改编差异字段不完整。"},
        {[](Json& d) { d["continuity_ledger"].erase("foreshadowing"); }, "连续性账本字段不完整。"},
        {[](Json& d) { d["self_check"].erase("decision_question"); }, "自检字段不完整。"},
        {[](Json& d) { d["self_check"]["risk_level"] = "ORANGE"; }, "自检等级无效。"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The row number in a failure counts from 0.
        EXPECT_EQ(check_error(rows[i].mutate, rows[i].allow_narration), rows[i].message) << "row " << i;
    }
    // The disguised narrators pass when the client allows narration.
    EXPECT_EQ(check_error([](Json& d) { first_line(d) = line("DIALOGUE", "VO", "你来了。"); }), "(no error)");
    EXPECT_EQ(check_error([](Json& d) { first_line(d)["type"] = "NARRATION"; }), "(no error)");
}

// Each case applies its faults in the reverse of the order in which they are checked. The message
// therefore shows the order of the check, not the order in which the document was changed.
TEST(ScriptCheck, TheEarlierRowWinsWhenAnAnswerHasTwoFaults) {
    // Nine scenes would fail by themselves, but the title is looked at first.
    EXPECT_EQ(check_error([](Json& d) {
                  d["scenes"] = Json(9, d["scenes"][0]);
                  d["title"] = "";
              }),
              "title不能为空。");
    // The missing evidence is reported before the invalid risk level, since the self check comes
    // last.
    EXPECT_EQ(check_error([](Json& d) {
                  d["self_check"]["risk_level"] = "ORANGE";
                  d["source_evidence"] = Json::array();
              }),
              "缺少原文依据。");
    // The line is both empty and a forbidden narration. The type is judged before the content,
    // which needs allow_narration to be false to show.
    EXPECT_EQ(check_error(
                  [](Json& d) {
                      first_line(d)["content"] = "";
                      first_line(d)["type"] = "NARRATION";
                  },
                  false),
              "客户已选择不需要旁白，剧本不得包含NARRATION旁白行。");
}

TEST(ScriptCheck, WorksInPlaceAndAddsTheEstimates) {
    Json doc = normalised();
    // Both lists may be missing from a scene: the check fills them in rather than refusing the
    // document, unlike a list of the wrong type, which the strict rows reject.
    first_scene(doc).erase("offscreen_characters");
    first_scene(doc).erase("props");
    // A wrong scene number is no error. The check renumbers scenes by position, so 7 becomes 1.
    first_scene(doc)["scene_no"] = 7;
    Json& same = S::_validate_and_check(doc, SOURCE, 60, 45, 75);
    // Compares addresses: the result has to be the very document passed in, not an equal copy.
    EXPECT_EQ(&same, &doc);
    EXPECT_EQ(first_scene(doc)["scene_no"], 1);
    EXPECT_EQ(first_scene(doc)["offscreen_characters"], Json::array());
    EXPECT_EQ(doc["estimated_spoken_chars"], 4); // 有人吗？
    EXPECT_EQ(doc["reference_duration_seconds"], 60);
    std::vector<std::string> tail;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        tail.push_back(it.key());
    }
    // Relies on Json keeping insertion order. With sorted keys estimated_duration_seconds would
    // come before estimated_spoken_chars. The three estimates must be appended in this order after
    // the answer's own fields.
    EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
              (std::vector<std::string>{"estimated_spoken_chars", "estimated_duration_seconds",
                                        "reference_duration_seconds"}));
}

// The risk level in the answer is not taken at its word. In these cases the result follows the
// issues that remain after filtering: none gives GREEN, only minor ones YELLOW, a major one RED. A
// question survives only alongside RED, where a blank one is replaced by the default.
TEST(ScriptCheck, SelfCheckMerge) {
    struct Case {
        std::string name;
        std::function<void(Json&)> mutate;
        std::string risk;
        Json issues;
        std::string question;
    };
    const std::string mixed = S::MIXED_PHYSICAL_LOCATION_ISSUE;
    const std::string evidence = S::EVIDENCE_ISSUE;
    const std::vector<Case> cases = {
        {"clean", [](Json&) {}, "GREEN", Json::array(), ""},
        {"red without a major issue",
         [](Json& d) {
             // The model claims RED, but stiff dialogue is not a major issue. The level drops to
             // YELLOW and the question goes with it.
             d["self_check"] = Json{{"risk_level", "RED"},
                                    {"issues", Json::array({"对白略显生硬"})},
                                    {"auto_fixes", Json::array()},
                                    {"decision_question", "要重写吗？"}};
         },
         "YELLOW", Json::array({"对白略显生硬"}), ""},
        {"red with a major issue",
         [](Json& d) {
             // A missing core event is major, so RED stands, and the blank question is filled with
             // the default.
             d["self_check"] = Json{{"risk_level", "RED"},
                                    {"issues", Json::array({"核心事件缺失"})},
                                    {"auto_fixes", Json::array()},
                                    {"decision_question", ""}};
         },
         "RED", Json::array({"核心事件缺失"}), S::DEFAULT_EVIDENCE_QUESTION},
        {"duration opinions dropped",
         [](Json& d) {
             // The remark about length is an opinion on duration and the other issue is blank.
             // With both dropped no issue is left, so YELLOW turns into GREEN and the question
             // disappears.
             d["self_check"] = Json{{"risk_level", "YELLOW"},
                                    {"issues", Json::array({"本集时长略长", " "})},
                                    {"auto_fixes", Json::array({"已压缩", "已压缩"})},
                                    {"decision_question", "语速太快怎么办？"}};
         },
         "GREEN", Json::array(), ""},
        {"slash location", [](Json& d) { first_scene(d)["location"] = "客厅/卧室"; }, "YELLOW",
         Json::array({mixed}), ""},
        {"joined places", [](Json& d) { first_scene(d)["location"] = "屋内 和 院子"; }, "YELLOW",
         Json::array({mixed}), ""},
        {"untraceable evidence", [](Json& d) { d["source_evidence"] = Json::array({"月亮升起来了"}); }, "RED",
         Json::array({evidence}), S::DEFAULT_EVIDENCE_QUESTION},
        {"model red and mixed location",
         [](Json& d) {
             // The arrow names two places, so the check adds its own issue. That issue is minor
             // and nothing else supports the model's RED, hence YELLOW without a question.
             first_scene(d)["location"] = "走廊->卧室";
             d["self_check"]["risk_level"] = "RED";
             d["self_check"]["decision_question"] = "是否拆场？";
         },
         "YELLOW", Json::array({mixed}), ""},
    };
    for (const auto& c : cases) {
        Json doc = normalised();
        c.mutate(doc);
        S::_validate_and_check(doc, SOURCE, 60, 45, 75);
        EXPECT_EQ(doc["self_check"]["risk_level"], c.risk) << c.name;
        EXPECT_EQ(doc["self_check"]["issues"], c.issues) << c.name;
        EXPECT_EQ(doc["self_check"]["decision_question"], c.question) << c.name;
    }
    Json doc = normalised();
    // Fixes are trimmed before duplicates are removed. Otherwise " 已压缩 " and "已压缩" would count as
    // two. The blank entry is dropped.
    doc["self_check"]["auto_fixes"] = Json::array({" 已压缩 ", "已压缩", ""});
    S::_validate_and_check(doc, SOURCE, 60, 45, 75);
    EXPECT_EQ(doc["self_check"]["auto_fixes"], Json::array({"已压缩"}));
}

TEST(ScriptCheck, Classifiers) {
    // A closing colon alone is not enough. "他问过我。然后：" ends in one and contains 问, but that word
    // stands before the full stop, so the last sentence introduces nothing. The ASCII colon counts
    // as well, also with spaces around it.
    for (const auto& [s, dangling] : std::vector<std::pair<std::string, bool>>{{"他说：", true},
                                                                               {"屏幕上显示：", true},
                                                                               {"信上 写着 :", true},
                                                                               {"他说：走。", false},
                                                                               {"他问过我。然后：", false},
                                                                               {"", false},
                                                                               {"只有一行字：", true}}) {
        EXPECT_EQ(S::_has_dangling_intro(s), dangling) << s;
    }
    // Slashes count in both widths and arrows in several spellings. A joining word counts only
    // between two places: 屋内和院子 is mixed, while 客厅和餐桌 is a room and its table and stays a single
    // location.
    for (const auto& [s, mixed] : std::vector<std::pair<std::string, bool>>{{"客厅/卧室", true},
                                                                            {"客厅／卧室", true},
                                                                            {"屋内和院子", true},
                                                                            {"客厅 与  卧室", true},
                                                                            {"走廊->卧室", true},
                                                                            {"走廊-->卧室", true},
                                                                            {"车站=>工厂", true},
                                                                            {"门口→街道", true},
                                                                            {"客厅", false},
                                                                            {"客厅和餐桌", false},
                                                                            {"", false}}) {
        EXPECT_EQ(S::_has_multiple_physical_locations(s), mixed) << s;
    }
    // The word 缺失 does not make an issue major by itself: a missing core event is major, missing
    // dialogue is not. EVIDENCE_ISSUE has to be recognised here, since the merge test expects RED
    // for evidence that cannot be traced.
    for (const auto& [s, major] : std::vector<std::pair<std::string, bool>>{{"核心事件缺失", true},
                                                                            {S::EVIDENCE_ISSUE, true},
                                                                            {"人物关系与原文冲突", true},
                                                                            {"对白缺失", false},
                                                                            {"证据", false},
                                                                            {"  ", false}}) {
        EXPECT_EQ(S::_is_major_quality_issue(s), major) << s;
    }
    // Issues that match are dropped in the self-check merge, so a wrong match would hide a real
    // problem. Crowded dialogue, action and transitions count as duration even though no length is
    // mentioned; a dragging rhythm does not.
    EXPECT_TRUE(S::_is_duration_only_issue("本集时长略长"));
    EXPECT_TRUE(S::_is_duration_only_issue("对白、动作和转场略显拥挤"));
    EXPECT_FALSE(S::_is_duration_only_issue("节奏拖沓"));
}

TEST(ScriptCheck, EvidenceTraceability) {
    // The English tail lets one source cover letter case and ASCII punctuation as well as Chinese
    // text.
    const std::string source =
        "夜里，林舟推开仓库的门。他举起手电，照见墙上的暗格。暗格里传出三下敲击声。Hello World";
    // Labels such as 原文：, quotation marks and the part after an arrow are removed before
    // comparing. "hello, world!" then matches "Hello World", as case, spaces and punctuation are
    // ignored. Longer quotations with an ellipsis are split and judged by their fragments. In the
    // 12-character row, 夜里林舟推开仓库的门他举 is exactly 12 long once punctuation is gone, so it sits right
    // on the limit.
    for (const auto& [e, traceable] : std::vector<std::pair<std::string, bool>>{
             {"原文：林舟推开仓库的门 -> 第2场", true},
             {"原文摘录: “他举起手电” → 场景1", true},
             {"引用：‘照见墙上的暗格’", true},
             {"hello, world!", true},
             {"推开", false},                              // key below 4 characters
             {"林舟推开仓库的门……传出三下敲击声", true},   // two fragments of at least 6
             {"夜里，林舟推开仓库的门。他举……月亮", true}, // one fragment of at least 12
             {"林舟推开仓库的门和窗……月亮", false},        // no fragment in the source
             {"举起手电照见墙上...传出三下敲击", true},    // two fragments of 8 and 6
             {"第2场 -> 林舟推开仓库的门", false},         // everything after the arrow is cut
         }) {
        EXPECT_EQ(S::_is_traceable_evidence(e, source), traceable) << e;
    }
    // A source made up of punctuation alone supports no evidence, however plausible the quotation
    // is.
    EXPECT_FALSE(S::_is_traceable_evidence("林舟推开仓库的门", "，。！"));
    // Letters become lower case, while spaces and punctuation go. The underscore stays, and
    // full-width digits are not turned into ASCII ones.
    EXPECT_EQ(S::_normalize_quote("A b_C，１２。"), "ab_c１２");
}

TEST(ScriptRuntime, ActionSecondsAndEstimates) {
    // Empty text costs nothing, but text of bare punctuation already costs the 0.9 seconds of one
    // short action.
    EXPECT_DOUBLE_EQ(S::_action_performance_seconds(""), 0.0);
    EXPECT_DOUBLE_EQ(S::_action_performance_seconds("。。"), 0.9);
    EXPECT_DOUBLE_EQ(S::_action_performance_seconds("他推开门。"), 0.9);
    EXPECT_DOUBLE_EQ(S::_action_performance_seconds("他推开门。他走进去！"), 1.8);
    // The expected value is 0.9 + 60 / 30 = 2.9 seconds: of the 96 characters, 36 are covered by
    // the base time and the other 60 are charged at 30 per second.
    EXPECT_DOUBLE_EQ(S::_action_performance_seconds(std::string(96, 'a')), 0.9 + 60.0 / 30);
    // Seven sentences at 0.9 would make 6.3 seconds; the result stops at 6.0.
    EXPECT_DOUBLE_EQ(S::_action_performance_seconds("一。二。三。四。五。六。七。"), 6.0);
    // Ties go to the even neighbour.
    EXPECT_EQ(S::_estimate_duration_seconds(0, 12.5, 1, 0), 10);
    EXPECT_EQ(S::_estimate_duration_seconds(0, 17.5, 1, 0), 20);
    EXPECT_EQ(S::_estimate_duration_seconds(0, 3.0, 1, 0), 5);
    // Zero and negative times would round to 0 or below, so the estimate is raised to at least 1.
    EXPECT_EQ(S::_estimate_duration_seconds(0, 0, 1, 0), 1);
    EXPECT_EQ(S::_estimate_duration_seconds(0, -3, 1, 0), 1);
    // The unrounded sum is 108.2 seconds. 108.2 / 5 = 21.64 rounds to 22 steps, hence the 110 on
    // the next line.
    EXPECT_NEAR(S::_raw_performance_seconds(300, 9.0, 3, 20), 108.2, 0.01);
    EXPECT_EQ(S::_estimate_duration_seconds(300, 9.0, 3, 20), 110);
}

// Builds a document whose totals equal the arguments of the direct estimate above: 300 spoken
// characters, 9.0 action seconds, 3 scenes and 20 spoken lines. It must therefore arrive at the
// same 110 seconds.
TEST(ScriptRuntime, CheckedDocumentOf300SpokenCharactersEstimates110Seconds) {
    Json doc = normalised();
    // The closing full stop counts as a spoken character: 14 signs and the stop make 15.
    const std::string spoken = "甲乙丙丁戊己庚辛壬癸子丑寅卯。"; // 15 characters
    Json scenes = Json::array();
    for (int s = 0; s < 3; ++s) {
        Json beats = Json::array();
        // 6 + 7 + 7 = 20 turns of 15 characters make the 300.
        const int turns = s == 0 ? 6 : 7;
        for (int i = 0; i < turns; ++i) {
            beats.push_back(line("DIALOGUE", "林舟", spoken));
        }
        // 4 + 3 + 3 = 10 short actions at 0.9 seconds each make 9.0. Together with the turns, each
        // scene holds ten beats.
        const int actions = s == 0 ? 4 : 3;
        for (int i = 0; i < actions; ++i) {
            beats.push_back(line("ACTION", "", "林舟 推开 门。"));
        }
        scenes.push_back(scene("仓库", beats));
    }
    doc["scenes"] = scenes;
    S::_validate_and_check(doc, SOURCE, 60, 45, 75);
    EXPECT_EQ(doc["estimated_spoken_chars"], 300);
    EXPECT_EQ(doc["estimated_duration_seconds"], 110);
}

TEST(DurationModel, Bounds) {
    struct Case {
        std::string name;
        db::Requirement requirement;
        // Empty stands for a call without an episode and is passed on as a null pointer.
        std::optional<db::EpisodePlan> episode;
        std::pair<int, int> expected;
    };
    // The seconds are pasted in without quotes, so the JSON holds a number and not a string.
    const auto override_notes = [](const std::string& seconds) {
        return R"({"user_duration_override": {"seconds": )" + seconds + R"(, "recorded_at": "x"}})";
    };
    // A smart plan is limited by the preferred maximum plus ten percent: for 120 seconds, 75 x 1.1
    // = 82.5 is rounded up to 83 and both bounds meet there. Without an episode the preferred
    // bounds apply, put in order if swapped. An override beats the planned 60 seconds, and 90
    // gives the same pair as a fixed 90. The result for 700 ends at 600. An override of 0 and
    // notes that are not JSON are ignored without an error, leaving the ordinary bounds.
    const std::vector<Case> cases = {
        {"smart 60", requirement(), plan(1, 60), {45, 75}},
        {"smart 50", requirement(), plan(1, 50), {40, 62}},
        {"smart 120", requirement(), plan(1, 120), {83, 83}},
        {"smart planned 0 uses preferred", requirement(), plan(1, 0), {45, 75}},
        {"no episode", requirement(), std::nullopt, {45, 75}},
        {"no episode swapped", requirement("SMART", 60, 75, 45), std::nullopt, {45, 75}},
        {"no episode, zero bounds", requirement("SMART", 0, 0, 0), std::nullopt, {60, 60}},
        {"fixed 60", requirement("FIXED"), plan(1, 60), {55, 68}},
        {"fixed without episode", requirement("FIXED", 90), std::nullopt, {82, 102}},
        {"override 90", requirement("FIXED"), plan(1, 60, override_notes("90")), {82, 102}},
        {"override 5", requirement(), plan(1, 60, override_notes("5")), {10, 20}},
        {"override 700", requirement(), plan(1, 60, override_notes("700")), {552, 600}},
        {"override 0 ignored", requirement(), plan(1, 60, override_notes("0")), {45, 75}},
        {"unreadable notes", requirement(), plan(1, 60, "{not json"), {45, 75}},
        // ceil(50 x 1.1) is 56: the double product lies just above 55.
        {"ceiling from a tiny excess", requirement("SMART", 60, 45, 50), plan(1, 80), {56, 56}},
    };
    for (const auto& c : cases) {
        const auto bounds = S::_duration_bounds(c.requirement, c.episode ? &*c.episode : nullptr);
        EXPECT_EQ(bounds, c.expected) << c.name;
    }
    // A planned duration of 0 means not set, so the requirement's 72 seconds are used. The next
    // line shows that a positive plan wins over them.
    EXPECT_EQ(S::_episode_duration(plan(1, 0), requirement("SMART", 72)), 72);
    EXPECT_EQ(S::_episode_duration(plan(1, 50), requirement("SMART", 72)), 50);
}

TEST(DurationModel, SpokenBounds) {
    // The upper bound is 3.2 characters per second: 75 x 3.2 = 240 and 20 x 3.2 = 64. The lower
    // one fits 2.2, as 45 x 2.2 = 99, but for 10 seconds that would be 22, and the result does not
    // go below 40.
    EXPECT_EQ(S::_spoken_bounds(45, 75), std::make_pair(99, 240));
    EXPECT_EQ(S::_spoken_bounds(10, 20), std::make_pair(40, 64));
    EpisodeSeedV3 seed;
    seed.spoken_chars_min = 102;
    seed.spoken_chars_max = 179;
    // A usable range in the seed replaces the one computed from the seconds, even though it is
    // narrower here.
    EXPECT_EQ(S::_capacity_spoken_bounds(&seed, 45, 75), std::make_pair(102, 179));
    seed.spoken_chars_max = 90; // below the minimum: unusable
    EXPECT_EQ(S::_capacity_spoken_bounds(&seed, 45, 75), std::make_pair(99, 240));
    // The maximum of 90 is now above the minimum again, yet a minimum of 0 also makes the range
    // unusable, so the computed bounds return.
    seed.spoken_chars_min = 0;
    EXPECT_EQ(S::_capacity_spoken_bounds(&seed, 45, 75), std::make_pair(99, 240));
    // Having no seed is allowed and gives the computed bounds.
    EXPECT_EQ(S::_capacity_spoken_bounds(nullptr, 10, 20), std::make_pair(40, 64));
}

TEST(ScriptSchemas, ClosedObjectsInTheOrderThePromptsPrint) {
    const Json& script = S::SCRIPT_SCHEMA;
    // Arrays compare element by element, so reordering the required fields fails the test just as
    // removing one does.
    EXPECT_EQ(script["required"],
              Json::array({"title", "opening_hook", "scenes", "ending_cliffhanger", "source_evidence",
                           "adaptation_changes", "continuity_ledger", "self_check"}));
    // A closed object goes with the strict check, which refuses an answer with an extra top-level
    // key. The limits of 1 and 8 scenes below likewise match its message, so the schema and the
    // check have to be changed together.
    EXPECT_EQ(script["additionalProperties"], false);
    EXPECT_EQ(script["properties"]["scenes"]["minItems"], 1);
    EXPECT_EQ(script["properties"]["scenes"]["maxItems"], 8);
    EXPECT_EQ(script["properties"]["source_evidence"]["maxItems"], 5);
    const Json& scene_schema = script["properties"]["scenes"]["items"];
    EXPECT_EQ(scene_schema["additionalProperties"], false);
    // The same four line types that the strict check accepts; MONOLOGUE is refused there.
    EXPECT_EQ(scene_schema["properties"]["beats"]["items"]["properties"]["type"]["enum"],
              Json::array({"ACTION", "DIALOGUE", "NARRATION", "SYSTEM"}));
    const Json& creative = S::CREATIVE_SCRIPT_SCHEMA;
    // Evidence, ledger and self check are not asked for at the top level here. The director report
    // takes their place and carries the fact checks, the adaptation changes and the closing state.
    EXPECT_EQ(creative["required"],
              Json::array({"title", "opening_hook", "scenes", "ending_cliffhanger", "director_report"}));
    const Json& report = creative["properties"]["director_report"];
    EXPECT_EQ(report["required"],
              Json::array({"beat_coverage", "fact_checks", "adaptation_changes", "state_out"}));
    EXPECT_EQ(report["properties"]["fact_checks"]["items"]["properties"]["verdict"]["enum"],
              Json::array({"SUPPORTED", "ADAPTATION", "CONFLICT"}));
    // Compares the two schemas whole: a field added to the ledger must also appear in state_out,
    // or this fails.
    EXPECT_EQ(report["properties"]["state_out"], script["properties"]["continuity_ledger"]);
}

} // namespace
} // namespace zorvan::test_scripts
