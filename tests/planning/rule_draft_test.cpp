#include "core/text.h"
#include "planning/episode_plan_fixture.h"
#include "services/planning/episode_plan_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvan::test {
namespace {

using S = EpisodePlanService;

// Chapters of the given lengths, each a run of one repeated character.
std::vector<db::SourceChapter> chapters_of(const std::vector<int>& lengths) {
    std::vector<db::SourceChapter> out;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::string raw;
        for (int k = 0; k < lengths[i]; ++k) {
            raw += "字";
        }
        out.push_back(make_chapter(static_cast<int>(i) + 1, raw));
    }
    return out;
}

TEST(RuleDraft, EpisodesPerChapterByLargestRemainder) {
    struct Case {
        std::vector<int> lengths;
        int episodes;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {{1000, 2000, 3000}, 6, {2, 2, 2}}, // quotas 0.5, 1.0, 1.5: the tie goes to the first chapter
        {{1000, 2000, 3000}, 4, {1, 1, 2}},
        {{500, 500, 500}, 5, {2, 2, 1}},
        {{1000, 2000, 3000}, 3, {1, 1, 1}},
        // A chapter never takes more episodes than it has characters; the surplus goes to chapters with
        // room, in the same fractional order.
        {{1, 1, 8}, 10, {1, 1, 8}},
        {{2, 1, 3}, 6, {2, 1, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::_allocate_episodes(chapters_of(c.lengths), c.episodes), c.expected)
            << c.lengths.size() << " chapters into " << c.episodes;
    }
}

TEST(RuleDraft, ChapterGroups) {
    struct Case {
        int chapters;
        int episodes;
        std::vector<int> sizes;
    };
    const Case cases[] = {
        {5, 2, {2, 3}}, {7, 2, {4, 3}}, {7, 3, {2, 2, 3}}, {10, 4, {2, 3, 2, 3}}, {3, 2, {2, 1}}};
    for (const auto& c : cases) {
        const auto groups = S::_group_chapters(chapters_of(std::vector<int>(c.chapters, 3)), c.episodes);
        std::vector<int> sizes;
        for (const auto& g : groups) {
            sizes.push_back(g.end_chapter - g.start_chapter + 1);
        }
        EXPECT_EQ(sizes, c.sizes) << c.chapters << " into " << c.episodes;
    }

    // A group spans whole chapters; its text counts one line break per joined chapter; a group of one
    // chapter repeats the title.
    const std::vector<db::SourceChapter> chapters = {make_chapter(4, "一二三。", "甲"),
                                                     make_chapter(5, "四五。", "乙"),
                                                     make_chapter(6, "六七八九。", "丙")};
    const auto drafts = S::_build_drafts(chapters, 2);
    ASSERT_EQ(drafts.size(), 2u);
    EXPECT_EQ(drafts[0].title, "甲—乙");
    EXPECT_EQ(drafts[0].chapter_title, "甲 至 乙");
    EXPECT_EQ(drafts[0].text, "一二三。\n四五。");
    EXPECT_EQ(text::length(drafts[0].text), 8u);
    EXPECT_EQ(drafts[0].start_chapter, 4);
    EXPECT_EQ(drafts[0].end_chapter, 5);
    EXPECT_EQ(drafts[0].start_offset, 0);
    EXPECT_EQ(drafts[0].end_offset, 3);
    EXPECT_EQ(drafts[1].title, "丙—丙");
    EXPECT_EQ(drafts[1].chapter_title, "丙 至 丙");
    EXPECT_EQ(drafts[1].end_offset, 5);
}

TEST(RuleDraft, SplittingAtSentenceEnds) {
    struct Case {
        std::string text;
        int parts;
        std::vector<int> piece_lengths;
    };
    const Case cases[] = {
        {"甲。乙。丙。丁。", 2, {4, 4}},
        {"甲。乙丙。丁", 2, {2, 4}},   // ideal 3, candidates 2 and 5
        {"甲乙。丙丁。戊", 2, {3, 4}}, // ideal 3.5 rounds to 4, candidates 3 and 6: the earlier wins the tie
        {"甲乙", 3, {1, 1, 0}},        // shorter than the number of parts
        {"一二三四五六七八九十", 3, {3, 4, 3}}, // no sentence end: the rounded ideals 3 and 7
        {"甲\n乙丙丁", 2, {2, 3}},              // a line break is a cut position
        {"甲乙丙", 1, {3}},
    };
    for (const auto& c : cases) {
        const auto pieces = S::_split_text(c.text, c.parts);
        std::vector<int> lengths;
        std::string joined;
        int expected_start = 0;
        for (const auto& p : pieces) {
            lengths.push_back(p.end - p.start);
            EXPECT_EQ(p.start, expected_start) << c.text;
            EXPECT_EQ(static_cast<int>(text::length(p.text)), p.end - p.start) << c.text;
            expected_start = p.end;
            joined += p.text;
        }
        EXPECT_EQ(lengths, c.piece_lengths) << c.text;
        EXPECT_EQ(joined, c.text);
    }
}

TEST(RuleDraft, TitlesOfSplitChapters) {
    EXPECT_EQ(S::_episode_title("第一章", 1, 1), "第一章");
    EXPECT_EQ(S::_episode_title("第一章", 1, 2), "第一章（上）");
    EXPECT_EQ(S::_episode_title("第一章", 2, 2), "第一章（下）");
    EXPECT_EQ(S::_episode_title("第一章", 1, 3), "第一章（上）");
    EXPECT_EQ(S::_episode_title("第一章", 2, 3), "第一章（中）");
    EXPECT_EQ(S::_episode_title("第一章", 3, 3), "第一章（下）");
    EXPECT_EQ(S::_episode_title("第一章", 2, 4), "第一章（2/4）");
}

TEST(RuleDraft, DraftsOfSplitChapters) {
    // As many episodes as chapters: one whole chapter each.
    const auto whole =
        S::_build_drafts({make_chapter(1, "甲乙。", "一"), make_chapter(2, "丙丁戊。", "二")}, 2);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[1].title, "二");
    EXPECT_EQ(whole[1].start_offset, 0);
    EXPECT_EQ(whole[1].end_offset, 4);
    EXPECT_EQ(whole[1].text, "丙丁戊。");

    // One chapter into three episodes: cuts at the sentence ends nearest to one and two thirds.
    const std::string raw = "甲乙丙。丁戊。己庚辛壬。癸子。丑寅卯。";
    const auto thirds = S::_build_drafts({make_chapter(7, raw, "第七章")}, 3);
    ASSERT_EQ(thirds.size(), 3u);
    EXPECT_EQ(thirds[0].title, "第七章（上）");
    EXPECT_EQ(thirds[1].title, "第七章（中）");
    EXPECT_EQ(thirds[2].title, "第七章（下）");
    EXPECT_EQ(thirds[0].text, "甲乙丙。丁戊。"); // ideal 6, candidates 4 and 7
    EXPECT_EQ(thirds[1].text, "己庚辛壬。");     // ideal 13 (12.67), candidate 12
    EXPECT_EQ(thirds[2].text, "癸子。丑寅卯。");
    EXPECT_EQ(thirds[1].start_offset, 7);
    EXPECT_EQ(thirds[1].end_offset, 12);

    // Chapters of 1, 1 and 8 characters into 10 episodes: ten drafts, none of them empty.
    const auto ten = S::_build_drafts(chapters_of({1, 1, 8}), 10);
    ASSERT_EQ(ten.size(), 10u);
    for (const auto& d : ten) {
        EXPECT_EQ(text::length(d.text), 1u) << d.title;
    }
    EXPECT_EQ(ten[2].title, "第3章（1/8）");
    EXPECT_EQ(ten[9].start_offset, 7);
}

struct DurationFixture {
    db::AdaptationPlanSelection selection;
    db::Requirement requirement;
    DurationFixture(int count = 3, int seconds = 60, const std::string& scheme = "B") {
        selection.episode_count = count;
        selection.episode_duration_seconds = seconds;
        selection.total_duration_seconds = count * seconds;
        selection.scheme_code = scheme;
        requirement.duration_mode = "SMART";
        requirement.min_episode_seconds = 45;
        requirement.max_episode_seconds = 75;
        requirement.min_total_minutes = 2;
        requirement.max_total_minutes = 4;
    }
};

TEST(RuleDraft, DurationConstraints) {
    DurationFixture f;
    EXPECT_EQ(S::_duration_constraints(&f.requirement, &f.selection),
              (DurationConstraints{180, 162, 199, 45, 75}));
    // Without a requirement the total bounds are rounded: 180 × 1.1 gives 198 here, 199 above.
    EXPECT_EQ(S::_duration_constraints(nullptr, &f.selection), (DurationConstraints{180, 162, 198, 45, 75}));
    // Nothing at all: one episode of 60 s.
    EXPECT_EQ(S::_duration_constraints(nullptr, nullptr), (DurationConstraints{60, 54, 66, 45, 75}));

    DurationFixture fixed;
    fixed.requirement.duration_mode = "FIXED";
    EXPECT_EQ(S::_duration_constraints(&fixed.requirement, &fixed.selection),
              (DurationConstraints{180, 180, 180, 60, 60}));

    // Scheme C takes the client's total minutes, bounded by the per-episode range.
    DurationFixture c(3, 60, "C");
    EXPECT_EQ(S::_duration_constraints(&c.requirement, &c.selection),
              (DurationConstraints{180, 135, 225, 45, 75}));
    c.requirement.min_total_minutes = 10;
    c.requirement.max_total_minutes = 11;
    // 600 > 225: both become max(135, min(180, 225)).
    EXPECT_EQ(S::_duration_constraints(&c.requirement, &c.selection),
              (DurationConstraints{180, 180, 180, 45, 75}));

    // The target is at least 15 s per episode.
    DurationFixture tiny(4, 60);
    tiny.selection.total_duration_seconds = 10;
    EXPECT_EQ(S::_duration_constraints(nullptr, &tiny.selection).target, 60);
}

TEST(RuleDraft, PlannedDurations) {
    auto drafts_of = [](const std::vector<int>& lengths) {
        std::vector<RuleDraft> out;
        for (int n : lengths) {
            RuleDraft d;
            d.text = repeat_text("字", n);
            out.push_back(d);
        }
        return out;
    };
    DurationFixture f;
    EXPECT_EQ(S::_allocate_planned_durations(drafts_of({100, 200, 300}), &f.selection, &f.requirement),
              (std::vector<int>{45, 60, 75}));
    // 45, 45, 75 first; the missing 15 s go one by one to the first two drafts, the third being full.
    EXPECT_EQ(S::_allocate_planned_durations(drafts_of({1, 1, 4}), &f.selection, &f.requirement),
              (std::vector<int>{53, 52, 75}));
    EXPECT_TRUE(S::_allocate_planned_durations({}, &f.selection, &f.requirement).empty());

    DurationFixture fixed;
    fixed.requirement.duration_mode = "FIXED";
    EXPECT_EQ(S::_allocate_planned_durations(drafts_of({1, 50, 400}), &fixed.selection, &fixed.requirement),
              (std::vector<int>{60, 60, 60}));
    // A target the bounds cannot reach: one unchanged pass ends the loop below the target.
    fixed.selection.total_duration_seconds = 200;
    EXPECT_EQ(S::_allocate_planned_durations(drafts_of({1, 50, 400}), &fixed.selection, &fixed.requirement),
              (std::vector<int>{60, 60, 60}));
}

TEST(RuleDraft, TextExtracts) {
    EXPECT_EQ(S::_clean("  甲\n\n乙\t丙 "), "甲 乙 丙");
    const std::string t150 = repeat_text("字", 150);
    EXPECT_EQ(S::_core_event(t150), repeat_text("字", 100) + "……");
    EXPECT_EQ(S::_core_event(repeat_text("字", 100)), repeat_text("字", 100));

    const std::string story = "  他推门。\n她抬头！最后的谜底？ ";
    EXPECT_EQ(S::_opening_hook(story), "开场切入：他推门");
    EXPECT_EQ(S::_ending_suspense(story), "结尾悬念：最后的谜底");

    // Without any sentence end both come from the whole cleaned text.
    const std::string plain = repeat_text("甲", 60) + repeat_text("乙", 60);
    EXPECT_EQ(S::_opening_hook(plain), "开场切入：" + repeat_text("甲", 60) + repeat_text("乙", 10));
    EXPECT_EQ(S::_ending_suspense(plain), "结尾悬念：" + repeat_text("甲", 10) + repeat_text("乙", 60));
    EXPECT_EQ(S::_opening_hook(""), "开场切入：");
}

} // namespace
} // namespace zorvan::test
