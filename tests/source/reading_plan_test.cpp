/*
 * Tests how chapters are packed into reading segments of up to 20000 characters and how such a
 * plan is checked against the chapters. A long chapter is cut into ranges that overlap by some
 * context, short chapters share a segment, and the coverage check reports text that the ranges
 * leave out. Chapter texts repeat one letter, so each cut can be worked out by hand.
 */
#include "core/errors.h"
#include "core/text.h"
#include "services/source/archive_requests.h"
#include "services/source/source_reading_plan.h"
#include "source/source_fixture.h"

#include <gtest/gtest.h>

using namespace zorvan;
using archive_adapter::ArchiveChapter;
using namespace reading_plan;

using zorvan::test::repeat;

TEST(ReadingPlan, LongChapterWithoutMarks) {
    std::vector<ArchiveChapter> chapters = {{1, "第一章", repeat("字", 45000)}};
    auto segs = build_source_segments(chapters, "h");
    ASSERT_EQ(segs.size(), 3u);
    // From the second segment on, 160 characters of context use up part of the 20000 and leave
    // 19840 new ones: 20000 + 19840 = 39840, and 5160 remain. Only new characters enter
    // source_char_count.
    const long long starts[] = {0, 20000, 39840}, ends[] = {20000, 39840, 45000}, ctx[] = {0, 19840, 39680};
    const long long counts[] = {20000, 19840, 5160}, overlaps[] = {0, 160, 160};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(segs[i].source_ranges.size(), 1u);
        const auto& r = segs[i].source_ranges[0];
        EXPECT_EQ(r.start_char, starts[i]);
        EXPECT_EQ(r.end_char, ends[i]);
        EXPECT_EQ(r.context_start_char, ctx[i]);
        EXPECT_EQ(r.chapter_char_count, 45000);
        EXPECT_EQ(segs[i].source_char_count, counts[i]);
        EXPECT_EQ(segs[i].overlap_char_count, overlaps[i]);
        EXPECT_EQ(segs[i].index, i + 1);
    }
    EXPECT_EQ(segs[0].text.substr(0, std::string("【第1章｜第一章｜完整覆盖字符0-20000】\n").size()),
              "【第1章｜第一章｜完整覆盖字符0-20000】\n");
    EXPECT_TRUE(
        text::starts_with(segs[1].text, "【第1章｜第一章｜完整覆盖字符20000-39840，前置衔接160字】\n"));
    EXPECT_EQ(text::length(segs[1].text) -
                  text::length("【第1章｜第一章｜完整覆盖字符20000-39840，前置衔接160字】\n"),
              20000u);
    EXPECT_NO_THROW(verify_source_coverage(chapters, segs));
    // The second argument goes into the hash, so the same text with another value gives another
    // hash, while equal input repeats it.
    EXPECT_NE(segs[0].segment_hash, build_source_segments(chapters, "other")[0].segment_hash);
    EXPECT_EQ(segs[0].segment_hash, build_source_segments(chapters, "h")[0].segment_hash);
}

TEST(ReadingPlan, NaturalSplitTakesTheLatestMark) {
    std::u32string t(30000, U'字');
    t[14000] = U'\n';
    t[15000] = U'。';
    // The end is exclusive, so a mark at 15000 gives 15001. Both marks lie past 13000, which is 65
    // % of 20000, and the later one wins.
    EXPECT_EQ(natural_split_end(t, 0, 20000), 15001);
    // marks before 65 % of the span are not used
    std::u32string early(30000, U'字');
    early[1000] = U'。';
    EXPECT_EQ(natural_split_end(early, 0, 20000), 20000);
    EXPECT_EQ(natural_split_end(early, 25000, 30000), 30000);
    std::vector<ArchiveChapter> chapters = {{1, "一", text::to_utf8(t)}};
    auto segs = build_source_segments(chapters, "h");
    EXPECT_EQ(segs[0].source_ranges[0].end_char, 15001);
    EXPECT_EQ(segs[1].source_ranges[0].context_start_char, 15001 - 160);
}

TEST(ReadingPlan, GroupingByDisplayedLength) {
    auto seg_count = [](std::size_t a, std::size_t b) {
        std::vector<ArchiveChapter> ch = {
            {1, "一", repeat("a", a)}, {2, "二", ""}, {3, "三", repeat("b", b)}};
        return build_source_segments(ch, "h").size();
    };
    // 21000 characters need two segments; 9000 + 11000 = 20000 just fit into one, although the
    // chapter headings make its text longer.
    EXPECT_EQ(seg_count(9000, 12000), 2u);
    EXPECT_EQ(seg_count(9000, 11000), 1u);
    std::vector<ArchiveChapter> ch = {{1, "一", repeat("a", 9000)}, {2, "二", repeat("b", 11000)}};
    auto segs = build_source_segments(ch, "h");
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].chapter_start_index(), 1);
    EXPECT_EQ(segs[0].chapter_end_index(), 2);
    EXPECT_NE(segs[0].text.find("】\n" + repeat("a", 9000) + "\n\n【第2章｜二｜完整覆盖字符0-11000】\n"),
              std::string::npos);
}

TEST(ReadingPlan, EmptyTextAndCoverageGaps) {
    std::vector<ArchiveChapter> empty = {{1, "一", ""}, {2, "二", ""}};
    try {
        build_source_segments(empty, "h");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "授权原文为空，无法建立原著基础档案。");
    }
    std::vector<ArchiveChapter> chapters = {
        {1, "一", repeat("a", 100)}, {2, "二", repeat("b", 50)}, {3, "三", ""}};
    auto segs = build_source_segments(chapters, "h");
    EXPECT_NO_THROW(verify_source_coverage(chapters, segs));
    // Shortening chapter 1 by ten characters and adding chapter 4 after the plan was made opens
    // two gaps, which one message lists; the empty chapter 3 has nothing to cover.
    segs[0].source_ranges[0].end_char = 90;
    chapters.push_back({4, "四", "abc"});
    try {
        verify_source_coverage(chapters, segs);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "原文分段覆盖检查未通过：第1章字符90-100；第4章字符0-3");
    }
}
