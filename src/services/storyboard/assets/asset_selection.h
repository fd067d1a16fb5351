#pragma once

#include "core/json.h"

#include <cstddef>
#include <string_view>

namespace zorvan::storyboard {

// The short list of assets a unit request may use, so that the model reuses existing characters,
// places and props instead of inventing new ones: every asset the project has, a focused selection per
// unit (narrow for short units and the 30-second narrative pack), the location allow-list of the unit's
// script scenes, and the compact cards sent to the model. Inputs are never changed.
struct AssetSelection {
    static constexpr std::size_t SHORT_UNIT_ASSET_LIMIT = 12;
    static constexpr std::size_t STRICT_UNIT_ASSET_LIMIT = 12;
    static constexpr std::size_t ORDINARY_UNIT_ASSET_LIMIT = 40;
    static constexpr std::size_t STRICT_FALLBACK_ASSETS = 6;
    static constexpr std::size_t ORDINARY_FALLBACK_ASSETS = 24;

    // Library entries (deep copies), then every binding that needs a reference as a reduced copy, keyed
    // by (asset_id else name, state_name); a later entry of a key replaces the earlier one in its place.
    // Empty without a workspace (null).
    static Json _existing_asset_index(const Json& workspace);
    // The assets offered to one unit, in list order. `duration_seconds` null means none.
    static Json _relevant_asset_index(const Json& assets, const Json& script, const Json& plan_item,
                                      bool strict = false, const Json& duration_seconds = Json());
    // The location assets that the plan item's script scenes authorise, once per id.
    static Json _authorized_location_assets(const Json& assets, const Json& script, const Json& plan_item);
    // One card per asset, keys in card order, texts trimmed and cut.
    static Json _asset_cards(const Json& assets, std::string_view asset_rule_version);
};

} // namespace zorvan::storyboard
