/*
 * Checks how EpisodePlanService turns a model's JSON answer about episode boundaries into draft
 * episodes. The first tests build answers with ep and answer, cut the source into equal blocks
 * with make_blocks, hand both to _normalize_ai_drafts and compare either the exact error text or
 * the fields of the drafts. The later ones call the helpers directly: number parsing, placeholder
 * and hook checks, excerpts, must-keep events and review entries. Expected texts are literal, so a
 * new wording in the service has to be repeated here. No state is shared between tests; each
 * builds its own input.
 */
#include "core/files.h"
#include "core/text.h"
#include "planning/episode_plan_fixture.h"
#include "services/planning/episode_plan_service.h"
#include "services/planning/performance_capacity_analyzer.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorvan::test {
namespace {

using S = EpisodePlanService;

// A complete answer item.
Json ep(Json index, Json start, Json end) {
    // The arguments are Json rather than int, so a test can pass 5, P0005, true or free text in
    // the same place. The story fields below get through the field review as they stand; a test
    // spoils or erases single ones to see the effect.
    Json e = Json::object();
    e["episode_index"] = std::move(index);
    e["title"] = "雨夜相逢";
    e["start_unit"] = std::move(start);
    e["end_unit"] = std::move(end);
    e["core_event"] = "林舟找到旧信";
    e["opening_hook"] = "雨夜敲门声";
    e["ending_suspense"] = "信里的名字";
    e["episode_goal"] = "找到真相";
    e["core_conflict"] = "林舟与管家";
    // An empty list is valid and causes no review entry. A list holding just 无 is not, see
    // LocalCompletionAndStructureReview.
    e["must_keep_events"] = Json::array();
    e["character_state_change"] = "林舟由犹豫转为坚定";
    e["mid_escalation"] = "管家阻拦";
    e["turning_point"] = "旧信现身";
    e["stage_result"] = "拿到信";
    e["handoff_to_next"] = "追查写信人";
    e["boundary_reason"] = "事件完整";
    e["boundary_risk"] = "无";
    return e;
}

// Wraps the items under the episodes key; tests of other keys build the outer object by hand.
Json answer(std::vector<Json> items) {
    return Json{{"episodes", Json(std::move(items))}};
}

// Runs the normalization for its error alone: the drafts are discarded and the exception text
// comes back through error_of. Without a range the target is the exact number of episodes
// required.
std::string message_of(const Json& a, const std::vector<PlanningBlock>& blocks, int target,
                       std::optional<std::pair<int, int>> range = std::nullopt) {
    return error_of([&] { S::_normalize_ai_drafts(a, blocks, target, nullptr, nullptr, range); });
}

// The cases in the table run against the same ten blocks of 100 characters, five to a chapter.
// They also fix the order of the checks: the range P0005–P0003 does not start at P0001 either, yet
// its reversal is what gets reported.
TEST(PlanNormalize, AnswersThatFail) {
    const auto ten = make_blocks(10);
    auto with = [](Json item, const char* key, Json value) {
        item[key] = std::move(value);
        return item;
    };
    // Start, end and number are valid; the list fails because P0002 is absent between its entries.
    // A covered list is therefore checked even when both boundaries are given.
    Json no_covered_gap = ep(1, "P0001", "P0003");
    no_covered_gap["units_covered"] = {"P0001", "P0003"};
    Json empty_blocks = Json::array();
    // The name labels a failing case in the test output, and message is the whole expected text,
    // not a part of it.
    struct Case {
        const char* name;
        Json answer;
        int target;
        std::string message;
    };
    // An unreadable start or number carries the 第1集 prefix in the first item but not in the
    // second. In the overlap case episode 2 is 5–5 after episode 1 ended at 5: its start moves to
    // 6 while its end stays 5, leaving U0006–U0005. In the tail case units 9 and 10 are absent,
    // 200 characters against a limit of one block and 50 characters, both of which must hold.
    const std::vector<Case> cases = {
        {"not an object", Json::array(), 1, "AI分集结果不是JSON对象。"},
        {"no list", Json{{"episodes", "P0001"}}, 1, "AI返回的episodes不是数组，无法建立分集规划。"},
        {"empty list", Json{{"episodes", Json::array()}}, 1, "AI返回的episodes不是数组，无法建立分集规划。"},
        {"list of an object", Json{{"分集", Json{{"a", 1}}}}, 1,
         "AI返回的episodes不是数组，无法建立分集规划。"},
        {"count", answer({ep(1, 1, 5), ep(2, 6, 10)}), 3,
         "AI分集数量不符合要求：允许3集，客户目标3集，AI返回2集。"},
        {"item not a mapping", answer({ep(1, 1, 5), Json(7)}), 2, "分集条目格式不正确。"},
        {"first start label", answer({ep(1, "开头", 5)}), 1, "第1集起始剧情单元不是有效数字：开头"},
        {"first number label", answer({ep(true, 1, 10)}), 1, "第1集编号不是有效数字：True"},
        {"start label", answer({ep(1, 1, 5), ep(2, 6.5, 10)}), 2, "起始剧情单元不是整数：6.5"},
        {"end label", answer({ep(1, 1, "末尾")}), 1, "结束剧情单元不是有效数字：末尾"},
        {"number label", answer({ep(1, 1, 5), ep("下一集", 6, 10)}), 2, "集数不是有效数字：下一集"},
        {"covered label", answer({with(ep(1, 1, 2), "units_covered", {"P0001", "x", "P0002"})}), 1,
         "覆盖剧情单元不是有效数字：x"},
        {"reversed", answer({ep(1, "P0005", "P0003")}), 1,
         "第1集剧情单元边界逆序：AI智能引擎返回U0005–U0003，结束单元不能小于起始单元。"},
        {"skipped covered list", answer({no_covered_gap}), 1, "第1集units_covered内部存在跳号或重复。"},
        {"repeated covered list", answer({with(ep(1, 1, 2), "units_covered", {"P0001", "P0001", "P0002"})}),
         1, "第1集units_covered内部存在跳号或重复。"},
        {"numbering", answer({ep(1, 1, 5), ep(3, 6, 10)}), 2,
         "第2集编号不连续：AI智能引擎返回第3集，应为第2集。"},
        {"overlap correction", answer({ep(1, 1, 5), ep(2, 5, 5), ep(3, 6, 10)}), 3,
         "第2集边界修正后没有覆盖任何剧情单元：U0006–U0005。"},
        {"gap", answer({ep(1, 1, 4), ep(2, 6, 10)}), 2,
         "第2集剧情单元不连续：AI智能引擎返回U0006–U0010，本集应从U0005开始。"},
        {"first not from P0001", answer({ep(1, 2, 10)}), 1,
         "第1集剧情单元不连续：AI智能引擎返回U0002–U0010，本集应从U0001开始。"},
        {"out of range", answer({ep(1, 1, 5), ep(2, 6, "P0011")}), 2,
         "第2集结束单元越界：AI返回P0011，本次最大合法编号是P0010。"},
        {"tail too short", answer({ep(1, 1, 5), ep(2, 6, 8)}), 2,
         "最后一集遗漏内容过多，不能使用尾部兜底：缺少2个事件块、约200字；仅允许补齐不超过1个事件块且不超过50"
         "字的小段结尾。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(c.answer, ten, c.target), c.message) << c.name;
    }
    // With a range the message names the span 2–4 as allowed and states the target 2 separately;
    // one episode lies below the span.
    EXPECT_EQ(message_of(answer({ep(1, 1, 5)}), ten, 2, std::pair{2, 4}),
              "AI分集数量不符合要求：允许2–4集，客户目标2集，AI返回1集。");

    // A block of no characters cannot make an episode of its own.
    auto blocks = make_blocks(3);
    // Equal offsets make block 2 zero characters long while it still counts as a unit. Episode 2
    // covers just this block, so its numbering and continuity are right and the lack of text is
    // what stops it.
    blocks[1].end_offset = blocks[1].start_offset;
    EXPECT_EQ(message_of(answer({ep(1, 1, 1), ep(2, 2, 2), ep(3, 3, 3)}), blocks, 3),
              "第2集没有覆盖有效原文，不能生成空集。");
}

TEST(PlanNormalize, TolerantBoundariesAndNumbering) {
    const auto ten = make_blocks(10);
    // Gives the first and last block of each draft. The arithmetic holds only for five blocks of
    // 100 characters to a chapter: chapter 2, offset 0 gives (2 - 1) * 5 + 0 / 100 + 1 = 6.
    auto ranges = [&](const Json& a, int target) {
        const Json drafts = S::_normalize_ai_drafts(a, ten, target, nullptr, nullptr);
        std::vector<std::pair<int, int>> out;
        for (const auto& d : drafts) {
            // Back from offsets to block numbers.
            const int first =
                (d["start_chapter"].get<int>() - 1) * 5 + d["start_offset"].get<int>() / 100 + 1;
            // The end offset is exclusive, so no 1 is added: chapter 2, offset 500 gives 5 + 5 =
            // 10.
            const int last = (d["end_chapter"].get<int>() - 1) * 5 + d["end_offset"].get<int>() / 100;
            out.emplace_back(first, last);
        }
        return out;
    };
    using R = std::vector<std::pair<int, int>>;
    // Zero-based units and episode numbers are shifted by one.
    EXPECT_EQ(ranges(answer({ep(0, "P0000", "P0004"), ep(1, "P0005", "P0009")}), 2), (R{{1, 5}, {6, 10}}));
    // A one-block overlap is moved one block on.
    EXPECT_EQ(ranges(answer({ep(1, 1, 5), ep(2, 5, 10)}), 2), (R{{1, 5}, {6, 10}}));
    // Covered lists, ranges in text and Chinese keys.
    Json listed = Json::object();
    // Without start_unit and end_unit the boundaries come from the ends of the covered list, here
    // 1 and 3.
    listed["集数"] = "第1集";
    listed["覆盖单元"] = {"P0001", "P0002", "P0003"};
    Json ranged = Json::object();
    // A text range can stand in for the list. The item has no episode number either, which is
    // accepted; its position makes it episode 2.
    ranged["units_covered"] = "P0004–P0010";
    EXPECT_EQ(ranges(answer({listed, ranged}), 2), (R{{1, 3}, {4, 10}}));
    Json chinese = Json::object();
    chinese["起始单元"] = "U1";
    chinese["结束单元"] = "U10";
    // A null under episodes does not end the search; the list is then found under the Chinese key.
    EXPECT_EQ(ranges(Json{{"episodes", nullptr}, {"分集规划", Json::array({chinese})}}, 1), (R{{1, 10}}));
}

TEST(PlanNormalize, DraftFieldsAndNotes) {
    auto blocks = make_blocks(10);
    db::AdaptationPlanSelection sel;
    // The selection's duration wins over the model's 95. With no selection the planned duration is
    // 60, as the next test expects.
    sel.episode_duration_seconds = 75;
    Json first = ep(1, 1, 3);
    first["planned_duration_seconds"] = 95;
    Json second = ep(2, 4, 10); // crosses into chapter 2
    // The second item collects different defects: an absent title, a hook that is just an episode
    // label, an absent handoff and a placeholder goal. The first two are replaced from the source,
    // the handoff gets a fixed text, and the goal is only reported.
    second.erase("title");
    second["opening_hook"] = "第3集";
    second.erase("handoff_to_next");
    second["episode_goal"] = "无";
    second["character_state_change"] = Json{{"林晚", "由犹豫转为坚定"}};
    second["must_keep_events"] = {"旧信"};
    const Json drafts = S::_normalize_ai_drafts(answer({first, second}), blocks, 2, nullptr, &sel);
    ASSERT_EQ(drafts.size(), 2u);

    const Json& a = drafts[0];
    EXPECT_EQ(a["episode_index"], 1);
    EXPECT_EQ(a["title"], "雨夜相逢");
    EXPECT_EQ(a["start_chapter"], 1);
    EXPECT_EQ(a["end_chapter"], 1);
    EXPECT_EQ(a["chapter_title"], "第1章");
    EXPECT_EQ(a["start_offset"], 0);
    EXPECT_EQ(a["end_offset"], 300);
    EXPECT_EQ(a["source_char_count"], 300);
    EXPECT_EQ(a["planned_duration_seconds"], 75); // the model's 95 s are ignored
    EXPECT_EQ(a["used_field_fallback"], false);
    EXPECT_EQ(a["used_boundary_fallback"], false);
    EXPECT_EQ(a["count_delta"], 0);
    EXPECT_EQ(a["count_review_required"], false);
    const Json& an = a["planning_notes"];
    // The ignored value is kept as text even though the answer gave a number.
    EXPECT_EQ(an["ignored_model_duration"].dump(),
              Json({{"value", "95"}, {"reason", "AI只负责剧情边界；初始参考时长由客户设置决定"}}).dump());
    EXPECT_EQ(an["duration_authority"], "CUSTOMER_INITIAL_REFERENCE");
    EXPECT_EQ(an["guidance_authority"], "MODEL_CREATIVE_GUIDANCE");
    EXPECT_EQ(an["source_authority"], "AUTHORIZED_EPISODE_SOURCE");
    EXPECT_EQ(an["boundary_risk"], "无"); // a valid risk
    EXPECT_EQ(an["must_keep_events"], Json::array());
    // With nothing to report the key is absent; it does not hold an empty list.
    EXPECT_FALSE(an.contains("field_review"));
    // Rebuilds the input of the capacity profile from blocks 1 to 3, so the profile has to cover
    // exactly the blocks of this episode.
    Json rows = Json::array();
    for (int i = 0; i < 3; ++i) {
        rows.push_back(blocks[static_cast<std::size_t>(i)].to_json());
    }
    EXPECT_EQ(an["capacity_profile"], PerformanceCapacityAnalyzer::aggregate(rows));
    // The ledger ties the draft to its source: one hash per covered block, in block order, and the
    // offsets where the first block starts and the last one ends.
    EXPECT_EQ(an["source_index_ledger"].dump(),
              Json({{"index_levels", {"FULL_SOURCE"}},
                    {"source_hashes", {blocks[0].source_hash, blocks[1].source_hash, blocks[2].source_hash}},
                    {"source_representation", "COMPLETE_SOURCE"},
                    {"start_offset", 0},
                    {"end_offset", 300}})
                  .dump());

    const Json& b = drafts[1];
    // Blocks 4 and 5 lie in chapter 1 and blocks 6 to 10 in chapter 2, so the replacement title
    // names both.
    EXPECT_EQ(b["title"], "第2集｜第1章至第2章");
    EXPECT_EQ(b["chapter_title"], "第1章 至 第2章");
    EXPECT_EQ(b["opening_hook"], "开场：块4起。"); // 第3集 is no opening hook
    EXPECT_EQ(b["used_field_fallback"], true);
    const Json& bn = b["planning_notes"];
    // Nothing follows the last episode, so a missing handoff has one fixed answer. It is noted in
    // auto_completed_fields and stays out of the review entries.
    EXPECT_EQ(bn["handoff_to_next"], "全剧结束，无下一集承接");
    EXPECT_EQ(bn["auto_completed_fields"], Json::array({"handoff_to_next"}));
    EXPECT_EQ(bn["character_state_change"], Json({{"林晚", "由犹豫转为坚定"}}));
    EXPECT_FALSE(bn.contains("ignored_model_duration"));
    // The first entry lists fields that were filled from the source, the second story fields that
    // still need checking. The goal 无 counts as invalid, not missing, because its key is present.
    ASSERT_EQ(bn["field_review"].size(), 2u);
    EXPECT_EQ(
        bn["field_review"][0].dump(),
        Json({{"severity", "YELLOW"},
              {"code", "INVALID_OPENING_HOOK_COMPLETED_LOCALLY"},
              {"fields", {"title", "opening_hook"}},
              {"message", "本次API缺少字段，系统已使用本集授权原文建立安全回退值：title、opening_hook"}})
            .dump());
    EXPECT_EQ(bn["field_review"][1].dump(),
              Json({{"severity", "YELLOW"},
                    {"code", "MODEL_STORY_FIELDS_INCOMPLETE"},
                    {"missing_fields", Json::array()},
                    {"invalid_fields", {"episode_goal"}},
                    {"message", "第2集剧情字段需要复核：字段格式不正确：episode_goal。"}})
                  .dump());
}

TEST(PlanNormalize, LocalCompletionAndStructureReview) {
    const auto blocks = make_blocks(4, 4);
    // Gives the boundaries and three unusable values, but no episode number. All four blocks lie
    // in one chapter, so the title below names a single chapter.
    Json bare = Json::object();
    bare["start_unit"] = 1;
    bare["end_unit"] = 2;
    bare["character_state_change"] = Json::object();
    bare["boundary_risk"] = "  ";
    bare["must_keep_events"] = {"无"};
    Json last = ep(2, 3, 4);
    last["handoff_to_next"] = "待定。";
    const Json drafts = S::_normalize_ai_drafts(answer({bare, last}), blocks, 2, nullptr, nullptr);
    const Json& a = drafts[0];
    EXPECT_EQ(a["title"], "第1集｜第1章");
    // The core event and the hook come from the first sentence of block 1, the suspense from the
    // last sentence of block 2, the final block covered.
    EXPECT_EQ(a["core_event"], "本集推进：块1起。");
    EXPECT_EQ(a["opening_hook"], "开场：块1起。");
    EXPECT_EQ(a["ending_suspense"], "结尾悬念：块2终！");
    EXPECT_EQ(a["planned_duration_seconds"], 60);
    const Json& review = a["planning_notes"]["field_review"];
    ASSERT_EQ(review.size(), 2u);
    // The code differs from the one in DraftFieldsAndNotes because the hook is absent here, not
    // present and unusable.
    EXPECT_EQ(review[0]["code"], "MODEL_FIELDS_COMPLETED_LOCALLY");
    // These four are completed from the source, so they do not appear again among the missing
    // fields of the second entry.
    EXPECT_EQ(review[0]["fields"], Json({"title", "core_event", "opening_hook", "ending_suspense"}));
    // A missing handoff of an episode that is not the last is reported; an empty mapping of state
    // changes counts as missing; a blank risk is present but invalid.
    EXPECT_EQ(review[1]["missing_fields"],
              Json({"episode_goal", "core_conflict", "character_state_change", "mid_escalation",
                    "turning_point", "stage_result", "handoff_to_next", "boundary_reason"}));
    EXPECT_EQ(review[1]["invalid_fields"], Json({"must_keep_events", "boundary_risk"}));
    EXPECT_EQ(
        review[1]["message"],
        "第1集剧情字段需要复核：缺少字段：episode_goal、core_conflict、character_state_change、mid_"
        "escalation、"
        "turning_point、stage_result、handoff_to_next、boundary_reason；字段格式不正确：must_keep_events、"
        "boundary_risk。");
    EXPECT_EQ(a["planning_notes"]["character_state_change"], Json::object()); // copied, though missing
    EXPECT_EQ(a["planning_notes"]["boundary_risk"], "  ");

    // The last episode's placeholder handoff is completed without a review entry.
    const Json& bn = drafts[1]["planning_notes"];
    EXPECT_EQ(bn["handoff_to_next"], "全剧结束，无下一集承接");
    EXPECT_FALSE(bn.contains("field_review"));
}

TEST(PlanNormalize, TailFallbackAndCountReview) {
    // Fifty blocks of 100 characters to a chapter: block 95 ends at offset 4500 of chapter 2,
    // block 100 at 5000.
    const auto hundred = make_blocks(100, 50);
    // P0095 of 100 equal blocks: five missing blocks may be filled in.
    const Json drafts =
        S::_normalize_ai_drafts(answer({ep(1, 1, 40), ep(2, 41, 95)}), hundred, 2, nullptr, nullptr);
    const Json& last = drafts[1];
    EXPECT_EQ(last["used_boundary_fallback"], true);
    EXPECT_EQ(last["end_chapter"], 2);
    EXPECT_EQ(last["end_offset"], 5000);
    // Blocks 41 to 100 are counted, 60 * 100, including the five that were added.
    EXPECT_EQ(last["source_char_count"], 6000);
    EXPECT_EQ(last["chapter_title"], "第1章 至 第2章");
    // The answer's own suspense is replaced, since the episode now ends at block 100 and not at
    // block 95.
    EXPECT_EQ(last["ending_suspense"], "结尾悬念：块100终！");
    EXPECT_EQ(last["planning_notes"]["source_index_ledger"]["end_offset"], 4500); // as the answer gave it
    EXPECT_EQ(drafts[0]["used_boundary_fallback"], false);
    // One block less tips it over: six missing blocks with 600 characters against limits of five
    // and 500.
    EXPECT_EQ(message_of(answer({ep(1, 1, 40), ep(2, 41, 94)}), hundred, 2),
              "最后一集遗漏内容过多，不能使用尾部兜底：缺少6个事件块、约600字；仅允许补齐不超过5个事件块且不"
              "超过500字的小段结尾。");
    // Within one chapter the title becomes that chapter's.
    const Json same =
        S::_normalize_ai_drafts(answer({ep(1, 1, 51), ep(2, 52, 96)}), hundred, 2, nullptr, nullptr);
    // Chapter 2 begins at block 51, so an episode from block 52 to block 100 stays inside it.
    EXPECT_EQ(same[1]["chapter_title"], "第2章");

    // More episodes than the target, allowed by the range: marked for count review beyond one.
    const auto ten = make_blocks(10);
    const Json four = S::_normalize_ai_drafts(answer({ep(1, 1, 2), ep(2, 3, 4), ep(3, 5, 6), ep(4, 7, 10)}),
                                              ten, 2, nullptr, nullptr, std::pair{2, 4});
    // The delta is the returned count minus the target, 4 - 2. The three-episode answer below is
    // off by 1 and needs no review.
    EXPECT_EQ(four[3]["count_delta"], 2);
    EXPECT_EQ(four[3]["count_review_required"], true);
    const Json three = S::_normalize_ai_drafts(answer({ep(1, 1, 2), ep(2, 3, 4), ep(3, 5, 10)}), ten, 2,
                                               nullptr, nullptr, std::pair{2, 4});
    EXPECT_EQ(three[0]["count_review_required"], false);
}

TEST(PlanNormalize, OddShapesEndInMessagesOrCompletions) {
    const auto ten = make_blocks(10);
    // With valid boundaries, wrong types in story fields do not abort the call. The array title is
    // replaced, 42 becomes text, the bare must-keep string stays as it is, and the duration list
    // is only noted.
    Json odd = ep(1, 1, 10);
    odd["title"] = Json::array({"标题"});
    odd["core_event"] = 42;
    odd["opening_hook"] = nullptr;
    odd["ending_suspense"] = Json::object();
    odd["must_keep_events"] = "旧信";
    odd["handoff_to_next"] = Json::array();
    odd["planned_duration_seconds"] = Json::array({1, 2});
    const Json drafts = S::_normalize_ai_drafts(answer({odd}), ten, 1, nullptr, nullptr);
    EXPECT_EQ(drafts[0]["title"], "第1集｜第1章至第2章");
    EXPECT_EQ(drafts[0]["core_event"], "42");
    EXPECT_EQ(drafts[0]["planning_notes"]["must_keep_events"], "旧信");
    EXPECT_EQ(drafts[0]["planning_notes"]["ignored_model_duration"]["value"], "[1, 2]");

    Json shapes = Json::object();
    // A bare number is read as a range of one unit, 7–7, which then fails on continuity rather
    // than on parsing.
    shapes["units_covered"] = 7;
    EXPECT_EQ(message_of(answer({shapes}), ten, 1),
              "第1集剧情单元不连续：AI智能引擎返回U0007–U0007，本集应从U0001开始。");
    Json nested = Json::object();
    nested["start_unit"] = Json::object();
    EXPECT_EQ(message_of(answer({nested}), ten, 1), "第1集起始剧情单元不是有效数字：{}");
    // The number does not fit a 64-bit integer. It has to be reported as unreadable, not wrapped
    // into some legal unit.
    Json big = ep(1, 1, "99999999999999999999999");
    EXPECT_EQ(message_of(answer({big}), ten, 1), "结束剧情单元不是有效数字：99999999999999999999999");
}

TEST(PlanNormalize, ParseInteger) {
    EXPECT_EQ(S::_parse_integer(12, "x"), 12);
    // A float passes when it has no fraction; 3.5 below is refused with a message of its own.
    EXPECT_EQ(S::_parse_integer(7.0, "x"), 7);
    EXPECT_EQ(S::_parse_integer("P0012", "x"), 12);
    EXPECT_EQ(S::_parse_integer("U12", "x"), 12);
    EXPECT_EQ(S::_parse_integer("第12集", "x"), 12);
    EXPECT_EQ(S::_parse_integer("P0003–P0005", "x"), 3);
    // The first number in a text is taken by default, which suits a start; the flag takes the last
    // one, which suits an end.
    EXPECT_EQ(S::_parse_integer("P0003–P0005", "x", true), 5);
    EXPECT_EQ(S::_parse_integer("第１２集", "x"), 12);
    // A boolean is refused although C++ would convert it to 1. The message writes it as True, and
    // null as None.
    EXPECT_EQ(error_of([] { S::_parse_integer(true, "集数"); }), "集数不是有效数字：True");
    EXPECT_EQ(error_of([] { S::_parse_integer(3.5, "集数"); }), "集数不是整数：3.5");
    EXPECT_EQ(error_of([] { S::_parse_integer(nullptr, "集数"); }), "集数不是有效数字：None");
    EXPECT_EQ(error_of([] { S::_parse_integer("无", "集数"); }), "集数不是有效数字：无");
}

TEST(PlanNormalize, PlaceholderAndOpeningHookTests) {
    // Surrounding spaces, letter case and closing punctuation do not matter. Null and the empty
    // string are placeholders; 0 and empty containers are not.
    const std::pair<Json, bool> placeholders[] = {
        {" N/A ", true}, {"待定。", true}, {"", true},      {nullptr, true},         {"NONE", true},
        {"无", true},    {"-", true},      {"有", false},   {Json::object(), false}, {Json::array(), false},
        {0, false},      {"林晚", false},  {"暂无！", true}};
    for (const auto& [value, expected] : placeholders) {
        EXPECT_EQ(S::_is_placeholder_story_value(value), expected) << value.dump();
    }
    // A hook is invalid when it is nothing more than a heading, a label or a placeholder: 第三章
    // fails, while 第三章初遇 passes because text follows the label. Empty and null give false, as an
    // absent hook is a separate case.
    const std::pair<Json, bool> hooks[] = {{"无", true},        {"## 第一集", true},   {"第12集", true},
                                           {"第三章", true},    {"开场：", true},      {"标题", true},
                                           {"12 节", true},     {" 开头: ", true},     {"", false},
                                           {nullptr, false},    {"第三章初遇", false}, {"#话题", true},
                                           {"雨夜敲门", false}, {"####### 七", true},  {"第 十 集", true}};
    for (const auto& [value, expected] : hooks) {
        EXPECT_EQ(S::_is_invalid_opening_hook(value), expected) << value.dump();
    }
}

TEST(PlanNormalize, FallbackStoryField) {
    EXPECT_EQ(S::_fallback_story_field("开场：", "  \n "), "开场：剧情信息待核对");
    EXPECT_EQ(S::_fallback_story_field("开场：", "他来了。她走了！"), "开场：他来了。");
    EXPECT_EQ(S::_fallback_story_field("结尾：", "他来了。她走了！", true), "结尾：她走了！");
    // The closing quote after the full stop belongs to the sentence; cutting at the stop would
    // leave the quotation open.
    EXPECT_EQ(S::_fallback_story_field("开场：", "“走吧。”她说"), "开场：“走吧。”");
    EXPECT_EQ(S::_fallback_story_field("开场：", "没有句号"), "开场：没有句号");

    // Over 72 characters the excerpt keeps whole clauses from its start (or its end).
    auto han = [](const char* ch, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += ch;
        }
        return out;
    };
    // Three clauses of 31 characters make 93, over the limit. Two make 62 and fit, so one clause
    // is dropped from the far end. The limit counts characters, not bytes: in UTF-8 those 62 take
    // 186 bytes.
    const std::string sentence = han("甲", 30) + "，" + han("乙", 30) + "，" + han("丙", 30) + "。";
    EXPECT_EQ(S::_fallback_story_field("开场：", sentence),
              "开场：" + han("甲", 30) + "，" + han("乙", 30) + "，");
    EXPECT_EQ(S::_fallback_story_field("尾：", sentence, true),
              "尾：" + han("乙", 30) + "，" + han("丙", 30) + "。");
    // The first clause stays even when it alone is longer.
    EXPECT_EQ(S::_fallback_story_field("开场：", han("甲", 80) + "，乙。"), "开场：" + han("甲", 80) + "，");
}

TEST(PlanNormalize, MustKeepEventsFollowTheBlueprint) {
    // Events match by canonical text, without spaces, punctuation or letter case. Draft 1 names
    // one blueprint event twice and an unknown one; draft 2 claims the same event again, as a bare
    // string; draft 3 has no notes at all.
    Json drafts = Json::array();
    drafts.push_back(
        Json{{"planning_notes", Json{{"must_keep_events", {"旧信 现身!", "无关事件", "旧信现身"}}}}});
    drafts.push_back(Json{{"planning_notes", Json{{"must_keep_events", "旧信现身"}}}});
    drafts.push_back(Json::object());
    // Two spellings share one canonical text, and the later one, 旧信-现身, is what the draft
    // receives. No draft claims 雨夜_离别, which raises no error.
    Json blueprint = Json{
        {"compression_strategy", Json{{"must_keep_events", {"旧信现身", "", "雨夜_离别", "旧信-现身"}}}}};
    S::_validate_must_keep_event_assignment(drafts, blueprint);
    EXPECT_EQ(drafts[0]["planning_notes"]["must_keep_events"], Json({"旧信-现身"}));
    // An event belongs to the first draft that claims it, so this one is left with an empty list.
    EXPECT_EQ(drafts[1]["planning_notes"]["must_keep_events"], Json::array());
    EXPECT_EQ(drafts[2]["planning_notes"]["must_keep_events"], Json::array());

    Json listed = Json::array({Json{{"planning_notes", Json{{"must_keep_events", {"旧信现身"}}}}}});
    // With no events in the blueprint nothing can match, and the draft's list is emptied.
    S::_validate_must_keep_event_assignment(listed, Json{{"compression_strategy", Json::object()}});
    EXPECT_EQ(listed[0]["planning_notes"]["must_keep_events"], Json::array());
    EXPECT_EQ(S::_canonical_event_text("Old_Letter, 旧信!"), "oldletter旧信");
}

TEST(PlanNormalize, ReviewAppendRules) {
    Json notes = Json::object();
    // Both entries have the same message and differ in code alone, so comparing messages would not
    // tell them apart.
    const Json first = Json{{"code", "A"}, {"message", "m"}};
    const Json second = Json{{"code", "B"}, {"message", "m"}};
    S::_append_review(notes, "field_review", first);
    EXPECT_EQ(notes["field_review"], Json::array({first}));
    // An entry stored bare, not in a list, must survive the append: it becomes the first element.
    notes["single"] = first;
    S::_append_review(notes, "single", second);
    EXPECT_EQ(notes["single"], Json::array({first, second}));
    notes["nulled"] = nullptr;
    S::_append_review(notes, "nulled", second);
    EXPECT_EQ(notes["nulled"], Json::array({second}));

    notes["once"] = first;
    // Adding an equal entry changes nothing, so the bare object is not even wrapped in a list.
    S::_append_review_once(notes, "once", first);
    EXPECT_EQ(notes["once"], first);
    S::_append_review_once(notes, "once", second);
    S::_append_review_once(notes, "once", second);
    EXPECT_EQ(notes["once"], Json::array({first, second}));
}

} // namespace
} // namespace zorvan::test
