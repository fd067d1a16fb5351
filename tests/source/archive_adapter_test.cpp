/*
 * Feeds small hand-built JSON answers through the archive adapter and pins the normalized profile,
 * the warning codes and messages, and the quality verdict that come out. Most cases call
 * normalize_master, which returns a cleaned profile while filling a notes array and an
 * EvidenceCounts passed by reference. The helpers for timelines, numerals, year checks and source
 * findings are also called directly. The last case hands a profile, notes and counts to
 * finalize_archive_quality, which judges them against the source text. Messages are compared in
 * full, so rewording one in the adapter breaks the matching test.
 */
#include "core/errors.h"
#include "core/text.h"
#include "services/source/archive_output_adapter.h"

#include <gtest/gtest.h>

using namespace zorvan;
using namespace zorvan::archive_adapter;

namespace {

// Smallest answer the tests start from: a premise, one named character and an empty chapter map.
// Each test then replaces or erases one part, so a failure points at that part.
Json base_answer() {
    return Json{{"story_premise", "前提"},
                {"characters", Json::array({Json{{"name", "林冲"}}})},
                {"chapter_map", Json::array()}};
}

// Keeps the order of the notes, so a comparison checks the sequence in which they were raised as
// well as which ones exist.
std::vector<std::string> codes(const Json& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) {
        out.push_back(n["code"]);
    }
    return out;
}

// An empty message matches any text. Passing one requires both code and message to match within
// the same note.
bool has_note(const Json& notes, const std::string& code, const std::string& message = "") {
    for (const auto& n : notes) {
        if (n["code"] == code && (message.empty() || n["message"] == message)) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(ArchiveAdapter, UnwrapsAtMostThreeLevels) {
    Json inner = base_answer();
    Json wrapped = Json{{"data", Json{{"profile", inner}}}};
    EXPECT_EQ(unwrap_profile(wrapped), inner);
    // Four nested wrappers: data, result and profile are stripped, then the limit of three is
    // reached and story_profile stays in place.
    Json four = Json{{"data", Json{{"result", Json{{"profile", Json{{"story_profile", inner}}}}}}}};
    EXPECT_EQ(unwrap_profile(four), (Json{{"story_profile", inner}}));
    EXPECT_THROW(unwrap_profile(Json::array()), ValueError);
    try {
        Json notes;
        EvidenceCounts c;
        normalize_master("text", {}, notes, c);
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "全书档案不是JSON对象。");
    }
}

TEST(ArchiveAdapter, EvidenceIsCheckedAgainstTheChapter) {
    // positions 10-14 hold 林冲拔刀; 好汉 appears twice; 风雪 once
    std::string body = "一二三四五六七八九十林冲拔刀好汉说好汉风雪山神庙";
    std::vector<ArchiveChapter> chapters = {{1, "第一章", body}, {2, "第二章", "别处"}};
    Json answer = base_answer();
    // Offsets count characters, not bytes, and the end is exclusive. In order: an exact match; a
    // quote with wrong offsets but a single occurrence; a wrong offset whose quote occurs at 14
    // and 17, so no position can be chosen; a chapter that was not supplied; and an exact match
    // written with string and float numbers, alternative keys and padded text.
    answer["source_evidence_index"] = Json::array({
        Json{{"chapter_index", 1}, {"start_char", 10}, {"end_char", 14}, {"quote", "林冲拔刀"}, {"fact", "拔刀"}},
        Json{{"chapter_index", 1}, {"start_char", 0}, {"end_char", 2}, {"quote", "风雪"}},
        Json{{"chapter_index", 1}, {"start_char", 0}, {"end_char", 2}, {"quote", "好汉"}},
        Json{{"chapter_index", 3}, {"start_char", 0}, {"end_char", 2}, {"quote", "别处"}},
        Json{{"chapter_index", "1"}, {"start", "10"}, {"end", 14.0}, {"引用", " 林冲拔刀 "}},
    });
    Json notes = Json::array();
    EvidenceCounts counts;
    Json p = normalize_master(answer, {chapters[0]}, notes, counts);
    // The five rows split into three verified and two rejected. A repaired row is also counted as
    // verified, so repaired must not be added to the total.
    EXPECT_EQ(counts.submitted, 5);
    EXPECT_EQ(counts.verified, 3);
    EXPECT_EQ(counts.rejected, 2);
    EXPECT_EQ(counts.repaired, 1);
    const Json& ev = p["source_evidence_index"];
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]["fact_type"], "剧情事实");
    EXPECT_EQ(ev[0]["quote"], "林冲拔刀");
    // 风雪 claimed 0-2 but stands at 19-21 in the body, so the stored coordinates are the corrected
    // ones.
    EXPECT_EQ(ev[1]["start_char"], 19);
    EXPECT_EQ(ev[1]["end_char"], 21);
    EXPECT_EQ(ev[1]["quote"], "风雪");
    EXPECT_EQ(ev[2]["chapter_index"], 1);
    EXPECT_TRUE(has_note(notes, "INVALID_SOURCE_EVIDENCE_REJECTED",
                         "有2条事实证据的章节坐标或引文与原文不一致，未计入已验证证据。"));
    EXPECT_TRUE(has_note(notes, "SOURCE_EVIDENCE_COORDINATES_REPAIRED",
                         "有1条引文在声明章节中唯一匹配，软件已按原文自动校正字符坐标。"));
}

TEST(ArchiveAdapter, QuarantineAndCharacters) {
    Json answer = base_answer();
    // All three entries are removed from the profile; only their number survives, in the warning
    // message.
    answer["prohibited_changes"] = Json::array({"a", "b", "c"});
    // A claimed confidence of high is lowered to LOW, bare text is turned into an object with a
    // default basis, and the entry with an empty claim is dropped, leaving two.
    answer["interpretations"] = Json::array({Json{{"claim", "他暗恋她"}, {"confidence", "high"}}, "纯文本推测", Json{{"claim", ""}}});
    Json chars = Json::array();
    // The nameless entry comes first to show that it does not use up a place: of the 13 named
    // characters after it, 人物0 to 人物11 fill the limit of 12 and 人物12 is cut.
    chars.push_back(Json{{"identity", "无名"}});
    for (int i = 0; i < 13; ++i) {
        chars.push_back(Json{{"name", "人物" + std::to_string(i)}, {"关系", Json{{"师父", "王进"}}}});
    }
    answer["characters"] = chars;
    Json notes = Json::array();
    EvidenceCounts counts;
    Json p = normalize_master(answer, {{1, "第一章", "正文"}}, notes, counts);
    EXPECT_TRUE(p["prohibited_changes"].empty());
    EXPECT_TRUE(has_note(notes, "MODEL_CONSTRAINTS_QUARANTINED",
                         "模型给出的3条禁止修改建议没有逐条语义证据，已从原著事实硬约束中隔离。"));
    EXPECT_TRUE(has_note(notes, "MODEL_INTERPRETATIONS_DOWNGRADED"));
    ASSERT_EQ(p["interpretations"].size(), 2u);
    EXPECT_EQ(p["interpretations"][0]["confidence"], "LOW");
    EXPECT_EQ(p["interpretations"][0]["authority"], "MODEL_INFERENCE_ONLY");
    EXPECT_EQ(p["interpretations"][1]["basis"], "模型未提供单独依据");
    ASSERT_EQ(p["characters"].size(), 12u);
    EXPECT_EQ(p["characters"][0]["name"], "人物0");
    EXPECT_EQ(p["characters"][11]["name"], "人物11");
    EXPECT_EQ(p["characters"][0]["identity"], "未知");
    EXPECT_EQ(p["characters"][0]["goal"], "待剧情确认");
    EXPECT_EQ(p["characters"][0]["relationships"], Json::array({"师父：王进"}));
    // a missing chapter row is made from the chapter text
    ASSERT_EQ(p["chapter_map"].size(), 1u);
    EXPECT_EQ(p["chapter_map"][0]["synopsis"], "正文");

    Json none = base_answer();
    // A name of only whitespace counts as missing, so no character is left and normalization fails
    // instead of returning an empty cast.
    none["characters"] = Json::array({Json{{"name", " "}}});
    try {
        normalize_master(none, {}, notes, counts);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "没有识别到任何核心人物");
    }
}

TEST(ArchiveAdapter, PremiseFallbacksAndShapeNotes) {
    Json answer = base_answer();
    answer["story_premise"] = Json::array({"甲", "乙"});
    // Each character triggers a different note: an age text instead of a list, a list item that is
    // a number, and an event text instead of a list. The second has no name, yet its bad item is
    // still reported, under a placeholder name.
    answer["characters"] = Json::array({Json{{"name", "甲"}, {"age_and_stages", "少年；\n- 青年"}},
                                        Json{{"name", ""}, {"age_and_stages", Json::array({1})}},
                                        Json{{"name", "乙"}, {"state_events", "受伤"}}});
    Json notes = Json::array();
    EvidenceCounts counts;
    Json p = normalize_master(answer, {}, notes, counts);
    EXPECT_EQ(p["story_premise"], "甲；乙");
    EXPECT_EQ(codes(notes), (std::vector<std::string>{"SCALAR_SHAPE_RECOVERED", "AGE_STAGES_SHAPE_RECOVERED",
                                                      "AGE_STAGES_ITEM_DROPPED", "STATE_EVENTS_SHAPE_RECOVERED"}));
    EXPECT_TRUE(has_note(notes, "AGE_STAGES_ITEM_DROPPED", "人物“未命名人物”存在无法识别的年龄阶段项，已标记待复核。"));

    Json from_map = base_answer();
    from_map.erase("story_premise");
    // The map is an object instead of an array. The first entry gets number 3 from its key and the
    // second states 1 itself, so the result is ordered by chapter number, not by position in the
    // input.
    from_map["chapter_map"] = Json{{"第3章", "三的梗概"}, {"x", Json{{"synopsis", "x梗概"}, {"chapter_index", 1}}}};
    notes = Json::array();
    p = normalize_master(from_map, {}, notes, counts);
    EXPECT_EQ(p["story_premise"], "x梗概"); // text values of an object map are no synopsis objects
    ASSERT_EQ(p["chapter_map"].size(), 2u);
    EXPECT_EQ(p["chapter_map"][0]["chapter_index"], 1);
    EXPECT_EQ(p["chapter_map"][1]["chapter_index"], 3);
    EXPECT_EQ(p["chapter_map"][1]["title"], "第3章");

    Json from_source = base_answer();
    from_source.erase("story_premise");
    // With neither a premise nor a chapter map, the chapter text supplies the premise, with runs
    // of whitespace and line breaks collapsed to one space.
    p = normalize_master(from_source, {{1, "一", "  山\n\n 高  "}}, notes, counts);
    EXPECT_EQ(p["story_premise"], "山 高");
    // An empty chapter text leaves no source for a premise, which is an error and not a blank
    // field.
    Json nothing = base_answer();
    nothing.erase("story_premise");
    EXPECT_THROW(normalize_master(nothing, {{1, "一", ""}}, notes, counts), ValueError);
}

TEST(ArchiveAdapter, TimelineObjectsBecomeText) {
    Json notes = Json::array();
    // Keys that are not event fields are read as times, so each pair becomes its own timeline
    // entry and a note records the conversion.
    auto items = normalize_timeline(Json{{"1998年", "进城"}, {"2001年", "离家"}}, notes);
    EXPECT_EQ(items, (std::vector<std::string>{"time：1998年｜event：进城", "time：2001年｜event：离家"}));
    EXPECT_TRUE(has_note(notes, "TIMELINE_SHAPE_RECOVERED"));
    Json plain_notes = Json::array();
    // Known field names make the whole object one event. The year is moved ahead of the event, the
    // empty field is left out, and the nested object is written as JSON with its keys sorted.
    auto single = normalize_timeline(Json{{"event", "出走"}, {"extra", Json{{"b", 1}, {"a", "甲"}}}, {"year", "1999"}, {"描述", ""}},
                                     plain_notes);
    EXPECT_EQ(single, (std::vector<std::string>{"year：1999｜event：出走｜extra：{\"a\": \"甲\", \"b\": 1}"}));
    Json none = Json::array();
    // Null and blank items vanish without a note, because a list is already the expected shape.
    EXPECT_EQ(normalize_timeline(Json::array({" 甲 ", nullptr, ""}), none), (std::vector<std::string>{"甲"}));
    EXPECT_TRUE(none.empty());
}

TEST(ArchiveAdapter, NumbersAndRequiredEvidence) {
    // Covers a bare ten (十 is 10), tens with units (二十五 is 2 × 10 + 5), numerals read digit by
    // digit (二〇〇一 is 2001) and full-width digits.
    const std::pair<const char*, long long> numbers[] = {
        {"十", 10}, {"十八", 18}, {"二十", 20}, {"二十五", 25}, {"两", 2}, {"二〇〇一", 2001}, {"1998", 1998}, {"１２", 12}};
    for (const auto& [t, v] : numbers) {
        EXPECT_EQ(chinese_number(t), v) << t;
    }
    EXPECT_FALSE(chinese_number("百"));
    // The target does not grow in step with length: 3000 gives 3 but 20000 gives 12. It stays at 1
    // for very short text and when both inputs are absent.
    EXPECT_EQ(required_evidence_count(20000, 1), 12);
    EXPECT_EQ(required_evidence_count(3000, 1), 3);
    EXPECT_EQ(required_evidence_count(1000, 4), 4);
    EXPECT_EQ(required_evidence_count(250, 1), 1);
    EXPECT_EQ(required_evidence_count(std::nullopt, std::nullopt), 1);
}

TEST(ArchiveAdapter, SourceFindingsAndUnsupportedYears) {
    // Age 10 plus 3 years plus the 5 years from 1990 to 1995 gives 18, two away from the stated
    // 20, so a finding is raised.
    ArchiveChapter conflict{7, "七", "他十岁那年离家。三年后，1990年春到了，1995年秋又到了，他二十岁。"};
    Json f = source_consistency_findings({conflict});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]["code"], "SOURCE_AGE_TIMELINE_CONFLICT");
    EXPECT_EQ(f[0]["message"], "第7章原文年龄与时间锚点可能冲突：10岁后经过3年，并从1990年推进到1995年，按顺序约为18岁，"
                               "但后文写为20岁。软件保留原文，不自动修正。");
    // The same passage ending at 19 is one year off the computed 18, which is tolerated.
    ArchiveChapter fine{7, "七", "他十岁那年离家。三年后，1990年春到了，1995年秋又到了，他十九岁。"};
    EXPECT_TRUE(source_consistency_findings({fine}).empty());

    // 腊月 is the last lunar month and 正月 the first, so the year has turned without the text saying
    // so. The 次年 in the next case marks the turn and silences the finding.
    ArchiveChapter boundary{2, "二", "1998年冬天，腊月里下了雪。又过了些日子，到了正月初三，大家拜年。"};
    f = source_consistency_findings({boundary});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]["message"], "第2章在1998年腊月之后出现未标明年份的正月；档案不得直接沿用前一公历年。");
    ArchiveChapter next_year{2, "二", "1998年冬天，腊月里下了雪。次年正月初三，大家拜年。"};
    EXPECT_TRUE(source_consistency_findings({next_year}).empty());

    // The premise year is backed by the chapter, while 1999年 is not. The character range 1999-2050
    // is not read as years, which is why 2050 is absent from the result.
    Json profile = Json{{"story_premise", "二〇〇一年的故事"},
                        {"timeline", Json::array({"1999年出生", "见第1章字符1999-2050"})},
                        {"chapter_map", Json::array()},
                        {"characters", Json::array()}};
    std::vector<ArchiveChapter> src = {{1, "一", "那是二〇〇一年。"}};
    EXPECT_EQ(unsupported_exact_years(profile, src), (std::vector<std::string>{"1999"}));
}

TEST(ArchiveAdapter, QualityReport) {
    std::string source(5000, 'a');
    std::vector<ArchiveChapter> chapters = {{1, "一", source}};
    // Builds a profile whose serialized form is exactly json_len characters. The empty form takes
    // 21, so 3000 needs 2979 filler characters; json_len must not be below 21, as the subtraction
    // is unsigned.
    auto make_profile = [](std::size_t json_len) {
        Json p = Json{{"story_premise", ""}};
        std::size_t base = std::string("{\"story_premise\": \"\"}").size();
        p["story_premise"] = std::string(json_len - base, 'x');
        return p;
    };
    Json notes = Json::array();
    append_warning(notes, "SCALAR_SHAPE_RECOVERED", "m");
    append_warning(notes, "SCALAR_SHAPE_RECOVERED", "m");
    EXPECT_EQ(notes.size(), 1u);
    EvidenceCounts totals{5, 5, 0, 0};
    Json record = Json{{"coverage_confirmed", true}, {"missing_ranges", Json::array()}, {"contradictions", Json::array()},
                       {"corrections", Json::array()}};
    // 3000 characters against a source of 5000 is a ratio of 0.6, which still passes; the 3100
    // used below gives 0.62 and is reported as too verbose.
    Json ok = finalize_archive_quality(make_profile(3000), chapters, record, notes, totals, "NOT_VERIFIED");
    EXPECT_EQ(ok["quality_status"], "COORDINATES_VERIFIED");
    // The shape note stays in the list but is not counted as a quality warning, so the status is
    // unaffected.
    EXPECT_EQ(ok["quality_warning_count"], 0);
    EXPECT_EQ(ok["quality_gate_passed"], false);
    EXPECT_EQ(ok["evidence_validation"]["required_fact_evidence"], 4);
    EXPECT_EQ(ok["archive_size"]["archive_to_source_ratio"], 0.6);
    EXPECT_EQ(ok["normalization_warnings"].size(), 1u);
    // Fields of the record come first even though archive_size sorts before them, so the output
    // follows insertion order.
    EXPECT_EQ(ok.begin().key(), "coverage_confirmed");
    EXPECT_EQ(ok["quality_summary"], "原文传输范围完整；已有5/4条引文完成坐标核对。该结果只证明引文存在，不证明模型事实标签被引文语义支持；"
                                     "READY仅表示建档流程完成。");

    Json verbose = finalize_archive_quality(make_profile(3100), chapters, record, notes, totals, "NOT_VERIFIED");
    EXPECT_EQ(verbose["quality_status"], "NEEDS_REVIEW");
    EXPECT_TRUE(has_note(verbose["normalization_warnings"], "ARCHIVE_TOO_VERBOSE",
                         "轻量索引仍有3100字，约为原文的62%；原文没有丢失，但该索引建议人工检查是否存在重复复述。"));

    Json none = finalize_archive_quality(make_profile(100), chapters, record, Json::array(), EvidenceCounts{}, "X");
    EXPECT_TRUE(has_note(none["normalization_warnings"], "NO_VERIFIED_FACT_EVIDENCE"));
    Json few = finalize_archive_quality(make_profile(100), chapters, record, Json::array(), EvidenceCounts{3, 3, 0, 0}, "X");
    EXPECT_TRUE(has_note(few["normalization_warnings"], "INSUFFICIENT_VERIFIED_FACT_EVIDENCE",
                         "已核对3条事实证据，低于当前原文的最低抽检目标4条。"));
    Json contradicted = record;
    // A contradiction in the record alone moves the status to NEEDS_REVIEW, while the warning
    // count stays at 0. Code that reads only the count would miss it.
    contradicted["contradictions"] = Json::array({"x"});
    Json c = finalize_archive_quality(make_profile(100), chapters, contradicted, Json::array(), totals, "X");
    EXPECT_EQ(c["quality_status"], "NEEDS_REVIEW");
    EXPECT_EQ(c["quality_warning_count"], 0);
}
