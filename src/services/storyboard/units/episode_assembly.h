#pragma once

#include "core/json.h"

#include <string>

namespace zorvan {
struct DossierLayerSnapshot;
}

namespace zorvan::storyboard {

// What a run (or a re-assembly) records on its episode besides the script, plan and units.
struct EpisodeBuildOptions {
    // Some unit of the run failed.
    bool partial = false;
    // "" means the default storyboard pack.
    std::string rule_pack_id;
    std::string rule_pack_version;
    int duration_seconds = 10;
    std::string asset_rule_pack_id = "asset_extraction";
    std::string asset_rule_pack_version;
    std::string visual_style_mode = "AUTO";
    std::string visual_style_signature;
};

// One StoryboardEpisode assembled from the units of a run, with its coverage and asset counts and the
// status that tells the step-7 page whether it can be reviewed, and the episode merged into a copy of the
// workspace document with the asset catalog rebuilt. Neither fails on records the engine produces.
struct EpisodeAssembly {
    // Refreshes the checks of `units` in place; the episode holds copies of them, sorted by index
    // (stable). Of the script only episode_index, title and script_revision_id are read.
    static Json _build_episode(const Json& script, const Json& coverage_plan, Json& units,
                               const EpisodeBuildOptions& options = {});
    // The same, taking the units over: the episode holds them instead of copies.
    static Json _build_episode(const Json& script, const Json& coverage_plan, Json&& units,
                               const EpisodeBuildOptions& options = {});
    // A deep copy of the current workspace (a new one when `current` is not a mapping) with the episode
    // replacing any episode of its index; the current workspace is not changed.
    static Json _merge_workspace(const Json& current, const DossierLayerSnapshot& adaptation,
                                 const Json& episode, const std::string& rule_pack_id,
                                 const std::string& rule_pack_version, int rule_duration_seconds);
    // What a run prepared of the workspace-wide members, applied to `newest`, a workspace saved after the
    // one the run read: every member but the episodes and the catalog that `prepared` holds differently
    // from `base` (the members of the document it was prepared from; its episodes are not read) is
    // taken from `prepared`; a library the run rebuilt is rebuilt again over the newest one, so that
    // pictures bound meanwhile stay. The episodes and every other member stay the newest's.
    static Json _rebase_workspace(const Json& base, const Json& prepared, Json newest);
};

} // namespace zorvan::storyboard
