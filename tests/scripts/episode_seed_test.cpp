// Episode seed numbers, evidence, hash; the creative compiler's report, rosters, ledger and self check.

#include "script_fixture.h"

#include <functional>
#include <gtest/gtest.h>

namespace zorvan::test_scripts {
namespace {

// Sample profile passed under planning_notes["capacity_profile"]. Tests that need a different
// value copy it first, so the numbers expected for one case cannot leak into another.
const Json CAPACITY =
    Json{{"source_chars", 1200}, {"dialogue_chars", 0},         {"action_beats", 6},
         {"transition_cost", 2}, {"spoken_chars_nominal", 150}, {"performance_seconds_nominal", 70},
         {"source_hash", ""}};

// Builds a complete set of inputs from the fixture's plan and source, so each test overrides just
// what it studies. The beat sheet is derived from the same source text, which is why its anchors
// can be found there verbatim; a test that replaces source_text or beat_sheet alone breaks that
// link on purpose.
EpisodeSeedInputs inputs(int target = 60, int low = 45, int high = 75, Json notes = Json::object()) {
    EpisodeSeedInputs in;
    in.episode = plan();
    in.source_text = SOURCE;
    in.beat_sheet = S::_build_episode_beat_sheet(in.episode, SOURCE, nullptr);
    in.target_seconds = target;
    in.duration_min_seconds = low;
    in.duration_max_seconds = high;
    in.planning_notes = std::move(notes);
    return in;
}

// Expected values for one seed, filled by position. The order must match both numbers() and the
// brace lists in the tests: the fields are nearly all int, so two swapped entries still compile
// and simply compare the wrong quantities.
struct Numbers {
    int preferred_min, preferred_max, action, transition, spoken_min, spoken_target, spoken_max;
    std::string load;
    int scenes_max;
};

Numbers numbers(const EpisodeSeedV3& s) {
    return {s.preferred_duration_min_seconds,
            s.preferred_duration_max_seconds,
            s.action_seconds_target,
            s.transition_seconds_target,
            s.spoken_chars_min,
            s.spoken_chars_target,
            s.spoken_chars_max,
            s.performance_load,
            s.recommended_scene_count_max};
}

// Uses EXPECT rather than ASSERT so one run reports every number that differs, each tagged with
// the case name. The minimum scene count is not part of Numbers because it must be 1 in all the
// cases checked here.
void expect_numbers(const EpisodeSeedV3& s, const Numbers& n, const std::string& name) {
    const Numbers got = numbers(s);
    EXPECT_EQ(got.preferred_min, n.preferred_min) << name;
    EXPECT_EQ(got.preferred_max, n.preferred_max) << name;
    EXPECT_EQ(got.action, n.action) << name;
    EXPECT_EQ(got.transition, n.transition) << name;
    EXPECT_EQ(got.spoken_min, n.spoken_min) << name;
    EXPECT_EQ(got.spoken_target, n.spoken_target) << name;
    EXPECT_EQ(got.spoken_max, n.spoken_max) << name;
    EXPECT_EQ(got.load, n.load) << name;
    EXPECT_EQ(got.scenes_max, n.scenes_max) << name;
    EXPECT_EQ(s.recommended_scene_count_min, 1) << name;
}

TEST(EpisodeSeed, NumbersWithAndWithoutCapacity) {
    const EpisodeSeedV3 with =
        EpisodeSeedBuilder::build(inputs(60, 45, 75, Json{{"capacity_profile", CAPACITY}}));
    // The preferred band lies 9 seconds either side of the 60 second target, 51 to 69, inside the
    // allowed 45 to 75. The profile changes the spoken range, action and transition time, load and
    // scene count, but not this band.
    expect_numbers(with, {51, 69, 6, 3, 102, 150, 179, "MEDIUM", 3}, "with capacity");
    // The basis repeats the profile's figures that the numbers rest on; source_hash is left out of
    // it.
    EXPECT_EQ(with.capacity_basis, (Json{{"source_chars", 1200},
                                         {"dialogue_chars", 0},
                                         {"action_beats", 6},
                                         {"transition_cost", 2},
                                         {"performance_seconds_nominal", 70},
                                         {"spoken_chars_nominal", 150}}));

    const EpisodeSeedV3 without = EpisodeSeedBuilder::build(inputs());
    // With no profile the band stays at 51 to 69, but the spoken range widens from 102-179 to
    // 99-240 characters, transition time drops to 0 and the load to LOW. The basis is then an
    // empty object, not null.
    expect_numbers(without, {51, 69, 3, 0, 99, 170, 240, "LOW", 2}, "without capacity");
    EXPECT_EQ(without.capacity_basis, Json::object());

    // A capacity profile whose source_chars is 0 does not count.
    Json empty_capacity = CAPACITY;
    empty_capacity["source_chars"] = 0;
    // Just the spoken range falls back to 99, 170 and 240 here. Action 6, transition 3, MEDIUM
    // load and 3 scenes still match the run with the full profile, so the two groups of numbers
    // must be kept apart when changing how a profile is read.
    expect_numbers(EpisodeSeedBuilder::build(inputs(60, 45, 75, Json{{"capacity_profile", empty_capacity}})),
                   {51, 69, 6, 3, 99, 170, 240, "MEDIUM", 3}, "zero source chars");
}

TEST(EpisodeSeed, PreferredBandsAtTheEdges) {
    // A target of 30 lies below the allowed 40 to 75, so both ends of the preferred band are
    // pulled up to 40 and the band collapses to one value instead of leaving the allowed range.
    const EpisodeSeedV3 short_one = EpisodeSeedBuilder::build(inputs(30, 40, 75));
    EXPECT_EQ(short_one.preferred_duration_min_seconds, 40);
    EXPECT_EQ(short_one.preferred_duration_max_seconds, 40);
    // The opposite edge: a target of 120 with a range of exactly 83 gives 83 for both ends. Equal
    // limits are valid input.
    const EpisodeSeedV3 long_one = EpisodeSeedBuilder::build(inputs(120, 83, 83));
    EXPECT_EQ(long_one.preferred_duration_min_seconds, 83);
    EXPECT_EQ(long_one.preferred_duration_max_seconds, 83);
    EXPECT_EQ(long_one.recommended_scene_count_max, 5);
    // Degenerate inputs are lifted to at least 1 second.
    const EpisodeSeedV3 zero = EpisodeSeedBuilder::build(inputs(0, 0, -5));
    EXPECT_EQ(zero.target_seconds, 1);
    EXPECT_EQ(zero.duration_min_seconds, 1);
    EXPECT_EQ(zero.duration_max_seconds, 1);
}

TEST(EpisodeSeed, EvidenceAnchorsAndSampleSentences) {
    // Anchors of the beat sheet found verbatim in the source.
    EpisodeSeedV3 seed = EpisodeSeedBuilder::build(inputs());
    EXPECT_EQ(seed.source_evidence,
              (std::vector<std::string>{"夜里，林舟推开仓库的门。", "他举起手电，照见墙上的暗格。",
                                        "暗格里传出三下敲击声。"}));
    // The hook comes from the first beat and the cliffhanger from the last. The cliffhanger is
    // also repeated in required_state_out, so the two must stay equal.
    EXPECT_EQ(seed.opening_hook, "夜里，林舟推开仓库的门。");
    EXPECT_EQ(seed.ending_cliffhanger, "暗格里传出三下敲击声。");
    EXPECT_EQ(seed.required_state_out, (Json{{"ending_cliffhanger", "暗格里传出三下敲击声。"}}));

    // No anchor in the source: sentences 0, n/2 and n-1, each cut to 100 characters.
    EpisodeSeedInputs in = inputs();
    // Neither beat yields an anchor present in the new source: the first names a sentence from
    // elsewhere and the second has no anchor at all. That pushes evidence onto sampled sentences,
    // and the same `in` keeps this beat sheet for the next two sources.
    in.beat_sheet =
        Json::array({Json{{"source_anchor", "别处的句子"}, {"event", "别处"}}, Json{{"event", "结尾事件"}}});
    in.source_text = "一。二。" + std::string(120, 'z') + "。四！五？";
    seed = EpisodeSeedBuilder::build(in);
    // The source splits into five sentences, so indexes 0, 2 and 4 are taken. The middle one is
    // 120 letters plus its full stop and is cut to 100 letters. Limits count characters, and the
    // closing mark stays on short sentences.
    EXPECT_EQ(seed.source_evidence, (std::vector<std::string>{"一。", std::string(100, 'z'), "五？"}));
    // Hook and cliffhanger do not need to occur in the source. The first beat's anchor is used as
    // it stands, and the last beat, lacking an anchor, falls back to its event text.
    EXPECT_EQ(seed.opening_hook, "别处的句子");
    EXPECT_EQ(seed.ending_cliffhanger, "结尾事件");
    in.source_text = "一。二。";
    // With two sentences the sampled indexes are 0, 1 and 1; the repeat is dropped, leaving two
    // entries.
    EXPECT_EQ(EpisodeSeedBuilder::build(in).source_evidence, (std::vector<std::string>{"一。", "二。"}));
    in.source_text = "只有一句";
    // Text without a closing mark still counts as one sentence, and all three indexes fall on 0,
    // so it appears once.
    EXPECT_EQ(EpisodeSeedBuilder::build(in).source_evidence, (std::vector<std::string>{"只有一句"}));

    // Empty source and no beats: no evidence and empty anchors.
    in.source_text = "   ";
    in.beat_sheet = Json::array();
    seed = EpisodeSeedBuilder::build(in);
    EXPECT_TRUE(seed.source_evidence.empty());
    EXPECT_EQ(seed.opening_hook, "");
    EXPECT_EQ(seed.ending_cliffhanger, "");

    // At most five anchors.
    in.source_text = "甲。乙。丙。丁。戊。己。";
    in.beat_sheet = Json::array();
    // Each of the six anchors occurs in the source, so the limit alone removes the last one, and
    // the order of the beats is kept.
    for (const char* a : {"甲", "乙", "丙", "丁", "戊", "己"}) {
        in.beat_sheet.push_back(Json{{"source_anchor", a}});
    }
    EXPECT_EQ(EpisodeSeedBuilder::build(in).source_evidence,
              (std::vector<std::string>{"甲", "乙", "丙", "丁", "戊"}));
}

TEST(EpisodeSeed, BeatsEventsAndContract) {
    EpisodeSeedInputs in = inputs();
    // The bare 3 is not an object and is skipped. Numbering follows the beats that are kept, so
    // the fourth array item becomes the third beat and gets B03, not B04.
    in.beat_sheet =
        Json::array({Json{{"event", "甲开门"}, {"must_keep", true}, {"x", 1}}, 3,
                     Json{{"beat_id", " X9 "}, {"adaptation_treatment", "drop"}, {"event", "乙"}},
                     Json{{"coverage_requirement", "optional"}, {"event", "丙"}, {"must_keep", true}}});
    // Covers cleaning and merging: padded text, an empty entry, and one event listed both as
    // forbidden and as deferred.
    in.planning_notes = Json{{"must_keep_events", Json::array({" 丙 ", "丁", ""})},
                             {"forbidden_events", Json::array({"下一集的事"})},
                             {"deferred_events", Json::array({"下一集的事", "后来的事"})}};
    in.previous_ledger = ledger();
    // Mixes filled fields with an empty string, object, array and null, to show which of them
    // reach the series contract.
    in.adaptation_blueprint = Json{{"story_premise", ""},
                                   {"genre_tone", "悬疑"},
                                   {"authority_manifest", Json::object()},
                                   {"compression_strategy", Json::array()},
                                   {"series_dramatic_contract", Json{{"a", 1}}},
                                   {"character_adaptation_plan", Json::array({"林舟"})},
                                   {"foreshadowing_migration", nullptr}};
    in.episode.episode_title = "  夜探  ";
    const EpisodeSeedV3 seed = EpisodeSeedBuilder::build(in);
    ASSERT_EQ(seed.dramatic_beats.size(), 3u);
    // The builder adds beat_no, beat_id and coverage_requirement to what the beat already holds.
    // Keys it does not know, such as x, pass through unchanged.
    EXPECT_EQ(seed.dramatic_beats[0], (Json{{"event", "甲开门"},
                                            {"must_keep", true},
                                            {"x", 1},
                                            {"beat_no", 1},
                                            {"beat_id", "B01"},
                                            {"coverage_requirement", "REQUIRED"}}));
    // A given id is kept once trimmed. The lower-case "drop" treatment makes the beat OPTIONAL
    // although no coverage was stated.
    EXPECT_EQ(seed.dramatic_beats[1]["beat_id"], "X9");
    EXPECT_EQ(seed.dramatic_beats[1]["coverage_requirement"], "OPTIONAL");
    EXPECT_EQ(seed.dramatic_beats[2]["beat_id"], "B03");
    // An explicit "optional" is put in upper case and wins over must_keep being true on the same
    // beat.
    EXPECT_EQ(seed.dramatic_beats[2]["coverage_requirement"], "OPTIONAL");
    // Events from the planning notes come first, trimmed and without blanks; the event of the
    // must_keep beat is then appended. 丙 appears in both places but is listed once.
    EXPECT_EQ(seed.must_keep_events, (std::vector<std::string>{"丙", "丁", "甲开门"}));
    // Deferred events count as forbidden for this episode. They follow the forbidden ones, and the
    // shared entry is not repeated.
    EXPECT_EQ(seed.forbidden_events, (std::vector<std::string>{"下一集的事", "后来的事"}));
    EXPECT_EQ(seed.state_in, ledger());
    EXPECT_EQ(seed.source_ranges, std::vector<std::string>{"CH3-CH5"});
    EXPECT_EQ(seed.episode_title, "夜探");
    // Empty values of each kind are left out of the contract, so what remains is the three fields
    // with content.
    EXPECT_EQ(seed.series_adaptation_contract, (Json{{"genre_tone", "悬疑"},
                                                     {"character_adaptation_plan", Json::array({"林舟"})},
                                                     {"series_dramatic_contract", Json{{"a", 1}}}}));
    // The blueprint names 林舟, yet the character list stays empty. Names do not flow from the
    // blueprint into the lists that drive the compiler's name rules.
    EXPECT_TRUE(seed.allowed_characters.empty() && seed.allowed_locations.empty() &&
                seed.known_props.empty());

    // Ill-typed optional inputs count as empty.
    EpisodeSeedInputs odd = inputs();
    odd.planning_notes = "x";
    odd.adaptation_blueprint = Json::array();
    odd.story_context = 5;
    odd.previous_ledger = "y";
    odd.beat_sheet = "not a list";
    // Just state_in and the beats are checked afterwards; for the other ill-typed fields the test
    // shows that build returns instead of throwing.
    const EpisodeSeedV3 plain = EpisodeSeedBuilder::build(odd);
    EXPECT_EQ(plain.state_in, Json::object());
    EXPECT_TRUE(plain.dramatic_beats.empty());
}

TEST(EpisodeSeed, PromptDictAndHash) {
    // a and b come from separate but equal inputs and c differs in one event. Equal content must
    // therefore give an equal hash, and a change in a single list entry must show in it.
    const EpisodeSeedV3 a =
        EpisodeSeedBuilder::build(inputs(60, 45, 75, Json{{"must_keep_events", Json::array({"甲"})}}));
    const EpisodeSeedV3 b =
        EpisodeSeedBuilder::build(inputs(60, 45, 75, Json{{"must_keep_events", Json::array({"甲"})}}));
    const EpisodeSeedV3 c =
        EpisodeSeedBuilder::build(inputs(60, 45, 75, Json{{"must_keep_events", Json::array({"乙"})}}));
    EXPECT_EQ(a.seed_hash, b.seed_hash);
    EXPECT_NE(a.seed_hash, c.seed_hash);
    EXPECT_EQ(a.seed_hash.size(), 64u);
    EXPECT_EQ(a.seed_hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EpisodeSeedV3 rehashed = a;
    rehashed.seed_hash = "changed";
    EXPECT_EQ(rehashed.compute_hash(), a.seed_hash); // the hash covers every field but itself

    const Json dict = a.to_prompt_dict();
    std::vector<std::string> keys;
    for (auto it = dict.begin(); it != dict.end(); ++it) {
        keys.push_back(it.key());
    }
    // Keys are gathered in iteration order and compared as a vector, so their order is fixed as
    // well as their names. A new field needs its place in this list, and seed_hash stays last.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version",
                                              "source_authority",
                                              "guidance_authority",
                                              "episode_index",
                                              "episode_title",
                                              "target_seconds",
                                              "duration_min_seconds",
                                              "duration_max_seconds",
                                              "preferred_duration_min_seconds",
                                              "preferred_duration_max_seconds",
                                              "spoken_chars_min",
                                              "spoken_chars_target",
                                              "spoken_chars_max",
                                              "action_seconds_target",
                                              "transition_seconds_target",
                                              "recommended_scene_count_min",
                                              "recommended_scene_count_max",
                                              "performance_load",
                                              "capacity_basis",
                                              "source_ranges",
                                              "source_evidence",
                                              "must_keep_events",
                                              "forbidden_events",
                                              "opening_hook",
                                              "ending_cliffhanger",
                                              "allowed_characters",
                                              "allowed_locations",
                                              "known_props",
                                              "state_in",
                                              "required_state_out",
                                              "series_adaptation_contract",
                                              "dramatic_beats",
                                              "seed_hash"}));
    EXPECT_EQ(dict["schema_version"], EpisodeSeedBuilder::SCHEMA_VERSION);
    EXPECT_EQ(dict["source_authority"], "AUTHORIZED_EPISODE_SOURCE");
    EXPECT_EQ(dict["guidance_authority"], "MODEL_CREATIVE_GUIDANCE");
}

// ---- creative compiler -------------------------------------------------------------------------

EpisodeSeedV3 compiler_seed() {
    EpisodeSeedInputs in = inputs();
    in.beat_sheet = Json::array({
        Json{{"beat_id", "B01"},
             {"source_anchor", "林舟推开仓库的门"},
             {"adaptation_treatment", "DIALOGUE_CORE"},
             {"adaptation_instruction", "压成对白"}},
        Json{{"beat_id", "B02"},
             {"source_anchor", "暗格里传出三下敲击声"},
             {"adaptation_treatment", "DRAMATIZE"}},
        Json{{"beat_id", "B03"}, {"event", "可删的过场"}, {"adaptation_treatment", "DROP"}},
    });
    return EpisodeSeedBuilder::build(in);
}

// An answer that compiles to GREEN, built anew on each call so tests can change their copy. It
// carries some untidy input on purpose: a scene number given as the string "3", an adaptation
// entry with a blank type, and a bare string among the entries.
Json creative_answer() {
    const Json beats =
        Json::array({line("ACTION", "", "林舟推开门。"), line("DIALOGUE", "林舟", "有人吗？")});
    return Json{
        {"title", "第1集：夜探"},
        {"opening_hook", "林舟推开仓库的门。"},
        {"scenes", Json::array({scene("仓库门口", beats), scene("仓库", beats), scene("暗格前", beats)})},
        {"ending_cliffhanger", "暗格里传出敲击声。"},
        {"director_report",
         Json{{"beat_coverage",
               Json::array({Json{{"beat_id", "B01"}, {"scene_no", 1}, {"realization", "林舟推门喊话"}},
                            Json{{"beat_id", "B02"}, {"scene_no", "3"}, {"realization", "敲击声响起"}}})},
              {"fact_checks", Json::array({Json{{"beat_id", "B01"},
                                                {"subject", "林舟"},
                                                {"claim", "林舟推开了门"},
                                                {"source_evidence", "林舟推开仓库的门"},
                                                {"verdict", "SUPPORTED"}}})},
              {"adaptation_changes",
               Json::array(
                   {Json{{"type", "合并"}, {"source", "两段"}, {"adaptation", "一场"}, {"reason", "节奏"}},
                    Json{{"type", ""}, {"source", "a"}, {"adaptation", "b"}, {"reason", ""}}, "x"})},
              {"state_out", Json{{"character_states", Json::array({"林舟：手电没电"})},
                                 {"props", Json::array({"钥匙", "手电"})},
                                 {"foreshadowing", Json::array({"敲击声"})}}}}},
    };
}

// Returns a reference into the answer, so writing through it changes that answer. It is usable
// only while the answer lives and still holds its report.
Json& report_of(Json& a) {
    return a["director_report"];
}

TEST(CreativeCompiler, GreenReportCompilesIntoTheSavedShape) {
    const EpisodeSeedV3 seed = compiler_seed();
    const Json out = CreativeScriptCompiler::complete(creative_answer(), seed, ledger(), SOURCE);
    // The report is working material: its content is spread over the saved fields and the key
    // itself is removed.
    EXPECT_FALSE(out.contains("director_report"));
    // Evidence is taken from the report's fact checks. The seed's own anchors, which would give
    // two entries, are not used while a check supplies evidence.
    EXPECT_EQ(out["source_evidence"], Json::array({"林舟推开仓库的门"}));
    // The one complete entry of the report is kept and the two malformed ones are dropped. The
    // DIALOGUE_CORE beat then adds its own entry: treatment as type, anchor as source, realization
    // from the coverage as adaptation, instruction as reason. The DRAMATIZE and DROP beats add
    // none.
    EXPECT_EQ(
        out["adaptation_changes"],
        Json::array({Json{{"type", "合并"}, {"source", "两段"}, {"adaptation", "一场"}, {"reason", "节奏"}},
                     Json{{"type", "DIALOGUE_CORE"},
                          {"source", "林舟推开仓库的门"},
                          {"adaptation", "林舟推门喊话"},
                          {"reason", "压成对白"}}}));
    // The ledger accumulates: character states run from the previous ledger through the report's
    // state_out to a generated line placing 林舟 at the last scene's location. Foreshadowing ends
    // with the episode's cliffhanger, and a prop named twice is stored once.
    EXPECT_EQ(out["continuity_ledger"],
              (Json{{"time", "夜"},
                    {"location", "暗格前"},
                    {"character_states",
                     Json::array({"林舟：警觉", "林舟：手电没电", "林舟：本集结束时位于暗格前"})},
                    {"abilities", Json::array()},
                    {"props", Json::array({"手电", "钥匙"})},
                    {"foreshadowing", Json::array({"敲击声", "暗格里传出敲击声。"})}}));
    EXPECT_EQ(out["self_check"], (Json{{"risk_level", "GREEN"},
                                       {"issues", Json::array()},
                                       {"auto_fixes", Json::array()},
                                       {"decision_question", ""}}));
    EXPECT_EQ(read_and_check(out)["self_check"]["risk_level"], "GREEN");
}

TEST(CreativeCompiler, RiskFromCoverageAndFacts) {
    const EpisodeSeedV3 seed = compiler_seed();
    const std::string missing_b02 =
        "导演核验报告未标注第4步节拍B02的落地场景；请核对剧本正文，不据此直接判定剧情缺失。";
    // compiled_issues is compared right after complete(), checked_risk after the result has also
    // passed through read_and_check(). The two stages can rate the same answer differently.
    struct Case {
        std::string name;
        std::function<void(Json&)> mutate;
        Json compiled_issues;
        std::string checked_risk;
    };
    // The first two cases make the B02 entry unusable, as the answer has three scenes and a
    // realization of blanks counts as none. Both give the same issue, which says the report lacks
    // the label and not that the scene is missing.
    const std::vector<Case> cases = {
        {"beat pointed at scene 9", [](Json& a) { report_of(a)["beat_coverage"][1]["scene_no"] = 9; },
         Json::array({missing_b02}), "YELLOW"},
        {"blank realization", [](Json& a) { report_of(a)["beat_coverage"][1]["realization"] = " "; },
         Json::array({missing_b02}), "YELLOW"},
        {"conflict with traceable evidence",
         [](Json& a) {
             // The lower-case verdict is recognised and the claim is trimmed before it goes into
             // the message. The evidence is a piece of the source, so the conflict itself is what
             // gets reported.
             report_of(a)["fact_checks"].push_back(Json{{"subject", "林舟"},
                                                        {"claim", " 林舟打开了暗格 "},
                                                        {"source_evidence", "照见墙上的暗格"},
                                                        {"verdict", "conflict"}});
         },
         Json::array({"原文事实冲突：林舟打开了暗格"}), "RED"},
        {"untraceable conflict",
         [](Json& a) {
             // Replaces the whole list, so this is the sole check. Its evidence does not occur in
             // the source, and that is reported in place of the claimed conflict.
             report_of(a)["fact_checks"] = Json::array({Json{{"subject", "林舟"},
                                                             {"claim", "x"},
                                                             {"source_evidence", "月亮升起来了"},
                                                             {"verdict", "CONFLICT"}}});
         },
         Json::array({"原文事实证据无法在本集授权原文中追溯。"}), "RED"},
        {"conflict without evidence",
         [](Json& a) {
             // Without evidence there is nothing to trace, so the conflict is still reported, with
             // 该事实 standing in for the absent claim.
             report_of(a)["fact_checks"].push_back(Json{{"verdict", "CONFLICT"}});
         },
         Json::array({"原文事实冲突：该事实"}), "RED"},
    };
    for (const auto& c : cases) {
        Json a = creative_answer();
        c.mutate(a);
        const Json out = CreativeScriptCompiler::complete(a, seed, nullptr, SOURCE);
        EXPECT_EQ(out["self_check"]["issues"], c.compiled_issues) << c.name;
        // The compiler rates each of these cases RED and asks the decision question. Reading the
        // result back lowers a missing coverage label to YELLOW, while the fact conflicts stay
        // RED.
        EXPECT_EQ(out["self_check"]["risk_level"], "RED") << c.name;
        EXPECT_EQ(out["self_check"]["decision_question"],
                  "本集存在关键节拍遗漏或事实归属冲突，是否定向修正本集？")
            << c.name;
        EXPECT_EQ(read_and_check(out)["self_check"]["risk_level"], c.checked_risk) << c.name;
    }
}

TEST(CreativeCompiler, RostersAreRepairedFromLines) {
    Json a = creative_answer();
    // Sets up one scene with the different kinds of names: a present character, the filler NONE,
    // someone on the phone, a speaker missing from the roster, and the narrator 旁白.
    a["scenes"][0]["characters"] = Json::array({"林舟", "NONE", "王五（电话）"});
    a["scenes"][0]["beats"].push_back(line("DIALOGUE", "王五（电话）", "别进去。"));
    a["scenes"][0]["beats"].push_back(line("DIALOGUE", "阿婆", "谁在外面？"));
    a["scenes"][0]["beats"].push_back(line("DIALOGUE", "旁白", "夜更深了。"));
    a["scenes"][1].erase("props");
    a["scenes"][2]["characters"] = Json::array(); // no roster but dialogue: left to the reader
    const Json out = CreativeScriptCompiler::complete(a, compiler_seed(), nullptr, SOURCE);
    // NONE is removed, the phone voice moves to the off-screen list, and 阿婆 is added because she
    // speaks. The narrator speaks too but is not a character on stage.
    EXPECT_EQ(out["scenes"][0]["characters"], Json::array({"林舟", "阿婆"}));
    EXPECT_EQ(out["scenes"][0]["offscreen_characters"], Json::array({"王五（电话）"}));
    EXPECT_EQ(out["scenes"][1]["props"], Json::array());
    EXPECT_EQ(out["scenes"][2]["characters"], Json::array());
    // The count is of scenes whose roster was filled in. Scene 2 merely got an empty props list
    // and scene 3 kept its empty roster, so it stays at 1.
    EXPECT_EQ(out["self_check"]["auto_fixes"], Json::array({"已根据可见动作自动补齐1个场景的人物名单。"}));
    const Json checked = read_and_check(out);
    // The reader, not the compiler, fills the empty roster from the dialogue, so 林舟 appears only
    // at this stage.
    EXPECT_EQ(checked["scenes"][2]["characters"], Json::array({"林舟"}));
}

TEST(CreativeCompiler, WithoutReportOnlyAbsentKeysAreFilled) {
    Json a = creative_answer();
    a.erase("director_report");
    a["source_evidence"] = Json::array({"他举起手电"});
    a["self_check"] = Json{{"risk_level", "YELLOW"}, {"issues", Json::array({"对白偏长"})}};
    const EpisodeSeedV3 seed = compiler_seed();
    const Json out = CreativeScriptCompiler::complete(a, seed, nullptr, SOURCE);
    // Without a report, evidence and self check supplied by the answer are kept as they are, even
    // the YELLOW rating.
    EXPECT_EQ(out["source_evidence"], Json::array({"他举起手电"}));
    EXPECT_EQ(out["self_check"], a["self_check"]);
    // The seed still holds a DIALOGUE_CORE beat, but no change entry is made for it without a
    // report to say how it was realised.
    EXPECT_EQ(out["adaptation_changes"], Json::array());
    // The ledger needs no report: location comes from the last scene and foreshadowing from the
    // cliffhanger.
    EXPECT_EQ(out["continuity_ledger"]["location"], "暗格前");
    EXPECT_EQ(out["continuity_ledger"]["foreshadowing"], Json::array({"暗格里传出敲击声。"}));

    a.erase("source_evidence");
    a.erase("self_check");
    // A report of the wrong type is treated like an absent one, and its key is still removed from
    // the result.
    a["director_report"] = "not a mapping";
    const Json filled = CreativeScriptCompiler::complete(a, seed, nullptr, SOURCE);
    // With neither a report nor evidence in the answer, the seed's anchors are the fallback.
    EXPECT_EQ(filled["source_evidence"], Json(seed.source_evidence));
    EXPECT_EQ(filled["self_check"]["risk_level"], "GREEN");
    EXPECT_FALSE(filled.contains("director_report"));

    EXPECT_EQ(error_of([&] { CreativeScriptCompiler::complete("text", seed); }),
              "剧本生成结果不是JSON对象。");
    // Scenes that are not a list are left for the reader to reject.
    a["scenes"] = "一场戏";
    // complete() lets the bad scenes through and the error comes from _normalize_result_shape, so
    // the user-facing message for this case has a single origin.
    EXPECT_EQ(
        error_of([&] { S::_normalize_result_shape(CreativeScriptCompiler::complete(a, seed), plan()); }),
        "场景列表格式不正确。");
}

// The three name-driven rules act once a seed carries names.
TEST(CreativeCompiler, NamedEntityRulesWithFilledSeedLists) {
    // The names are set after build, so seed_hash still describes the seed with empty lists. Call
    // compute_hash() if a test ever needs the two to agree.
    EpisodeSeedV3 seed = compiler_seed();
    seed.allowed_characters = {"林舟", "王五"};
    seed.known_props = {"手电", "暗格钥匙"};
    Json a = creative_answer();
    a["scenes"][0]["characters"] = Json::array({"阿婆"});
    // 林舟 acts in the first line, so he belongs in the roster. 王五 is named too, but merely as a
    // picture on a phone screen, which must not count as being present.
    a["scenes"][0]["beats"] = Json::array(
        {line("ACTION", "", "林舟推开门，手电光扫过。"), line("ACTION", "", "手机屏幕上，王五的头像亮了。")});
    // The claim is about 王五 while the quoted evidence names 林舟, another allowed character. The
    // SUPPORTED verdict does not prevent the conflict from being raised.
    report_of(a)["fact_checks"].push_back(Json{{"subject", "王五"},
                                               {"claim", "王五推开了门"},
                                               {"source_evidence", "林舟推开仓库的门"},
                                               {"verdict", "SUPPORTED"}});
    const Json out = CreativeScriptCompiler::complete(a, seed, nullptr, SOURCE);
    EXPECT_EQ(out["scenes"][0]["characters"], Json::array({"阿婆", "林舟"}));
    EXPECT_EQ(out["self_check"]["issues"],
              Json::array({"人物事实归属冲突：报告把事实归给“王五”，但所引原文证据明确指向其他人物。"}));
    // 手电 is in the report, in the action line and among the known props, yet is stored once. 暗格钥匙
    // is a known prop that the script never names in full, so the shorter 钥匙 does not bring it in.
    EXPECT_EQ(out["continuity_ledger"]["props"], Json::array({"钥匙", "手电"}));
    EXPECT_EQ(out["self_check"]["auto_fixes"], Json::array({"已根据可见动作自动补齐1个场景的人物名单。"}));

    // With the lists empty, as the pipeline builds seeds, the same answer changes nothing of the kind.
    const Json plain = CreativeScriptCompiler::complete(a, compiler_seed(), nullptr, SOURCE);
    EXPECT_EQ(plain["scenes"][0]["characters"], Json::array({"阿婆"}));
    EXPECT_EQ(plain["self_check"]["issues"], Json::array());
}

// Any JSON type anywhere in a creative answer ends in a compiled mapping or a ValueError downstream.
TEST(CreativeCompiler, AnyShapeEndsInValueErrorOrADocument) {
    const std::vector<Json> values = {nullptr,
                                      true,
                                      7,
                                      2.5,
                                      "",
                                      "文本",
                                      Json::array(),
                                      Json::array({nullptr, 1, "x"}),
                                      Json::object(),
                                      Json{{"a", Json::array({1})}}};
    // Names are filled in so that the name-driven rules also run over the odd values below; with
    // empty lists those paths would stay idle.
    EpisodeSeedV3 seed = compiler_seed();
    seed.allowed_characters = {"林舟"};
    seed.known_props = {"手电"};
    // Swallows ValueError alone. Anything else, such as a type error from the JSON library,
    // reaches EXPECT_NO_THROW and fails the test. The result is also read back, since a shape may
    // pass the compiler and be rejected later.
    auto survive = [&](const Json& raw, const Json& previous) {
        try {
            Json out = CreativeScriptCompiler::complete(raw, seed, previous, SOURCE);
            read_and_check(out);
        } catch (const ValueError&) {
        }
    };
    const Json base = creative_answer();
    for (const auto& value : values) {
        // The value first replaces the whole answer, then the previous ledger, and after that one
        // node at a time at growing depth, so a failure message points to the exact place.
        EXPECT_NO_THROW(survive(value, nullptr));
        EXPECT_NO_THROW(survive(base, value)) << "previous ledger = " << value.dump();
        for (auto it = base.begin(); it != base.end(); ++it) {
            Json a = base;
            a[it.key()] = value;
            EXPECT_NO_THROW(survive(a, ledger())) << it.key() << " = " << value.dump();
        }
        for (const char* key : {"beat_coverage", "fact_checks", "adaptation_changes", "state_out"}) {
            Json a = base;
            report_of(a)[key] = value;
            EXPECT_NO_THROW(survive(a, ledger())) << key << " = " << value.dump();
            a = base;
            // The same value goes in again as the one item of a list, which gets past a check on
            // the section's type and reaches the handling of its entries.
            report_of(a)[key] = Json::array({value});
            EXPECT_NO_THROW(survive(a, ledger())) << key << " item = " << value.dump();
        }
        for (const char* key : {"beat_id", "scene_no", "realization"}) {
            Json a = base;
            report_of(a)["beat_coverage"][0][key] = value;
            EXPECT_NO_THROW(survive(a, ledger())) << key << " = " << value.dump();
        }
        for (const char* key : {"subject", "claim", "source_evidence", "verdict"}) {
            Json a = base;
            report_of(a)["fact_checks"][0][key] = value;
            EXPECT_NO_THROW(survive(a, ledger())) << key << " = " << value.dump();
        }
        for (const char* key : {"characters", "offscreen_characters", "props", "location", "time", "beats"}) {
            Json a = base;
            a["scenes"][0][key] = value;
            EXPECT_NO_THROW(survive(a, ledger())) << "scene " << key << " = " << value.dump();
        }
        Json a = base;
        a["scenes"][0]["beats"][0] = value;
        EXPECT_NO_THROW(survive(a, ledger())) << "line = " << value.dump();
    }
}

TEST(CreativeCompiler, StricterListRule) {
    using C = CreativeScriptCompiler;
    // The two list helpers differ on a bare string: the compiler's gives an empty list, while the
    // S version wraps it as one item. Swapping one for the other would change what ill-typed input
    // becomes.
    EXPECT_EQ(C::_string_list("甲"), std::vector<std::string>{});
    // Entries are trimmed, blanks and repeats dropped, and the number 2 is turned into text.
    EXPECT_EQ(C::_string_list(Json::array({" 甲 ", "甲", "", 2})), (std::vector<std::string>{"甲", "2"}));
    EXPECT_EQ(S::_string_list("甲"), std::vector<std::string>{"甲"});
}

} // namespace
} // namespace zorvan::test_scripts
