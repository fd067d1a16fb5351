#pragma once

// A rough, model-independent playing-time profile of a span of the novel: how much of it is spoken,
// how many visible action beats and scene changes it holds, and how well its end suits an episode
// boundary. Episode planning profiles every story unit with it and sums the profiles per block and per
// episode. Pure text scanning, linear in the span's length; no storage, no model.

#include "core/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

struct PerformanceCapacity {
    int source_chars = 0;
    int dialogue_chars = 0;
    int narrative_chars = 0;
    int action_beats = 0;
    int transition_cost = 0;
    int spoken_chars_low = 0;
    int spoken_chars_nominal = 0;
    int spoken_chars_high = 0;
    int performance_seconds_low = 1;
    int performance_seconds_nominal = 0;
    int performance_seconds_high = 1;
    double boundary_strength = 0.25;
    std::string source_hash;

    // The fields as a mapping, in field order; profiles travel and are stored in this form.
    Json to_dict() const;
};

class PerformanceCapacityAnalyzer {
public:
    // Levels are compared upper-cased; any other level takes the default factors. Never fails.
    static PerformanceCapacity analyze(std::string_view text, std::string_view dialogue_level = "MEDIUM",
                                       std::string_view narration_level = "LOW");

    // Sums the `capacity_profile` mappings of the rows (a JSON array of mappings) in order: the eleven
    // counts added, the last profile's boundary strength, the SHA-256 of the profiles' hashes joined.
    // Rows without a profile are skipped; none at all gives the empty text's profile.
    static Json aggregate(const Json& rows);
    static Json aggregate(const std::vector<Json>& rows);
    // The same over the profiles themselves (entries that are null or no mapping are skipped), for
    // callers that hold many profiles and need not copy them into rows.
    static Json aggregate_profiles(const std::vector<const Json*>& profiles);
};

} // namespace zorvan
