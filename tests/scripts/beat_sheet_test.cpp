// Episode beat sheet (planned and fallback forms), year anchors and planning-note sanitising.

#include "core/json_text.h"
#include "core/py_values.h"
#include "script_fixture.h"

#include <gtest/gtest.h>

namespace zorvan::test_scripts {
namespace {

// The two rules are distinct texts, so a test can tell from a beat's guidance which one it was
// given.
const Json BLUEPRINT =
    Json{{"episode_guidance", Json{{"opening_rule", "三秒内进冲突"}, {"ending_rule", "停在反转前"}}}};

// 12.7 seconds is fractional on purpose: the sheet must show 12, so a switch from cutting to
// rounding, which gives 13, would be noticed.
Json planned_entry(const std::string& anchor, const std::string& treatment = "DIALOGUE_CORE") {
    return Json{{"source_anchor", anchor},      {"recommended_treatment", treatment},
                {"source_unit_start", "P0001"}, {"source_unit_end", "P0003"},
                {"instruction", "压成对白"},    {"estimated_performance_seconds", 12.7}};
}

// The entries travel as JSON text inside the plan's notes, so the builder has to parse them as it
// would stored notes.
db::EpisodePlan plan_with_beats(const Json& entries) {
    return plan(1, 60, json_text::dumps(Json{{"adaptation_beat_plan", entries}}));
}

// Reads one key across the beats. "-" stands for an absent key, which keeps it apart from a key
// that is present with an empty string. Booleans come out as "True" and "False".
std::vector<std::string> column(const Json& beats, const char* key) {
    std::vector<std::string> out;
    for (const auto& b : beats) {
        out.push_back(b.contains(key) ? py::text_form(b[key]) : "-");
    }
    return out;
}

// Five entries go in and the third has a blank anchor. Numbering follows the beats made, not the
// entries read, so the fifth entry becomes B04 with no gap.
TEST(BeatSheet, PlannedFormSkipsEntriesWithoutAnchor) {
    const Json entries = Json::array({planned_entry("甲开门"), planned_entry("乙进屋"), planned_entry("  "),
                                      planned_entry("丙拔刀"), planned_entry("丁倒下")});
    const Json beats = S::_build_episode_beat_sheet(plan_with_beats(entries), SOURCE, BLUEPRINT);
    // Stops the test here on a wrong count, since the lines below index into the array.
    ASSERT_EQ(beats.size(), 4u);
    EXPECT_EQ(column(beats, "beat_id"), (std::vector<std::string>{"B01", "B02", "B03", "B04"}));
    EXPECT_EQ(column(beats, "purpose"),
              (std::vector<std::string>{"开场钩子", "改编推进", "改编推进", "结尾悬念"}));
    EXPECT_EQ(column(beats, "must_keep"), (std::vector<std::string>{"True", "False", "False", "True"}));
    EXPECT_EQ(column(beats, "guidance"), (std::vector<std::string>{"三秒内进冲突", "-", "-", "停在反转前"}));
    // Comparing the whole object also catches a key that is added or lost, which the column checks
    // would miss.
    EXPECT_EQ(beats[0], (Json{{"beat_no", 1},
                              {"beat_id", "B01"},
                              {"coverage_requirement", "REQUIRED"},
                              {"purpose", "开场钩子"},
                              {"event", "甲开门"},
                              {"characters", Json::array()},
                              {"source_anchor", "甲开门"},
                              {"source_units", "P0001-P0003"},
                              {"adaptation_treatment", "DIALOGUE_CORE"},
                              {"adaptation_instruction", "压成对白"},
                              {"estimated_performance_seconds", 12},
                              {"must_keep", true},
                              {"visual_action", "按建议处理方式转成可见动作、有效对白或压缩过渡。"},
                              {"transition", "直接建立本集冲突"},
                              {"guidance", "三秒内进冲突"}}));
    EXPECT_EQ(beats[1]["transition"], "把当前结果自然交给下一节拍");
}

TEST(BeatSheet, PlannedFormEdges) {
    // The last planned entry has no anchor: no ending beat, but the ending rule goes to the last beat made.
    Json beats = S::_build_episode_beat_sheet(
        plan_with_beats(Json::array({planned_entry("甲开门"), planned_entry("乙进屋"), planned_entry("")})),
        SOURCE, BLUEPRINT);
    // Purpose and must_keep go by position in the plan, guidance by position in the finished
    // sheet. The skipped third entry held the ending place, so 乙进屋 stays an ordinary optional beat
    // and still receives the ending rule.
    EXPECT_EQ(column(beats, "purpose"), (std::vector<std::string>{"开场钩子", "改编推进"}));
    EXPECT_EQ(column(beats, "must_keep"), (std::vector<std::string>{"True", "False"}));
    EXPECT_EQ(beats[1]["guidance"], "停在反转前");

    // Treatments: drop in any case is optional and shown as written; an empty one reads DRAMATIZE.
    Json entry = planned_entry(std::string(130, 'x'), " drop ");
    // Each missing field has its own fallback, checked below: a stock instruction, nothing after
    // the dash in the unit range, and 0 seconds.
    entry.erase("instruction");
    entry.erase("source_unit_end");
    entry.erase("estimated_performance_seconds");
    beats = S::_build_episode_beat_sheet(
        plan_with_beats(Json::array({entry, planned_entry("乙", "DIALOGUE_CORE"), planned_entry("丙", "")})),
        SOURCE, nullptr);
    EXPECT_EQ(column(beats, "coverage_requirement"),
              (std::vector<std::string>{"OPTIONAL", "REQUIRED", "REQUIRED"}));
    EXPECT_EQ(column(beats, "adaptation_treatment"),
              (std::vector<std::string>{" drop ", "DIALOGUE_CORE", "DRAMATIZE"}));
    EXPECT_EQ(beats[0]["adaptation_instruction"], "保留关键因果并转换为可表演内容，不得逐句转写原文。");
    EXPECT_EQ(beats[0]["source_units"], "P0001-");
    EXPECT_EQ(beats[0]["estimated_performance_seconds"], 0);
    EXPECT_EQ(beats[0]["event"], std::string(130, 'x')); // whole anchor
    // Of the 130 characters the anchor keeps 100, while the event keeps them all.
    EXPECT_EQ(beats[0]["source_anchor"], std::string(100, 'x'));
    // First and last beat have the key with an empty value, the middle one has no key. The
    // source-based form differs: there an empty rule leaves the key out.
    EXPECT_EQ(column(beats, "guidance"),
              (std::vector<std::string>{"", "-", ""})); // no blueprint: empty rules
}

// Without a usable beat plan the sheet is made from the source text itself, cut at sentence ends
// and line breaks.
TEST(BeatSheet, FallbackFormCutsTheSource) {
    auto sentences = [](int n) {
        std::string s;
        for (int i = 1; i <= n; ++i) {
            s += "第" + std::to_string(i) + "句。";
        }
        return s;
    };
    // Three sentences give three beats, one each, so the opening, middle and ending purposes all
    // appear once.
    Json beats = S::_build_episode_beat_sheet(plan(), sentences(3), Json::object());
    EXPECT_EQ(column(beats, "event"), (std::vector<std::string>{"第1句。", "第2句。", "第3句。"}));
    EXPECT_EQ(column(beats, "purpose"), (std::vector<std::string>{"开场钩子", "推进与转折", "结尾悬念"}));
    EXPECT_EQ(column(beats, "guidance"), (std::vector<std::string>{"-", "-", "-"})); // empty guidance: no key
    EXPECT_EQ(beats[1], (Json{{"beat_no", 2},
                              {"beat_id", "B02"},
                              {"coverage_requirement", "REQUIRED"},
                              {"purpose", "推进与转折"},
                              {"event", "第2句。"},
                              {"characters", Json::array()},
                              {"source_anchor", "第2句。"},
                              {"must_keep", false},
                              {"visual_action", "优先把本节拍中的可见动作、反应或环境变化写出来。"},
                              {"transition", "把本节拍的结果交给下一节拍"}}));

    // Twenty sentences are spread over eight beats. The cuts fall at i * 20 / 8 rounded down, that
    // is 2, 5, 7, 10, 12, 15, 17 and 20, so groups of two and three alternate and no sentence is
    // lost or repeated.
    beats = S::_build_episode_beat_sheet(plan(), sentences(20), BLUEPRINT);
    EXPECT_EQ(
        column(beats, "event"),
        (std::vector<std::string>{"第1句。第2句。", "第3句。第4句。第5句。", "第6句。第7句。",
                                  "第8句。第9句。第10句。", "第11句。第12句。", "第13句。第14句。第15句。",
                                  "第16句。第17句。", "第18句。第19句。第20句。"}));
    EXPECT_EQ(beats[0]["guidance"], "三秒内进冲突");
    EXPECT_EQ(beats[7]["guidance"], "停在反转前");

    // A source of nothing but white space gives an empty array, not null and not one empty beat.
    EXPECT_EQ(S::_build_episode_beat_sheet(plan(), "  \n ", BLUEPRINT), Json::array());
    // With no sentence mark the line breaks divide the text, and the blank line between makes no
    // beat.
    beats = S::_build_episode_beat_sheet(plan(), "没有标点的一段话\n\n第二行", BLUEPRINT);
    EXPECT_EQ(column(beats, "event"), (std::vector<std::string>{"没有标点的一段话", "第二行"}));
    // One unbroken run of 300 characters stays a single beat. Here the event is cut too, to 220,
    // unlike the planned form, which keeps the whole anchor.
    beats = S::_build_episode_beat_sheet(plan(), std::string(300, 'y'), BLUEPRINT);
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0]["purpose"], "开场钩子");
    EXPECT_EQ(beats[0]["guidance"], "停在反转前"); // a one-beat sheet carries the ending rule
    EXPECT_EQ(beats[0]["event"], std::string(220, 'y'));
    EXPECT_EQ(beats[0]["source_anchor"], std::string(100, 'y'));

    // An unusable beat plan or unreadable notes fall back to the source.
    EXPECT_EQ(S::_build_episode_beat_sheet(plan_with_beats(Json::array({planned_entry(""), 3})), sentences(2),
                                           nullptr)
                  .size(),
              2u);
    EXPECT_EQ(S::_build_episode_beat_sheet(plan(1, 60, "{oops"), sentences(2), nullptr).size(), 2u);
}

TEST(YearAnchors, DigitsAndChineseNumerals) {
    using Years = std::set<std::string>;
    // Years from the 1900s and 2000s count, in digits or Chinese numerals, with 〇 or 零 as zero. A
    // digit in front blocks a match, so 12020 gives nothing, but a digit behind does not, so 20201
    // gives 2020.
    for (const auto& [s, years] :
         std::vector<std::pair<std::string, Years>>{{"1998年夏天", {"1998"}},
                                                    {"一九九八年夏天", {"1998"}},
                                                    {"二〇〇三年和二零零五年", {"2003", "2005"}},
                                                    {"编号12020", {}},
                                                    {"编号20201", {"2020"}},
                                                    {"1899年", {}},
                                                    {"一八九九年", {}},
                                                    {"三〇〇〇年", {}},
                                                    {"2003", {"2003"}},
                                                    {"没有年份", {}}}) {
        EXPECT_EQ(S::_year_anchors(s), years) << s;
    }
    // A JSON number is read through its text form.
    EXPECT_EQ(S::_year_anchors(Json(1998)), Years{"1998"});
}

TEST(PlanningNotes, QuarantineOfForeignYears) {
    // Traced against a source that knows just 1998: the first event splits at the comma and keeps
    // its 1998 half. Both halves of the second are foreign, so each is quarantined, then the whole
    // event as well. The third is trimmed, the blank one dropped, and the last, now equal to the
    // first result, is not listed twice.
    const Json notes =
        Json{{"must_keep_events", Json::array({"1998年林舟入狱，2003年出狱", "2003年结婚；2005年离婚",
                                               " 林舟回家 ", "", "1998年林舟入狱"})},
             {"capacity_profile", Json{{"source_chars", 10}}}};
    const auto result = S::_sanitize_planning_notes_for_authorized_source(notes, "那是1998年的冬天。");
    EXPECT_EQ(result.notes["must_keep_events"], Json::array({"1998年林舟入狱", "林舟回家"}));
    EXPECT_EQ(result.quarantined,
              (std::vector<std::string>{"2003年出狱", "2003年结婚", "2005年离婚", "2003年结婚；2005年离婚"}));
    EXPECT_EQ(result.notes["capacity_profile"], notes["capacity_profile"]);
    EXPECT_EQ(notes["must_keep_events"].size(), 5u); // the notes passed in stay as they were

    // The same year in Chinese numerals is the same anchor.
    EXPECT_TRUE(S::_sanitize_planning_notes_for_authorized_source(notes, "一九九八年冬").quarantined.size() ==
                4);
    // A source without years judges nothing; non-list events and non-mapping notes pass.
    const auto untouched = S::_sanitize_planning_notes_for_authorized_source(notes, "没有年份");
    // Nothing is trimmed or deduplicated either: the notes come back exactly as given.
    EXPECT_EQ(untouched.notes, notes);
    EXPECT_TRUE(untouched.quarantined.empty());
    EXPECT_EQ(
        S::_sanitize_planning_notes_for_authorized_source(Json{{"must_keep_events", "2003年"}}, "1998年")
            .notes,
        (Json{{"must_keep_events", "2003年"}}));
    EXPECT_EQ(S::_sanitize_planning_notes_for_authorized_source("x", "1998年").notes, Json::object());
}

} // namespace
} // namespace zorvan::test_scripts
