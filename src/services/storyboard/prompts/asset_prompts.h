#pragma once

#include "core/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace zorvan::storyboard {

// The still-image prompts of asset bindings: the empty-scene sheet of a location, the object sheet of a
// prop, the dispatch of every binding to its sheet composer, the filling of a unit's bindings, the
// final text that is copied or sent to the image model, and the engine's negative wording (short asset
// negatives, no music in unit audio). No model is asked: a sheet is dossier facts plus a template.
struct AssetPrompts {
    static const std::string& LOCATION_SHEET_TEMPLATE();
    static const std::string& PROP_SHEET_TEMPLATE();
    static const std::string& PROP_STATE_LOCK();
    static const std::string& PROP_SCREEN_LINE();

    // The binding's still-image prompt by type and role. `unit` null means none.
    static std::string _compose_binding_image_prompt(const Json& binding, const Json& dossier,
                                                     const Json& unit = Json());
    // Every binding that needs an asset gets its composed prompt; returns the unit.
    static Json& _fill_asset_prompts_from_dossier(Json& unit, const Json& dossier);
    // The text copied to the clipboard or sent to the image model.
    static std::string compose_final_generation_prompt(const Json& binding);

    static std::string _location_visual_facts(const Json& descriptor, const Json& binding,
                                              const Json& unit = Json(),
                                              const std::vector<std::string>& character_names = {},
                                              std::string_view style = "");
    static std::string _location_sheet_prompt(const Json& description, std::string_view style = "");
    static std::string _drop_location_template_echo(const Json& value, std::string_view style = "");
    static std::string _location_unit_context(const Json& unit, std::string_view name);
    static std::string _present_location_facts(const Json& value);

    static std::string _prop_visual_facts(const Json& descriptor, const Json& binding,
                                          const Json& unit = Json(), std::string_view style = "",
                                          bool include_master = true,
                                          const std::vector<std::string>& character_names = {});
    static std::string _prop_sheet_prompt(const Json& description, std::string_view style = "",
                                          bool state = false);
    static std::string _drop_prop_template_echo(const Json& value, std::string_view style = "");
    static std::string _prop_unit_context(const Json& unit, const std::vector<std::string>& aliases);
    static std::string _present_prop_facts(const Json& value, bool state = false);

    // Object facts without people or handling, joined with "，".
    static std::string _sanitize_prop_prompt(const Json& value,
                                             const std::vector<std::string>& character_names = {});
    // Empty-scene facts without people or action, joined with "；".
    static std::string _sanitize_location_prompt(const Json& value,
                                                 const std::vector<std::string>& character_names = {});

    // A consistency anchor of at most 220 code points, against no image prompt.
    static std::string _asset_anchor(const std::vector<Json>& parts);
    // "避免出现：" and at most `limit` distinct clauses, or "".
    static std::string _compact_asset_negative_prompt(const std::vector<Json>& values, std::size_t limit = 4);
    // Every segment's audio without music cues, ending in "无背景音乐"; returns the unit.
    static Json& _enforce_unit_audio_constraints(Json& unit);
};

} // namespace zorvan::storyboard
