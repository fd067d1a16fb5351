/*
 * Checks the adaptation blueprint, a JSON record put together from the saved requirement, the
 * chosen plan, the authorised chapters and, when one is ready, a story archive. The fixture stores
 * these inputs in the order the services need them; tests then change rows and call ensure, build
 * or get_latest. ensure has to hand back a stored record while its inputs match and add a revision
 * once they differ, which the tests follow through the revision count. Offsets and lengths in the
 * record count characters, not UTF-8 bytes.
 */
#include "core/files.h"
#include "core/json_text.h"
#include "planning/planning_fixture.h"
#include "services/planning/action_emphasis.h"
#include "services/planning/adaptation_analysis_service.h"
#include "services/planning/adaptation_blueprint_service.h"
#include "services/planning/adaptation_plan_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorvan::test {
namespace {

// Counts copies, not bytes: 65 copies of a Chinese character are 65 characters but 195 bytes of
// UTF-8. Zero or a negative n gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// Returns the keys in the object's own iteration order, so a comparison with a list also checks
// the order in which the record was written.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) {
        out.push_back(k);
    }
    return out;
}

class BlueprintTest : public PlanningTest {
protected:
    // Three sentences of 7, 11 and 7 characters, 25 in all; the comma does not end a sentence. The
    // offsets in profile() and the anchor tests depend on this exact text.
    const std::string chapter1 = "林舟推门而入。她抬头看他，没有说话。最终他离开了。";
    const std::string chapter3 = repeat("风", 65) + " " + repeat("雨", 65); // one sentence, 130 non-space

    void SetUp() override {
        PlanningTest::SetUp();
        save_requirement();
        add_novel({{"第一章", chapter1},
                   {"第二章", "两人沉默良久！"},
                   {"第三章", chapter3},
                   {"第四章", "未授权的正文。"}});
        // Chapter 4 stays outside the rights on purpose, so tests can see that its text and its
        // evidence are left out. The assessment needs the authorised text, and the plan is chosen
        // only after it.
        authorize(1, 3);
        AdaptationAnalysisService().assess(ctx);
        AdaptationPlanService().select(ctx, "A");
    }

    void add_archive(int version, const std::string& status, const std::string& profile_json,
                     const std::string& hash) {
        // Needs a stored novel, since the document row is dereferenced for its id. The archive id
        // is built from the version, so 2 becomes ARC_V2, and a test should use each version once.
        write([&](db::Connection& c) {
            const auto doc = db::query_one<db::SourceDocument>(c, "WHERE project_id = ?", ctx.project_id);
            db::StorySourceArchive a;
            a.id = "ARC_V" + std::to_string(version);
            a.project_id = ctx.project_id;
            a.source_document_id = doc->id;
            a.archive_hash = hash;
            a.version_no = version;
            a.model = "m";
            a.schema_version = "S";
            a.status = status;
            a.profile_json = profile_json;
            db::insert(c, a);
        });
    }

    static Json evidence(const Json& chapter, const char* quote, const Json& start, const Json& end,
                         const char* fact_type, const char* subject) {
        // Chapter and offsets are taken as Json so that a test can pass them as numbers or as
        // text. The fact is the quote behind a label with a leading blank, which shows whether the
        // label is trimmed.
        return Json{{"fact_type", fact_type},
                    {"subject", subject},
                    {"fact", std::string(" 标签 ") + quote},
                    {"chapter_index", chapter},
                    {"start_char", start},
                    {"end_char", end},
                    {"quote", quote}};
    }

    Json profile() const {
        // A deliberately untidy profile: stray blanks, a nameless character, entries of the wrong
        // type, a repeated timeline item, and single strings where lists also occur. Only two
        // characters and two timeline items should survive.
        Json p = Json::object();
        p["story_premise"] = " 一个 少年 的\n故事 ";
        p["genre_tone"] = "悬疑";
        p["characters"] = Json::array(
            {Json{{"name", "林舟"}, {"identity", " 少年 "}, {"goal", "复仇"}, {"relationships", "她的朋友"}},
             Json{{"name", " "}}, "坏条目",
             Json{{"name", "她"}, {"relationships", Json::array({"  ", "林舟"})}}});
        p["timeline"] = Json::array({"春", " 春 ", "", "夏"});
        p["global_foreshadowing"] = "一把钥匙";
        // An entry counts only if its chapter is authorised and the text between its offsets
        // equals the quote. In chapter 1 the range 0 to 5 reads 林舟推门而, so the second entry fails;
        // chapter 2 has 7 characters, so an end of 10 fails too. The first and fourth entries
        // remain.
        p["source_evidence_index"] = Json::array({
            evidence(1, "林舟推门而入", 0, 6, "核心事件", "林舟"),
            evidence(1, "她抬头看他", 0, 5, "行动", "她"),               // coordinates do not give the quote
            evidence(4, "未授权的正文", 0, 6, "事件", "旁人"),           // chapter outside the rights
            evidence("2", "两人沉默良久", "0", 6, "Relationship", "她"), // indexes as text still read
            evidence(2, "良久！", 4, 10, "事件", "她"),                  // runs past the chapter's end
            "not an object",
        });
        return p;
    }
};

TEST_F(BlueprintTest, RecordWithoutArchive) {
    // No test code has called build or ensure yet, so the record found here was stored during
    // SetUp.
    const auto latest = AdaptationBlueprintService().get_latest(ctx);
    ASSERT_TRUE(latest);
    const Json& r = *latest;
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"record_type",
                                                    "workflow_version",
                                                    "source",
                                                    "authority_manifest",
                                                    "requirement_contract",
                                                    "compression_strategy",
                                                    "customer_instruction_contract",
                                                    "story_premise",
                                                    "genre_tone",
                                                    "story_arcs",
                                                    "story_event_map",
                                                    "verified_fact_ledger",
                                                    "adaptation_decision_ledger",
                                                    "character_adaptation_plan",
                                                    "character_state_changes",
                                                    "global_timeline",
                                                    "global_foreshadowing",
                                                    "foreshadowing_migration",
                                                    "locked_original_facts",
                                                    "series_dramatic_contract",
                                                    "episode_guidance"}));
    EXPECT_EQ(r["record_type"], "ADAPTATION_BLUEPRINT");
    EXPECT_EQ(r["workflow_version"], "ADAPTATION_V6_CUSTOMER_INSTRUCTION_LEDGER");

    const Json& source = r["source"];
    EXPECT_EQ(source["file_hash"], "hash-1");
    EXPECT_EQ(source["authorized_chapter_start"], 1);
    EXPECT_EQ(source["authorized_chapter_end"], 3);
    EXPECT_EQ(source["authorized_chapter_count"], 3);
    // Sums the stored lengths of chapters 1 to 3; chapter 4 is left out, and the blank inside
    // chapter 3 is counted here although anchors drop it.
    EXPECT_EQ(source["authorized_char_count"], 25 + 7 + 131);
    EXPECT_TRUE(source["archive_id"].is_null());
    EXPECT_TRUE(source["archive_hash"].is_null());
    EXPECT_TRUE(source["archive_version"].is_null());
    EXPECT_EQ(source["facts_source"], "AUTHORIZED_SOURCE");
    EXPECT_EQ(source["model_navigation_isolated"], true);

    EXPECT_EQ(r["story_premise"], "");
    EXPECT_EQ(r["genre_tone"], "");
    // Without an archive these lists must be present and empty, not null or absent, so a reader
    // can loop over them without a check.
    for (const char* key : {"story_event_map", "verified_fact_ledger", "adaptation_decision_ledger",
                            "character_adaptation_plan", "character_state_changes", "global_timeline",
                            "global_foreshadowing", "foreshadowing_migration", "locked_original_facts"}) {
        EXPECT_EQ(r[key], Json::array()) << key;
    }

    // Comparing the dumped text checks key order as well as values. The episode counts come from
    // the record itself, so this shows only that the contract and the dramatic contract agree, not
    // which number the plan gave.
    EXPECT_EQ(r["requirement_contract"].dump(),
              Json({{"raw_request", "必须保留男主身份，结局要圆满。节奏快一点"},
                    {"adaptation_type", "COMPRESSION"},
                    {"plot_retention", "HIGH"},
                    {"pacing", "FAST"},
                    {"dialogue_level", "MEDIUM"},
                    {"narration_level", "LOW"},
                    {"action_emphasis", "AUTO"},
                    {"expansion_allowed", false},
                    {"strengthen_opening_hook", true},
                    {"target_episode_count", r["series_dramatic_contract"]["episode_count"]},
                    {"adopted_episode_count", r["series_dramatic_contract"]["episode_count"]},
                    {"episode_duration_seconds", 60}})
                  .dump());

    const Json& strategy = r["compression_strategy"];
    EXPECT_EQ(strategy["must_keep"].size(), 5u); // the opening-hook rule included
    EXPECT_EQ(strategy["can_merge"].size(), 3u); // no expansion rule
    EXPECT_EQ(strategy["can_remove"], Json::array({"不推进目标、阻力、关系或信息的重复句子",
                                                   "只允许删除明显重复，不删除独立事件或关键铺垫"}));
    EXPECT_EQ(strategy["must_keep_events"], Json::array());
    EXPECT_EQ(strategy["must_keep_fact_ids"], Json::array());

    const Json& contract = r["series_dramatic_contract"];
    EXPECT_EQ(contract["retention_mode"], "HIGH");
    EXPECT_EQ(contract["pacing"], "FAST");
    EXPECT_EQ(contract["narration"], "LOW");
    EXPECT_EQ(contract["action_emphasis"], "AUTO");
    // The guidance holds the planning instruction without its last byte. pop_back removes one
    // byte, which suits a one-byte ending such as a line break; a Chinese full stop takes three
    // bytes and would be cut in the middle.
    std::string rule = action_emphasis_instruction("AUTO", "planning");
    rule.pop_back();
    EXPECT_EQ(r["episode_guidance"]["action_rule"], rule);
}

TEST_F(BlueprintTest, StoryArcAnchors) {
    // Copies the arcs by value because ensure returns a temporary; a reference into it would
    // dangle after this statement.
    const Json arcs = AdaptationBlueprintService().ensure(ctx)["story_arcs"];
    ASSERT_EQ(arcs.size(), 3u);
    EXPECT_EQ(arcs[0]["opening_anchor"], "林舟推门而入。");
    EXPECT_EQ(arcs[0]["turning_anchor"], "她抬头看他，没有说话。"); // position 3 / 2 = 1
    EXPECT_EQ(arcs[0]["ending_anchor"], "最终他离开了。");
    EXPECT_EQ(arcs[0]["source_char_count"], 25);
    // One sentence: turning equals ending.
    EXPECT_EQ(arcs[1]["turning_anchor"], "两人沉默良久！");
    EXPECT_EQ(arcs[1]["ending_anchor"], "两人沉默良久！");
    // 130 characters once the blank is gone: 119 of them and the ellipsis.
    const std::string clipped = repeat("风", 65) + repeat("雨", 54) + "…";
    // White space goes before the cut: 65 + 54 = 119 characters plus the ellipsis make 120.
    // Cutting first would spend one place on the blank and leave only 53 of the second character.
    EXPECT_EQ(arcs[2]["opening_anchor"], clipped);
    EXPECT_EQ(arcs[2]["turning_anchor"], clipped);
}

// The sentences of a chapter as the sentence pattern finds them (trimmed, the blank ones left out, the
// whole text when none), and an anchor as the blueprint writes it: white space removed.
std::vector<std::string> pattern_sentences(const std::string& raw_text) {
    // A sentence is a stretch without marks plus the whole run of marks or line breaks after it,
    // or the end of the text. An ASCII full stop is not a mark, so "a. b. c! d? e;f" splits into
    // "a. b. c!", "d?", "e;" and "f". \z can also match nothing at the very end; the empty-string
    // check below drops that match.
    static const text::Regex pattern(R"re([^。！？!?；;\r\n]*(?:[。！？!?；;]+|[\r\n]+|\z))re");
    const std::string body = text::trim(raw_text);
    std::vector<std::string> out;
    for (const auto& m : pattern.find_all(body)) {
        if (std::string s = text::trim(m.str()); !s.empty()) {
            out.push_back(std::move(s));
        }
    }
    if (out.empty() && !body.empty()) {
        out.push_back(body);
    }
    return out;
}

std::string without_space(const std::string& s) {
    // Works on code points, so a character of several UTF-8 bytes is tested as one unit and never
    // split.
    std::u32string kept;
    for (const char32_t c : text::to_u32(s)) {
        if (!text::is_space(c)) {
            kept.push_back(c);
        }
    }
    return text::to_utf8(kept);
}

// Every arc's anchors are the first, middle and last of the chapter's sentences as the pattern cuts
// them: runs of full-width and ASCII closing marks, line breaks (CR, LF, runs of both), blank sentences,
// a text without any mark or only marks, characters outside the BMP.
TEST_F(PlanningTest, StoryArcAnchorsAreTheSentencesThePatternFinds) {
    // Each text stays well below the 120-character limit for anchors, so the comparison needs no
    // clipping. A longer text added here would fail unless the expected value were cut in the same
    // way.
    const std::vector<std::string> texts = {
        "甲。乙！！丙？？？丁；戊;己!庚?辛",
        "第一行\n第二行\r\n\r\n第三行。第四行\n\n",
        "   。  \n  \n真正的句子。 \u3000 \n最后一句",
        "没有任何标点的一整段文字",
        "！？。；",
        "句一。句二。句三。句四。句五。",
        "a. b. c! d? e;f",
        "\U0001F600开头。中间\U0001F600。！结尾\U0001F600\r",
        "\u3000\u3000开头空两格。\t中间一句；\n\n\n　结尾。\n",
    };
    std::vector<std::pair<std::string, std::string>> chapters;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        chapters.emplace_back(fmt::format("第{}章", i + 1), texts[i]);
    }
    save_requirement();
    add_novel(chapters);
    authorize(1, static_cast<int>(texts.size()));
    AdaptationAnalysisService().assess(ctx);
    AdaptationPlanService().select(ctx, "A");
    // Calls build and not ensure, which may hand back a record stored earlier.
    const Json arcs = AdaptationBlueprintService().build(ctx)["story_arcs"];
    ASSERT_EQ(arcs.size(), texts.size());
    // Reads the text back so that the sentences are cut from what was stored, not from the
    // literals above. The order by chapter index lines the rows up with the arcs.
    const auto stored = write([&](db::Connection& c) {
        return db::query<db::SourceChapter>(c, "WHERE project_id = ? ORDER BY chapter_index", ctx.project_id);
    });
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::vector<std::string> sentences = pattern_sentences(stored[i].raw_text);
        ASSERT_FALSE(sentences.empty()) << i;
        const std::string& ending = sentences.back();
        // Five sentences give index 5 / 2 = 2, the third one. With one or two sentences the
        // turning point is the last sentence, which is also what size / 2 would select.
        const std::string& turning = sentences.size() > 2 ? sentences[sentences.size() / 2] : ending;
        EXPECT_EQ(arcs[i]["opening_anchor"], without_space(sentences.front())) << i;
        EXPECT_EQ(arcs[i]["turning_anchor"], without_space(turning)) << i;
        EXPECT_EQ(arcs[i]["ending_anchor"], without_space(ending)) << i;
    }
}

TEST_F(BlueprintTest, CustomerInstructionLedger) {
    const Json c = AdaptationBlueprintService().ensure(ctx)["customer_instruction_contract"];
    EXPECT_EQ(c["instruction_count"], 3);
    EXPECT_EQ(c["hard_constraint_count"], 1);
    EXPECT_EQ(c["unclassified_count"], 0);
    // The hash covers the whole request, punctuation included, and not the separate items.
    EXPECT_EQ(c["raw_request_sha256"], files::sha256_hex("必须保留男主身份，结局要圆满。节奏快一点"));
    struct Expected {
        const char* id;
        const char* text;
        int start;
        int end;
        Json categories;
        const char* priority;
        Json scope;
    };
    const Json both = Json::array({"STEP4_EPISODE_PLAN", "STEP5_SCRIPT"});
    // Ranges include the start and exclude the end. The first item fills 0 to 8, the comma sits at
    // 8, so the next starts at 9; it ends at 14, where the full stop sits, and the third starts at
    // 15. An item may have several categories, and only the style item is limited to the script
    // step.
    const Expected expected[] = {
        {"C001", "必须保留男主身份", 0, 8, Json::array({"MANDATORY_PRESERVE", "CHARACTER_RELATIONSHIP"}),
         "HARD_CONSTRAINT", both},
        {"C002", "结局要圆满", 9, 14, Json::array({"ENDING_DIRECTION"}), "IMPORTANT", both},
        {"C003", "节奏快一点", 15, 20, Json::array({"STYLE_TONE"}), "PREFERENCE",
         Json::array({"STEP5_SCRIPT"})},
    };
    ASSERT_EQ(c["items"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& item = c["items"][i];
        EXPECT_EQ(item["instruction_id"], expected[i].id);
        EXPECT_EQ(item["exact_text"], expected[i].text);
        EXPECT_EQ(item["source_start_offset"], expected[i].start);
        EXPECT_EQ(item["source_end_offset"], expected[i].end);
        EXPECT_EQ(item["categories"], expected[i].categories);
        EXPECT_EQ(item["priority"], expected[i].priority);
        EXPECT_EQ(item["downstream_scope"], expected[i].scope);
        EXPECT_EQ(item["source_conflict_policy"], "AUTHORIZED_SOURCE_WINS_REQUIRE_USER_DECISION");
    }
}

TEST_F(BlueprintTest, InstructionsWithBlanksAndNoCategory) {
    // Saved after SetUp has chosen a plan, so ensure has to notice the changed request text and
    // build a new record; the stored one still holds three items.
    RequirementInput in = valid_input();
    in.raw_request = "  拍得 好看一些 ;\n禁止新增反派";
    save_requirement(in);
    const Json c = AdaptationBlueprintService().ensure(ctx)["customer_instruction_contract"];
    ASSERT_EQ(c["items"].size(), 2u);
    // The stored request is trimmed; offsets skip the run's leading blanks.
    EXPECT_EQ(c["items"][0]["exact_text"], "拍得 好看一些");
    // After trimming, the first item covers 0 to 7 with its inner blank kept. A blank at 7, the
    // semicolon at 8 and the line break at 9 belong to no item, so the second starts at 10.
    EXPECT_EQ(c["items"][0]["source_start_offset"], 0);
    EXPECT_EQ(c["items"][0]["source_end_offset"], 7);
    EXPECT_EQ(c["items"][0]["categories"], Json::array({"GENERAL_CREATIVE_INTENT"}));
    EXPECT_EQ(c["items"][0]["downstream_scope"], Json::array({"STEP4_EPISODE_PLAN", "STEP5_SCRIPT"}));
    EXPECT_EQ(c["items"][1]["source_start_offset"], 10);
    EXPECT_EQ(c["items"][1]["categories"], Json::array({"PROHIBITION", "CHARACTER_RELATIONSHIP"}));
    // An item that fits no category is still kept under the general one and counted here, so no
    // part of the customer's request is lost.
    EXPECT_EQ(c["unclassified_count"], 1);
    EXPECT_EQ(c["hard_constraint_count"], 1);
}

TEST_F(BlueprintTest, VerifiedQuotesFromTheNewestReadyArchive) {
    // The older profile differs only in its premise, so the premise shows which archive was read.
    // Version 3 is the newest but still RUNNING, and version 2 must win over both.
    Json older = profile();
    older["story_premise"] = "旧的前提";
    add_archive(1, "READY", json_text::dumps(older), "hash-old");
    add_archive(2, "READY", json_text::dumps(profile()), "hash-v2");
    add_archive(3, "RUNNING", json_text::dumps(older), "hash-running");
    const Json r = AdaptationBlueprintService().ensure(ctx);

    EXPECT_EQ(r["source"]["archive_id"], "ARC_V2");
    EXPECT_EQ(r["source"]["archive_hash"], "hash-v2");
    EXPECT_EQ(r["source"]["archive_version"], 2);
    EXPECT_EQ(r["source"]["facts_source"], "AUTHORIZED_SOURCE_WITH_QUOTE_LEDGER");
    EXPECT_EQ(r["story_premise"], "一个少年的故事");
    EXPECT_EQ(r["genre_tone"], "悬疑");

    const Json& events = r["story_event_map"];
    // Ids are given after the checks, which is why the fourth evidence entry becomes Q0002. Its
    // chapter index and start came in as text and must come out as numbers.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event_id"], "Q0001");
    EXPECT_EQ(events[0]["event"], "林舟推门而入");
    EXPECT_EQ(events[0]["chapter_title"], "第一章");
    EXPECT_EQ(events[0]["model_fact_label"], "标签 林舟推门而入");
    EXPECT_EQ(events[1]["event_id"], "Q0002"); // the dropped entries take no number
    EXPECT_EQ(events[1]["chapter_index"], 2);
    EXPECT_EQ(events[1]["source_start_offset"], 0);
    EXPECT_EQ(events[1]["source_end_offset"], 6);

    const Json& decisions = r["adaptation_decision_ledger"];
    ASSERT_EQ(decisions.size(), 2u);
    // The fact type steers the decision: the core event is to be dramatised, while the
    // relationship fact is locked for continuity. Only the first id reaches the must-keep list,
    // although both facts are in the ledger and locked as originals.
    EXPECT_EQ(decisions[0]["decision_id"], "D0001");
    EXPECT_EQ(decisions[0]["decision"], "PRESERVE_AND_DRAMATIZE");
    EXPECT_EQ(decisions[0]["recommended_handling"], "保留事件起因、选择和结果，只压缩重复叙述。");
    EXPECT_EQ(decisions[0]["decision_basis"], "客户剧情保留=HIGH");
    EXPECT_EQ(decisions[1]["decision"], "CONTINUITY_LOCK");
    EXPECT_EQ(r["compression_strategy"]["must_keep_fact_ids"], Json::array({"Q0001"}));
    EXPECT_EQ(r["verified_fact_ledger"].size(), 2u);
    EXPECT_EQ(r["locked_original_facts"], r["verified_fact_ledger"]);

    const Json& people = r["character_adaptation_plan"];
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people[0]["character"], "林舟");
    EXPECT_EQ(people[0]["source_identity"], "少年");
    // A single relationship string becomes a list of one, and blank list entries are dropped.
    // Evidence is tied to a person by its subject: the quote behind Q0002 does not contain 她, yet
    // it is listed for her.
    EXPECT_EQ(people[0]["source_relationships"], Json::array({"她的朋友"}));
    EXPECT_EQ(people[0]["source_evidence_ids"], Json::array({"Q0001"}));
    EXPECT_EQ(people[1]["source_relationships"], Json::array({"林舟"}));
    EXPECT_EQ(people[1]["source_evidence_ids"], Json::array({"Q0002"}));

    EXPECT_EQ(r["character_state_changes"], Json::array({Json{{"character", "她"},
                                                              {"state_change", "两人沉默良久"},
                                                              {"source_fact_id", "Q0002"},
                                                              {"authority", "VERIFIED_SOURCE_QUOTE"}}}));
    // Four timeline entries become two: the padded repeat equals the first once trimmed, and the
    // empty one is dropped.
    ASSERT_EQ(r["global_timeline"].size(), 2u);
    EXPECT_EQ(r["global_timeline"][1]["description"], "夏");
    ASSERT_EQ(r["global_foreshadowing"].size(), 1u);
    EXPECT_EQ(r["global_foreshadowing"][0]["clue"], "一把钥匙");
    EXPECT_TRUE(r["global_foreshadowing"][0]["payoff_episode"].is_null());
    EXPECT_EQ(r["foreshadowing_migration"], r["global_foreshadowing"]);

    // An unreadable profile on the newest ready archive means no profile at all.
    exec("UPDATE story_source_archives SET profile_json = '{broken' WHERE id = 'ARC_V2'");
    const Json without = AdaptationBlueprintService().ensure(ctx);
    EXPECT_TRUE(without["source"]["archive_hash"].is_null());
    EXPECT_EQ(without["story_event_map"], Json::array());
}

TEST_F(BlueprintTest, EnsureReusesUntilTheContractChanges) {
    AdaptationBlueprintService service;
    const Json first = service.ensure(ctx);
    // SetUp may already have stored revisions, so the checks below count from here and not from
    // zero.
    const int64_t base = adaptation_revisions();
    EXPECT_EQ(service.ensure(ctx), first);
    EXPECT_EQ(adaptation_revisions(), base);

    // The total minutes are not part of the requirement contract, so this edit must not add a
    // revision. The dialogue level further down is part of it and must add exactly one.
    exec("UPDATE requirements SET target_total_minutes = 99");
    service.ensure(ctx);
    EXPECT_EQ(adaptation_revisions(), base);

    exec("UPDATE requirements SET dialogue_level = 'HIGH'");
    EXPECT_EQ(service.ensure(ctx)["requirement_contract"]["dialogue_level"], "HIGH");
    EXPECT_EQ(adaptation_revisions(), base + 1);

    // Back to the earlier inputs: the older draft is equal, so nothing is added.
    exec("UPDATE requirements SET dialogue_level = 'MEDIUM'");
    // ensure has to search more than the latest record: the match is the one before it, and
    // returning that must not store a copy.
    EXPECT_EQ(service.ensure(ctx), first);
    EXPECT_EQ(adaptation_revisions(), base + 1);

    // A ready archive appearing changes the archive hash.
    add_archive(1, "READY", json_text::dumps(profile()), "hash-v1");
    EXPECT_EQ(service.ensure(ctx)["source"]["archive_hash"], "hash-v1");
    EXPECT_EQ(adaptation_revisions(), base + 2);
    EXPECT_EQ(service.get_latest(ctx)->at("source").at("archive_hash"), "hash-v1");
}

TEST_F(BlueprintTest, EnsureFollowsTheAdaptationRights) {
    AdaptationBlueprintService service;
    service.ensure(ctx);
    const int64_t base = adaptation_revisions();

    // The narrower rights replace the wider ones, so the arcs shrink from three to two. The second
    // ensure shows that the new record is then reused.
    authorize(1, 2);
    const Json narrower = service.ensure(ctx);
    EXPECT_EQ(adaptation_revisions(), base + 1);
    EXPECT_EQ(narrower["story_arcs"].size(), 2u);
    EXPECT_EQ(narrower["source"]["authorized_chapter_end"], 2);
    EXPECT_EQ(service.ensure(ctx), narrower);
    EXPECT_EQ(adaptation_revisions(), base + 1);

    // The same chapters with another stored length also count as changed rights material.
    exec("UPDATE source_chapters SET char_count = 8 WHERE chapter_index = 2");
    // The text still has 7 characters; only the stored count says 8. The arc takes the stored
    // count, and that difference alone is enough for a new revision.
    EXPECT_EQ(service.ensure(ctx)["story_arcs"][1]["source_char_count"], 8);
    EXPECT_EQ(adaptation_revisions(), base + 2);

    // With no active range both ensure and build must throw. ensure may not fall back on a stored
    // record, though get_latest still returns one because it does not ask for current rights.
    exec("UPDATE license_ranges SET is_active = 0");
    const auto fail = [&] { service.ensure(ctx); };
    EXPECT_EQ(error_of(fail), "没有可用于改编蓝图的正式授权章节。");
    EXPECT_EQ(error_of([&] { service.build(ctx); }), "没有可用于改编蓝图的正式授权章节。");
    EXPECT_EQ(adaptation_revisions(), base + 2);
    EXPECT_TRUE(service.get_latest(ctx)); // the stored ones stay readable
}

// Starts from the bare fixture, as BlueprintTest would already have stored the requirement, novel
// and plan.
class BlueprintInputsTest : public PlanningTest {};

TEST_F(BlueprintInputsTest, MissingInputsInOrder) {
    AdaptationBlueprintService service;
    EXPECT_FALSE(service.get_latest(ctx));
    EXPECT_EQ(error_of([&] { service.build(ctx); }), "请先保存客户需求。");
    save_requirement();
    add_novel({{"第一章", "正文。"}});
    // No chapter has been authorised at this point either, so the message shows that the missing
    // plan is reported before missing rights. Neither failed call may leave a revision behind.
    EXPECT_EQ(error_of([&] { service.ensure(ctx); }), "请先选择第3步改编方案。");
    EXPECT_EQ(adaptation_revisions(), 0);
}

} // namespace
} // namespace zorvan::test
