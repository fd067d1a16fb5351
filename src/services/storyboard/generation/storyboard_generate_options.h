#pragma once

#include "core/json.h"

#include <functional>
#include <optional>
#include <string>

// What one storyboard run of an episode is asked to do: the route of its model requests, the unit
// duration and rule pack, what to force, and where progress goes. The callbacks may be called from the
// engine's pool threads; a caller that touches widgets must hand the values over to its own thread.
namespace zorvan {

struct StoryboardGenerateOptions {
    // Route of every model request of the run.
    std::string api_key;
    std::string model;
    std::string provider;
    // Rule duration of the units: 10, 15 or 30.
    int duration_seconds = 10;
    // Storyboard rule pack; empty means the default.
    std::string rule_pack_id = "doubao_storyboard_10s";
    // (percent, text) progress reports.
    std::function<void(int, const std::string&)> progress_callback;
    // A deep copy of every unit as soon as that unit is done.
    std::function<void(const Json&)> unit_ready_callback;
    // Status lines of the model client, prefixed per unit.
    std::function<void(const std::string&)> status_callback;
    // Regenerate (or optimise) this unit even if it is saved and valid.
    std::optional<int> force_unit_index;
    // With force_unit_index: keep the saved unit and replace only this asset state's binding; the state
    // defaults to "基础状态".
    std::optional<std::string> force_asset_id;
    std::optional<std::string> force_asset_state_name;
    // The user's own visual style (at most 2000 characters); empty means the automatic style.
    std::string visual_style_override;
    // Optimise the forced unit with a small patch instead of generating it anew.
    bool optimize_unit = false;
    // With an optimisation: the unit's new duration.
    std::optional<int> optimize_duration_seconds;
    // Build the visual dossier anew and regenerate the whole episode.
    bool force_rebuild_visual_dossier = false;
    // "" (Chinese video prompts) or "h3_en" (English prompts).
    std::string prompt_variant;
};

} // namespace zorvan
