/*
 * Tests the archive step that turns a novel's segments into one profile: the size budgets and
 * prompt text for a request, the check that an answer confirms the ranges it was sent, the merging
 * of several profiles and the corrections from a final review. Each step is called on its own with
 * small hand-made JSON, so one test does not feed another. Prompts and error messages are compared
 * as exact Chinese text, so a change of wording shows up here.
 */
#include "core/errors.h"
#include "core/text.h"
#include "services/source/archive_requests.h"

#include <gtest/gtest.h>

using namespace zorvan;
using namespace zorvan::archive_requests;
using archive_adapter::ArchiveChapter;
using reading_plan::SourceReadingRange;
using reading_plan::SourceReadingSegment;

namespace {

// Covers 100 new characters of chapter 1 and all 50 of chapter 2, so the count is 150. The context
// start of 40 adds 60 earlier characters to chapter 1, which neither the count nor an
// acknowledgement includes.
SourceReadingSegment two_range_segment() {
    SourceReadingSegment s;
    s.index = 2;
    s.source_ranges = {SourceReadingRange{1, "一", 100, 200, 40, 200}, SourceReadingRange{2, "二", 0, 50, 0, 50}};
    s.source_char_count = 150;
    return s;
}

// The offsets and the flag are Json, not integers and bool, so that tests can also pass strings
// such as "0" or "true".
Json ack(long long c, Json s, Json e, Json fully = true) {
    return Json{{"chapter_index", c}, {"start_char", s}, {"end_char", e}, {"fully_read", fully}};
}

void expect_ack_error(const Json& answer, const char* message) {
    try {
        validate_segment_ack(answer, two_range_segment());
        FAIL() << answer.dump();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

} // namespace

TEST(ArchiveRequests, Budgets) {
    // 20000 characters get 5000 tokens and 6000 characters of output. At the same shares 3000
    // would get 750 and 900, yet it gets 1800 and 1600, so budgets do not scale evenly.
    EXPECT_EQ(archive_completion_tokens(20000), 5000);
    EXPECT_EQ(archive_output_char_budget(20000), 6000);
    EXPECT_EQ(archive_completion_tokens(3000), 1800);
    EXPECT_EQ(archive_output_char_budget(3000), 1600);
    SourceReadingSegment s;
    s.index = 1;
    s.source_char_count = 20000;
    s.source_ranges = {SourceReadingRange{1, "一", 0, 20000, 0, 20000}};
    std::string prompt = source_archive_user_prompt("水浒", s, 1);
    EXPECT_TRUE(text::contains(prompt, "【轻量索引预算】最终JSON不得超过6,000个字符。"));
    EXPECT_TRUE(text::contains(prompt, "source_evidence_index必须提供至少12条、最多12条不重复的核心事实依据"));
    EXPECT_TRUE(text::contains(prompt, "这是单段完整原文，请从第一字连续读到最后一字。"));
    // The beginning is compared as one string, so the key order in the coverage JSON and the space
    // after each colon and comma matter too. It names the range that the answer has to confirm.
    EXPECT_TRUE(text::starts_with(prompt, "【当前项目】水浒\n【阅读任务】原著第1/1段\n【必须确认的覆盖范围】[{\"chapter_index\": 1, "
                                          "\"start_char\": 0, \"end_char\": 20000, \"chapter_char_count\": 20000}]\n\n"));
    EXPECT_TRUE(text::contains(source_archive_user_prompt("x", two_range_segment(), 3), "fully_read设为true"));
    EXPECT_TRUE(text::starts_with(chunk_system_prompt(), master_system_prompt()));
    EXPECT_TRUE(CHUNK_SCHEMA()["properties"].contains("coverage_ack"));
    EXPECT_FALSE(MASTER_SCHEMA()["properties"].contains("coverage_ack"));
}

TEST(ArchiveRequests, AcknowledgementCheck) {
    EXPECT_NO_THROW(validate_segment_ack(Json{{"coverage_ack", Json::array({ack(1, 100, 200), ack(2, "0", "50")})}},
                                         two_range_segment()));
    expect_ack_error(Json{{"coverage_ack", "all"}}, "分段结果没有返回完整阅读确认。");
    expect_ack_error(Json::array(), "分段结果没有返回完整阅读确认。");
    const char* mismatch = "分段结果的章节字符范围与实际发送范围不一致。";
    // An extra chapter 3, fully_read set to false, the string "true" in its place and a missing
    // chapter 2 each fail. The list must match the sent ranges one to one, and the flag must be a
    // real boolean.
    expect_ack_error(Json{{"coverage_ack", Json::array({ack(1, 100, 200), ack(2, 0, 50), ack(3, 0, 5)})}}, mismatch);
    expect_ack_error(Json{{"coverage_ack", Json::array({ack(1, 100, 200), ack(2, 0, 50, false)})}}, mismatch);
    expect_ack_error(Json{{"coverage_ack", Json::array({ack(1, 100, 200), ack(2, 0, 50, "true")})}}, mismatch);
    expect_ack_error(Json{{"coverage_ack", Json::array({ack(1, 100, 200)})}}, mismatch);
}

TEST(ArchiveRequests, MergeGathersWithoutRepeats) {
    Json a = Json{{"story_premise", "甲"},
                  {"genre_tone", "武侠"},
                  {"characters", Json::array({Json{{"name", "林冲"}, {"identity", ""}, {"relationships", Json::array({"妻"})}}})},
                  {"chapter_map", Json::array({Json{{"chapter_index", 1}, {"title", "一"}, {"synopsis", "林冲发配沧州"},
                                                    {"key_events", Json::array({"发配"})}, {"ending_state", "上路"}},
                                               Json{{"chapter_index", 0}, {"synopsis", "丢弃"}}})},
                  {"timeline", Json::array({"t1"})}};
    Json b = Json{{"story_premise", "甲"},
                  {"genre_tone", "悲剧"},
                  {"characters", Json::array({Json{{"name", " 林冲 "}, {"identity", "教头"}, {"relationships", Json::array({"妻", "友"})}},
                                              Json{{"name", ""}}})},
                  {"chapter_map", Json::array({Json{{"chapter_index", 1}, {"synopsis", "发配沧州"}, {"key_events", Json::array({"发配", "风雪"})},
                                                    {"ending_state", ""}},
                                               Json{{"chapter_index", 1}, {"synopsis", "到了草料场"}},
                                               Json{{"chapter_index", 2}, {"synopsis", "二"}}})},
                  {"timeline", Json::array({"t1", "t2"})}};
    // Chapter entries meet by chapter_index and characters by trimmed name; an entry with index 0
    // or an empty name is dropped. An empty text never replaces a filled one, so the identity
    // comes from b and the ending_state from a.
    Json m = merge_profiles({a, b});
    EXPECT_EQ(m["story_premise"], "甲");
    EXPECT_EQ(m["genre_tone"], "武侠；悲剧");
    ASSERT_EQ(m["chapter_map"].size(), 2u);
    // Of the three synopses for chapter 1, the second is contained in the first and adds nothing;
    // the third is new and follows after a space.
    EXPECT_EQ(m["chapter_map"][0]["synopsis"], "林冲发配沧州 到了草料场");
    EXPECT_EQ(m["chapter_map"][0]["key_events"], Json::array({"发配", "风雪"}));
    EXPECT_EQ(m["chapter_map"][0]["ending_state"], "上路");
    EXPECT_EQ(m["chapter_map"][1]["title"], "第2章");
    ASSERT_EQ(m["characters"].size(), 1u);
    EXPECT_EQ(m["characters"][0]["identity"], "教头");
    EXPECT_FALSE(m["characters"][0].contains("goal"));
    EXPECT_EQ(m["characters"][0]["relationships"], Json::array({"妻", "友"}));
    EXPECT_EQ(m["timeline"], Json::array({"t1", "t2"}));
    EXPECT_FALSE(m.contains("authority_manifest"));
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) {
        keys.push_back(it.key());
    }
    // The order counts as well as the names, and fields that neither input has, such as
    // world_rules, still appear.
    EXPECT_EQ(keys, (std::vector<std::string>{"story_premise", "genre_tone", "world_rules", "characters", "timeline",
                                              "locations", "props", "chapter_map", "global_foreshadowing",
                                              "prohibited_changes", "uncertainties", "interpretations",
                                              "source_evidence_index"}));
}

TEST(ArchiveRequests, ReviewReplyAndCorrections) {
    std::vector<ArchiveChapter> chapters = {{3, "三", std::string(200, 'x')}, {4, "四", std::string(50, 'y')}};
    Json merged = Json{{"timeline", Json::array({"t1"})},
                       {"characters", Json::array({Json{{"name", "林冲"}, {"goal", "报仇"}}})},
                       {"chapter_map", Json::array({Json{{"chapter_index", 3}, {"title", "三"}, {"key_events", Json::array()}}})},
                       {"prohibited_changes", Json::array()}};
    auto corr = [](const char* target, const char* field, const char* action, Json value, const char* ref) {
        return Json{{"target", target}, {"field", field}, {"action", action}, {"value", value}, {"source_reference", ref}};
    };
    // References may hold extra words, spaces, a long dash or 至 between the numbers. The reversed
    // range 180-100 and the unknown chapter 5 are refused. A string holding a JSON array is
    // unpacked, so t2 and t3 become two entries. A plain string as item, an unknown action or a
    // field that does not fit its target is skipped without an error, and the remaining items
    // still apply.
    Json list = Json::array({
        corr("character:林冲", "goal", "replace", "上山", "第3章 开头 字符 100 — 180"),
        corr("character:林冲", "identity", "replace", "教头", "第3章字符180-100"),
        corr("character:林冲", "identity", "replace", "教头", "第5章字符1-10"),
        corr("character: 林冲", "personality", "replace", "刚", "第3章字符1-10"),
        corr("timeline", "timeline", "append", "[\"t2\", \"t3\"]", "第4章字符0-50"),
        corr("timeline", "timeline", "append", "t4", "第4章字符0-50"),
        corr("timeline", "events", "append", "bad", "第4章字符0-50"),
        corr("chapter: 3 ", "key_events", "append", "风雪", "第3章字符0至10"),
        corr("prohibited_changes", "prohibited_changes", "append", "林冲不死", "第3章字符0-10"),
        "junk",
        corr("character:林冲", "goal", "explode", "x", "第3章字符0-10"),
    });
    Json out = apply_review_corrections(merged, list, chapters);
    EXPECT_EQ(out["characters"][0]["goal"], "上山");
    EXPECT_FALSE(out["characters"][0].contains("identity"));
    EXPECT_FALSE(out["characters"][0].contains("personality"));
    EXPECT_EQ(out["timeline"], Json::array({"t1", "t2", "t3", "t4"}));
    EXPECT_EQ(out["chapter_map"][0]["key_events"], Json::array({"风雪"}));
    EXPECT_EQ(out["prohibited_changes"], Json::array({"林冲不死"}));
    EXPECT_EQ(merged["timeline"], Json::array({"t1"}));

    Json remove = Json::array({corr("character:林冲", "goal", "remove", "报仇", "第3章字符0-10"),
                               corr("timeline", "timeline", "remove", "t1", "第3章字符0-10")});
    Json removed = apply_review_corrections(merged, remove, chapters);
    // Removing a value from a text field leaves the key with an empty string; in a list the entry
    // itself goes.
    EXPECT_EQ(removed["characters"][0]["goal"], "");
    EXPECT_TRUE(removed["timeline"].empty());

    auto r = read_review_reply(Json{{"coverage_confirmed", true}, {"quality_summary", "好"}});
    EXPECT_TRUE(r.corrections.is_array() && r.corrections.empty());
    EXPECT_TRUE(r.record["corrections"].is_null());
    EXPECT_TRUE(r.record["missing_ranges"].is_null());
    EXPECT_EQ(r.record["model_coverage_claim"], true);
    EXPECT_FALSE(r.missing_coverage);
    // Coverage counts as missing when ranges are named, even beside a claim of full coverage, and
    // also when that claim is absent.
    EXPECT_TRUE(read_review_reply(Json{{"coverage_confirmed", true}, {"missing_ranges", Json::array({"第1章"})}}).missing_coverage);
    EXPECT_TRUE(read_review_reply(Json::object()).missing_coverage);
    try {
        read_review_reply(Json{{"corrections", "fix it"}});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "全局一致性复核的修正项不是数组。");
    }
    try {
        read_review_reply(Json::array());
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "全局一致性复核没有返回可用的JSON对象。");
    }
    auto with_profile = read_review_reply(Json{{"master_profile", Json{{"story_premise", "x"}}}});
    EXPECT_TRUE(with_profile.has_replacement);
}
