#pragma once

#include "core/json.h"

#include <string>
#include <vector>

namespace zorvan::storyboard {

// Completing a unit's asset bindings locally from the approved script, with no second model request: one
// current state per character physically in the scene, the props the unit's beats name, the props whose
// identity must hold across scenes, and the physical location; then everything the unit does not show is
// dropped. A voice on the telephone stays off screen. The local asset index, the dossier, the script and
// the plan item are shared between the pipeline's threads and only read; whatever enters a unit is a
// copy. Nothing here fails on a document of the documented shape.
struct AssetClosure {
    // The fifteen closure steps in order; returns the unit.
    static Json& _ensure_local_unit_asset_closure(Json& unit, const Json& local_assets, const Json& dossier,
                                                  const Json& script, const Json& plan_item,
                                                  long long episode_index);
    // A party the script does not place in the unit is heard through the telephone, never shown in a
    // split screen or a close-up of their own. Returns the unit.
    static Json& _repair_remote_call_visuals(Json& unit, const Json& dossier, const Json& script,
                                             const Json& plan_item);
    // Copies of the dossier characters on screen, in dossier order: by the script's scene participants,
    // by the pictures when the script lists none.
    static Json _script_authorized_visible_characters(const Json& unit, const Json& dossier,
                                                      const Json& script, const Json& plan_item);
    static Json _visible_dossier_characters(const Json& unit, const Json& dossier);
    // Copies of the local PROP entries that the unit's beats (or scenes) name, in index order.
    static Json _script_authorized_props(const Json& local_assets, const Json& script, const Json& plan_item);
    // Props the structured script lists in two different scenes and the unit's beats mention.
    static std::vector<std::string> _cross_scene_continuity_prop_names(const Json& script,
                                                                       const Json& plan_item);
    // One skippable reference task per continuity prop the unit does not bind yet; returns the unit.
    static Json& _ensure_cross_scene_continuity_prop_bindings(Json& unit, const Json& script,
                                                              const Json& plan_item);
    // Only what the unit shows stays, each asset once, numbered 1..n; returns the unit.
    static Json& _scope_assets_to_visible_content(Json& unit, const Json& dossier);
    // A prop that the pictures show but whose rows are all out of the video gets one row switched back
    // on; returns the unit.
    static Json& _ensure_visible_asset_references(Json& unit, const Json& dossier);
};

} // namespace zorvan::storyboard
