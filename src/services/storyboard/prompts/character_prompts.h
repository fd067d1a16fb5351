#pragma once

#include "core/json.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

// The character still-image sheets (identity master per kind, plot state locked to the master) and the
// text cleaners the whole engine shares: state and master prose reduced to visual facts, rule tails,
// scene and prop template echo, identity-lock wording, the fragment coverage test, the consistency
// anchor and the still-sheet test. Sheets are dossier facts plus a fixed template; the cleaners only
// remove text, they never add a fact. Pure functions.
struct CharacterPrompts {
    // (kind, template) of the identity-master sheets; HUMAN_ADULT's is the default for any other kind.
    static const std::vector<std::pair<std::string, std::string>>& CHARACTER_MASTER_TEMPLATES();
    static const std::string& CHARACTER_SHEET_TEMPLATE();
    static const std::string& CHARACTER_STATE_TEMPLATE();
    static const std::vector<std::string>& STILL_SHEET_ROLES();
    // The opening phrases of every sheet template, locations and props included.
    static const std::vector<std::string>& STILL_SHEET_MARKERS();
    // The master template of a kind.
    static const std::string& _character_master_template(std::string_view character_kind);

    // The first line of every asset sheet: the style text without its closing stops and blanks.
    static std::string _sheet_style_line(std::string_view style);
    // The identity-master sheet, or with `state` the plot-state sheet. An empty kind or age is read
    // from the description.
    static std::string _character_sheet_prompt(const Json& description, std::string_view style = "",
                                               bool state = false, const Json& character_kind = Json(),
                                               const Json& age = Json());
    // Style line, current-appearance line and the state template, one per line.
    static std::string _character_state_prompt(const Json& description, std::string_view style = "");
    // "当前剧情外观：…", or "" when nothing is left.
    static std::string _present_character_state_facts(const Json& value);
    static std::string _drop_state_template_echo(const Json& value, std::string_view haystack);
    static std::string _clean_character_state_description(const Json& value);
    static std::string _clean_character_master_prompt(const Json& value);
    // The visual facts of one asset state, joined with "，".
    static std::string _state_fact_text(const Json& value, std::string_view asset_type = "");
    // The dossier state description that the state name names, or "".
    static std::string _descriptor_state_facts(const Json& descriptor, const Json& state_name);
    // The wearable plot-state facts: other clauses of every source, clothing of the single most
    // specific source. `unit` null means none.
    static std::string _character_state_visual_facts(const Json& descriptor, const Json& state_name,
                                                     const Json& image_prompt = Json(),
                                                     const Json& unit = Json(),
                                                     std::string_view character_name = "",
                                                     bool prefer_prompt = false);
    static bool _is_still_sheet_prompt(const Json& binding, std::string_view positive_prompt = "");
};

} // namespace zorvan::storyboard
