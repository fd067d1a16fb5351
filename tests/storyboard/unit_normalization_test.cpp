/*
 * Checks how StoryboardAssetService turns a loosely shaped answer into one normalized storyboard
 * unit, with its shot times, beat bindings, asset bindings, title and display text. Small builders
 * assemble an answer and a plan item as Json; the tests pass them to the service with a script and
 * a duration, then compare the returned unit or the error message. Two readers reduce a unit to
 * its time ranges or beat lists, so a whole timeline fits in one comparison. The largest test is a
 * table whose rows hold either an expected error or a check to run. Later tests also call single
 * steps directly, including one result that the full path rejects.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "support/storyboard_script_fixture.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <iterator>

namespace zorvan {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;

// Makes pictures of a known length, because untimed shots with longer texts get more time. In the
// row with 19, 99 and 19 characters, the expected 2.8, 4.5 and 2.7 s match 1 s for each shot plus
// the other 7 s split 1:2:1, rounded to tenths that still add up to 10. With 224 characters in the
// first of four shots over 30 s, the expected times match 2 s each plus 22 s split 3:1:1:1, so the
// first shot lasts 13.0 s.
std::string repeated(int count, std::string_view piece = "画") {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

// Extra fields are written after the picture, so an "image" key in extra would replace the
// argument. Null and empty values are copied too, which lets a row tell an empty field from an
// absent one.
Json shot(const std::string& image, Json extra = Json::object()) {
    Json segment = {{"image", image}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        segment[it.key()] = it.value();
    }
    return segment;
}

Json timed(const std::string& image, double start, double end) {
    return shot(image, {{"start_sec", start}, {"end_sec", end}});
}

// The segments carry no times, so the ranges expected from them come from the service's own split.
// Four equal shots in 5 s would need 1.25 s each; the row expects 1.3, 1.3, 1.2 and 1.2, with the
// spare tenths on the earlier shots so that the total stays exact.
Json shots(std::initializer_list<std::string> images) {
    Json list = Json::array();
    for (const auto& image : images) {
        list.push_back(shot(image));
    }
    return list;
}

// Extras are copied last and overwrite the defaults, which is how a row blanks a title or a
// continuity text. New keys land after segments, and the key order expected in
// CallerValuesAndAnswerUnchanged depends on that. The type of segments is not checked, so rows can
// pass plain text or a mixed list.
Json unit_answer(Json segments, Json extra = Json::object()) {
    Json unit = {
        {"title", "雨夜寻钥"}, {"opening_continuity", "林晚在房间"}, {"ending_continuity", "钥匙在手"}};
    unit["segments"] = std::move(segments);
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        unit[it.key()] = it.value();
    }
    return Json{{"episode_title", "旧钥匙"}, {"units", Json::array({unit})}};
}

// Both durations are 10 whatever duration a test passes to the service; a test that needs a 30 s
// rule sets rule_duration_seconds itself. Without beats the key holds an empty list rather than
// being absent.
Json plan_item(Strings beats = {}, long long unit_index = 1) {
    return Json{{"unit_index", unit_index},
                {"core_event", "林晚发现旧钥匙"},
                {"script_evidence", "一把旧钥匙从相册里滑落。"},
                {"source_scene_nos", Json::array({1})},
                {"source_beat_ids", beats},
                {"opening_state", "承接本集开场"},
                {"ending_state", "钥匙落地"},
                {"duration_seconds", 10},
                {"rule_duration_seconds", 10}};
}

// Formats the bounds to a tenth of a second, so comparisons ignore floating-point noise but also
// hide smaller differences. The segments must already have both times, because operator[] on a
// const Json does not insert a missing key.
Strings times_of(const Json& unit) {
    Strings out;
    for (const auto& segment : unit["segments"]) {
        out.push_back(fmt::format("{:.1f}-{:.1f}", segment["start_sec"].get<double>(),
                                  segment["end_sec"].get<double>()));
    }
    return out;
}

// A segment without beats yields an empty inner list, so positions in the result still match the
// segments. The source_beat_ids key itself must exist.
std::vector<Strings> beats_of(const Json& unit) {
    std::vector<Strings> out;
    for (const auto& segment : unit["segments"]) {
        out.push_back(segment["source_beat_ids"].get<Strings>());
    }
    return out;
}

TEST(StoryboardUnitNormalization, AnswersTable) {
    const Json script = test::storyboard_script();
    const Strings five_beats = {"S1-B1", "S1-B2", "S1-B3", "S2-B1", "S2-B2"};
    const std::string no_cover = "分镜时间段没有完整覆盖本镜头时长。";
    const std::string no_segments = "分镜缺少可执行的时间段。";
    // These twelve shots do carry times. Bounds are counted in whole tenths and divided once, so
    // the end of one shot and the start of the next are the same double. Shots 0 to 9 last 0.8 s
    // and reach 8.0; shots 10 and 11 last 1.0 s and reach 10.0.
    Json untimed_twelve = Json::array();
    for (int i = 0; i < 12; ++i) {
        int from = i < 10 ? i * 8 : 80 + (i - 10) * 10;
        int to = i < 10 ? from + 8 : from + 10;
        untimed_twelve.push_back(timed("镜" + std::to_string(i), from / 10.0, to / 10.0));
    }
    auto untimed = [](int count) {
        Json list = Json::array();
        for (int i = 0; i < count; ++i) {
            list.push_back(shot("画面" + std::to_string(i)));
        }
        return list;
    };
    auto wrap = [](Json inner, std::initializer_list<const char*> wrappers) {
        // Goes backwards because each step puts a new object around the previous one, which leaves
        // the first name listed outermost: "data", "result" gives {"data": {"result": inner}}.
        for (auto it = std::rbegin(wrappers); it != std::rend(wrappers); ++it) {
            inner = Json{{*it, std::move(inner)}};
        }
        return inner;
    };
    // A bare unit copied out of its answer, so that rows can place it under other keys or use it
    // as the root.
    const Json plain = unit_answer(shots({"甲", "乙"}))["units"][0];
    // Only the rule duration changes. The plan item's duration_seconds stays 10 while the row
    // using it passes 30 as the duration argument.
    Json thirty_second_item = plan_item(five_beats);
    thirty_second_item["rule_duration_seconds"] = 30;

    struct Case {
        std::string name;
        Json answer;
        // The unit's length in seconds as passed to the service. The rule of 4 to 7 shots follows
        // this value and not the plan's rule duration: 3 shots at 30 fail with a 10 s plan item,
        // while 2 shots at 20 pass with a 30 s rule.
        int duration;
        Json plan;
        std::string error; // empty: the unit is checked instead
        // Must be set when error is empty, since calling an empty std::function throws
        // std::bad_function_call. Rows that expect an error pass nullptr.
        std::function<void(const Json&)> check;
    };
    // The first rows fix how the unit is found: four nested wrappers are opened, a fifth gives
    // no_segments, and an empty units list wins over a filled shots list. Two errors are easy to
    // mix up: segments given as text count as missing (no_segments), while a list holding only a
    // number and a string is reported as an uncovered duration (no_cover).
    const std::vector<Case> cases = {
        // ---- wrappers and answer shapes ----
        {"four wrappers", wrap(Json{{"units", Json::array({plain})}}, {"data", "result", "output", "结果"}), 10,
         plan_item(), "", [](const Json& u) { EXPECT_EQ(u["segments"].size(), 2u); }},
        {"five wrappers", wrap(Json{{"units", Json::array({plain})}}, {"data", "result", "output", "结果", "工作区"}), 10,
         plan_item(), no_segments, nullptr},
        {"empty units beside full shots", Json{{"units", Json::array()}, {"shots", Json::array({plain})}}, 10,
         plan_item(), no_segments, nullptr},
        {"two units: the first", Json{{"units", Json::array({plain, unit_answer(shots({"丙"}))["units"][0]})}}, 10,
         plan_item(), "", [](const Json& u) { EXPECT_EQ(u["segments"][0]["image"], "甲"); }},
        {"root is the unit", plain, 10, plan_item(), "", [](const Json& u) { EXPECT_EQ(u["title"], "雨夜寻钥"); }},
        {"unit key", Json{{"unit", plain}}, 10, plan_item(), "",
         [](const Json& u) { EXPECT_EQ(u["segments"].size(), 2u); }},
        {"unit is text", Json{{"units", Json::array({"文本"})}}, 10, plan_item(), "AI智能引擎没有返回当前分镜单元。",
         nullptr},
        {"answer is a list", Json::array({plain}), 10, plan_item(), no_segments, nullptr},
        {"answer is null", nullptr, 10, plan_item(), no_segments, nullptr},
        {"segments are text", unit_answer("画面"), 10, plan_item(), no_segments, nullptr},
        {"no mapping segment", unit_answer(Json::array({1, "画面"})), 10, plan_item(), no_cover, nullptr},
        {"segment without picture", unit_answer(Json::array({shot("甲"), Json{{"camera", "推近"}, {"image", ""}}})), 10,
         plan_item(), "第2个时间段缺少画面内容，系统不会保存空分镜。", nullptr},
        {"picture from aliases and nested texts",
         unit_answer(Json::array({Json{{"image", ""}, {"画面描述", {{"description", "林晚推门"}}}},
                                  Json{{"visual", Json::array({"雨夜", {{"summary", "街灯"}}})}, {"action", false}},
                                  Json{{"动作", "转身"}, {"start_sec", true}, {"end_sec", "abc"}}}),
                     {{"time_and_light", Json::object()},
                      {"asset_bindings", "旧钥匙"},
                      {"negative_constraints", {{"items", "不要字幕；不要水印"}}}}),
         10, plan_item(), "",
         [](const Json& u) {
             // An empty image does not end the search: the alias key is tried next, and the text
             // is taken from the object nested under it.
             EXPECT_EQ(u["segments"][0]["image"], "林晚推门");
             // Texts in a list are joined with ；, and an object in the list contributes its own
             // text, here the summary.
             EXPECT_EQ(u["segments"][1]["image"], "雨夜；街灯");
             // The answer's action is false, which is not usable text, so the picture text fills
             // it. The third segment goes the other way and takes its picture from 动作.
             EXPECT_EQ(u["segments"][1]["action"], "雨夜；街灯");
             EXPECT_EQ(u["segments"][2]["image"], "转身");
             // An empty object counts as no text and gets the default sentence. Bindings written
             // as plain text become an empty list, and a constraint string is split at ；into
             // separate items.
             EXPECT_EQ(u["time_and_light"], "按当前剧情时间与环境连续执行");
             EXPECT_EQ(u["asset_bindings"], Json::array());
             EXPECT_EQ(u["negative_constraints"], Json::array({"不要字幕", "不要水印"}));
         }},
        // ---- the plan item decides ----
        {"plan values win",
         unit_answer(shots({"甲"}), {{"unit_index", 9},
                                    {"core_event", "模型事件"},
                                    {"duration_seconds", 30},
                                    {"source_beat_ids", Json::array({"S3-B1"})},
                                    {"manual_prompt_override", "保留"}}),
         10, plan_item({"S1-B2"}, 4), "",
         [](const Json& u) {
             // The answer claims unit 9, 30 s and beat S3-B1; the plan item's unit and beat and
             // the 10 s duration replace them.
             EXPECT_EQ(u["unit_index"], 4);
             EXPECT_EQ(u["core_event"], "林晚发现旧钥匙");
             EXPECT_EQ(u["duration_seconds"], 10);
             EXPECT_EQ(u["rule_duration_seconds"], 10);
             EXPECT_EQ(u["source_beat_ids"], Json::array({"S1-B2"}));
             EXPECT_EQ(u["source_scene_nos"], Json::array({1}));
             // A field the plan does not fix survives. No rule pack or variant is passed in this
             // table, so the variant is an empty string while the pack key is left out altogether.
             EXPECT_EQ(u["manual_prompt_override"], "保留");
             EXPECT_EQ(u["prompt_variant"], "");
             EXPECT_FALSE(u.contains("rule_pack_id"));
         }},
        // ---- titles ----
        {"shot-number title", unit_answer(shots({"甲"}), {{"title", "镜头 3"}}), 10, plan_item(), "",
         [](const Json& u) { EXPECT_EQ(u["title"], "林晚发现旧钥匙"); }},
        {"second-shot title", unit_answer(shots({"甲"}), {{"title", "第2镜"}}), 10,
         Json{{"unit_index", 2}, {"core_event", "随后少年推门而入。他愣住了"}}, "",
         [](const Json& u) { EXPECT_EQ(u["title"], "少年推门而入"); }},
        {"empty title, punctuation event", unit_answer(shots({"甲"}), {{"title", ""}}), 10,
         Json{{"unit_index", 7}, {"core_event", "……！"}}, "", [](const Json& u) { EXPECT_EQ(u["title"], "第7单元"); }},
        // ---- continuity and checks ----
        {"continuity from the plan",
         unit_answer(shots({"甲"}), {{"opening_continuity", ""}, {"ending_continuity", nullptr}}), 10, plan_item(), "",
         [](const Json& u) {
             // An empty string and a null are treated alike: both fall back to the plan's
             // opening_state and ending_state.
             EXPECT_EQ(u["opening_continuity"], "承接本集开场");
             EXPECT_EQ(u["ending_continuity"], "钥匙落地");
             // A unit without bindings passes both asset checks. For continuity one missing side
             // is enough to fail: the next row still has an ending, but neither its answer nor its
             // plan gives an opening.
             EXPECT_EQ(u["checks"], (Json{{"source_checked", true},
                                          {"script_checked", true},
                                          {"continuity_checked", true},
                                          {"assets_prepared", true},
                                          {"assets_bound", true},
                                          {"narrative_density_ok", true},
                                          {"unit_structure_valid", true}}));
         }},
        {"no continuity anywhere", unit_answer(shots({"甲"}), {{"opening_continuity", ""}}), 10,
         Json{{"unit_index", 1}, {"core_event", "甲"}}, "",
         [](const Json& u) { EXPECT_EQ(u["checks"]["continuity_checked"], false); }},
        // ---- timing ----
        {"valid times kept", unit_answer(Json::array({timed("甲", 0, 3), timed("乙", 3, 6), timed("丙", 6, 10)})), 10,
         plan_item(), "", [](const Json& u) { EXPECT_EQ(times_of(u), (Strings{"0.0-3.0", "3.0-6.0", "6.0-10.0"})); }},
        {"a gap redistributes", unit_answer(Json::array({timed("甲", 0, 3), timed("乙", 3.2, 6), timed("丙", 6, 10)})),
         10, plan_item(), "",
         [](const Json& u) { EXPECT_EQ(times_of(u), (Strings{"0.0-3.4", "3.4-6.7", "6.7-10.0"})); }},
        {"time range texts",
         unit_answer(Json::array({shot("甲", {{"time_range", "0-3秒"}}), shot("乙", {{"time", "3秒至 ６.5秒"}}),
                                  shot("丙", {{"time_range", "6.5–10"}, {"start_sec", 0}})})),
         10, plan_item(), "", [](const Json& u) { EXPECT_EQ(times_of(u), (Strings{"0.0-3.0", "3.0-6.5", "6.5-10.0"})); }},
        {"weights 1, 2, 1", unit_answer(shots({repeated(19), repeated(99), repeated(19)})), 10, plan_item(), "",
         [](const Json& u) { EXPECT_EQ(times_of(u), (Strings{"0.0-2.8", "2.8-7.3", "7.3-10.0"})); }},
        {"5 s tail", unit_answer(shots({"甲", "乙", "丙", "丁"})), 5, plan_item(), "",
         [](const Json& u) { EXPECT_EQ(times_of(u), (Strings{"0.0-1.3", "1.3-2.6", "2.6-3.8", "3.8-5.0"})); }},
        {"30 s with a long first shot", unit_answer(shots({repeated(224), "乙", "丙", "丁"})), 30, plan_item(), "",
         [](const Json& u) { EXPECT_EQ(times_of(u), (Strings{"0.0-13.0", "13.0-18.7", "18.7-24.4", "24.4-30.0"})); }},
        {"12 timed shots in 10 s", unit_answer(untimed_twelve), 10, plan_item(), "",
         [](const Json& u) {
             // Given times that cover 0 to 10 without a gap are kept even at 0.8 s a shot, whereas
             // 3 untimed shots in 2 s are refused.
             Strings t = times_of(u);
             // Guards the index 11 below. A failed ASSERT returns from this lambda only, so the
             // table goes on with the next row.
             ASSERT_EQ(t.size(), 12u);
             EXPECT_EQ(t[1], "0.8-1.6");
             EXPECT_EQ(t[11], "9.0-10.0");
         }},
        {"11 shots in 1 s", unit_answer(untimed(11)), 1, plan_item(), no_cover, nullptr},
        {"3 shots in 2 s", unit_answer(untimed(3)), 2, plan_item(), no_cover, nullptr},
        {"8 shots in 7 s", unit_answer(untimed(8)), 7, plan_item(), no_cover, nullptr},
        {"30 s with 3 shots", unit_answer(untimed(3)), 30, plan_item(), "30秒叙事分镜必须包含4至7个可执行镜头段。",
         nullptr},
        {"30 s with 8 shots", unit_answer(untimed(8)), 30, plan_item(), "30秒叙事分镜必须包含4至7个可执行镜头段。",
         nullptr},
        {"20 s tail of a 30 s episode", unit_answer(untimed(2)), 20,
         Json{{"unit_index", 4}, {"core_event", "甲"}, {"rule_duration_seconds", 30}}, "",
         [](const Json& u) {
             // Two pictures of equal length share the 20 s evenly. The rule duration keeps the
             // plan's 30 and does not shrink to the length of this unit.
             EXPECT_EQ(times_of(u), (Strings{"0.0-10.0", "10.0-20.0"}));
             EXPECT_EQ(u["rule_duration_seconds"], 30);
         }},
        // ---- beats ----
        {"beats 1, 2-3, 4-5", unit_answer(shots({"甲画面", "乙画面", "丙画面"})), 10, plan_item(five_beats, 3), "",
         [&](const Json& u) {
             // The plan's five beats are dealt out in order over three shots. The groups of 1, 2
             // and 2 match cuts at i * 5 / 3 rounded down: 0, 1, 3 and 5.
             EXPECT_EQ(beats_of(u),
                       (std::vector<Strings>{{"S1-B1"}, {"S1-B2", "S1-B3"}, {"S2-B1", "S2-B2"}}));
             for (int i = 0; i < 3; ++i) {
                 const Json& segment = u["segments"][i];
                 // U03 comes from the plan's unit_index, and the shot number is the position
                 // counted from one. The literal 0 in this format string suits positions below
                 // ten.
                 EXPECT_EQ(segment["shot_id"], fmt::format("U03-S0{}", i + 1));
                 EXPECT_EQ(segment["beat_binding_repaired"], true);
                 EXPECT_EQ(segment["beat_binding_repair_mode"], "LOCAL_ORDERED");
             }
         }},
        {"hints and text matches",
         unit_answer(Json::array({shot("乙", {{"source_beat_ids", Json::array({"S9-B9", "s1_b2"})}}),
                                  shot("林晚走在老街上")})),
         10, plan_item({"S1-B2", "S2-B1"}), "",
         [](const Json& u) {
             // S9-B9 is not in the plan and is dropped, while s1_b2 is read as S1-B2. The second
             // shot gives no hint and still gets S2-B1. Neither carries the repair mark, which
             // sets them apart from beats dealt out by order.
             EXPECT_EQ(beats_of(u), (std::vector<Strings>{{"S1-B2"}, {"S2-B1"}}));
             EXPECT_FALSE(u["segments"][0].contains("beat_binding_repaired"));
             EXPECT_FALSE(u["segments"][1].contains("beat_binding_repaired"));
         }},
        // The shot without beats fails the segment-beat validation (see ThirtySecondLeftovers for the binding).
        {"30 s shot without beats",
         unit_answer(shots({"林晚坐在书桌前翻看旧相册", "空镜", "一把旧钥匙从相册里滑落", "这是外婆的钥匙"})), 30,
         thirty_second_item, "第2个镜头段没有绑定第5步剧本节拍。", nullptr},
        {"no plan beats keeps the answer's", unit_answer(Json::array({shot("甲", {{"剧本节拍编号", "场景2节拍1"}})})), 10,
         plan_item(), "",
         [](const Json& u) {
             // With no beats in the plan, the answer's own text is kept but rewritten in the usual
             // form: 场景2节拍1 becomes S2-B1. The segment gets no shot_id in this case.
             EXPECT_EQ(u["segments"][0]["source_beat_ids"], Json::array({"S2-B1"}));
             EXPECT_FALSE(u["segments"][0].contains("shot_id"));
         }},
        // ---- transitions ----
        {"transitions",
         unit_answer(Json::array({shot("甲", {{"scene_id", "SCENE_1"}}), shot("乙", {{"场景名称", "旧书店"}}),
                                  shot("丙"), shot("他回忆起外婆"), shot("丁", {{"转场", "硬切"}, {"scene_id", "SCENE_9"}}),
                                  shot("戊", {{"scene_id", "SCENE_9"}, {"extra", 1}})})),
         10, plan_item(), "",
         [](const Json& u) {
             Strings labels;
             for (const auto& segment : u["segments"]) {
                 labels.push_back(segment["scene_transition"].get<std::string>());
             }
             // The first shot has nothing before it and gets no label. A new place gives the
             // physical label, a memory in the picture gives its own, and an explicit 转场 is kept
             // even though the scene changes too. The last shot stays in SCENE_9, so its label is
             // empty.
             EXPECT_EQ(labels, (Strings{"", "物理场景转场", "", "回忆或画面转场", "硬切", ""}));
             // A segment key the service does not know is dropped, while missing camera, audio and
             // performance texts are filled with defaults.
             EXPECT_FALSE(u["segments"][5].contains("extra"));
             EXPECT_EQ(u["segments"][2]["camera"], "稳定镜头跟随当前核心动作，景别变化服务剧情，不做无意义炫技运镜");
             EXPECT_EQ(u["segments"][2]["audio"], "环境声保持连续，无人物台词");
             EXPECT_EQ(u["segments"][2]["performance"], "按当前人物性格和情绪曲线自然表演");
         }},
    };
    // Rows share only constant data, so they can be reordered or extended freely. The trace puts
    // the row's name into a failure message, which would otherwise point at the same few lines for
    // the whole table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error.empty()) {
            EXPECT_EQ(
                test::error_of([&] { S::_normalize_single_unit(c.answer, script, c.duration, c.plan); }),
                c.error);
            continue;
        }
        // Declared before the macro because ASSERT_NO_THROW runs its statement in a block of its
        // own. An exception there ends the whole test, so later rows do not run.
        Json unit;
        ASSERT_NO_THROW(unit = S::_normalize_single_unit(c.answer, script, c.duration, c.plan));
        // Runs for rows about titles or beats as well, so a broken timeline shows up even where
        // the row's own check ignores times.
        EXPECT_TRUE(S::_segments_timeline_valid(unit["segments"], unit["duration_seconds"]));
        c.check(unit);
    }
}

// Calls _normalize_unit_answer to look at the binding itself. The same answer sent through
// _normalize_single_unit ends in the error of the row "30 s shot without beats", so that path
// cannot show these values.
TEST(StoryboardUnitNormalization, ThirtySecondLeftovers) {
    Json item = plan_item({"S1-B1", "S1-B2", "S1-B3", "S2-B1", "S2-B2"});
    item["rule_duration_seconds"] = 30;
    Json u = S::_normalize_unit_answer(
        unit_answer(shots({"林晚坐在书桌前翻看旧相册", "空镜", "一把旧钥匙从相册里滑落", "这是外婆的钥匙"})),
        test::storyboard_script(), 30, item);
    // 空镜 stays empty instead of borrowing a neighbour's beat. The last shot also takes the beats
    // left at the end, so the plan's five appear once each and in order, as 1, 0, 1 and 3.
    EXPECT_EQ(beats_of(u), (std::vector<Strings>{{"S1-B1"}, {}, {"S1-B2"}, {"S1-B3", "S2-B1", "S2-B2"}}));
    EXPECT_EQ(u["segments"][1]["shot_id"], "U01-S02");
    // Taking leftovers sets the repair mark without a mode, unlike the LOCAL_ORDERED row in the
    // table. A shot left empty is not marked at all.
    EXPECT_EQ(u["segments"][3]["beat_binding_repaired"], true);
    EXPECT_FALSE(u["segments"][3].contains("beat_binding_repair_mode"));
    EXPECT_FALSE(u["segments"][1].contains("beat_binding_repaired"));
}

TEST(StoryboardUnitNormalization, CallerValuesAndAnswerUnchanged) {
    const Json answer = unit_answer(shots({"甲", "乙"}), {{"rule_pack_id", "模型写的"}});
    // Json copies are deep, so comparing with this one after the call reveals an edit made to the
    // answer in place.
    const Json before = answer;
    // The plan item holds nothing but an index, so the rule duration comes from the fifth
    // argument. The pack argument beats the answer's rule_pack_id, and the variant loses its
    // surrounding spaces.
    Json unit = S::_normalize_single_unit(answer, test::storyboard_script(), 15, Json{{"unit_index", 2}}, 15,
                                          "doubao_storyboard_10s_lens_enhanced", " h3_en ");
    EXPECT_EQ(answer, before);
    EXPECT_EQ(unit["rule_pack_id"], "doubao_storyboard_10s_lens_enhanced");
    EXPECT_EQ(unit["prompt_variant"], "h3_en");
    EXPECT_EQ(unit["rule_duration_seconds"], 15);
    // Keys the plan fixes come first, then the answer's fields in order; an existing key keeps its place.
    // The voice locks of the lens-enhanced pack and the prompt caches close the unit.
    Strings keys;
    for (auto it = unit.begin(); it != unit.end(); ++it) {
        keys.push_back(it.key());
    }
    // The complete list is compared, so adding, renaming or moving a unit field fails here until
    // the list is changed at the same place.
    EXPECT_EQ(keys, (Strings{"title",
                             "opening_continuity",
                             "ending_continuity",
                             "segments",
                             "rule_pack_id",
                             "unit_index",
                             "core_event",
                             "script_evidence",
                             "source_scene_nos",
                             "source_beat_ids",
                             "duration_seconds",
                             "rule_duration_seconds",
                             "prompt_variant",
                             "time_and_light",
                             "asset_bindings",
                             "negative_constraints",
                             "checks",
                             "narrative_density_advisories",
                             "character_voice_locks",
                             "prompt_blocks",
                             "ai_prompt_original",
                             "copy_prompt"}));
    // Times are floats, durations and indices integers.
    EXPECT_TRUE(unit["segments"][0]["start_sec"].is_number_float());
    EXPECT_TRUE(unit["duration_seconds"].is_number_integer());
}

TEST(StoryboardUnitNormalization, Rebalance30Seconds) {
    auto rebalanced = [](std::vector<std::pair<double, double>> ranges) {
        Json segments = Json::array();
        for (auto [start, end] : ranges) {
            segments.push_back(Json{{"start_sec", start}, {"end_sec", end}, {"image", "甲"}});
        }
        // Changes the array in place; it is then wrapped in an object because times_of expects a
        // unit.
        S::_rebalance_30s_segment_durations(segments);
        return times_of(Json{{"segments", segments}});
    };
    // No segment above 2 s: equal shares, the leftover ticks to the earliest.
    EXPECT_EQ(
        rebalanced({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}}),
        (Strings{"0.0-4.3", "4.3-8.6", "8.6-12.9", "12.9-17.2", "17.2-21.5", "21.5-25.8", "25.8-30.0"}));
    // Shares follow each segment's excess over 2 s; every segment keeps at least 2 s.
    EXPECT_EQ(rebalanced({{0, 1}, {1, 4}, {4, 8}, {8, 24}}),
              (Strings{"0.0-2.0", "2.0-5.3", "5.3-9.9", "9.9-30.0"}));
}

TEST(StoryboardUnitNormalization, SegmentRange) {
    using Range = std::pair<std::optional<double>, std::optional<double>>;
    // A sign is not read as part of the number, so -1 gives 1.0.
    EXPECT_EQ(S::_segment_range(Json{{"time_range", "-1至+4.5秒"}}), (Range{1.0, 4.5}));
    // An empty time_range falls through to time, and the full-width ２ counts as a digit.
    EXPECT_EQ(S::_segment_range(Json{{"time_range", ""}, {"time", "２-５"}}), (Range{2.0, 5.0}));
    // One number is not a range: both bounds stay unset, rather than the start alone being filled.
    EXPECT_EQ(S::_segment_range(Json{{"time_range", "3秒"}}), (Range{}));
    // This step reads the range texts and ignores the numeric start_sec and end_sec.
    EXPECT_EQ(S::_segment_range(Json{{"start_sec", 1}, {"end_sec", 2}}), (Range{}));
}

TEST(StoryboardUnitNormalization, Bindings) {
    // Two of the six entries cannot become bindings: the one with an empty name and the plain
    // string. They still take up positions, which matters for reference_no.
    const Json raw = Json::array({
        Json{{"名称", ""}, {"type", "人物"}},
        Json{{"name", " 旧钥匙 "},
             {"type", "item"},
             {"decision", "复用"},
             {"evidence_basis", "原著明确"},
             {"prompt", {{"description", "黄铜旧钥匙"}}},
             {"voice_lock", "不该出现"}},
        "不是绑定",
        Json{{"asset_id", " CHAR_LIN "},
             {"asset_type", "char"},
             {"name", "林晚"},
             {"decision", "无需资产"},
             {"state", "雨夜湿发"},
             {"voice_lock", "清冷女声"},
             {"evidence_basis", "script_explicit"}},
        Json{{"name", "老街"},
             {"类型", "场景"},
             {"decision", "NEW"},
             {"reference_image_path", "assets/reference/old_street.png"}},
        Json{{"name", "书店"},
             {"asset_type", "LOCATION"},
             {"decision", "状态版本"},
             {"evidence_basis", "剧本"}},
    });
    Json bindings = S::_normalize_assets(raw);
    // Has to be fatal, because the checks below index up to 3.
    ASSERT_EQ(bindings.size(), 4u);
    const Json& key = bindings[0];
    // Aliases in key names and values are mapped to fixed codes: item becomes PROP, 复用 becomes
    // REUSE, and the prompt's description becomes image_prompt. The voice lock is dropped for a
    // prop. Reusing an asset without an image path gives MISSING_REFERENCE.
    EXPECT_EQ(key, (Json{{"asset_id", "AST_D86F8512"},
                         {"asset_type", "PROP"},
                         {"name", "旧钥匙"},
                         {"decision", "REUSE"},
                         {"state_name", "基础状态"},
                         {"reason", ""},
                         {"image_prompt", "黄铜旧钥匙"},
                         {"consistency_anchor", ""},
                         {"negative_prompt", ""},
                         {"evidence_basis", "SOURCE_EXPLICIT"},
                         {"reference_no", 2},
                         {"reference_image_path", ""},
                         {"preparation_status", "MISSING_REFERENCE"}}));
    // The derived id is the same on every run.
    EXPECT_EQ(S::_normalize_assets(raw)[0]["asset_id"], "AST_D86F8512");

    EXPECT_EQ(bindings[1]["asset_id"], "CHAR_LIN");
    EXPECT_EQ(bindings[1]["asset_type"], "CHARACTER");
    EXPECT_EQ(bindings[1]["decision"], "NO_ASSET");
    EXPECT_EQ(bindings[1]["state_name"], "雨夜湿发");
    // NO_ASSET needs no image, so the empty path is not reported as missing.
    EXPECT_EQ(bindings[1]["preparation_status"], "NOT_REQUIRED");
    EXPECT_EQ(bindings[1]["voice_lock"], "清冷女声");
    EXPECT_EQ(bindings[1]["evidence_basis"], "SCRIPT_EXPLICIT");
    // Counts positions in the raw list, skipped entries included: this is the second binding kept
    // but the fourth entry given.
    EXPECT_EQ(bindings[1]["reference_no"], 4);
    EXPECT_EQ(bindings[2]["asset_type"], "LOCATION");
    // A path in the accepted form makes a new asset BOUND. The STATE entry below has no path and
    // waits as PENDING_IMAGE, unlike the reused key.
    EXPECT_EQ(bindings[2]["preparation_status"], "BOUND");
    EXPECT_EQ(bindings[2]["reference_image_path"], "assets/reference/old_street.png");
    EXPECT_EQ(bindings[3]["decision"], "STATE");
    EXPECT_EQ(bindings[3]["preparation_status"], "PENDING_IMAGE");
    EXPECT_EQ(bindings[3]["evidence_basis"], "SCRIPT_EXPLICIT");
    // A single binding object is not treated as a list of one.
    EXPECT_EQ(S::_normalize_assets(Json{{"name", "甲"}}), Json::array());

    // A path an answer writes is kept only in the form binding writes; otherwise the status follows from
    // the empty path.
    for (const char* path : {"../../.ssh/id_rsa", "assets/../../x.png", "/etc/passwd", "C:/Users/x.png",
                             "c:x.png", "assets\\reference\\x.png", ".."}) {
        Json dropped =
            S::_normalize_assets(Json::array({Json{{"name", "门"}, {"reference_image_path", path}}}));
        EXPECT_EQ(dropped[0]["reference_image_path"], "") << path;
        EXPECT_EQ(dropped[0]["preparation_status"], "PENDING_IMAGE") << path;
    }
}

TEST(StoryboardUnitNormalization, BindingChecksOnTheUnit) {
    Json answer =
        unit_answer(shots({"甲"}),
                    {{"asset_bindings", Json::array({Json{{"name", "旧钥匙"}, {"image_prompt", "黄铜钥匙"}},
                                                     Json{{"name", "林晚"}, {"type", "CHARACTER"}}})}});
    Json unit = S::_normalize_single_unit(answer, test::storyboard_script(), 10, plan_item());
    // Neither entry has a reference image, and the second has no prompt either.
    EXPECT_EQ(unit["checks"]["assets_prepared"], false);
    EXPECT_EQ(unit["checks"]["assets_bound"], false);
    // Edits the same answer and normalizes it again. Exempting 林晚 and giving the key a path
    // settles both entries, so both checks turn true.
    answer["units"][0]["asset_bindings"][1]["decision"] = "NO_ASSET";
    answer["units"][0]["asset_bindings"][0]["reference_image_path"] = "assets/reference/key.png";
    unit = S::_normalize_single_unit(answer, test::storyboard_script(), 10, plan_item());
    EXPECT_EQ(unit["checks"]["assets_prepared"], true);
    EXPECT_EQ(unit["checks"]["assets_bound"], true);
}

TEST(StoryboardUnitNormalization, DisplayText) {
    struct Case {
        Json value;
        Json aliases;
        std::string expected;
    };
    const Json lin = {{"CHAR_LIN", "林晚"}};
    // A label such as main_light is translated before an ASCII colon, but not before the
    // full-width ：or as the tail of remain_light. Aliases are literal on both sides: the dot in
    // A.B does not match the x in AxB, and a name of $1 is inserted as it stands, not as a group
    // reference.
    const std::vector<Case> cases = {
        {"main_light: 窗外冷光", nullptr, "主光源: 窗外冷光"},
        {"main_light：窗外冷光", nullptr, "main_light：窗外冷光"},
        {"remain_light: x", nullptr, "remain_light: x"},
        {"{\"scene_context\" : 1, 'NEW'= 2, decision: NO_ASSET}", nullptr,
         "{\"场景上下文\" : 1, '新建'= 2, decision: NO_ASSET}"},
        {"PROP_STATE:破损 SCENE_STATE =夜", nullptr, "当前道具状态:破损 场景当前状态 =夜"},
        {"\"CINEMATIC_SHOT_V1\"", nullptr, "\"分镜专用（V1）\""},
        {nullptr, lin, ""},
        {"由CHAR_LIN出演，CHAR_LIN_2 与 XCHAR_LIN 不变", lin, "由林晚出演，CHAR_LIN_2 与 XCHAR_LIN 不变"},
        // An id never replaces part of a longer token, and a bare-number id keeps 图N reference labels.
        {"C1 与 C10", Json{{"C1", "林晚"}}, "林晚 与 C10"},
        {"图1 中的 (1)", Json{{"1", "林晚"}}, "图1 中的 (林晚)"},
        {"A.B 与 AxB", Json{{"A.B", "店主"}}, "店主 与 AxB"},
        {"$1 ok", Json{{"ok", "$1"}, {"  ", "空"}, {"X", ""}}, "$1 $1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::sanitize_display_text(c.value, c.aliases), c.expected) << c.value.dump();
    }
}

TEST(StoryboardUnitNormalization, UnitTitles) {
    // Blank titles and bare shot numbers count as generic, with or without 第 and with the number
    // before or after 镜.
    for (const char* generic : {"", "  ", "镜头3", "第2镜", "镜 12", "第镜头 4", "3镜"}) {
        EXPECT_TRUE(S::_is_generic_unit_title(generic)) << generic;
    }
    // 镜头 without a number is kept, and so is a numbered title with more text after it, so the
    // whole title has to fit the pattern.
    for (const char* kept : {"镜头", "第2镜头里", "雨夜"}) {
        EXPECT_FALSE(S::_is_generic_unit_title(kept)) << kept;
    }
    // The leading 接着, the spaces and the comma go, the middle dot stays, and the result is cut
    // after 14 characters, just before 去.
    EXPECT_EQ(S::_unit_title_from_event(" 接着 林晚 推开·旧书店的门，A1 走进去！然后", 1),
              "林晚推开·旧书店的门A1走进");
    // Sixteen characters in, fourteen out; the limit counts characters, not bytes.
    EXPECT_EQ(S::_unit_title_from_event("一二三四五六七八九十一二三四五六", 1),
              "一二三四五六七八九十一二三四");
    // Without an event the title is built from the index, and an index of 0 is shown as 1.
    EXPECT_EQ(S::_unit_title_from_event(nullptr, 0), "第1单元");
}

} // namespace
} // namespace zorvan
