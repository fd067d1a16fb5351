#pragma once

#include "core/json.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

// The checks and advice a storyboard unit carries: the structural and asset checks the episode status
// is computed from, the few deterministic faults that reject a freshly generated unit, and the
// non-blocking advice (over-dense shots, quality advisories with a code, a message and a scope) that the
// step-7 page shows and a unit optimisation targets. Also the speech estimates of the English H3
// variant. Each operation changes only the unit it is handed; only the structural rejection fails.
struct UnitChecks {
    // Music cues stripped, the checks recomputed and merged into `checks`, the copy prompt refreshed.
    static void _refresh_unit_checks(Json& unit);
    // The two checks on a unit's pictures (assets_prepared, assets_bound) recomputed from its bindings
    // (its mappings) and the checks on its places and character states already in `checks`. The video
    // prompt and the other checks do not read how far a binding's picture has come (its preparation
    // status, skip reason and picture path), so a unit whose bindings change only in that needs no more.
    static void _refresh_picture_checks(Json& checks, const std::vector<const Json*>& bindings);
    // What the two picture checks read of one binding (a mapping).
    struct PictureFacts {
        bool requires_reference = true;
        bool prepared = false;
        bool bound = false;
    };
    static PictureFacts _picture_facts(const Json& binding);
    // The two checks that refresh sets ("assets_prepared", "assets_bound"), as it would set them, from
    // the facts of the unit's bindings.
    static std::pair<bool, bool> _picture_check_values(const Json& checks,
                                                       const std::vector<PictureFacts>& bindings);
    // Value error for a broken timeline, unbound shots, a binding not taken from the ledger, a character
    // without a state of the script's time, or visible characters without references.
    static void _validate_step7_unit_quality(const Json& unit);
    // Each overloaded shot gets a warning; the unit lists them and sets narrative_density_ok.
    static Json& _annotate_narrative_density(Json& unit);
    // unit_quality_advisories rebuilt (each code once) and unit_quality_ok set. The script and the
    // coverage item (both or neither; null for none) enable the unscripted-speech check.
    static Json& _annotate_unit_quality_advisories(Json& unit, const Json& script = Json(),
                                                   const Json& coverage_item = Json());
    // Empty, or only a shot number such as 镜头3 or 第2镜.
    static bool _is_generic_unit_title(std::string_view title);
};

} // namespace zorvan::storyboard
