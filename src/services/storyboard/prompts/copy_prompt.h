#pragma once

// The prompt cache on a unit (prompt_blocks, ai_prompt_original, copy_prompt) that every change of a unit
// refreshes, and the one compile that picks the Chinese or the English prompt of the unit's variant.

#include "core/json.h"

#include <optional>
#include <string>

namespace zorvan::storyboard {

struct CopyPrompt {
    // The unit's prompt; the pack (when not empty) and the variant (whenever given) override the unit's
    // own for this compile only; the unit is never changed.
    static std::string compile_video_prompt(const Json& unit,
                                            const std::optional<std::string>& rule_pack_id = std::nullopt,
                                            const std::optional<std::string>& prompt_variant = std::nullopt);
    // Voice locks, prompt blocks, baseline and copy prompt refreshed in place; returns the unit.
    static Json& _ensure_prompt_blocks(Json& unit, const Json& earlier_units = Json::array(),
                                       const Json& existing_assets = Json::array());
    // Baseline and copy prompt only (no voice locks, no blocks); returns the copy prompt.
    static std::string _refresh_copy_prompt(Json& unit);
};

} // namespace zorvan::storyboard
