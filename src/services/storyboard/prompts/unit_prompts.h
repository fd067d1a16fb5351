#pragma once

#include "core/json.h"

#include <string>
#include <string_view>
#include <utility>

namespace zorvan::storyboard {

// The material half of every unit request: which unit to write, from which script beats, between which
// states, with which assets and in which look; one short unit, one 30-second unit, a batch of up to
// three short units, and the one-click optimisation that asks only for patches of the segments
// concerned. The patch is merged locally into a copy of the stored unit, so that the script's facts,
// the assets and the segment count can never be overwritten by the model. Every JSON part is one line
// (plain profile). The builders are pure and never fail; only the merge raises ValueError.
struct UnitPrompts {
    // {unit_index, core_event, opening_state, ending_state} without null or empty-text values; {} for a
    // missing item.
    static Json _compact_coverage_context(const Json& coverage_item);

    // One 10- or 15-second unit; the 30-second pack gets the 30-second prompt.
    static std::string _unit_user_prompt(std::string_view project_name, const Json& script,
                                         const Json& previous, const Json& following,
                                         const Json& visual_dossier, const Json& asset_cards,
                                         const Json& coverage_plan, const Json& coverage_item,
                                         int rule_duration_seconds, std::string_view rule_pack_id,
                                         std::string_view asset_rule_version,
                                         std::string_view prompt_variant = "");
    static std::string _unit_user_prompt_30s(std::string_view project_name, const Json& script,
                                             const Json& previous, const Json& following,
                                             const Json& visual_dossier, const Json& asset_cards,
                                             const Json& coverage_plan, const Json& coverage_item,
                                             int rule_duration_seconds, std::string_view asset_rule_version);
    // Up to three short units in one request, one task card each.
    static std::string _unit_batch_user_prompt(std::string_view project_name, const Json& script,
                                               const Json& previous, const Json& following,
                                               const Json& visual_dossier, const Json& asset_cards,
                                               const Json& coverage_plan, const Json& coverage_items,
                                               std::string_view rule_pack_id, int rule_duration_seconds = 10,
                                               std::string_view prompt_variant = "");

    // (system prompt, user prompt) of an optimisation request for the stored unit.
    static std::pair<std::string, std::string>
    _unit_optimization_prompts(const Json& script, const Json& visual_dossier, const Json& relevant_assets,
                               const Json& coverage_item, const Json& stored_unit,
                               const Json& optimization_targets, int target_duration_seconds,
                               std::string_view rule_pack_id, std::string_view prompt_variant = "");
    // {"episode_title": "", "units": [merged unit]} for the normalisation; ValueError when the patch
    // cannot be merged. The stored unit is never changed.
    static Json _apply_unit_optimization_patch(const Json& stored_unit, const Json& answer,
                                               int target_duration_seconds);
};

} // namespace zorvan::storyboard
