#pragma once

#include "core/json.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace zorvan::storyboard {

// The preparation status of every binding of a freshly generated episode, made consistent across its
// units and with the images the project already has, and the dependency pass that makes derived states
// wait for their masters. Whether a binding needs an image at all is Readers::_asset_requires_reference.
// Nothing here fails or asks a model.
struct AssetHarmonization {
    // Statuses recomputed in unit-index order against a registry seeded from the local entries; the
    // regenerate key "id|state" (or a bare id for every state of it) inherits nothing. Then the
    // dependency pass, the single location of each unit and its checks. Returns the units.
    static Json& _harmonize_assets(Json& units, const Json& local_assets,
                                   std::string_view regenerate_key = "");
    // Every binding that needs an image, has none and is not skipped: WAITING_MASTER while a master it
    // depends on is neither bound nor skipped in these units, else MISSING_REFERENCE for a reuse, else
    // PENDING_IMAGE.
    static void _apply_dependency_status(Json& units);

    // (asset_id, state_name) as WorkspaceRecords::_asset_state_key gives it.
    using StateKey = std::pair<std::string, std::string>;
    // The status the dependency pass gives the binding, given the states of its units that are done;
    // none for a binding it leaves as it is.
    static std::optional<std::string> _dependency_status(const Json& binding, const std::set<StateKey>& done);
    // The same, where `is_done` tells whether the state of a dependency (a record of depends_on) is done.
    static std::optional<std::string> _dependency_status(const Json& binding,
                                                         const std::function<bool(const Json&)>& is_done);
};

} // namespace zorvan::storyboard
