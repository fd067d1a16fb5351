/*
 * Turns the raw text of the authorized chapters into sentence units and then into numbered blocks
 * for planning. Text is decoded to code points first, so offsets count characters within one
 * chapter, not bytes. _planning_source ties the steps together: it looks in a small process-wide
 * cache, and on a miss builds the units, attaches their capacity profiles, folds them into blocks
 * and stores the result. Profiles have to be attached before the blocks are built, because each
 * block aggregates the profiles of its units. The cache is the one piece of shared state and is
 * guarded by a mutex.
 */
#include "services/planning/planning_source_builder.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/session.h"
#include "services/planning/performance_capacity_analyzer.h"
#include "services/source/authorized_chapters.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <fmt/format.h>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

namespace zorvan {

namespace {

// The ASCII full stop counts too, so "3.5" is split after "3." and the "5" starts the next span.
bool is_terminator(char32_t c) {
    switch (c) {
    case U'。':
    case U'.':
    case U'!':
    case U'！':
    case U'？':
    case U'?':
    case U'；':
    case U';':
        return true;
    default:
        return false;
    }
}

// Directional marks can only close, so they stay with the sentence before them. Straight quotation
// marks are ambiguous and are handled in sentence_spans instead.
bool is_closing_mark(char32_t c) {
    switch (c) {
    case U'”':
    case U'’':
    case U'」':
    case U'』':
    case U'）':
    case U'》':
    case U'】':
        return true;
    default:
        return false;
    }
}

struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

// Sentence spans from left to right: the shortest stretch of at least one character that ends in
// terminators (with closing marks, and a straight quotation mark when white space or the end follows
// it), in line breaks, or at the end of the text. Runs are taken whole.
std::vector<Span> sentence_spans(const std::u32string& t) {
    std::vector<Span> out;
    const std::size_t n = t.size();
    std::size_t s = 0;
    while (s < n) {
        std::size_t end = n;
        // The search starts one past s so that each span takes at least one character and the
        // outer loop moves on. A terminator or line break at s itself therefore becomes the first
        // character of the span.
        for (std::size_t p = s + 1; p < n; ++p) {
            const char32_t c = t[p];
            if (is_terminator(c)) {
                std::size_t q = p;
                // Taking the run whole keeps "？！" in one sentence; stopping at the first mark
                // would leave the second to open the next span.
                while (q < n && is_terminator(t[q])) {
                    ++q;
                }
                while (q < n && is_closing_mark(t[q])) {
                    ++q;
                }
                // A straight mark looks the same opening and closing. If text follows it directly,
                // it is left to open the next sentence.
                if (q < n && (t[q] == U'"' || t[q] == U'\'') && (q + 1 == n || text::is_space(t[q + 1]))) {
                    ++q;
                }
                end = q;
                break;
            }
            if (c == U'\n') {
                // A line break right after a terminator isn't taken here: in "甲。\n乙。" the first
                // span ends after "。" and the second is "\n乙。".
                std::size_t q = p;
                while (q < n && t[q] == U'\n') {
                    ++q;
                }
                end = q;
                break;
            }
        }
        // Spans adjoin without gaps, so together they cover the whole text, blank stretches
        // included.
        out.push_back({s, end});
        s = end;
    }
    return out;
}

// An empty range counts as blank.
bool blank_range(const std::u32string& t, std::size_t start, std::size_t end) {
    for (std::size_t i = start; i < end; ++i) {
        if (!text::is_space(t[i])) {
            return false;
        }
    }
    return true;
}

// Passes pointers to the profiles instead of copying them, so the units must stay alive and in
// place until the call returns.
Json aggregate_units(std::span<const StoryUnit> units) {
    std::vector<const Json*> profiles;
    profiles.reserve(units.size());
    for (const auto& u : units) {
        profiles.push_back(&u.capacity_profile);
    }
    return PerformanceCapacityAnalyzer::aggregate_profiles(profiles);
}

// What a source's blocks are made of: the chapters (index, title and text) and the levels the capacity
// profiles read.
struct SourceKey {
    bool has_requirement = false;
    std::string dialogue_level;
    std::string narration_level;
    std::vector<std::tuple<int, std::string, std::string>> chapters;

    // Holds its own copies of the texts, so a key can outlive the inputs it was made from.
    explicit SourceKey(const PlanningInputs& inputs) {
        if (inputs.requirement) {
            has_requirement = true;
            dialogue_level = inputs.requirement->dialogue_level;
            narration_level = inputs.requirement->narration_level;
        }
        chapters.reserve(inputs.chapters.size());
        for (const db::SourceChapter& chapter : inputs.chapters) {
            chapters.emplace_back(chapter.chapter_index, chapter.chapter_title, chapter.raw_text);
        }
    }
    bool operator==(const SourceKey&) const = default;
    // Compared in full: a comparison of the texts costs less than a digest of them.
    bool same_as(const PlanningInputs& inputs) const {
        // Compares with the inputs directly, so a lookup copies no chapter text. An absent
        // requirement never matches a present one, even one whose levels equal the defaults used
        // in _attach_capacity_profiles.
        const db::Requirement* requirement = inputs.requirement ? &*inputs.requirement : nullptr;
        if (has_requirement != (requirement != nullptr) || chapters.size() != inputs.chapters.size() ||
            (requirement && (dialogue_level != requirement->dialogue_level ||
                             narration_level != requirement->narration_level))) {
            return false;
        }
        for (std::size_t i = 0; i < chapters.size(); ++i) {
            const db::SourceChapter& chapter = inputs.chapters[i];
            const auto& [index, title, text] = chapters[i];
            if (index != chapter.chapter_index || title != chapter.chapter_title ||
                text != chapter.raw_text) {
                return false;
            }
        }
        return true;
    }
};

// The sources made last, with what each was made of; a few, as the projects open in one process are few.
class PlanningSourceCache {
public:
    static PlanningSourceCache& instance() {
        static PlanningSourceCache cache;
        return cache;
    }
    // The lock is held for the whole comparison, since the list is both read and reordered here.
    std::shared_ptr<const PlanningSource> find(const PlanningInputs& inputs) {
        const std::lock_guard<std::mutex> guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first->same_as(inputs)) {
                // The hit moves to the front, which keeps the list ordered by last use. Splicing
                // relinks the node without copying it, so the iterator is still valid on the next
                // line.
                entries_.splice(entries_.begin(), entries_, it);
                return it->second;
            }
        }
        return nullptr;
    }
    void put(std::shared_ptr<const SourceKey> key, std::shared_ptr<const PlanningSource> source) {
        const std::lock_guard<std::mutex> guard(lock_);
        // Lookup and storing take the lock separately, so two calls can both miss and build the
        // same source. The first one stored stays; the other caller goes on using its own equal
        // copy.
        for (const auto& entry : entries_) {
            if (*entry.first == *key) {
                return; // made meanwhile by another call
            }
        }
        entries_.emplace_front(std::move(key), std::move(source));
        // The back holds the entry unused for longest. Callers that still hold its shared pointer
        // keep the source alive after it leaves the list.
        if (entries_.size() > KEPT) {
            entries_.pop_back();
        }
    }

private:
    static constexpr std::size_t KEPT = 2;
    std::mutex lock_;
    std::list<std::pair<std::shared_ptr<const SourceKey>, std::shared_ptr<const PlanningSource>>> entries_;
};

// The texts are joined without a separator, so the digest depends on their content and order, not
// on where one unit ends and the next begins.
std::string units_hash(std::span<const StoryUnit> units) {
    std::string joined;
    for (const auto& u : units) {
        joined += u.text;
    }
    return files::sha256_hex(joined);
}

} // namespace

// Four digits is a minimum width: 12 gives "P0012" and 12345 gives "P12345". Beyond 9999, sorting
// the labels as text no longer follows the numbers.
std::string PlanningSourceBuilder::_p_number(long long number) {
    return fmt::format("P{:04d}", number);
}

PlanningInputs PlanningSourceBuilder::_planning_inputs(const ProjectContext& ctx) {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        auto selection =
            db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ?", ctx.project_id);
        auto requirement = db::query_one<db::Requirement>(c, "WHERE project_id = ?", ctx.project_id);
        AuthorizedChapters authorized = authorized_chapters(c, ctx.project_id);
        // The requirement isn't checked here, because planning can go on without one; a missing
        // selection or source document cannot be made up for.
        if (!selection || !authorized.document) {
            throw ValueError("改编方案或小说原文不完整。");
        }
        if (authorized.chapters.empty()) {
            throw ValueError("没有可用于分集规划的正式授权章节。");
        }
        return PlanningInputs{std::move(*selection), std::move(requirement), std::move(authorized.chapters)};
    });
}

// Unit ids run on from 1 across all chapters, while offsets start again in each chapter. A chapter
// with only white space yields no units.
std::vector<StoryUnit>
PlanningSourceBuilder::_build_story_units(const std::vector<db::SourceChapter>& chapters) {
    std::vector<StoryUnit> units;
    int next_id = 1;
    const std::size_t slice = EpisodePlanConstants::STORY_UNIT_SLICE;
    for (const auto& ch : chapters) {
        const std::u32string t = text::to_u32(ch.raw_text);
        // Marks where this chapter's units begin, so that the closing-up loop below leaves earlier
        // chapters alone.
        const std::size_t first_unit = units.size();
        auto add = [&](std::size_t start, std::size_t end) {
            if (blank_range(t, start, end)) {
                return;
            }
            StoryUnit u;
            // The id is taken after the blank check, so dropped stretches leave no gaps in the
            // numbering.
            u.unit_id = next_id++;
            u.chapter_index = ch.chapter_index;
            u.chapter_title = ch.chapter_title;
            u.start_offset = static_cast<int>(start);
            u.end_offset = static_cast<int>(end);
            // The stored text is normalized while the offsets refer to the raw chapter, so its
            // length need not equal end minus start.
            u.text = text::normalized_key(text::to_utf8(std::u32string_view(t).substr(start, end - start)));
            units.push_back(std::move(u));
        };
        for (const Span& span : sentence_spans(t)) {
            if (blank_range(t, span.start, span.end)) {
                continue;
            }
            // A span of exactly twice the slice stays whole; one character more gives pieces of
            // slice, slice and 1. Pieces that are blank are dropped by add.
            if (span.end - span.start > 2 * slice) {
                for (std::size_t s = span.start; s < span.end; s += slice) {
                    add(s, std::min(span.end, s + slice));
                }
            } else {
                add(span.start, span.end);
            }
        }
        // Close the chapter's units up: a dropped blank span joins the unit before it.
        for (std::size_t i = first_unit; i < units.size(); ++i) {
            // For "甲。\n\n乙。" the units start at 0 and 4, so the first end moves from 2 to 4 and
            // the last becomes 6, the chapter's length. Blank text before the first unit stays
            // outside.
            units[i].end_offset =
                i + 1 < units.size() ? units[i + 1].start_offset : static_cast<int>(t.size());
        }
    }
    return units;
}

// Fills the profiles in place, and falls back to "MEDIUM" dialogue and "LOW" narration when there
// is no requirement.
void PlanningSourceBuilder::_attach_capacity_profiles(std::vector<StoryUnit>& units,
                                                      const db::Requirement* requirement) {
    const std::string dialogue = requirement ? requirement->dialogue_level : "MEDIUM";
    const std::string narration = requirement ? requirement->narration_level : "LOW";
    for (auto& u : units) {
        u.capacity_profile = PerformanceCapacityAnalyzer::analyze(u.text, dialogue, narration).to_dict();
    }
}

std::shared_ptr<const PlanningSource> PlanningSourceBuilder::_planning_source(const PlanningInputs& inputs) {
    // The cache isn't locked during the build that follows a miss, so a long novel doesn't hold up
    // lookups for other projects.
    if (auto kept = PlanningSourceCache::instance().find(inputs)) {
        return kept;
    }
    auto source = std::make_shared<PlanningSource>();
    {
        // The units are many and needed only here.
        std::vector<StoryUnit> units = _build_story_units(inputs.chapters);
        // Has to come before the blocks are built: aggregate_units reads these profiles and would
        // otherwise find them unfilled.
        _attach_capacity_profiles(units, inputs.requirement ? &*inputs.requirement : nullptr);
        source->unit_count = units.size();
        source->blocks = _build_ai_planning_blocks(units);
    }
    // Stored only once complete, so another thread never gets a half-built source and an exception
    // above leaves nothing in the cache.
    PlanningSourceCache::instance().put(std::make_shared<const SourceKey>(inputs), source);
    return source;
}

// Upper bounds are inclusive: 20000 characters give "FULL_SOURCE", 20001 give "CHAPTER_INDEX".
std::string PlanningSourceBuilder::_planning_index_level(long long source_chars) {
    if (source_chars <= 20000) {
        return "FULL_SOURCE";
    }
    if (source_chars <= 80000) {
        return "CHAPTER_INDEX";
    }
    if (source_chars <= 300000) {
        return "STORY_ARC_INDEX";
    }
    return "VOLUME_ARC_INDEX";
}

// Shortens text to limit characters, the ellipsis included, by keeping both ends. A limit of 12
// gives 5 characters of head, the ellipsis and 6 of tail.
std::string PlanningSourceBuilder::_head_tail(std::string_view t, long long limit) {
    const long long length = static_cast<long long>(text::length(t));
    if (length <= limit) {
        return std::string(t);
    }
    // Too little room for an ellipsis with useful text on both sides, so the start alone is kept.
    // A negative limit is treated as 0.
    if (limit <= 3) {
        return text::left(t, static_cast<std::size_t>(std::max(0LL, limit)));
    }
    const long long head = (limit - 1) / 2;
    const long long tail = limit - head - 1;
    return text::left(t, static_cast<std::size_t>(head)) + "…" +
           text::substr(t, static_cast<std::size_t>(length - tail));
}

// Returns the whole text when it fits the limit, otherwise excerpts from up to four evenly spaced
// units, the first and last among them.
std::string PlanningSourceBuilder::_render_ai_block(std::span<const StoryUnit> units) {
    std::vector<std::string> segments;
    for (const auto& u : units) {
        std::string s = text::normalized_key(u.text);
        if (!s.empty()) {
            segments.push_back(std::move(s));
        }
    }
    if (segments.empty()) {
        return "剧情过渡";
    }
    const long long limit = EpisodePlanConstants::AI_BLOCK_TEXT_LIMIT;
    std::string joined = text::join(segments, " ");
    if (static_cast<long long>(text::length(joined)) <= limit) {
        return joined;
    }
    const long long n = static_cast<long long>(segments.size());
    const long long m = std::min(4LL, n);
    // A single segment needs no sampling, and the position formula below would divide by m - 1 =
    // 0.
    if (m == 1) {
        return _head_tail(segments.front(), limit);
    }
    std::vector<long long> positions;
    for (long long i = 0; i < m; ++i) {
        // With 6 segments and 4 samples the raw positions are 0, 1.67, 3.33 and 5, which round to
        // 0, 2, 3 and 5.
        const long long p = static_cast<long long>(
            std::nearbyint(static_cast<double>(i * (n - 1)) / static_cast<double>(m - 1)));
        if (std::find(positions.begin(), positions.end(), p) == positions.end()) {
            positions.push_back(p);
        }
    }
    std::sort(positions.begin(), positions.end());
    const long long samples = static_cast<long long>(positions.size());
    // The separators are paid for before the rest is shared out: a limit of 100 with 4 samples
    // gives (100 - 3) / 4 = 24 each, 99 in all.
    const long long width = std::max(12LL, (limit - (samples - 1)) / samples);
    std::vector<std::string> parts;
    for (long long p : positions) {
        parts.push_back(_head_tail(segments[static_cast<std::size_t>(p)], width));
    }
    // The cut matters when the minimum width of 12 wins: four samples can then take 51 characters,
    // which may exceed a smaller limit.
    return text::left(text::join(parts, "｜"), static_cast<std::size_t>(limit));
}

std::vector<PlanningBlock>
PlanningSourceBuilder::_build_ai_planning_blocks(const std::vector<StoryUnit>& units, int /*episode_count*/) {
    std::vector<PlanningBlock> blocks;
    if (units.empty()) {
        return blocks;
    }
    long long source_chars = 0;
    for (const auto& u : units) {
        source_chars += u.end_offset - u.start_offset;
    }
    // Short sources get one block per unit with its full text, so nothing has to be sampled.
    if (source_chars <= EpisodePlanConstants::AI_FULL_SOURCE_PLAN_LIMIT) {
        blocks.reserve(units.size());
        int number = 0;
        for (const auto& u : units) {
            PlanningBlock b;
            b.unit_id = ++number;
            b.chapter_index = u.chapter_index;
            b.chapter_title = u.chapter_title;
            b.start_offset = u.start_offset;
            b.end_offset = u.end_offset;
            b.source_char_count = u.end_offset - u.start_offset;
            b.text = u.text;
            // A single unit goes through the same aggregation as a run, so both kinds of block get
            // their profile from one routine.
            b.capacity_profile = aggregate_units(std::span<const StoryUnit>(&u, 1));
            b.source_hash = files::sha256_hex(u.text);
            b.index_level = "FULL_SOURCE";
            b.source_representation = "COMPLETE_SOURCE";
            b.source_unit_start = u.unit_id;
            b.source_unit_end = u.unit_id;
            blocks.push_back(std::move(b));
        }
        return blocks;
    }

    // Navigation samples: every chapter keeps at least one block; the rest go to the chapters with the
    // most units per block.
    struct Group {
        // A group is an index range into units rather than a copy; blocks starts at 1, which gives
        // each chapter its guaranteed block.
        std::size_t first = 0;
        long long units = 0;
        long long blocks = 1;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Only neighbouring units are compared, so the units must arrive in chapter order.
        if (groups.empty() || units[i].chapter_index != units[groups.back().first].chapter_index) {
            groups.push_back({i, 0, 1});
        }
        ++groups.back().units;
    }
    const long long chapter_count = static_cast<long long>(groups.size());
    // There are never more blocks than units, but the chapter count wins over the block limit: a
    // source with more chapters than the limit gets one block per chapter.
    const long long total =
        std::max(chapter_count, std::min<long long>(EpisodePlanConstants::AI_BLOCK_LIMIT,
                                                    static_cast<long long>(units.size())));
    // Blocks are handed out one at a time to the highest ratio of units to blocks. With chapters
    // of 10 and 4 units and 3 extra blocks, the first wins at 10 and at 5, then the second at 4
    // against 3.33, which gives 3 and 2 blocks.
    for (long long extra = total - chapter_count; extra > 0; --extra) {
        Group* best = nullptr;
        for (auto& g : groups) {
            // A chapter with as many blocks as units is full; another block would have no unit to
            // hold.
            if (g.units <= g.blocks) {
                continue;
            }
            if (!best) {
                best = &g;
                continue;
            }
            // Ratios compared exactly by cross-multiplication.
            const long long lhs = g.units * best->blocks;
            const long long rhs = best->units * g.blocks;
            // On equal ratios the chapter with more spare units wins: 10 units in 2 blocks beats 5
            // units in 1. If that ties as well, the earlier chapter keeps its place.
            if (lhs > rhs || (lhs == rhs && g.units - g.blocks > best->units - best->blocks)) {
                best = &g;
            }
        }
        if (!best) {
            break;
        }
        ++best->blocks;
    }
    const std::string level = _planning_index_level(source_chars);
    int number = 0;
    for (const auto& g : groups) {
        for (long long j = 0; j < g.blocks; ++j) {
            // Multiplying before dividing spreads the remainder and makes each run start where the
            // last one ended: 10 units in 3 blocks give 0-3, 3-6 and 6-10.
            const std::size_t from = g.first + static_cast<std::size_t>(j * g.units / g.blocks);
            const std::size_t to = g.first + static_cast<std::size_t>((j + 1) * g.units / g.blocks);
            if (to <= from) {
                continue;
            }
            const std::span<const StoryUnit> run(units.data() + from, to - from);
            PlanningBlock b;
            b.unit_id = ++number;
            b.chapter_index = run.front().chapter_index;
            b.chapter_title = run.front().chapter_title;
            b.start_offset = run.front().start_offset;
            b.end_offset = run.back().end_offset;
            for (const auto& u : run) {
                b.source_char_count += u.end_offset - u.start_offset;
            }
            b.text = _render_ai_block(run);
            b.capacity_profile = aggregate_units(run);
            // Hashes the full unit texts, not the sampled block text, so an edit in a passage the
            // sample leaves out still changes the digest.
            b.source_hash = units_hash(run);
            b.index_level = level;
            b.source_representation = "NAVIGATION_SAMPLE";
            b.source_unit_start = run.front().unit_id;
            b.source_unit_end = run.back().unit_id;
            blocks.push_back(std::move(b));
        }
    }
    return blocks;
}

} // namespace zorvan
