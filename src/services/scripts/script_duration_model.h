#pragma once

// The duration model of one episode: reference duration, elastic bounds, spoken-character bounds and the
// runtime estimate of a written script.

#include "core/json.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/scripts/episode_script_records.h"
#include "services/scripts/episode_seed_v3.h"

#include <array>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

class ScriptDurationModel {
public:
    // ---- duration model -----------------------------------------------------------------------
    static int _episode_duration(const db::EpisodePlan& episode, const db::Requirement& requirement);
    static std::pair<int, int> _duration_bounds(const db::Requirement& requirement,
                                                const db::EpisodePlan* episode = nullptr);
    static std::pair<int, int> _spoken_bounds(int min_duration, int max_duration);
    // The contract's spoken_chars_min/max when usable, else the spoken bounds of the durations.
    static std::pair<int, int> _capacity_spoken_bounds(const EpisodeSeedV3* contract, int min_duration,
                                                       int max_duration);
    static int _estimate_duration_seconds(int spoken_chars, double action_seconds, int scene_count,
                                          int spoken_turns);
    static double _raw_performance_seconds(int spoken_chars, double action_seconds, int scene_count,
                                           int spoken_turns);
    static double _action_performance_seconds(const std::string& content);
};

} // namespace zorvan
