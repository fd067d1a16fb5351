/*
 * Checks the steps that enrich and examine episode drafts once their source ranges are fixed. Each
 * step takes a Json array of drafts and edits it in place, mostly under planning_notes, and the
 * checking steps also return their findings as a list. _episode_blocks links the two inputs: it
 * selects the planning blocks that a draft's chapter and offset range touches. Because the steps
 * rewrite their own earlier notes, they can run again on the same drafts, and the tests plant
 * stale notes to prove it. The last test passes malformed drafts through the steps in sequence,
 * since no shape of input may make them throw.
 */
#include "core/text.h"
#include "planning/episode_plan_fixture.h"
#include "services/planning/episode_plan_service.h"

#include <gtest/gtest.h>

namespace zorvan::test {
namespace {

using S = EpisodePlanService;

// Gives a draft just its number and source range. The end offset is exclusive, and both offsets
// count from the start of their own chapter.
Json draft_over(int index, int start_chapter, int start_offset, int end_chapter, int end_offset) {
    Json d = Json::object();
    d["episode_index"] = index;
    d["start_chapter"] = start_chapter;
    d["end_chapter"] = end_chapter;
    d["start_offset"] = start_offset;
    d["end_offset"] = end_offset;
    return d;
}

// Offsets repeat in every chapter, so a position is a chapter and offset pair. Comparing offsets
// alone would mix up blocks from different chapters.
TEST(PlanBeats, BlocksOfAnEpisodeComparePositionsChapterFirst) {
    std::vector<PlanningBlock> blocks;
    int number = 0;
    for (int ch = 2; ch <= 5; ++ch) {
        for (int k = 0; k < 4; ++k) {
            PlanningBlock b;
            b.unit_id = ++number;
            b.chapter_index = ch;
            b.start_offset = k * 500;
            b.end_offset = (k + 1) * 500;
            blocks.push_back(b);
        }
    }
    // Chapter 3 from 1500 to chapter 4 up to 800: not the blocks of chapters 2 and 5 at similar offsets.
    std::vector<std::pair<int, int>> got;
    for (const auto* b : S::_episode_blocks(draft_over(1, 3, 1500, 4, 800), blocks)) {
        got.emplace_back(b->chapter_index, b->start_offset);
    }
    // The block of chapter 3 that ends exactly at 1500 is left out, while the one from 500 to 1000
    // in chapter 4 is included because it begins before 800. Touching an edge is not enough, but a
    // partial overlap is.
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{3, 1500}, {4, 0}, {4, 500}}));
    // A draft without a range, or one that is not an object, selects no blocks instead of all of
    // them.
    EXPECT_TRUE(S::_episode_blocks(Json::object(), blocks).empty());
    EXPECT_TRUE(S::_episode_blocks(Json("episode"), blocks).empty());
}

// The label of the selected scheme decides first, then the requirement's plot retention, and HIGH
// is the last resort.
TEST(PlanBeats, RetentionModes) {
    db::AdaptationPlanSelection sel;
    db::Requirement req;
    req.plot_retention = "medium";
    // The requirement holds a lower-case medium, so labels that fall through come out as MEDIUM,
    // which also shows that case is ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"高剧情保留", "HIGH"}, {"适度压缩", "MEDIUM"}, {"均衡改编", "MEDIUM"}, {"接近原著", "MEDIUM"},
        {"强压缩", "LOW"},      {"明显压缩", "LOW"},    {"重构", "LOW"},        {"扩展型", "MEDIUM"},
        {"高压缩", "MEDIUM"}, // 高 with 压缩 falls through to the requirement
    };
    for (const auto& [label, mode] : cases) {
        sel.compression_label = label;
        EXPECT_EQ(S::_adaptation_retention_mode(&req, &sel), mode) << label;
    }
    sel.compression_label = "扩展型";
    // A retention value that is not recognised counts as missing, so the result is the default and
    // not an error.
    req.plot_retention = "EXTREME";
    EXPECT_EQ(S::_adaptation_retention_mode(&req, &sel), "HIGH");
    EXPECT_EQ(S::_adaptation_retention_mode(nullptr, &sel), "HIGH");
    EXPECT_EQ(S::_adaptation_retention_mode(nullptr, nullptr), "HIGH");
}

// A profile with the nominal seconds alone, so that the estimates below have a single source.
Json profile_with(int nominal) {
    Json p = Json::object();
    p["performance_seconds_nominal"] = nominal;
    return p;
}

// The planned duration comes from the customer's reference or a user override, never from the
// estimate. The estimate only tells whether the material can be adapted to that duration, and
// produces a review if it cannot.
TEST(PlanBeats, DurationAuthorityAndFeasibility) {
    db::AdaptationPlanSelection sel;
    sel.episode_duration_seconds = 60;
    sel.compression_label = "高剧情保留";
    struct Case {
        const char* name;
        const char* label;
        int chars;
        Json profile;     // null: no profile
        const char* code; // nullptr: fits
        const char* severity;
        int low, nominal, high;
        double ratio;
    };
    // The codes judge the reference time, not the material: too short means that 60 seconds cannot
    // hold an estimate of 80 to 105. The last two rows reach the same range and the same ratio of
    // 2.4, so only the retention mode makes one RED and the other YELLOW.
    const Case cases[] = {
        {"contract conflict", "高剧情保留", 1215, nullptr, "ADAPTATION_CONTRACT_CONFLICT", "RED", 180, 206,
         232, 3.0},
        {"too short", "高剧情保留", 100, profile_with(89), "ADAPTATION_TIME_TOO_SHORT", "YELLOW", 80, 92, 105,
         1.33},
        {"too long", "高剧情保留", 100, profile_with(22), "ADAPTATION_TIME_TOO_LONG", "YELLOW", 20, 23, 26,
         0.33},
        {"fits", "高剧情保留", 300, profile_with(50), nullptr, nullptr, 45, 52, 59, 0.75},
        // 2.4 is severe under HIGH (above 2.2) and not under LOW (2.475).
        {"severe high", "高剧情保留", 100, profile_with(160), "ADAPTATION_CONTRACT_CONFLICT", "RED", 144, 166,
         189, 2.4},
        {"dense low", "强压缩", 100, profile_with(235), "ADAPTATION_TIME_TOO_SHORT", "YELLOW", 144, 166, 189,
         2.4},
    };
    for (const auto& c : cases) {
        sel.compression_label = c.label;
        Json d = draft_over(4, 1, 0, 1, c.chars);
        d["source_char_count"] = c.chars;
        // A value that must be overwritten with the reference of 60.
        d["planned_duration_seconds"] = 999;
        d["planning_notes"] = Json::object();
        // A review left from an earlier run must disappear when the episode fits, and be replaced
        // when it does not.
        d["planning_notes"]["capacity_review"] = "stale";
        if (!c.profile.is_null()) {
            d["planning_notes"]["capacity_profile"] = c.profile;
        }
        Json drafts = Json::array({d});
        // No blocks are passed, so the estimate rests on the draft's own character count and
        // stored profile.
        const Json reviews = S::_validate_source_distribution(drafts, {}, 1, nullptr, &sel);
        const Json& notes = drafts[0]["planning_notes"];
        EXPECT_EQ(drafts[0]["planned_duration_seconds"], 60) << c.name;
        EXPECT_EQ(notes["duration_authority"], "CUSTOMER_INITIAL_REFERENCE") << c.name;
        const Json& f = notes["adaptation_feasibility"];
        EXPECT_EQ(f["estimated_seconds_low"], c.low) << c.name;
        EXPECT_EQ(f["estimated_seconds_nominal"], c.nominal) << c.name;
        EXPECT_EQ(f["estimated_seconds_high"], c.high) << c.name;
        if (!c.code) {
            EXPECT_FALSE(notes.contains("capacity_review")) << c.name;
            EXPECT_TRUE(reviews.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(reviews.size(), 1u) << c.name;
        // The caller and the draft receive the same record, so either can be shown without looking
        // up the other.
        EXPECT_EQ(notes["capacity_review"], reviews[0]) << c.name;
        EXPECT_EQ(reviews[0]["code"], c.code) << c.name;
        EXPECT_EQ(reviews[0]["severity"], c.severity) << c.name;
        // The ratio is the low estimate divided by the reference: 80 / 60 = 1.33 and 45 / 60 =
        // 0.75. Even the most favourable estimate has to be out of line before the ratio says so.
        EXPECT_EQ(reviews[0]["performance_load_ratio"].get<double>(), c.ratio) << c.name;
    }

    // The whole records for the first case.
    sel.compression_label = "高剧情保留";
    Json drafts = Json::array({draft_over(3, 1, 0, 1, 1215)});
    drafts[0]["source_char_count"] = 1215;
    const Json reviews = S::_validate_source_distribution(drafts, {}, 1, nullptr, &sel);
    // Without a profile the range follows from the reading speeds: 1215 / 405 * 60 = 180 seconds,
    // and 1215 / 315 * 60 = 231.4, rounded up to 232. The nominal 206 lies halfway between them.
    EXPECT_EQ(drafts[0]["planning_notes"]["adaptation_feasibility"].dump(),
              Json({{"version", "DURATION_AUTHORITY_SPLIT_V23"},
                    {"retention_mode", "HIGH"},
                    {"retention_label", "高剧情保留"},
                    {"source_char_count", 1215},
                    {"source_chars_per_minute_range", {315, 405}},
                    {"estimated_seconds_low", 180},
                    {"estimated_seconds_nominal", 206},
                    {"estimated_seconds_high", 232},
                    {"reference_seconds", 60},
                    {"reference_authority", "CUSTOMER_INITIAL_REFERENCE"},
                    {"boundary_decision_authority", false},
                    {"meaning", "边界确定后的第5步改编可行性粗估，不是原文口播时长"}})
                  .dump());
    EXPECT_EQ(reviews[0].dump(),
              Json({{"severity", "RED"},
                    {"code", "ADAPTATION_CONTRACT_CONFLICT"},
                    {"episode_index", 3},
                    {"planned_duration_seconds", 60},
                    {"source_char_count", 1215},
                    {"adaptation_mode", "HIGH"},
                    {"adaptation_mode_label", "高剧情保留"},
                    {"estimated_seconds_low", 180},
                    {"estimated_seconds_nominal", 206},
                    {"estimated_seconds_high", 232},
                    {"performance_seconds_nominal", 206},
                    {"performance_load_ratio", 3.0},
                    {"message", "第3集边界完整；按高剧情保留粗估可改编为约180–232秒，当前参考60秒。"}})
                  .dump());

    // A user's override wins, clamped to 10..600; a zero override does not count.
    Json overridden = Json::array({draft_over(1, 1, 0, 1, 100), draft_over(2, 1, 100, 1, 200)});
    overridden[0]["planning_notes"] = Json{{"user_duration_override", Json{{"seconds", 900}}}};
    overridden[1]["planning_notes"] = Json{{"user_duration_override", Json{{"seconds", 0}}}};
    db::Requirement req;
    req.episode_duration_seconds = 45;
    S::_validate_source_distribution(overridden, {}, 2, &req, nullptr);
    // 900 is above the upper limit and becomes 600, and the authority changes so that readers know
    // a user chose the value.
    EXPECT_EQ(overridden[0]["planned_duration_seconds"], 600);
    EXPECT_EQ(overridden[0]["planning_notes"]["duration_authority"], "USER_ADJUSTED_REFERENCE");
    EXPECT_EQ(overridden[0]["planning_notes"]["adaptation_feasibility"]["reference_authority"],
              "USER_ADJUSTED_REFERENCE");
    EXPECT_EQ(overridden[1]["planned_duration_seconds"], 45); // the requirement's, without a selection
    EXPECT_EQ(overridden[1]["planning_notes"]["duration_authority"], "CUSTOMER_INITIAL_REFERENCE");

    Json none = Json::array();
    EXPECT_TRUE(S::_validate_source_distribution(none, {}, 0, nullptr, nullptr).empty());
    // Entries that are not objects are passed over. An object with unreadable fields is still
    // processed: its character count is text without a number, and its notes are an array that
    // gets replaced by an object.
    Json junk = Json::array({7, "x", Json{{"source_char_count", "abc"}, {"planning_notes", Json::array()}}});
    EXPECT_NO_THROW(S::_validate_source_distribution(junk, {}, 3, nullptr, nullptr));
    EXPECT_TRUE(junk[2]["planning_notes"].contains("adaptation_feasibility"));
}

// A block whose profile makes it one treatment: D dialogue, M montage, V visual action, C compressed
// narration, R dramatize.
PlanningBlock treated_block(int number, char kind, int seconds) {
    PlanningBlock b;
    b.unit_id = number;
    b.chapter_index = 1;
    b.start_offset = (number - 1) * 100;
    b.end_offset = number * 100;
    // The line break and indent are there to show that anchors collapse white space.
    b.text = fmt::format("第{}块\n  正文。", number);
    Json p = Json::object();
    p["source_chars"] = 100;
    // Dialogue is a matter of share: 25 of 100 characters make a dialogue block, while 17 leave it
    // to be dramatised.
    p["dialogue_chars"] = kind == 'D' ? 25 : (kind == 'R' ? 17 : 0);
    p["narrative_chars"] = kind == 'C' ? 90 : 50;
    p["action_beats"] = kind == 'V' ? 2 : 1;
    p["transition_cost"] = kind == 'M' ? 2 : 0;
    // Compressed narration combines 90 narration characters with a weaker boundary than the 0.9
    // given to the other kinds.
    p["boundary_strength"] = kind == 'C' ? 0.64 : 0.9;
    p["performance_seconds_nominal"] = seconds;
    b.capacity_profile = p;
    return b;
}

std::vector<std::string> treatments_of(const Json& plan) {
    std::vector<std::string> out;
    for (const auto& beat : plan) {
        out.push_back(beat["recommended_treatment"].get<std::string>());
    }
    return out;
}

// Each block starts as one beat, and beats are merged until at most eight remain. Nine blocks
// therefore force exactly one merge, and the two halves of the test show how the pair is chosen.
TEST(PlanBeats, AdaptationBeatsMergeDownToEight) {
    db::AdaptationPlanSelection sel;
    sel.compression_label = "高剧情保留";
    const std::string high = "高保留：保留主要事件过程、人物动机、情绪变化和关键对白，只压缩重复说明。";

    // Only the last two share a treatment: they merge, whatever their seconds.
    std::vector<PlanningBlock> blocks;
    const std::string kinds = "DMVCRDMVV";
    // The last two have by far the largest sum. If seconds decided first, a pair of ones would
    // merge instead, so this proves that an equal treatment takes precedence.
    const int seconds[] = {1, 1, 1, 1, 1, 1, 1, 50, 60};
    for (int i = 0; i < 9; ++i) {
        blocks.push_back(treated_block(i + 1, kinds[static_cast<std::size_t>(i)], seconds[i]));
    }
    Json drafts = Json::array({draft_over(1, 1, 0, 1, 900)});
    db::Requirement req;
    // The level is stored in lower case and comes back in upper case; the empty narration level
    // below turns into LOW.
    req.dialogue_level = "high";
    req.narration_level = "";
    S::_attach_adaptation_beat_plans(drafts, blocks, &req, &sel);
    const Json& notes = drafts[0]["planning_notes"];
    const Json& plan = notes["adaptation_beat_plan"];
    EXPECT_EQ(
        treatments_of(plan),
        (std::vector<std::string>{"DIALOGUE_CORE", "MONTAGE_BRIDGE", "VISUAL_ACTION", "COMPRESS_NARRATION",
                                  "DRAMATIZE", "DIALOGUE_CORE", "MONTAGE_BRIDGE", "VISUAL_ACTION"}));
    // A merged beat spans both units, joins their anchors and adds their seconds, 50 + 60 = 110,
    // unscaled under high retention. Beats are numbered from 1 after merging, so this one is
    // number 8.
    EXPECT_EQ(plan[7].dump(),
              Json({{"source_unit_start", "P0008"},
                    {"source_unit_end", "P0009"},
                    {"source_anchor", "第8块 正文。 第9块 正文。"},
                    {"recommended_treatment", "VISUAL_ACTION"},
                    {"recommended_treatments", {"VISUAL_ACTION"}},
                    {"estimated_performance_seconds", 110},
                    {"instruction", high + "把叙述转换成可见动作、反应和空间变化，避免旁白逐句复述。"},
                    {"beat_no", 8}})
                  .dump());
    EXPECT_EQ(notes["source_coverage_ledger"].dump(),
              Json({{"start_unit", "P0001"},
                    {"end_unit", "P0009"},
                    {"source_block_count", 9},
                    {"meaning", "原文归属与追溯范围，不代表逐句进入剧本"}})
                  .dump());
    // The policy repeats the retention sentence that opens each instruction, so the whole episode
    // and its single beats follow the same rule.
    const Json& policy = notes["adaptation_policy"];
    EXPECT_EQ(policy["source_is_not_script"], true);
    EXPECT_EQ(policy["local_delete_decision"], "PROHIBITED");
    EXPECT_EQ(policy["dialogue_level"], "HIGH");
    EXPECT_EQ(policy["narration_level"], "LOW");
    EXPECT_EQ(policy["retention_mode"], "HIGH");
    EXPECT_EQ(policy["retention_instruction"], high);
    EXPECT_EQ(policy["allowed_operations"].size(), 6u);

    // All neighbours differ: the pair with the smallest seconds sum becomes a mixed beat.
    std::vector<PlanningBlock> mixed;
    const std::string kinds2 = "DMVCRDMVC";
    // Blocks 5 and 6 sum to 3, against 11 and 12 for the pairs next to them and 20 for the others.
    const int seconds2[] = {10, 10, 10, 10, 1, 2, 10, 10, 10};
    for (int i = 0; i < 9; ++i) {
        mixed.push_back(treated_block(i + 1, kinds2[static_cast<std::size_t>(i)], seconds2[i]));
    }
    sel.compression_label = "适度压缩"; // seconds × 0.82
    Json second = Json::array({draft_over(1, 1, 0, 1, 900)});
    S::_attach_adaptation_beat_plans(second, mixed, nullptr, &sel);
    const Json& plan2 = second[0]["planning_notes"]["adaptation_beat_plan"];
    ASSERT_EQ(plan2.size(), 8u);
    EXPECT_EQ(plan2[4]["recommended_treatment"], "MIXED_ADAPTATION");
    // Both treatments are kept in reading order, so the mixed label does not hide what was
    // combined.
    EXPECT_EQ(plan2[4]["recommended_treatments"], Json({"DRAMATIZE", "DIALOGUE_CORE"}));
    EXPECT_EQ(plan2[4]["source_unit_start"], "P0005");
    EXPECT_EQ(plan2[4]["source_unit_end"], "P0006");
    // Seconds are scaled and rounded per block before they are added: 1 + 2 = 3. Scaling the sum
    // would give 2.46 and round to 2.
    EXPECT_EQ(plan2[4]["estimated_performance_seconds"], 3); // round(0.82) + round(1.64)
    EXPECT_EQ(plan2[4]["instruction"],
              "均衡压缩：保留主线因果、关键转折和情绪结果，合并同目标过程及重复叙述。"
              "组合使用动作、对白和压缩过渡，只保留推进当前小弧线的信息。");
    EXPECT_EQ(plan2[0]["estimated_performance_seconds"], 8);
    // Without a requirement the dialogue level defaults to MEDIUM.
    EXPECT_EQ(second[0]["planning_notes"]["adaptation_policy"]["dialogue_level"], "MEDIUM");

    // An episode without blocks gets an empty plan and ledger ends.
    Json empty = Json::array({draft_over(1, 9, 0, 9, 10)});
    S::_attach_adaptation_beat_plans(empty, blocks, nullptr, nullptr);
    EXPECT_EQ(empty[0]["planning_notes"]["adaptation_beat_plan"], Json::array());
    EXPECT_EQ(empty[0]["planning_notes"]["source_coverage_ledger"]["start_unit"], "");
    EXPECT_EQ(empty[0]["planning_notes"]["source_coverage_ledger"]["source_block_count"], 0);
}

// Each text gets the next 100 offsets of chapter 1 whatever its real length, so a draft from 100
// to 200 reads exactly the second text.
std::vector<PlanningBlock> text_blocks(const std::vector<std::string>& texts) {
    std::vector<PlanningBlock> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PlanningBlock b;
        b.unit_id = static_cast<int>(i) + 1;
        b.chapter_index = 1;
        b.start_offset = static_cast<int>(i) * 100;
        b.end_offset = b.start_offset + 100;
        b.text = texts[i];
        out.push_back(b);
    }
    return out;
}

// Reduces each flag to its path and term, which lets one comparison cover the number, the order
// and the content of the flags.
std::vector<std::string> flagged(const Json& flags) {
    std::vector<std::string> out;
    for (const auto& f : flags) {
        out.push_back(f["field_path"].get<std::string>() + ":" + f["term"].get<std::string>());
    }
    return out;
}

// A flag means that a draft states as fact something its source leaves open. It takes three
// things: an uncertain signal in the episode's source, a term that this source does not contain,
// and no qualifier shortly before the term.
TEST(PlanBeats, CertaintyAdvisories) {
    // The draft in run covers only the first text, whose silence and missing answer make the
    // source uncertain. The second text is neutral and is used alone at the end.
    const auto blocks = text_blocks({"他沉默了很久，没有回答。", "会议结束。"});
    auto run = [&](const std::string& core_event, Json notes = Json::object()) {
        Json d = draft_over(2, 1, 0, 1, 100);
        d["core_event"] = core_event;
        d["planning_notes"] = std::move(notes);
        Json drafts = Json::array({d});
        const Json flags = S::_validate_epistemic_certainty(drafts, blocks);
        // The draft must store what the call returns. The default array covers the case where
        // nothing is flagged and the key is absent.
        EXPECT_EQ(drafts[0]["planning_notes"].value("semantic_risk_flags", Json::array()), flags);
        return flags;
    };
    using V = std::vector<std::string>;
    // Flags follow the order of the terms, and one sentence can raise several.
    EXPECT_EQ(flagged(run("他的沉默导致计划失败")),
              (V{"episode.core_event:导致", "episode.core_event:失败"}));
    EXPECT_TRUE(run("他可能因此导致计划搁置").empty());
    // A hint says what someone suggests, so it softens an act such as betrayal, but it does not
    // soften a claim that one thing causes another.
    EXPECT_EQ(flagged(run("她暗示这会导致分裂")), (V{"episode.core_event:导致"})); // not for a causal term
    EXPECT_TRUE(run("她暗示他会背叛").empty());                                    // but for others
    // The distance runs from the start of the qualifier to the start of the term: 2 + 13 = 15
    // characters here and 2 + 12 = 14 in the next line. The whole qualifier must lie within the 14
    // characters before the term.
    EXPECT_EQ(flagged(run("可能一二三四五六七八九十一二三导致")), (V{"episode.core_event:导致"})); // 15 back
    EXPECT_TRUE(run("可能一二三四五六七八九十一二导致").empty());                                  // 14 back
    // The first unqualified occurrence flags once; a term of the source never flags.
    EXPECT_EQ(flagged(run("可能导致，一二三四五六七八九十一二三四导致，再导致")),
              (V{"episode.core_event:导致"}));
    EXPECT_TRUE(run("他没有回答").empty());

    Json notes = Json::object();
    notes["turning_point"] = "  背叛  ";
    notes["must_keep_events"] = {"平常", "凶手现身"};
    // This note repeats a term that is flagged elsewhere but raises nothing, so this field is not
    // among those examined.
    notes["boundary_risk"] = "背叛";
    notes["capacity_review"] = Json{{"message", "陷害"}};
    // Earlier flags are replaced and not read as text, otherwise a flagged term would flag itself
    // again on the next run.
    notes["semantic_risk_flags"] = Json::array({Json{{"term", "欺骗"}}});
    // Paths name the exact place: list items carry an index from 0 and nested messages a dotted
    // name. The spaces around the first term do not matter.
    const Json flags = run("平常的一天", notes);
    EXPECT_EQ(flagged(flags), (V{"episode.planning_notes.turning_point:背叛",
                                 "episode.planning_notes.must_keep_events[1]:凶手",
                                 "episode.planning_notes.capacity_review.message:陷害"}));
    EXPECT_EQ(flags[0].dump(),
              Json({{"code", "POSSIBLE_CERTAINTY_UPGRADE"},
                    {"severity", "warning"},
                    {"blocking", false},
                    {"episode_index", 2},
                    {"field_path", "episode.planning_notes.turning_point"},
                    {"term", "背叛"},
                    {"message", "episode.planning_notes.turning_"
                                "point出现“背叛”，原文同时含不确定信号；该项仅供复核，不作为生成失败依据。"}})
                  .dump());

    // A source without any ambiguity marker clears earlier flags.
    Json plain = Json::array({draft_over(1, 1, 100, 1, 200)});
    plain[0]["core_event"] = "导致失败";
    plain[0]["planning_notes"] = Json{{"semantic_risk_flags", Json::array({1})}};
    EXPECT_TRUE(S::_validate_epistemic_certainty(plain, blocks).empty());
    EXPECT_FALSE(plain[0]["planning_notes"].contains("semantic_risk_flags"));
}

// A quotation in a draft should come from that episode's own source. A finding needs the quoted
// words to be absent there and present in other blocks.
TEST(PlanBeats, CrossEpisodeQuotations) {
    const auto blocks = text_blocks({"林舟推门而入。", "她说：“我 早就知道了。” 然后离开。", "雨停了。"});
    // Episode 1 owns the first text and episode 2 the other two, so each can quote from the other.
    Json drafts = Json::array({draft_over(1, 1, 0, 1, 100), draft_over(2, 1, 100, 1, 300)});
    // The source has a space inside this sentence and the draft does not, so white space must be
    // ignored when the two are compared.
    drafts[0]["core_event"] = "她说“我早就知道了。”";    // in the next episode
    drafts[0]["opening_hook"] = "「林舟推门而入」";      // local
    // Repeating a quotation in another field of the same episode adds no second finding; the first
    // field is the one reported.
    drafts[0]["ending_suspense"] = "『我早就知道了。』"; // the same quote again
    drafts[0]["planning_notes"] = Json{{"character_state_change", Json{{"林舟", "想起'雨停了。'这句"}}},
                                       {"stage_result", "“雨停了。”"},         // too short a quotation
                                       {"turning_point", "“从未写下的话语”"}}; // in no source
    // The check also works backwards: episode 2 may not quote episode 1.
    drafts[1]["core_event"] = "“林舟推门而入。”";
    const Json findings = S::_validate_episode_source_grounding(drafts, blocks);
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(
        findings[0].dump(),
        Json({{"code", "CROSS_EPISODE_SOURCE_LEAK"},
              {"severity", "YELLOW"},
              {"blocking", false},
              {"episode_index", 1},
              {"field_path", "episode.core_event"},
              {"quote", "我早就知道了。"},
              {"message", "episode.core_event引用的原句属于其他分集原文，请复核是否把相邻集内容带入本集。"}})
            .dump());
    EXPECT_EQ(findings[1]["episode_index"], 2);
    // Each draft stores only its own findings, although the returned list covers all episodes.
    EXPECT_EQ(drafts[0]["planning_notes"]["source_grounding_review"], Json::array({findings[0]}));

    // With the quotation gone, a second run must remove the old review from the notes.
    drafts[1]["core_event"] = "平常";
    S::_validate_episode_source_grounding(drafts, blocks);
    EXPECT_FALSE(drafts[1]["planning_notes"].contains("source_grounding_review"));

    // A mapping of state changes is read through its values.
    Json mapped = Json::array({draft_over(1, 1, 0, 1, 100)});
    mapped[0]["planning_notes"] = Json{{"character_state_change", Json{{"林舟", "想起「雨停了。天晴」"}}}};
    // At six characters this sentence is long enough to count as a quotation, unlike the
    // four-character one above. No draft owns the second text, so being outside the episode's
    // range is enough for a finding.
    const auto more = text_blocks({"林舟推门而入。", "雨停了。天晴"});
    const Json leak = S::_validate_episode_source_grounding(mapped, more);
    ASSERT_EQ(leak.size(), 1u);
    // The path stops at the field and does not include the key of the mapping.
    EXPECT_EQ(leak[0]["field_path"], "episode.planning_notes.character_state_change");
}

// The ledger gives an episode a few short source quotations: the first sentence of up to three
// blocks, taken from the beginning, the middle and the end.
TEST(PlanBeats, QuoteLedger) {
    const auto blocks =
        text_blocks({"  林舟\n推门。而入", "   ", "雨停了", "她说：“走吧！”他点头。", "林舟\n推门。再来"});
    const Json one = S::_source_quote_ledger(draft_over(1, 1, 0, 1, 100), blocks);
    // The quote is trimmed and its line break becomes a space, which leaves 6 characters. The end
    // offset is the block's start plus that length, so it measures the cleaned quote and not the
    // raw text.
    EXPECT_EQ(one.dump(), Json::array({Json{{"start_offset", 0},
                                            {"end_offset", 6},
                                            {"quote", "林舟 推门。"},
                                            {"authority", "QUOTE_ONLY"}}})
                              .dump());
    // Of the non-blank blocks 1, 3, 4 and 5 those at positions 0, 2 and 3; block 5 repeats the quote of
    // block 1 and is skipped.
    const Json all = S::_source_quote_ledger(draft_over(1, 1, 0, 1, 500), blocks);
    ASSERT_EQ(all.size(), 2u);
    // The closing quotation mark after the sentence end stays with the sentence, which makes 8
    // characters and the range 300 to 308.
    EXPECT_EQ(all[1]["quote"], "她说：“走吧！”");
    EXPECT_EQ(all[1]["start_offset"], 300);
    EXPECT_EQ(all[1]["end_offset"], 308);
    // The only block in this range is blank, so there is nothing to quote.
    EXPECT_TRUE(S::_source_quote_ledger(draft_over(1, 1, 100, 1, 200), blocks).empty());
}

// Drafts may hold any Json, so a wrong type has to be read as a missing value. Each entry below
// breaks a different assumption.
TEST(PlanBeats, DraftsOfAnyShapeNeverFail) {
    const auto blocks = make_blocks(6, 3);
    // The offset 1e300 lies far outside the range of int, where a direct conversion would be
    // undefined behaviour in C++. The last entry has a valid range but broken notes, so it is the
    // one that still gets a full beat plan.
    Json drafts =
        Json::array({7, "x", nullptr, Json::object(),
                     Json{{"planning_notes", "x"},
                          {"core_event", 5},
                          {"start_chapter", "abc"},
                          {"episode_index", Json::array({1})},
                          {"end_chapter", 2},
                          {"end_offset", 1e300}},
                     Json{{"planning_notes", Json{{"capacity_profile", "x"},
                                                  {"user_duration_override", 5},
                                                  {"character_state_change", Json::array({nullptr})}}},
                          {"start_chapter", 1},
                          {"end_chapter", 2},
                          {"end_offset", 300}}});
    // The steps share one array, so each later step also meets the notes that the earlier ones
    // wrote into the broken drafts.
    EXPECT_NO_THROW({
        S::_validate_source_distribution(drafts, blocks, 2, nullptr, nullptr);
        S::_attach_adaptation_beat_plans(drafts, blocks, nullptr, nullptr);
        S::_validate_epistemic_certainty(drafts, blocks);
        S::_validate_episode_source_grounding(drafts, blocks);
        S::_validate_must_keep_event_assignment(drafts, Json::array());
        S::_validate_must_keep_event_assignment(
            drafts, Json{{"compression_strategy", Json{{"must_keep_events", 3}}}});
        for (const auto& d : drafts) {
            S::_source_quote_ledger(d, blocks);
        }
    });
    // The missing start offset counts as 0, so the range covers both chapters. The six blocks are
    // alike but stay six beats, because merging begins only above eight.
    EXPECT_EQ(drafts[5]["planning_notes"]["adaptation_beat_plan"].size(), 6u);
    // An entry that is not an object is left as it was, not replaced by an empty draft.
    EXPECT_EQ(drafts[0], 7);
    // An object in place of the array is ignored as a whole, even though it has a key for
    // episodes.
    Json not_a_list = Json{{"episodes", 1}};
    EXPECT_NO_THROW({
        S::_validate_source_distribution(not_a_list, blocks, 1, nullptr, nullptr);
        S::_attach_adaptation_beat_plans(not_a_list, blocks, nullptr, nullptr);
        S::_validate_epistemic_certainty(not_a_list, blocks);
        S::_validate_episode_source_grounding(not_a_list, blocks);
    });
}

} // namespace
} // namespace zorvan::test
