#pragma once

#include "core/py_values.h"

#include "core/json.h"

#include <optional>
#include <string>
#include <vector>

// Turns one model answer of the source archive into the fixed profile shape, checks every quoted piece of
// evidence against the chapter text and writes the quality report of a finished archive.
namespace zorvan::archive_adapter {

// An authorised chapter as the archive sees it.
struct ArchiveChapter {
    int chapter_index = 0;
    std::string title;
    std::string text; // raw_text of the chapter
};

struct EvidenceCounts {
    long long submitted = 0;
    long long verified = 0;
    long long rejected = 0;
    long long repaired = 0;
    // The quotations the requests behind these counts asked for; 0 means the rule for the whole
    // authorised text. Counts summed over segments carry the sum of the segments' own targets, so that
    // verified and required always count the same thing.
    long long required = 0;
    EvidenceCounts& operator+=(const EvidenceCounts& o) {
        submitted += o.submitted;
        verified += o.verified;
        rejected += o.rejected;
        repaired += o.repaired;
        required += o.required;
        return *this;
    }
};

// List of {"code", "message"} objects.
using QualityNotes = Json;

// Adds a note unless an equal one (code and message) is already there.
void append_warning(QualityNotes& notes, const std::string& code, const std::string& message);
bool is_informational(const std::string& code);

// Reading rules for drifting answer shapes.
std::string scalar_text(const Json& value, const std::string& fallback = "");
std::vector<std::string> string_list(const Json& value);
// Whole-number reading (the shared rule).
using py::read_int;
Json unwrap_profile(const Json& answer);

// Normalises one answer into the lightweight profile. `chapters` are the ones its evidence may cite and
// whose map rows must exist. Sets `counts` (not added to).
Json normalize_master(const Json& answer, const std::vector<ArchiveChapter>& chapters, QualityNotes& notes,
                      EvidenceCounts& counts, bool lightweight = true);

std::vector<std::string> normalize_timeline(const Json& value, QualityNotes& notes);

// The grounding target for n characters over c chapters.
long long required_evidence_count(std::optional<long long> chars, std::optional<long long> chapters);

// Numerals and date anchors.
std::optional<long long> chinese_number(const std::string& text);
struct Anchor {
    std::size_t position = 0; // code points
    long long value = 0;
    std::string text;
};
std::vector<Anchor> year_anchors(const std::string& text);
std::vector<Anchor> age_anchors(const std::string& text);
std::vector<std::string> unsupported_exact_years(const Json& profile,
                                                 const std::vector<ArchiveChapter>& chapters);
Json source_consistency_findings(const std::vector<ArchiveChapter>& chapters);

// The quality report stored as the archive's review.
Json finalize_archive_quality(const Json& profile, const std::vector<ArchiveChapter>& chapters,
                              const Json& review_record, const QualityNotes& notes,
                              const EvidenceCounts& totals, const std::string& semantic_review_status);

// Collapses every run of Unicode white space to one blank and trims.
std::string collapse_whitespace(const std::string& text);

} // namespace zorvan::archive_adapter
