#pragma once

#include "core/json.h"

#include <string_view>

namespace zorvan::storyboard {

// The project's master images and how a unit's bindings derive from them: one identity master per
// character that has one, one empty-scene master per view of every reusable location, one base master
// per prop that is not ordinary. The library is always rebuilt from the visual world dossier; only
// bound reference images carry over. The per-unit expansion turns what a unit binds into its
// preparation tasks (masters first, then the state versions that depend on them), numbered 1..n.
struct AssetLibrary {
    static constexpr std::string_view CHARACTER_MASTER_STATE = "五官身份母版";
    static constexpr std::string_view PROP_MASTER_STATE = "基础母版";
    static constexpr std::string_view SCENE_MASTER_STATE_PREFIX = "空间母版·";

    // Characters (no TEMPLATE), then the views of reusable locations (no ONE_OFF), then props (no
    // ORDINARY), each in dossier order; every entry PENDING_IMAGE without an image.
    static Json _master_asset_library(const Json& dossier);
    // The library built anew; with `preserve_bound_images` a saved entry of the same (asset_id,
    // state_name), else a saved scene view of the same (asset_id, view_id), lends its non-blank image path
    // (the last saved entry of a key counts) and the entry becomes BOUND.
    static Json _rebuild_master_asset_library(const Json& workspace, const Json& dossier,
                                              bool preserve_bound_images = true);
    // Every unit's asset_bindings replaced by its expanded, de-duplicated, sorted and numbered tasks;
    // returns the units.
    static Json& _expand_master_assets(Json& units, const Json& dossier);
    // A deep copy of the library entry as a NEW task of reference number 0.
    static Json _binding_from_master(const Json& entry);
};

} // namespace zorvan::storyboard
