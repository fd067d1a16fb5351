/*
 * Exercises the plan that divides a finished script into timed storyboard units. A raw plan comes
 * either from the local grouping of script beats or from a model's answer, and both go through the
 * same normaliser, which checks it, renumbers it and gives each item its duration. Refusals are
 * compared by their exact message text. The helpers build scripts and plans that quote the same
 * beat wording, so their text formats must stay in step. Plans at thirty seconds per unit are also
 * held to a ledger of beat ids, and the last test pins the prompts that ask a model for a plan.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "support/storyboard_script_fixture.h"
#include "support/test_support.h"

#include "core/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorvan {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;
using Numbers = std::vector<long long>;

// A structured script of `beats` action beats, five to a scene, each with its own text.
Json counted_beats_script(int beats, long long target) {
    static const Strings places = {"教室", "走廊", "操场", "车站", "医院", "山林", "客栈", "广场"};
    Json scenes = Json::array();
    // Beat 0 opens the first scene, so scenes.back() has something to return from the first pass
    // on. With six beats, scene 1 holds beats 1 to 5 and scene 2 holds only 第6拍动作, whose id is
    // S2-B1.
    for (int i = 0; i < beats; ++i) {
        if (i % 5 == 0) {
            scenes.push_back(Json{{"scene_no", i / 5 + 1},
                                  {"location", places[(i / 5) % places.size()]},
                                  {"beats", Json::array()}});
        }
        scenes.back()["beats"].push_back(
            Json{{"type", "ACTION"}, {"speaker", ""}, {"content", fmt::format("第{}拍动作", i + 1)}});
    }
    Json script = {{"episode_index", 2}, {"title", "长夜"}, {"full_script", "长夜全文"}, {"scenes", scenes}};
    // A target of zero leaves the key out altogether, which is how the tests get a script without
    // a target duration.
    if (target > 0) {
        script["estimated_duration_seconds"] = target;
    }
    return script;
}

// Keys in extra overwrite the defaults as well as adding to them, so a test can replace
// unit_index. Left alone, each entry says unit 1, which is harmless because the normaliser numbers
// items by position.
Json plan_entry(const std::string& evidence, Json extra = Json::object()) {
    Json item = {{"unit_index", 1}, {"core_event", "事件：" + evidence}, {"script_evidence", evidence}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        item[it.key()] = it.value();
    }
    return item;
}

// The defaults describe a complete plan with nothing omitted, so a test overrides just the field
// it wants refused.
Json model_plan(Json items, Json extra = Json::object()) {
    Json plan = {{"episode_title", "模型标题"},
                 {"script_coverage_complete", true},
                 {"coverage_summary", ""},
                 {"omitted_content", Json::array()},
                 {"coverage_items", std::move(items)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        plan[it.key()] = it.value();
    }
    return plan;
}

// Item n quotes the text of beat n and names scene (n - 1) / 5 + 1, matching counted_beats_script.
// Change the wording or the five beats per scene in one of them and the evidence no longer matches
// the scene in the other.
Json item_list(int count) {
    Json items = Json::array();
    for (int i = 0; i < count; ++i) {
        items.push_back(
            plan_entry(fmt::format("第{}拍动作", i + 1), {{"source_scene_nos", Json::array({i / 5 + 1})}}));
    }
    return items;
}

// The default bounds of 1 to 30 are wide, so tests that leave them out reach the later checks
// instead of failing on the number of units.
std::string plan_error(const Json& answer, const Json& script, long long duration, long long minimum = 1,
                       long long maximum = 30) {
    return test::error_of([&] { S::_normalize_coverage_plan(answer, script, duration, minimum, maximum); });
}

TEST(StoryboardCoveragePlan, SchedulesAndTargets) {
    struct Case {
        long long target, rule;
        Numbers schedule;
        long long limit;
    };
    // Full units come first and the last takes the remainder: 95 at 10 is nine tens and a 5, and
    // 61 at 10 ends in a unit of one second. The limit is therefore the quotient rounded up, equal
    // to the schedule's length. A target or rule of zero or less yields an empty schedule, so no
    // division by zero is reached.
    const std::vector<Case> cases = {
        {95, 10, {10, 10, 10, 10, 10, 10, 10, 10, 10, 5}, 10},
        {60, 15, {15, 15, 15, 15}, 4},
        {100, 30, {30, 30, 30, 10}, 4},
        {95, 30, {30, 30, 30, 5}, 4},
        {61, 10, {10, 10, 10, 10, 10, 10, 1}, 7},
        {5, 10, {5}, 1},
        {0, 10, {}, 0},
        {-5, 10, {}, 0},
        {30, 0, {}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::_unit_duration_schedule(c.target, c.rule), c.schedule) << c.target << "/" << c.rule;
        EXPECT_EQ(S::_duration_unit_limit(c.target, c.rule), c.limit) << c.target << "/" << c.rule;
    }
    struct Target {
        Json script;
        long long expected;
    };
    // The estimated duration wins when it is positive; zero, null or a boolean falls through to
    // the target field. Numeric text counts, fractions are cut rather than rounded (45.8 gives
    // 45), and true is not taken as one second. A script that is not an object has no target,
    // which reads as 0.
    const std::vector<Target> targets = {
        {{{"estimated_duration_seconds", 95}, {"target_duration_seconds", 60}}, 95},
        {{{"estimated_duration_seconds", 0}, {"target_duration_seconds", "60"}}, 60},
        {{{"estimated_duration_seconds", nullptr}, {"target_duration_seconds", 45.8}}, 45},
        {{{"estimated_duration_seconds", -30}}, 0},
        {{{"estimated_duration_seconds", true}, {"target_duration_seconds", "一分钟"}}, 0},
        {Json::object(), 0},
        {"不是剧本", 0},
    };
    for (const auto& t : targets) {
        EXPECT_EQ(S::_script_target_duration(t.script), t.expected) << t.script.dump();
    }
    // Rejections are recognised by their wording, so these messages act as an interface: rewording
    // them where they are raised would break the match. Both a wrong unit count and a total beyond
    // the target qualify; repeated evidence does not.
    EXPECT_TRUE(S::_is_unit_count_rejection(
        "本集目标时长为95秒，按30秒规则应生成4个连续单元，AI只返回了3个；系统已停止保存。"));
    EXPECT_TRUE(
        S::_is_unit_count_rejection("本集分镜总时长为40秒，超过定稿剧本目标时长30秒；系统已停止保存。"));
    EXPECT_FALSE(S::_is_unit_count_rejection("剧情覆盖计划出现重复剧本依据，可能漏掉后续剧情。"));
}

TEST(StoryboardCoveragePlan, LocalPlanGroupsBeatsInOrder) {
    Json script = test::storyboard_script();
    script["scenes"][2]["beats"].erase(1); // seven beats over three 10-second units: 3, 2, 2
    Json raw = S::_local_coverage_result(script, 10);
    EXPECT_EQ(raw["episode_title"], "旧钥匙");
    EXPECT_EQ(raw["coverage_summary"], "软件已按定稿剧本节拍和所选时长规则建立连续覆盖计划");
    // The local plan gets no shortcut: it passes through the same checks as a model's answer, with
    // at most six units here.
    Json plan = S::_normalize_coverage_plan(raw, script, 10, 1, 6);
    Strings keys;
    for (auto it = plan.begin(); it != plan.end(); ++it) {
        keys.push_back(it.key());
    }
    // Keys are gathered by iteration, so their order is pinned as well, and it is not
    // alphabetical. Json must therefore keep insertion order.
    EXPECT_EQ(keys, (Strings{"episode_title", "script_coverage_complete", "beat_ledger_version",
                             "required_beat_ids", "coverage_summary", "omitted_content", "coverage_items"}));
    // The ledger fields are present but empty at ten seconds per unit; only the thirty-second test
    // below sees them filled.
    EXPECT_EQ(plan["beat_ledger_version"], "");
    EXPECT_EQ(plan["required_beat_ids"], Json::array());
    const Json& items = plan["coverage_items"];
    ASSERT_EQ(items.size(), 3u);
    // The event joins the first and last beats of the group and skips the middle one, while the
    // evidence keeps all three on separate lines. Dialogue carries its speaker in the evidence but
    // not in the event or the ending state.
    EXPECT_EQ(items[0],
              (Json{{"unit_index", 1},
                    {"core_event", "林晚坐在书桌前翻看旧相册。；随后这是外婆的钥匙。"},
                    {"script_evidence",
                     "林晚坐在书桌前翻看旧相册。\n一把旧钥匙从相册里滑落。\n林晚：这是外婆的钥匙。"},
                    {"source_beat_ids", Json::array({"S1-B1", "S1-B2", "S1-B3"})},
                    {"source_scene_nos", Json::array({1})},
                    {"source_beat_range", Json::array({"S1-B1", "S1-B2", "S1-B3"})},
                    {"opening_state", "承接本集开场"},
                    {"ending_state", "本单元结束于：这是外婆的钥匙。"},
                    {"duration_seconds", 10},
                    {"rule_duration_seconds", 10}}));
    EXPECT_EQ(items[1]["source_beat_ids"], Json::array({"S2-B1", "S2-B2"}));
    // The opening state quotes this unit's own first beat, S2-B1, behind a fixed lead-in, not the
    // last beat of the unit before.
    EXPECT_EQ(items[1]["opening_state"], "承接上一单元：林晚走在老街上，雨刚停。");
    // Grouping follows beat order and ignores scene borders, so one unit can span two scenes and
    // must then list both numbers.
    EXPECT_EQ(items[2]["source_beat_ids"], Json::array({"S2-B3", "S3-B1"}));
    EXPECT_EQ(items[2]["source_scene_nos"], Json::array({2, 3}));
    EXPECT_EQ(items[2]["script_evidence"], "店主：你终于来了。\n阁楼里只剩一只上锁的木箱。");

    // A one-beat group keeps that beat's content as its event.
    Json single = S::_local_coverage_result(counted_beats_script(2, 20), 10);
    EXPECT_EQ(single["coverage_items"][1]["core_event"], "第2拍动作");

    // Too few beats, or no target, leave the local plan impossible; the model is asked instead.
    const std::string refusal = "定稿剧本节拍不足以在本地修正分镜数量，请返回第5步补全剧本节拍。";
    // Forty seconds at ten need four units, and three beats cannot fill them without leaving one
    // empty. The other two calls fail for lack of a schedule and lack of beats, with the same
    // message.
    EXPECT_EQ(test::error_of([] { S::_local_coverage_result(counted_beats_script(3, 40), 10); }), refusal);
    EXPECT_EQ(test::error_of([] { S::_local_coverage_result(counted_beats_script(3, 0), 10); }), refusal);
    EXPECT_EQ(test::error_of([] {
                  S::_local_coverage_result(Json{{"estimated_duration_seconds", 10}}, 10);
              }),
              refusal);
}

TEST(StoryboardCoveragePlan, LocalPlanRejections) {
    // Two one-beat groups with the same speaker and line repeat their evidence.
    Json echo = {
        {"estimated_duration_seconds", 20},
        {"scenes",
         Json::array({Json{
             {"scene_no", 1},
             {"location", "门口"},
             {"beats",
              Json::array({Json{{"type", "DIALOGUE"}, {"speaker", "林晚"}, {"content", "走吧。"}},
                           Json{{"type", "DIALOGUE"}, {"speaker", "林晚"}, {"content", "走吧。"}}})}}})}};
    EXPECT_EQ(plan_error(S::_local_coverage_result(echo, 10), echo, 10),
              "剧情覆盖计划出现重复剧本依据，可能漏掉后续剧情。");

    // 320 seconds in 10-second units need 32: beyond the maximum of 30 locally, and a model plan of at
    // most 30 items fails the exact count. No episode has more than 30 units.
    Json long_script = counted_beats_script(40, 320);
    // Forty beats are enough for 32 groups, so the local step succeeds and it is the normaliser
    // that refuses the plan.
    EXPECT_EQ(plan_error(S::_local_coverage_result(long_script, 10), long_script, 10, 30, 30),
              "本集剧情覆盖计划达到32个单元，可能存在过度拆分；系统已停止保存。");
    // Thirty items pass the bounds and their 300 seconds stay under the target, so only the exact
    // count can stop this plan.
    EXPECT_EQ(plan_error(model_plan(item_list(30)), long_script, 10, 30, 30),
              "本集目标时长为320秒，按10秒规则应生成32个连续单元，AI只返回了30个；系统已停止保存。");
}

TEST(StoryboardCoveragePlan, ModelPlanChecks) {
    // Thirty seconds at ten per unit call for exactly three items, so item_list(3) is the valid
    // plan that cases start from before something is broken.
    const Json script = counted_beats_script(6, 30);
    struct Case {
        std::string name;
        Json answer;
        std::string error;
    };
    // Among aliases the first one present decides even when its value is unusable: an empty
    // core_event is not rescued by a filled coreEvent. Any non-blank omission text blocks the
    // plan, including 无. Error lists drop blanks and stop at three entries: 甲, blank, 乙, 3, 丁 is
    // reported as 甲；乙；3. Unknown beat ids are tidied before being reported, s7b1 as S7-B1, and the
    // fourth one, S1-B7, is left out.
    const std::vector<Case> cases = {
        {"no items", model_plan(Json::array()), "AI智能引擎没有返回完整的本集剧情覆盖计划。"},
        {"items are text", model_plan("三个单元"), "AI智能引擎没有返回完整的本集剧情覆盖计划。"},
        {"first present alias decides", Json{{"coverage_items", Json::object()}, {"units", item_list(3)}},
         "AI智能引擎没有返回完整的本集剧情覆盖计划。"},
        {"answer is a list", Json::array({model_plan(item_list(3))}),
         "AI智能引擎没有返回完整的本集剧情覆盖计划。"},
        {"incomplete", model_plan(item_list(3), {{"script_coverage_complete", false}}),
         "本集剧情覆盖检查未通过，系统不会生成不完整分镜。"},
        {"omitted 无", model_plan(item_list(3), {{"omitted_content", "无"}}), "本集仍有未覆盖剧情：无"},
        {"omitted list",
         model_plan(item_list(3),
                    {{"omittedContent", "x"}, {"omitted_content", Json::array({"甲", " ", "乙", 3, "丁"})}}),
         "本集仍有未覆盖剧情：甲；乙；3"},
        {"too few", model_plan(item_list(1)),
         "本集剧情覆盖计划只有1个单元，明显不足以承载当前定稿剧本；系统已停止保存，请重新生成。"},
        {"too many", model_plan(item_list(6)),
         "本集剧情覆盖计划达到6个单元，可能存在过度拆分；系统已停止保存。"},
        {"over the target", model_plan(item_list(4)),
         "本集分镜总时长为40秒，超过定稿剧本目标时长30秒；系统已停止保存。"},
        {"under the target", model_plan(item_list(2)),
         "本集目标时长为30秒，按10秒规则应生成3个连续单元，AI只返回了2个；系统已停止保存。"},
        {"item not a mapping", model_plan(Json::array({item_list(1)[0], "第二项", item_list(3)[2]})),
         "第2个剧情覆盖项结构不完整。"},
        {"empty first alias",
         model_plan(
             Json::array({Json{{"core_event", ""}, {"coreEvent", "事件"}, {"script_evidence", "第1拍动作"}},
                          item_list(3)[1], item_list(3)[2]})),
         "第1个剧情覆盖项缺少核心事件或剧本依据。"},
        {"unknown beat",
         model_plan(Json::array(
             {plan_entry("第1拍动作",
                         {{"source_beat_ids", Json::array({"S1-B1", "S9-B9", "S1-B8", "s7b1", "S1-B7"})}}),
              item_list(3)[1], item_list(3)[2]})),
         "第1个剧情覆盖项引用了不存在的节拍编号：S9-B9、S1-B8、S7-B1"},
        {"repeated evidence", model_plan(Json::array({item_list(3)[0], item_list(3)[1], item_list(3)[0]})),
         "剧情覆盖计划出现重复剧本依据，可能漏掉后续剧情。"},
        {"no scene", model_plan(Json::array({item_list(3)[0], plan_entry("毫不相干"), item_list(3)[2]})),
         "第2个分镜单元无法对应第5步剧本场景，系统已停止生成。"},
    };
    for (const auto& c : cases) {
        // The bounds of 2 to 5 are tested before the duration. One item and six items also miss
        // the target but get the bounds message, while two and four items lie within the bounds
        // and get the duration messages.
        EXPECT_EQ(plan_error(c.answer, script, 10, 2, 5), c.error) << c.name;
    }
}

TEST(StoryboardCoveragePlan, ModelPlanIsRenumberedAndRescheduled) {
    const Json script = counted_beats_script(6, 25);
    // The incoming unit numbers are 7, 3 and 1. List position decides, not these numbers, so
    // sorting by them would reverse the story; the opening state 门开着 stays with the first item.
    Json items = Json::array(
        {plan_entry("教室：第1拍动作",
                    {{"unit_index", 7}, {"duration_seconds", 99}, {"opening_state", "门开着"}, {"extra", 1}}),
         plan_entry("第2拍动作", {{"unit_index", 3}, {"source_beat_range", " 第2拍 "}}),
         plan_entry("第6拍动作", {{"unit_index", 1}, {"剧本场景编号", "场景2"}})});
    // The plan is found inside a result wrapper. A completeness value of 0 is accepted here
    // although false is refused above, and an omission list holding only blanks counts as empty.
    // The empty title is filled from the script, and the null summary becomes a sentence with the
    // item count.
    Json wrapped = {{"result", model_plan(items, {{"script_coverage_complete", 0},
                                                  {"omitted_content", Json::array({" ", ""})},
                                                  {"episode_title", ""},
                                                  {"coverage_summary", nullptr}})}};
    Json plan = S::_normalize_coverage_plan(wrapped, script, 10, 1, 5);
    EXPECT_EQ(plan["episode_title"], "长夜");
    EXPECT_EQ(plan["coverage_summary"], "定稿剧本已拆分为3个连续核心事件");
    EXPECT_EQ(plan["script_coverage_complete"], true);
    const Json& out = plan["coverage_items"];
    Numbers indices, durations;
    for (const auto& item : out) {
        indices.push_back(item["unit_index"].get<long long>());
        durations.push_back(item["duration_seconds"].get<long long>());
        EXPECT_EQ(item["rule_duration_seconds"], 10);
    }
    EXPECT_EQ(indices, (Numbers{1, 2, 3}));
    // Twenty-five seconds give 10, 10 and 5; the schedule replaces the 99 seconds the first item
    // claimed.
    EXPECT_EQ(durations, (Numbers{10, 10, 5}));
    EXPECT_EQ(out[0]["opening_state"], "门开着");
    EXPECT_EQ(out[1]["opening_state"], "承接上一单元最终状态");
    EXPECT_EQ(out[1]["ending_state"], "为下一单元保留稳定尾帧");
    // A plain text range is trimmed and wrapped, so readers of the field always find a list.
    EXPECT_EQ(out[1]["source_beat_range"], Json::array({"第2拍"}));
    // Scene numbers: inferred from the evidence when none are given, kept when given.
    EXPECT_EQ(out[0]["source_scene_nos"], Json::array({1}));
    // The number comes out of the text 场景2, given under a Chinese key.
    EXPECT_EQ(out[2]["source_scene_nos"], Json::array({2}));
    EXPECT_FALSE(out[0].contains("extra"));

    // Without a target duration there is no schedule: only the bounds apply and every item lasts R.
    Json untimed = counted_beats_script(6, 0);
    Json free_plan = S::_normalize_coverage_plan(model_plan(item_list(4)), untimed, 15, 2, 7);
    for (const auto& item : free_plan["coverage_items"]) {
        EXPECT_EQ(item["duration_seconds"], 15);
    }
}

TEST(StoryboardCoveragePlan, ThirtySecondPlansFollowTheLedger) {
    Json script = test::storyboard_script();
    // Sixty seconds at thirty per unit need two items, which is why each plan in this test has
    // exactly two.
    script["estimated_duration_seconds"] = 60;
    const Strings all = {"S1-B1", "S1-B2", "S1-B3", "S2-B1", "S2-B2", "S2-B3", "S3-B1", "S3-B2"};
    // The second entry uses the camel-case key, so both spellings are read in every call. The
    // short evidence texts stand in no script; when beat ids are given, the evidence is rebuilt
    // from the ledger.
    auto two_items = [](Strings first, Strings second) {
        return model_plan(Json::array({plan_entry("依据一", {{"source_beat_ids", first}}),
                                       plan_entry("依据二", {{"sourceBeatIds", second}})}));
    };
    // Loose spellings are brought to one form before comparison: s2_b1 becomes S2-B1 and 场景3节拍1
    // becomes S3-B1.
    Json plan = S::_normalize_coverage_plan(
        two_items({"S1-B1", "S1-B2", "S1-B3"}, {"s2_b1", "S2-B2", "S2-B3", "场景3节拍1", "S3-B2"}), script,
        30, 1, 5);
    EXPECT_EQ(plan["beat_ledger_version"], "SCRIPT_BEAT_LEDGER_V1");
    EXPECT_EQ(plan["required_beat_ids"], Json(all));
    const Json& items = plan["coverage_items"];
    EXPECT_EQ(items[0]["script_evidence"],
              "林晚坐在书桌前翻看旧相册。\n一把旧钥匙从相册里滑落。\n林晚：这是外婆的钥匙。");
    EXPECT_EQ(items[1]["source_scene_nos"], Json::array({2, 3}));
    EXPECT_EQ(items[1]["source_beat_range"], items[1]["source_beat_ids"]);
    EXPECT_EQ(items[1]["duration_seconds"], 30);

    // Joined in item order, the ids must equal the ledger exactly. This plan has the right number
    // of units and still fails, because S2-B3 is in neither item.
    EXPECT_EQ(
        plan_error(two_items({"S1-B1", "S1-B2", "S1-B3"}, {"S2-B1", "S2-B2", "S3-B1", "S3-B2"}), script, 30),
        "剧情覆盖计划遗漏第5步剧本节拍：S2-B3");
    EXPECT_EQ(
        plan_error(two_items({"S1-B2", "S1-B1", "S1-B3"}, {"S2-B1", "S2-B2", "S2-B3", "S3-B1", "S3-B2"}),
                   script, 30),
        "剧情覆盖计划改变了第5步剧本节拍顺序，系统已停止生成。");
    // Repeating S1-B1 in the second item breaks the order as well, but the repetition is what gets
    // reported.
    EXPECT_EQ(plan_error(two_items({"S1-B1", "S1-B2", "S1-B3"},
                                   {"S1-B1", "S2-B1", "S2-B2", "S2-B3", "S3-B1", "S3-B2"}),
                         script, 30),
              "剧情覆盖计划重复使用第5步剧本节拍：S1-B1");

    // An item without beat ids gets the beats its evidence quotes.
    Json inferred = model_plan(
        Json::array({plan_entry("林晚坐在书桌前翻看旧相册。一把旧钥匙从相册里滑落。林晚：这是外婆的钥匙。"),
                     plan_entry("林晚走在老街上，雨刚停。她推开旧书店的门，风铃作响。你终于来了。阁楼里只剩一"
                                "只上锁的木箱。钥匙转动，往事被打开。")}));
    Json from_evidence = S::_normalize_coverage_plan(inferred, script, 30, 1, 5);
    EXPECT_EQ(from_evidence["coverage_items"][0]["source_beat_ids"],
              Json::array({"S1-B1", "S1-B2", "S1-B3"}));
    EXPECT_EQ(from_evidence["coverage_items"][1]["script_evidence"],
              "林晚走在老街上，雨刚停。\n她推开旧书店的门，风铃作响。\n店主：你终于来了。\n阁楼里只剩一只上锁"
              "的木箱。\n"
              "钥匙转动，往事被打开。");
    // The first item also leaves beats uncovered, but the item that matches no beat is reported
    // before any gap in the ledger.
    EXPECT_EQ(plan_error(
                  model_plan(Json::array({plan_entry("林晚坐在书桌前翻看旧相册。"), plan_entry("毫不相干")})),
                  script, 30),
              "第2个剧情覆盖项没有对应第5步剧本节拍，系统已停止生成。");
}

TEST(StoryboardCoveragePlan, SceneNumbersWidenByEvidence) {
    auto scene = [](long long number, const char* location, const char* content) {
        return Json{{"scene_no", number},
                    {"location", location},
                    {"beats", Json::array({Json{{"type", "ACTION"}, {"content", content}}})}};
    };
    Json script = {
        {"estimated_duration_seconds", 20},
        {"scenes", Json::array({scene(1, "卧室", "林晚打开木箱"), scene(2, "书店", "林晚在书店找木箱"),
                                scene(3, "阁楼", "林晚抱着木箱")})}};
    // The first item names scene 2 only, yet all three scenes share 林晚 and 木箱 with its evidence,
    // so scenes 1 and 3 are added. In the second item the 0 is dropped and the text 3 merges with
    // the number 3.
    Json answer =
        model_plan(Json::array({plan_entry("林晚，木箱，书店", {{"source_scene_nos", Json::array({2})}}),
                                plan_entry("阁楼，灰尘", {{"source_scene_nos", Json::array({3, 0, "3"})}})}));
    Json plan = S::_normalize_coverage_plan(answer, script, 10, 1, 5);
    EXPECT_EQ(plan["coverage_items"][0]["source_scene_nos"], Json::array({1, 2, 3}));
    // A best score below 4 widens nothing.
    EXPECT_EQ(plan["coverage_items"][1]["source_scene_nos"], Json::array({3}));
}

TEST(StoryboardCoveragePlan, Prompts) {
    // The ledger rule closes only the thirty-second prompt and asks for what the normaliser
    // enforces at that length: each beat once, in order. The fifteen-second prompt describes its
    // duration as a guide instead.
    EXPECT_TRUE(text::ends_with(
        S::_coverage_system_prompt(30),
        "全部必需节拍必须按原顺序覆盖且只能覆盖一次，禁止跳过、重复或倒序。只输出标准JSON对象。"));
    std::string short_prompt = S::_coverage_system_prompt(15);
    EXPECT_TRUE(text::contains(short_prompt, "约15秒"));
    EXPECT_TRUE(text::contains(short_prompt, "预计时长只是容量参考，不是规定时长。"));
    EXPECT_TRUE(text::ends_with(short_prompt, "只输出标准JSON对象。"));

    Json script = counted_beats_script(20, 95);
    const Json previous = {{"episode_index", 1},
                           {"title", "前夜"},
                           {"continuity_ledger", Json::object()},
                           {"ending_excerpt", "门关上了"}};
    // The last two arguments are the rule in seconds and the estimated number of units, which the
    // capacity line repeats.
    std::string prompt = S::_coverage_user_prompt("雨城", script, previous, Json::object(), 10, 10);
    Strings lines = text::split(prompt, "\n");
    // The exact count holds because the script text and each Json block take a single line here.
    // Asserting it first keeps the indexing below within range.
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_EQ(lines[0], "【当前项目】雨城");
    EXPECT_EQ(lines[1], "【当前集】第2集｜长夜");
    EXPECT_EQ(lines[2], "【默认分镜单元】10秒");
    EXPECT_EQ(lines[3], "【容量参考】预计约95秒，通常约10个单元；必须按剧情密度增减，禁止凑数。");
    // The figures are derived: 95 seconds at ten give ten units, and 20 beats over ten units give
    // about two beats each. The schedule in the prompt is the one the normaliser will apply to the
    // answer.
    EXPECT_EQ(
        lines[4],
        "【硬性时长规则】本集目标95秒，10秒模式的coverage_items不得超过10项，且必须恰好为10项，实际时长依次为"
        "[10, 10, 10, 10, 10, 10, 10, 10, 10, 5]秒。当前节拍账本共20项，请把相邻且因果连续的微节拍平均合并，"
        "每个单元约2项；必要时可在同一叙事目标内多放连续微节拍，禁止通过增加单元突破本集时长。");
    EXPECT_TRUE(text::starts_with(lines[5], "【制作依据】"));
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "【软件生成的剧本节拍账本】");
    // The ledger is written with a space after commas and colons and with Chinese text unescaped,
    // so a plain compact dump would not match.
    EXPECT_TRUE(text::starts_with(lines[8],
                                  "[{\"beat_id\": \"S1-B1\", \"scene_no\": 1, \"location\": \"教室\", "
                                  "\"physical_location\": \"教室\", \"type\": \"ACTION\", \"speaker\": \"\", "
                                  "\"content\": \"第1拍动作\"}, {"));
    EXPECT_EQ(lines[10], "【上一集连续状态】");
    EXPECT_EQ(lines[11], "{\"episode_index\": 1, \"title\": \"前夜\", \"continuity_ledger\": {}, "
                         "\"ending_excerpt\": \"门关上了\"}");
    EXPECT_EQ(lines[13], "【下一集衔接提示】");
    EXPECT_EQ(lines[14], "{}");
    EXPECT_EQ(lines[16], "【当前定稿剧本】");
    EXPECT_EQ(lines[17], "长夜全文");

    // Without a target there is no hard rule and the capacity line reads 60 seconds.
    std::string free_prompt =
        S::_coverage_user_prompt("雨城", counted_beats_script(3, 0), Json::object(), Json::object(), 30, 2);
    EXPECT_FALSE(text::contains(free_prompt, "【硬性时长规则】"));
    EXPECT_TRUE(text::contains(free_prompt, "【容量参考】预计约60秒，通常约2个单元；"));
}

} // namespace
} // namespace zorvan
