#include "core/files.h"
#include "core/text.h"
#include "planning/episode_plan_fixture.h"
#include "planning/planning_fixture.h"
#include "services/planning/episode_plan_service.h"
#include "services/planning/performance_capacity_analyzer.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace zorvan::test {
namespace {

using S = EpisodePlanService;

// A chapter of `sentences` sentences of `length` characters each (the last one "。").
db::SourceChapter sentence_chapter(int index, int sentences, int length) {
    return make_chapter(index, repeat_text(repeat_text("字", length - 1) + "。", sentences));
}

std::vector<std::pair<int, int>> spans(const std::vector<StoryUnit>& units) {
    std::vector<std::pair<int, int>> out;
    for (const auto& u : units) {
        out.emplace_back(u.start_offset, u.end_offset);
    }
    return out;
}

TEST(StoryUnits, SentenceSpans) {
    struct Case {
        std::string raw;
        std::vector<std::string> texts;
        std::vector<std::pair<int, int>> spans;
    };
    const Case cases[] = {
        // The closing quotation mark stays with its sentence.
        {"他说：“走吧。”她点头。", {"他说：“走吧。”", "她点头。"}, {{0, 8}, {8, 12}}},
        // A straight quotation mark after a terminator belongs to the sentence only before white space
        // or the end of the text.
        {"甲。\" 乙。'", {"甲。\"", "乙。'"}, {{0, 3}, {3, 7}}},
        {"甲。\"乙。", {"甲。", "\"乙。"}, {{0, 2}, {2, 5}}},
        // A blank span between sentences is dropped and absorbed by the unit before it.
        {"甲。\n\n乙。", {"甲。", "乙。"}, {{0, 4}, {4, 6}}},
        {"甲。\n乙。", {"甲。", "乙。"}, {{0, 2}, {2, 5}}},
        // A blank span at the very start stays outside every unit; trailing blanks join the last unit.
        {"\n\n甲！？乙  ", {"甲！？", "乙"}, {{2, 5}, {5, 8}}},
        // Runs of terminators and closing marks are taken whole; line breaks end a sentence too.
        {"真的吗？！」》好。\n没有标点的一行\n末尾",
         {"真的吗？！」》", "好。", "没有标点的一行", "末尾"},
         {{0, 7}, {7, 9}, {9, 18}, {18, 20}}},
        {"Wait... ok. Go", {"Wait...", "ok.", "Go"}, {{0, 7}, {7, 11}, {11, 14}}},
    };
    for (const auto& c : cases) {
        const auto units = S::_build_story_units({make_chapter(1, c.raw)});
        std::vector<std::string> texts;
        for (const auto& u : units) {
            texts.push_back(u.text);
        }
        EXPECT_EQ(texts, c.texts) << c.raw;
        EXPECT_EQ(spans(units), c.spans) << c.raw;
    }
}

TEST(StoryUnits, LongSpansAreSlicedAndNumberingRunsOverChapters) {
    const auto units =
        S::_build_story_units({make_chapter(3, repeat_text("字", 1000)), make_chapter(4, "  \n "),
                               make_chapter(5, repeat_text("句", 360) + "。" + repeat_text("句", 361))});
    std::vector<int> lengths;
    for (const auto& u : units) {
        lengths.push_back(u.end_offset - u.start_offset);
    }
    // 1000 characters without an end: 180 × 5 and the rest. A sentence of 361 characters (360 and its
    // terminator) and a run of 361 without one are both sliced 180, 180, 1; exactly 360 is not.
    EXPECT_EQ(lengths, (std::vector<int>{180, 180, 180, 180, 180, 100, 180, 180, 1, 180, 180, 1}));
    EXPECT_EQ(units.front().unit_id, 1);
    EXPECT_EQ(units.back().unit_id, 12);
    EXPECT_EQ(units[5].chapter_index, 3);
    EXPECT_EQ(units[6].chapter_index, 5);
    EXPECT_EQ(units[6].start_offset, 0);
    EXPECT_EQ(units.back().end_offset, 722);

    const auto exact = S::_build_story_units({make_chapter(1, repeat_text("句", 359) + "。")});
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].end_offset, 360);
}

TEST(StoryUnits, CapacityProfilesFollowTheRequirementLevels) {
    auto units = S::_build_story_units({make_chapter(1, "他说：“走吧。”她点头。")});
    S::_attach_capacity_profiles(units, nullptr);
    EXPECT_EQ(units[0].capacity_profile,
              PerformanceCapacityAnalyzer::analyze(units[0].text, "MEDIUM", "LOW").to_dict());
    db::Requirement req;
    req.dialogue_level = "HIGH";
    req.narration_level = "HIGH";
    S::_attach_capacity_profiles(units, &req);
    EXPECT_EQ(units[0].capacity_profile,
              PerformanceCapacityAnalyzer::analyze(units[0].text, "HIGH", "HIGH").to_dict());
}

// Units of the given spans, one chapter per entry of `chapters` (units per chapter).
std::vector<StoryUnit> synthetic_units(const std::vector<int>& units_per_chapter, int span) {
    std::vector<StoryUnit> out;
    int id = 0;
    for (std::size_t c = 0; c < units_per_chapter.size(); ++c) {
        for (int k = 0; k < units_per_chapter[c]; ++k) {
            StoryUnit u;
            u.unit_id = ++id;
            u.chapter_index = static_cast<int>(c) + 1;
            u.chapter_title = "第" + std::to_string(c + 1) + "章";
            u.start_offset = k * span;
            u.end_offset = (k + 1) * span;
            u.text = "单元" + std::to_string(id) + "。";
            u.capacity_profile = PerformanceCapacityAnalyzer::analyze(u.text).to_dict();
            out.push_back(std::move(u));
        }
    }
    return out;
}

std::vector<int> blocks_per_chapter(const std::vector<PlanningBlock>& blocks) {
    std::vector<int> out;
    for (const auto& b : blocks) {
        if (out.size() < static_cast<std::size_t>(b.chapter_index)) {
            out.resize(static_cast<std::size_t>(b.chapter_index));
        }
        ++out[static_cast<std::size_t>(b.chapter_index - 1)];
    }
    return out;
}

TEST(PlanningBlocks, CompleteSourceUpTo20000Characters) {
    auto units = synthetic_units({60, 40}, 200); // exactly 20000
    const auto blocks = S::_build_ai_planning_blocks(units, 5);
    ASSERT_EQ(blocks.size(), 100u);
    const PlanningBlock& b = blocks[61];
    const StoryUnit& u = units[61];
    EXPECT_EQ(b.unit_id, 62);
    EXPECT_EQ(b.chapter_index, 2);
    EXPECT_EQ(b.start_offset, u.start_offset);
    EXPECT_EQ(b.end_offset, u.end_offset);
    EXPECT_EQ(b.source_char_count, 200);
    EXPECT_EQ(b.text, u.text);
    EXPECT_EQ(b.source_hash, files::sha256_hex(u.text));
    EXPECT_EQ(b.capacity_profile, PerformanceCapacityAnalyzer::aggregate(Json::array({u.to_json()})));
    EXPECT_EQ(b.index_level, "FULL_SOURCE");
    EXPECT_EQ(b.source_representation, "COMPLETE_SOURCE");
    EXPECT_EQ(b.source_unit_start, 62);
    EXPECT_EQ(b.source_unit_end, 62);

    units.back().end_offset += 1; // 20001
    const auto navigation = S::_build_ai_planning_blocks(units, 5);
    EXPECT_EQ(navigation.size(), 100u); // fewer than 120 units: one block per unit
    EXPECT_EQ(navigation[0].index_level, "CHAPTER_INDEX");
    EXPECT_EQ(navigation[0].source_representation, "NAVIGATION_SAMPLE");
    EXPECT_EQ(navigation[0].text, units[0].text); // a short unit is shown whole
    EXPECT_TRUE(S::_build_ai_planning_blocks({}, 3).empty());
}

TEST(PlanningBlocks, NavigationBlocksPerChapter) {
    // More than 120 chapters: exactly one block per chapter.
    const auto many = S::_build_ai_planning_blocks(synthetic_units(std::vector<int>(150, 2), 100), 10);
    EXPECT_EQ(many.size(), 150u);
    EXPECT_EQ(blocks_per_chapter(many), std::vector<int>(150, 1));

    // 300, 30 and 30 units share 120 blocks by their ratio of units to blocks.
    const auto units = synthetic_units({300, 30, 30}, 70);
    const auto blocks = S::_build_ai_planning_blocks(units, 10);
    EXPECT_EQ(blocks_per_chapter(blocks), (std::vector<int>{100, 10, 10}));
    // Runs are consecutive and cover every unit once.
    int next = 1;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].unit_id, static_cast<int>(i) + 1);
        EXPECT_EQ(blocks[i].source_unit_start, next);
        next = blocks[i].source_unit_end + 1;
    }
    EXPECT_EQ(next, 361);
    const PlanningBlock& b = blocks[100]; // first block of chapter 2: units 301 to 303
    EXPECT_EQ(b.source_unit_start, 301);
    EXPECT_EQ(b.source_unit_end, 303);
    EXPECT_EQ(b.start_offset, 0);
    EXPECT_EQ(b.end_offset, 210);
    EXPECT_EQ(b.source_char_count, 210);
    EXPECT_EQ(b.chapter_title, "第2章");
    EXPECT_EQ(b.text, "单元301。 单元302。 单元303。");
    EXPECT_EQ(b.source_hash, files::sha256_hex("单元301。单元302。单元303。"));
    Json rows = Json::array();
    for (int k = 300; k < 303; ++k) {
        rows.push_back(units[static_cast<std::size_t>(k)].to_json());
    }
    EXPECT_EQ(b.capacity_profile, PerformanceCapacityAnalyzer::aggregate(rows));
    EXPECT_EQ(b.index_level, "CHAPTER_INDEX");

    // A run of units of 360 characters over 20000 in all, built from chapter text.
    const auto long_units = S::_build_story_units({sentence_chapter(1, 60, 360)});
    const auto long_blocks = S::_build_ai_planning_blocks(long_units, 3);
    ASSERT_EQ(long_blocks.size(), 60u);
    EXPECT_EQ(long_blocks[0].text, long_units[0].text);
    EXPECT_EQ(long_blocks[0].index_level, "CHAPTER_INDEX");
}

TEST(PlanningBlocks, IndexLevels) {
    const std::pair<long long, const char*> cases[] = {
        {0, "FULL_SOURCE"},          {20000, "FULL_SOURCE"},     {20001, "CHAPTER_INDEX"},
        {80000, "CHAPTER_INDEX"},    {80001, "STORY_ARC_INDEX"}, {300000, "STORY_ARC_INDEX"},
        {300001, "VOLUME_ARC_INDEX"}};
    for (const auto& [chars, level] : cases) {
        EXPECT_EQ(S::_planning_index_level(chars), level) << chars;
    }
}

TEST(PlanningBlocks, SampleTextsAndHeadTail) {
    EXPECT_EQ(S::_head_tail("一二三四五六七八九十", 5), "一二…九十");
    EXPECT_EQ(S::_head_tail("一二三四五六七八九十", 6), "一二…八九十");
    EXPECT_EQ(S::_head_tail("一二三四五六七八九十", 3), "一二三");
    EXPECT_EQ(S::_head_tail("一二三四五", 5), "一二三四五");

    auto unit = [](const std::string& t) {
        StoryUnit u;
        u.text = t;
        return u;
    };
    EXPECT_EQ(S::_render_ai_block(std::vector<StoryUnit>{unit(""), unit("  ")}), "剧情过渡");
    EXPECT_EQ(S::_render_ai_block(std::vector<StoryUnit>{unit("甲 乙"), unit(""), unit("丙")}), "甲 乙 丙");
    const std::string long_one = repeat_text("甲", 300) + repeat_text("乙", 300);
    EXPECT_EQ(S::_render_ai_block(std::vector<StoryUnit>{unit(long_one)}),
              repeat_text("甲", 199) + "…" + repeat_text("乙", 200));

    // Five segments over 400 characters: segments 1, 2, 4 and 5, each clipped to 99 characters.
    const std::vector<std::string> marks = {"一", "二", "三", "四", "五"};
    std::vector<StoryUnit> five;
    for (const auto& m : marks) {
        five.push_back(unit(repeat_text(m, 150)));
    }
    const std::string sample = S::_render_ai_block(five);
    auto clipped = [&](const std::string& m) { return repeat_text(m, 49) + "…" + repeat_text(m, 49); };
    EXPECT_EQ(sample, clipped("一") + "｜" + clipped("二") + "｜" + clipped("四") + "｜" + clipped("五"));
    EXPECT_EQ(text::length(sample), 399u);
}

// The blocks of a source are made once and kept: the same inputs read again get the same blocks, and
// inputs that differ in anything the blocks are made of (a chapter's index, title or text, one chapter
// fewer, a level of the requirement, no requirement) get the blocks made afresh from them.
TEST(PlanningBlocks, KeptForTheSameSourceAndMadeAgainForAnother) {
    auto listed = [](const std::vector<PlanningBlock>& blocks) {
        Json out = Json::array();
        for (const PlanningBlock& block : blocks) {
            out.push_back(block.to_json());
        }
        return out;
    };
    auto blocks_of = [&](const PlanningInputs& in) {
        auto units = S::_build_story_units(in.chapters);
        S::_attach_capacity_profiles(units, in.requirement ? &*in.requirement : nullptr);
        return std::make_pair(units.size(), listed(S::_build_ai_planning_blocks(units)));
    };
    auto kept = [&](const PlanningInputs& in) {
        const std::shared_ptr<const PlanningSource> source = S::_planning_source(in);
        return std::make_pair(source, std::make_pair(source->unit_count, listed(source->blocks)));
    };
    PlanningInputs base;
    base.requirement = db::Requirement{};
    base.requirement->dialogue_level = "LOW";
    base.requirement->narration_level = "LOW";
    // Long enough for the levels to change the profiles.
    const std::string said = "他说：“" + repeat_text("我们现在就走，", 12) + "”";
    const std::string told = repeat_text("她沿着长街慢慢走进雨里，", 12) + "。";
    base.chapters = {make_chapter(1, said + told, "第一章"), make_chapter(2, told + said, "第二章")};
    using Change = std::function<void(PlanningInputs&)>;
    const std::vector<std::pair<const char*, Change>> changes = {
        {"a text", [](PlanningInputs& in) { in.chapters[1].raw_text += "雨停了。"; }},
        {"a title", [](PlanningInputs& in) { in.chapters[0].chapter_title = "序章"; }},
        {"an index", [](PlanningInputs& in) { in.chapters[1].chapter_index = 3; }},
        {"a chapter fewer", [](PlanningInputs& in) { in.chapters.pop_back(); }},
        {"the dialogue level", [](PlanningInputs& in) { in.requirement->dialogue_level = "HIGH"; }},
        {"the narration level", [](PlanningInputs& in) { in.requirement->narration_level = "HIGH"; }},
        {"no requirement", [](PlanningInputs& in) { in.requirement.reset(); }},
    };
    for (const auto& [name, change] : changes) {
        const auto [before, before_blocks] = kept(base);
        EXPECT_TRUE(before_blocks == blocks_of(base)) << name;
        EXPECT_EQ(kept(base).first, before) << name;
        PlanningInputs in = base;
        change(in);
        const auto [source, blocks] = kept(in);
        EXPECT_NE(source, before) << name;
        EXPECT_TRUE(blocks == blocks_of(in)) << name;
        EXPECT_TRUE(blocks != before_blocks) << name; // the change shows in the blocks
    }
}

class PlanningInputsTest : public PlanningTest {};

TEST_F(PlanningInputsTest, MissingInputs) {
    EXPECT_EQ(error_of([&] { S::_planning_inputs(ctx); }), "改编方案或小说原文不完整。");
    add_novel({{"第一章", "甲乙。"}, {"第二章", "丙丁。"}, {"第三章", "戊。"}});
    EXPECT_EQ(error_of([&] { S::_planning_inputs(ctx); }), "改编方案或小说原文不完整。");
    {
        SQLite::Database raw(ctx.db_path.string(), SQLite::OPEN_READWRITE);
        db::AdaptationPlanSelection sel;
        sel.id = new_id("PLAN");
        sel.project_id = ctx.project_id;
        sel.assessment_id = "ASM_000000000000";
        db::insert(raw, sel);
    }
    EXPECT_EQ(error_of([&] { S::_planning_inputs(ctx); }), "没有可用于分集规划的正式授权章节。");
    authorize(2, 3);
    // A missing requirement is no error here.
    const PlanningInputs in = S::_planning_inputs(ctx);
    EXPECT_FALSE(in.requirement);
    ASSERT_EQ(in.chapters.size(), 2u);
    EXPECT_EQ(in.chapters[0].chapter_index, 2);
    EXPECT_EQ(in.chapters[1].raw_text, "戊。");
    save_requirement();
    EXPECT_TRUE(S::_planning_inputs(ctx).requirement);
}

} // namespace
} // namespace zorvan::test
