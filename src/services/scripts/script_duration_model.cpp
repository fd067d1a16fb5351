/*
 * Works out how long an episode may run, how many spoken characters fit that length, and how long
 * a written script takes to perform. Duration bounds come first, and the spoken bounds are derived
 * from them unless the seed contract brings usable ones. For a finished script, speech, action,
 * turns and scene changes are added up and rounded to steps of five seconds. A stored duration of
 * 0 means unset and falls through to the next source.
 */
#include "services/scripts/script_duration_model.h"

#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/scripts/episode_script_constants.h"
#include "services/scripts/script_text_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <tuple>

namespace zorvan {

using script_rules::round_half_even;

namespace {

// The user's per-episode override from step 4, 0 when there is none (unreadable notes count as none).
long long override_seconds(const db::EpisodePlan& episode) {
    Json notes;
    try {
        notes = json_text::loads(episode.planning_notes_json);
    } catch (const std::exception&) {
        return 0;
    }
    const Json& override_value = script_rules::member(notes, "user_duration_override");
    if (!override_value.is_object()) {
        return 0;
    }
    return py::read_int(script_rules::member(override_value, "seconds")).value_or(0);
}

int ceil_int(double x) {
    return static_cast<int>(std::ceil(x));
}

} // namespace

int ScriptDurationModel::_episode_duration(const db::EpisodePlan& episode,
                                           const db::Requirement& requirement) {
    return episode.planned_duration_seconds != 0 ? episode.planned_duration_seconds
                                                 : requirement.episode_duration_seconds;
}

// The user's override wins over FIXED mode, and both win over the elastic bounds at the end.
// Without an episode, a requirement that is not FIXED gives its own range unchanged.
std::pair<int, int> ScriptDurationModel::_duration_bounds(const db::Requirement& requirement,
                                                          const db::EpisodePlan* episode) {
    const int preferred =
        std::max(1, requirement.episode_duration_seconds != 0 ? requirement.episode_duration_seconds : 60);
    int low = requirement.min_episode_seconds != 0 ? requirement.min_episode_seconds : preferred;
    int high = requirement.max_episode_seconds != 0 ? requirement.max_episode_seconds : preferred;
    if (low > high) {
        std::swap(low, high);
    }
    if (episode) {
        if (long long seconds = override_seconds(*episode); seconds != 0) {
            // Clamped before the cast, so a huge stored number becomes 600 instead of overflowing
            // int. An override of 60 gives 54 to 70, because the minimum margins of 6 and 10
            // exceed 8% and 13%.
            const int c = static_cast<int>(std::clamp<long long>(seconds, 10, 600));
            return {std::max(10, c - std::max(6, ceil_int(0.08 * c))),
                    std::min(600, c + std::max(10, ceil_int(0.13 * c)))};
        }
    }
    if (text::to_upper(text::trim(requirement.duration_mode)) == "FIXED") {
        const int c =
            episode && episode->planned_duration_seconds != 0 ? episode->planned_duration_seconds : preferred;
        return {std::max(15, c - std::max(5, ceil_int(0.08 * c))),
                std::min(600, c + std::max(8, ceil_int(0.13 * c)))};
    }
    if (!episode) {
        return {low, high};
    }
    const int p = episode->planned_duration_seconds != 0 ? episode->planned_duration_seconds : preferred;
    // With a plan of 60 and a range of 60 to 60, the limits are 54 and 66 and the margin is 15, so
    // the result is 54 to 66.
    const int floor_value = std::max(15, static_cast<int>(std::floor(0.9 * low)));
    const int ceiling = std::min(600, ceil_int(1.1 * high));
    const int margin = std::max(10, static_cast<int>(round_half_even(0.25 * p)));
    int lower = std::max(floor_value, p - margin);
    int upper = std::min(ceiling, p + margin);
    // A plan far outside the range makes the bounds cross. With a plan of 200 and a range of 60 to
    // 60 they are 150 and 66, and both become 66.
    if (lower > upper) {
        lower = upper = std::max(std::min(p, ceiling), floor_value);
    }
    return {lower, upper};
}

std::pair<int, int> ScriptDurationModel::_spoken_bounds(int min_duration, int max_duration) {
    // Durations of 54 to 66 seconds give 119 to 211 characters. The maximum stays at least 20
    // above the minimum.
    const int minimum = std::max(40, static_cast<int>(round_half_even(2.2 * min_duration)));
    const int maximum = std::max(minimum + 20, static_cast<int>(round_half_even(3.2 * max_duration)));
    return {minimum, maximum};
}

std::pair<int, int> ScriptDurationModel::_capacity_spoken_bounds(const EpisodeSeedV3* contract,
                                                                 int min_duration, int max_duration) {
    if (contract && contract->spoken_chars_min > 0 &&
        contract->spoken_chars_max >= contract->spoken_chars_min) {
        return {contract->spoken_chars_min, contract->spoken_chars_max};
    }
    return _spoken_bounds(min_duration, max_duration);
}

double ScriptDurationModel::_action_performance_seconds(const std::string& content) {
    // A run such as "！！" ends one clause, and commas end none. Two clauses in 96 characters give
    // 1.8 + 60 / 30 = 3.8 seconds.
    static const text::Regex clause_end("[。！？!?；;]+");
    const std::string compact = text::whitespace_free_key(content);
    if (compact.empty()) {
        return 0.0;
    }
    int clauses = 0;
    for (const auto& clause : clause_end.split(compact)) {
        if (!clause.empty()) {
            ++clauses;
        }
    }
    const double length = static_cast<double>(text::length(compact));
    const double value = 0.9 * clauses + std::max(0.0, length - 36) / 30;
    return std::clamp(value, 0.9, 6.0);
}

double ScriptDurationModel::_raw_performance_seconds(int spoken_chars, double action_seconds, int scene_count,
                                                     int spoken_turns) {
    // Pauses fall between turns and between scenes, hence the minus one. 335 characters, 10 action
    // seconds, 3 scenes and 11 turns give 100 + 10 + 3.5 + 3 = 116.5.
    return spoken_chars / 3.35 + std::max(0.0, action_seconds) + 0.35 * std::max(0, spoken_turns - 1) +
           1.5 * std::max(0, scene_count - 1);
}

int ScriptDurationModel::_estimate_duration_seconds(int spoken_chars, double action_seconds, int scene_count,
                                                    int spoken_turns) {
    const double raw = _raw_performance_seconds(spoken_chars, action_seconds, scene_count, spoken_turns);
    // 116.5 becomes 115. A raw value of 2.5 or less rounds to 0, which the lower limit lifts to 1.
    return std::max(1, static_cast<int>(5 * round_half_even(raw / 5)));
}

} // namespace zorvan
