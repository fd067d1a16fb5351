#pragma once

// The client's order of step 2: validates the form's input, derives the allowed duration ranges and the
// estimated episode count, and keeps it as the project's single Requirement row, the duration and style
// contract that steps 3 to 5 read. Stateless; the step-2 page also calls the two pure functions live.

#include "db/models.h"
#include "services/project/project_context.h"

#include <optional>
#include <set>
#include <string>

namespace zorvan {

// The step-2 form as entered.
struct RequirementInput {
    std::string raw_request;
    int target_total_minutes = 0;
    int episode_duration_seconds = 0;
    std::string adaptation_type;
    std::string plot_retention;
    std::string pacing;
    std::string dialogue_level;
    std::string narration_level;
    bool expansion_allowed = false;
    bool strengthen_opening_hook = true;
    std::string action_emphasis = "AUTO";
    std::string duration_mode = "SMART";
    // Used by "RANGE"; missing or 0 takes the default.
    std::optional<int> min_total_minutes;
    std::optional<int> max_total_minutes;
    std::optional<int> min_episode_seconds;
    std::optional<int> max_episode_seconds;

    bool operator==(const RequirementInput&) const = default;
};

// (minimum total minutes, maximum total minutes, minimum episode seconds, maximum episode seconds).
struct DurationRanges {
    int min_total_minutes = 0;
    int max_total_minutes = 0;
    int min_episode_seconds = 0;
    int max_episode_seconds = 0;
    bool operator==(const DurationRanges&) const = default;
};

// (minimum, centre, maximum) episode counts.
struct EpisodeCountRange {
    int minimum = 0;
    int centre = 0;
    int maximum = 0;
    bool operator==(const EpisodeCountRange&) const = default;
};

class RequirementService {
public:
    static const std::set<std::string> ADAPTATION_TYPES;
    static const std::set<std::string> LEVELS;
    static const std::set<std::string> NARRATION_LEVELS;
    static const std::set<std::string> PACING;
    static const std::set<std::string> DURATION_MODES;

    // Validates, then inserts or overwrites the project's row and marks the project
    // "REQUIREMENTS_CONFIRMED" (a project whose storyboard stage has begun keeps its status), in one
    // transaction. Bad input raises ValueError before anything is written.
    db::Requirement save(const ProjectContext& ctx, const RequirementInput& input) const;
    std::optional<db::Requirement> get(const ProjectContext& ctx) const;

    static DurationRanges normalized_duration_ranges(const RequirementInput& input);
    static EpisodeCountRange estimate_episode_range(int target_minutes, int preferred_episode_seconds,
                                                    int min_total_minutes, int max_total_minutes);

    // First failure wins; raises ValueError with the user's message.
    static void _validate(const RequirementInput& input, const DurationRanges& ranges);
};

} // namespace zorvan
