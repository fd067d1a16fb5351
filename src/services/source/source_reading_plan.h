#pragma once

#include "core/json.h"
#include "services/source/archive_output_adapter.h"

#include <string>
#include <vector>

// How the authorised text is cut into reading segments for the archive model. Deterministic for given
// chapters and archive hash.
namespace zorvan::reading_plan {

inline constexpr long long DIRECT_SOURCE_LIMIT = 20000;
inline constexpr long long CHUNK_SIZE = 20000;
inline constexpr long long CHUNK_OVERLAP = 160;

struct SourceReadingRange {
    int chapter_index = 0;
    std::string chapter_title;
    long long start_char = 0;
    long long end_char = 0;
    long long context_start_char = 0;
    long long chapter_char_count = 0;

    Json to_json() const;
    static SourceReadingRange from_json(const Json& j);
};

struct SourceReadingSegment {
    int index = 0;
    std::string text;
    std::vector<SourceReadingRange> source_ranges;
    long long source_char_count = 0;
    long long overlap_char_count = 0;
    std::string segment_hash;

    int chapter_start_index() const;
    int chapter_end_index() const;
    Json ranges_json() const;
};

// SHA-256 (lower-case hex) of the canonical JSON text: sorted keys, ", " and ": ", non-ASCII kept.
std::string canonical_hash(const Json& value);

// Natural split end of a unit over T[s, h) (code points).
long long natural_split_end(const std::u32string& text, long long s, long long h);

// Cuts the chapters into units and groups them into segments; throws ValueError
// "授权原文为空，无法建立原著基础档案。" when nothing is left.
std::vector<SourceReadingSegment>
build_source_segments(const std::vector<archive_adapter::ArchiveChapter>& chapters,
                      const std::string& archive_hash);

// Throws ValueError "原文分段覆盖检查未通过：..." when the ranges leave a gap in some chapter.
void verify_source_coverage(const std::vector<archive_adapter::ArchiveChapter>& chapters,
                            const std::vector<SourceReadingSegment>& segments);

} // namespace zorvan::reading_plan
