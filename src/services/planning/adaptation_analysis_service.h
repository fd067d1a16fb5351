#pragma once

// Step 3's rule-based assessment. AdaptationCapacityEstimator turns an amount of authorised text into a
// range of episode counts and finished minutes (the step-2 page calls it live, without storage);
// AdaptationAnalysisService weighs the authorised source against the saved requirement and keeps the
// result as the project's one AdaptationAssessment row, from which the plan schemes are derived. No
// model is called.

#include "services/project/project_context.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan {

struct CapacityEstimate {
    int min_episodes = 0;
    int recommended_episodes = 0;
    int max_episodes = 0;
    int min_minutes = 0;
    int recommended_minutes = 0;
    int max_minutes = 0;
    int lower_source_chars_per_minute = 0;
    int upper_source_chars_per_minute = 0;
    bool operator==(const CapacityEstimate&) const = default;
};

class AdaptationCapacityEstimator {
public:
    // Source characters per finished minute (lower, upper) by plot retention; others use HIGH.
    static std::pair<int, int> retention_capacity(std::string_view plot_retention);
    // Factors by adaptation type, pacing and narration level; a missing key gives 1.0.
    static double adaptation_factor(std::string_view adaptation_type);
    static double pacing_factor(std::string_view pacing);
    static double narration_factor(std::string_view narration_level);

    // Never fails: characters count as at least 1 and seconds as at least 15.
    static CapacityEstimate estimate(long long source_chars, long long episode_seconds,
                                     std::string_view adaptation_type = "COMPRESSION",
                                     std::string_view plot_retention = "HIGH",
                                     std::string_view pacing = "FAST",
                                     std::string_view narration_level = "LOW");
};

struct AssessmentResult {
    int authorized_char_count = 0;
    int authorized_chapter_count = 0;
    int authorization_coverage_percent = 0;
    int target_episode_count = 0;
    int recommended_episode_count = 0;
    int recommended_min_episodes = 0;
    int recommended_max_episodes = 0;
    int source_chars_per_episode = 0;
    int target_to_recommended_percent = 0;
    std::string risk_level; // LOW, MEDIUM or HIGH
    std::string summary;
    std::vector<std::string> risks;
    std::vector<std::string> suggestions;
};

class AdaptationAnalysisService {
public:
    static constexpr const char* CALCULATION_VERSION = "CAPACITY_V2";

    // Assesses the authorised source against the requirement and overwrites the project's one assessment
    // row with the result (one transaction). Raises ValueError before writing when the requirement, the
    // novel, an authorised range or authorised text is missing.
    AssessmentResult assess(const ProjectContext& ctx) const;
};

} // namespace zorvan
