#pragma once

#include "core/json.h"

#include <string_view>

namespace zorvan::storyboard {

// Which location binding each shot of a unit is really in: the place comes from the beat ledger (the
// physical location of the shot's beats), a place without a reusable asset gets a one-off binding,
// picture text that drifts into another scene's place is pulled back, and a unit whose every shot took
// its place from the ledger is marked as such. The scene check only warns. Each operation changes only
// the unit it is handed.
struct SceneBinding {
    // Prefix of a one-off location binding's id; the rest is fixed by the place name.
    static constexpr std::string_view ONE_OFF_LOCATION_PREFIX = "LOC_ONCE_";

    // Scene names from the bound locations; with exactly one location, every shot is in it.
    static Json& _assign_single_location_to_segments(Json& unit);
    // Binds every shot to a location of the item's scenes, by the ledger's place of its beats.
    static Json& _normalize_unit_scene_scope(Json& unit, const Json& script, const Json& coverage_item);
    // Every shot points to a bound location (and, unless the ledger bound the unit, to the best one).
    static bool _scene_links_complete(const Json& unit);
    // Fails with a value error when a shot's place lies outside the item's scenes.
    static void _validate_unit_scene_bindings(Json& unit, const Json& script, const Json& coverage_item);
    // The same check, its failure kept as a warning on the unit.
    static void _validate_unit_scene_bindings_step7(Json& unit, const Json& script,
                                                    const Json& coverage_item);
};

} // namespace zorvan::storyboard
