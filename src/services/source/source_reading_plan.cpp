/*
 * Cuts chapters into overlapping units of bounded size, packs the units into segments and checks
 * that the segments cover the chapters without a gap. A unit's range [start_char, end_char) is the
 * part it accounts for; the characters from context_start_char up to start_char are shown again
 * only as lead-in. Positions are code points within one chapter, which is why the text is handled
 * as UTF-32. Segments keep chapter order, and each carries a hash tied to the archive hash.
 */
#include "services/source/source_reading_plan.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>

namespace zorvan::reading_plan {

Json SourceReadingRange::to_json() const {
    return Json{{"chapter_index", chapter_index},
                {"chapter_title", chapter_title},
                {"start_char", start_char},
                {"end_char", end_char},
                {"context_start_char", context_start_char},
                {"chapter_char_count", chapter_char_count}};
}

SourceReadingRange SourceReadingRange::from_json(const Json& j) {
    SourceReadingRange r;
    // An absent key takes the default given beside it, so a partial object still yields a range.
    r.chapter_index = j.value("chapter_index", 0);
    r.chapter_title = j.value("chapter_title", "");
    r.start_char = j.value("start_char", 0LL);
    r.end_char = j.value("end_char", 0LL);
    r.context_start_char = j.value("context_start_char", 0LL);
    r.chapter_char_count = j.value("chapter_char_count", 0LL);
    return r;
}

int SourceReadingSegment::chapter_start_index() const {
    // Seeded from the first range and then compared with the rest, so the result does not depend
    // on their order. A segment without ranges gives 0.
    int v = source_ranges.empty() ? 0 : source_ranges.front().chapter_index;
    for (const auto& r : source_ranges) {
        v = std::min(v, r.chapter_index);
    }
    return v;
}

int SourceReadingSegment::chapter_end_index() const {
    int v = source_ranges.empty() ? 0 : source_ranges.front().chapter_index;
    for (const auto& r : source_ranges) {
        v = std::max(v, r.chapter_index);
    }
    return v;
}

Json SourceReadingSegment::ranges_json() const {
    Json a = Json::array();
    for (const auto& r : source_ranges) {
        a.push_back(r.to_json());
    }
    return a;
}

std::string canonical_hash(const Json& value) {
    return files::sha256_hex(json_text::dumps(value, json_text::Profile::canonical));
}

long long natural_split_end(const std::u32string& t, long long s, long long h) {
    const long long L = static_cast<long long>(t.size());
    if (h >= L) {
        return L;
    }
    long long a = h - s;
    // Only the last 35 percent is searched, so a unit never ends early at a mark near its start.
    // With s = 0 and h = 20000 the search starts at 13000; if the last mark there is a full stop
    // at 19990, the unit ends at 19991.
    long long p = s + std::max<long long>(1, static_cast<long long>(0.65 * static_cast<double>(a)));
    if (p >= h) {
        return h;
    }
    static const std::u32string marks[] = {U"\n\n", U"\n", U"。", U"！", U"？", U"；"};
    std::u32string_view window(t.data() + p, static_cast<std::size_t>(h - p));
    long long best = -1;
    for (const auto& mark : marks) {
        std::size_t pos = window.rfind(mark);
        if (pos != std::u32string_view::npos) {
            // The marks have no rank: the latest one wins. Adding the mark's length keeps it at
            // the end of this unit instead of the start of the next.
            best = std::max(best, p + static_cast<long long>(pos) + static_cast<long long>(mark.size()));
        }
    }
    return best < 0 ? h : best;
}

namespace {

struct Unit {
    SourceReadingRange range;
    std::string shown;
    long long shown_len = 0;
};

std::string block_of(const Unit& u) {
    std::string head = fmt::format("【第{}章｜{}｜完整覆盖字符{}-{}", u.range.chapter_index,
                                   u.range.chapter_title, u.range.start_char, u.range.end_char);
    // Tells the reader how many leading characters repeat the previous unit. A unit covering
    // 20000-30000 with its context from 19840 is announced with a lead-in of 160.
    long long lead = u.range.start_char - u.range.context_start_char;
    if (lead != 0) {
        head += fmt::format("，前置衔接{}字", lead);
    }
    return head + "】\n" + u.shown;
}

} // namespace

std::vector<SourceReadingSegment>
build_source_segments(const std::vector<archive_adapter::ArchiveChapter>& chapters,
                      const std::string& archive_hash) {
    std::vector<Unit> units;
    for (const auto& ch : chapters) {
        if (ch.text.empty()) {
            continue;
        }
        std::u32string t = text::to_u32(ch.text);
        const long long L = static_cast<long long>(t.size());
        long long s = 0;
        while (s < L) {
            // The overlap counts towards CHUNK_SIZE. In a chapter of 30000 characters without any
            // split mark, the first unit covers 0-20000; the second covers 20000-30000 but shows
            // 19840-30000, which is 10160 characters.
            long long c = std::max<long long>(0, s - CHUNK_OVERLAP);
            long long h = std::min(L, c + CHUNK_SIZE);
            long long e = natural_split_end(t, s, h);
            // The loop ends only if e moves past s. h is beyond s because CHUNK_OVERLAP is smaller
            // than CHUNK_SIZE, so falling back to it keeps the loop advancing.
            if (e <= s) {
                e = h;
            }
            Unit u;
            u.range = {ch.chapter_index, ch.title, s, e, c, L};
            u.shown = text::to_utf8(std::u32string_view(t).substr(c, e - c));
            u.shown_len = e - c;
            units.push_back(std::move(u));
            s = e;
        }
    }
    // Groups point into units, so units must not grow or be reordered from here on.
    std::vector<std::vector<const Unit*>> groups;
    long long sum = 0;
    for (const auto& u : units) {
        // Fills greedily in reading order, counting shown text but not the heading lines. Units of
        // 20000, 10160 and 9000 give two groups: the first alone, then the other two with 19160
        // together.
        if (groups.empty() || sum + u.shown_len > CHUNK_SIZE) {
            groups.emplace_back();
            sum = 0;
        }
        groups.back().push_back(&u);
        sum += u.shown_len;
    }
    if (groups.empty()) {
        throw ValueError("授权原文为空，无法建立原著基础档案。");
    }
    std::vector<SourceReadingSegment> out;
    out.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        SourceReadingSegment seg;
        seg.index = static_cast<int>(i + 1);
        std::vector<std::string> blocks;
        for (const Unit* u : groups[i]) {
            seg.source_ranges.push_back(u->range);
            seg.source_char_count += u->range.end_char - u->range.start_char;
            seg.overlap_char_count += u->range.start_char - u->range.context_start_char;
            blocks.push_back(block_of(*u));
        }
        seg.text = text::join(blocks, "\n\n");
        // Hashing the archive hash, the ranges and the text together means that a change to any of
        // them changes the segment's identity. The index is not part of it.
        seg.segment_hash = canonical_hash(
            Json{{"archive_hash", archive_hash}, {"ranges", seg.ranges_json()}, {"text", seg.text}});
        out.push_back(std::move(seg));
    }
    return out;
}

void verify_source_coverage(const std::vector<archive_adapter::ArchiveChapter>& chapters,
                            const std::vector<SourceReadingSegment>& segments) {
    std::map<int, std::vector<std::pair<long long, long long>>> by_chapter;
    for (const auto& seg : segments) {
        for (const auto& r : seg.source_ranges) {
            by_chapter[r.chapter_index].push_back({r.start_char, r.end_char});
        }
    }
    std::vector<std::string> gaps;
    for (const auto& ch : chapters) {
        // A chapter that no segment mentions gets an empty list here. It then passes only if its
        // text is empty, which matches the empty chapters skipped by build_source_segments.
        auto pairs = by_chapter[ch.chapter_index];
        std::sort(pairs.begin(), pairs.end());
        long long cursor = 0;
        for (const auto& [s, e] : pairs) {
            // Each range must begin exactly where the one before it ended, so an overlap fails as
            // well as a hole. Lead-in characters do not count as coverage.
            if (s != cursor || e <= s) {
                gaps.push_back(fmt::format("第{}章字符{}-{}", ch.chapter_index, cursor, s));
                break;
            }
            cursor = e;
        }
        long long len = static_cast<long long>(text::length(ch.text));
        if (cursor != len) {
            gaps.push_back(fmt::format("第{}章字符{}-{}", ch.chapter_index, cursor, len));
        }
    }
    if (!gaps.empty()) {
        throw ValueError("原文分段覆盖检查未通过：" + text::join(gaps, "；"));
    }
}

} // namespace zorvan::reading_plan
