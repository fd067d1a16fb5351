#pragma once

#include "core/json.h"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan {
struct ProjectContext;
}

namespace zorvan::storyboard {

// Two local repairs that keep what the units show consistent with the project's own assets, without a
// model request. Across adjacent units, a call that the script plays on one telephone keeps that device
// (bindings and picture wording) until the script hangs up, switches device or leaves the call. Within a
// unit, the model's bindings are tied to the local asset entries, local assets that the pictures show
// are bound, a prop the script names is bound when the pictures show it under other words, and every
// place a picture names is linked to a bound, local or new one-off location. The local entries and the
// dossier are only read: whatever enters a unit is a copy.
struct DeviceContinuity {
    // Units sorted by index in, deep-copied units out (unchanged copies when the dossier has fewer than
    // two telephone devices).
    static Json _enforce_adjacent_device_continuity(const Json& units, const Json& dossier);
    // Changes the unit and returns it; its checks and prompt caches are refreshed.
    static Json& _merge_visible_local_assets(Json& unit, const Json& local_entries,
                                             std::string_view script_evidence = "");
    // The entry the binding stands for (same id, same name key, or for a location the best scene match);
    // nullptr when none.
    static const Json* _matching_local_asset(const Json& binding, const Json& local_entries);
    // The existing regular files inside the project folder that the records' reference paths name, each
    // once, in first-seen order (links resolved).
    static std::vector<std::filesystem::path> _reference_image_paths(const ProjectContext& ctx,
                                                                     const Json& records);
};

} // namespace zorvan::storyboard
