/*
 * Builds chapters and planning blocks in memory, so that planning steps can be tested without a
 * database. Blocks get regular positions and predictable texts, while their profile and hash are
 * computed from the real text.
 */
#pragma once

#include "core/files.h"
#include "core/text.h"
#include "db/models.h"
#include "services/planning/episode_plan_service.h"
#include "services/planning/performance_capacity_analyzer.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace zorvan::test {

// Zero or negative times gives an empty string.
inline std::string repeat_text(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

// An authorised chapter as the planning reads it; char_count is the text's length unless given.
inline db::SourceChapter make_chapter(int index, const std::string& raw, const std::string& title = "",
                                      int char_count = -1) {
    db::SourceChapter ch;
    ch.chapter_index = index;
    ch.chapter_title = title.empty() ? fmt::format("第{}章", index) : title;
    ch.raw_text = raw;
    // Any value from 0 up is kept as given, so a test can store a count that disagrees with the
    // text.
    ch.char_count = char_count >= 0 ? char_count : static_cast<int>(text::length(raw));
    return ch;
}

// n complete-source blocks, `per_chapter` to a chapter, each `span` characters long, with the texts
// "块{i}起。块{i}终！".
inline std::vector<PlanningBlock> make_blocks(int n, int per_chapter = 5, int span = 100) {
    std::vector<PlanningBlock> out;
    for (int i = 1; i <= n; ++i) {
        PlanningBlock b;
        b.unit_id = i;
        // With five blocks to a chapter, block 5 is the last of chapter 1 and block 6 opens
        // chapter 2 at offset 0.
        b.chapter_index = (i - 1) / per_chapter + 1;
        b.chapter_title = fmt::format("第{}章", b.chapter_index);
        b.start_offset = ((i - 1) % per_chapter) * span;
        b.end_offset = b.start_offset + span;
        // The span is nominal: the text of block 1 has only 8 characters, although its range
        // claims 100 by default.
        b.source_char_count = span;
        b.text = fmt::format("块{}起。块{}终！", i, i);
        b.capacity_profile = PerformanceCapacityAnalyzer::analyze(b.text).to_dict();
        b.source_hash = files::sha256_hex(b.text);
        b.index_level = "FULL_SOURCE";
        b.source_representation = "COMPLETE_SOURCE";
        b.source_unit_start = i;
        b.source_unit_end = i;
        out.push_back(std::move(b));
    }
    return out;
}

} // namespace zorvan::test
