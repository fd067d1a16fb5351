/*
 * Rebuilds saved episode records from their own fields, in place. For each episode the units are
 * moved out and given their dependency status, the stored settings become build options, and the
 * assembled record replaces the old one. Episodes do not depend on each other here, so one can be
 * refreshed alone.
 */
#include "services/storyboard/workspace/episode_refresh.h"

#include "core/py_values.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"
#include "services/storyboard/units/asset_harmonization.h"
#include "services/storyboard/units/episode_assembly.h"

#include <cstring>
#include <string>
#include <utility>

namespace zorvan::storyboard {

void refresh_workspace_episodes(Json& workspace) {
    if (!workspace.is_object() || !workspace.contains("episodes") || !workspace["episodes"].is_array()) {
        return;
    }
    for (auto& saved : workspace["episodes"]) {
        refresh_episode(saved);
    }
}

void refresh_episode(Json& saved) {
    if (!saved.is_object()) {
        return;
    }
    // The record is rebuilt below: its units move out instead of being copied.
    Json units = member(saved, "units").is_array() ? std::move(saved["units"]) : Json::array();
    AssetHarmonization::_apply_dependency_status(units);
    // The build refreshes every unit's checks and prompt: doing it here first would only repeat it (a
    // refreshed unit reads the same when refreshed again).
    const std::string status = readable_text(member(saved, "status"));
    storyboard::EpisodeBuildOptions options;
    options.partial = status == "PARTIAL";
    // The fallback applies only when the key is absent; a key that is present wins even if its
    // text is empty. The defaults for the asset rule pack and visual style are those the options
    // were constructed with.
    auto text_or = [&](std::string_view key, std::string fallback) {
        return saved.contains(std::string(key)) ? readable_text(saved[std::string(key)]) : fallback;
    };
    options.rule_pack_id = text_or("rule_pack_id", std::string(WorkspaceRecords::RULE_PACK_ID));
    options.rule_pack_version = text_or("rule_pack_version", "");
    options.duration_seconds = static_cast<int>(
        py::read_int(member(saved, "duration_seconds")).value_or(WorkspaceRecords::DEFAULT_DURATION_SECONDS));
    options.asset_rule_pack_id = text_or("asset_rule_pack_id", options.asset_rule_pack_id);
    options.asset_rule_pack_version = text_or("asset_rule_pack_version", options.asset_rule_pack_version);
    options.visual_style_mode = text_or("visual_style_mode", options.visual_style_mode);
    options.visual_style_signature = text_or("visual_style_signature", options.visual_style_signature);
    // Stands in for the script with what the record itself stores, so no script has to be loaded
    // for a refresh.
    const Json script = {{"episode_index", member(saved, "episode_index")},
                         {"title", member(saved, "title")},
                         {"script_revision_id", member(saved, "script_revision_id")}};
    Json rebuilt =
        EpisodeAssembly::_build_episode(script, member(saved, "coverage_plan"), std::move(units), options);
    if (saved.contains("prompt_variant")) {
        rebuilt["prompt_variant"] = std::move(saved["prompt_variant"]);
    }
    // The build gets only the partial flag, so an approval is put back afterwards over whatever
    // status it set.
    if (status == "APPROVED") {
        rebuilt["status"] = "APPROVED";
    }
    // The whole record is replaced: a saved field that the build does not produce is lost unless
    // it is carried over above, as prompt_variant is.
    saved = std::move(rebuilt);
}

} // namespace zorvan::storyboard
