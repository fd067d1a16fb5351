#pragma once

#include "core/json.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::storyboard {

// Choosing a character's plot state from the script's evidence: the context text of a unit, the small
// numbers, ages and relative years it states, the scoring of the dossier's possible states, the
// reusable appearance clauses of a state text, state names free of places and passing actions, the one
// state binding per character on screen, and the unit's time-and-light line when the model left it
// generic. Nothing here fails; only the reconciliation changes the unit it is handed.
struct CharacterStates {
    // A binding for which no dossier state was chosen.
    static constexpr std::string_view UNCHOSEN_STATE_NAME = "当前剧情状态";

    // The script's title, the plan item's core event and evidence, the heading and text of the item's
    // scenes (all scenes when it names none) and every age clause of the episode, joined as prompt text.
    static std::string _unit_character_state_context(const Json& unit, const Json& script,
                                                     const Json& plan_item);
    // The unit's time and light unchanged unless generic or only a place; then the time, season and
    // weather cues of the item's scene headings and the first two pictures, at most 48 code points.
    static std::string _derive_unit_time_and_light(const Json& unit, const Json& script,
                                                   const Json& plan_item);

    // The unit's state evidence, core event, script evidence and the picture, action and performance
    // texts of its segments, joined as prompt text.
    static std::string _character_state_context(const Json& unit);

    // Decimal digits, digit words read one by one (一九 = 19), or a form with 十 (二十三 = 23).
    static std::optional<int> _small_chinese_number(std::string_view text);
    // Ages 0 to 99 stated as a number (not directly after a digit) followed by 岁, in text order.
    static std::vector<int> _ages_in_text(std::string_view text);
    // Year counts 1 to 50 followed by 年后, in text order.
    static std::vector<int> _relative_years_in_text(std::string_view text);
    // Adjacent-character pairs of the text without filler words, reduced to CJK, ASCII letters and digits.
    static std::set<std::string> _character_state_terms(std::string_view text);

    // The possible-state text of the descriptor that best fits the context; "" when none scores 2.
    static std::string _best_character_state(const Json& descriptor, std::string_view context);
    // The clauses of a text that say how a character looks (age, clothing, hair, body, wounds, non-human
    // features), without sheet layout or momentary action, joined with "，".
    static std::string _state_appearance_text(const Json& value);

    // A state name without place and action words, separators as "·"; "学生阶段" added for a school
    // description.
    static std::string _normalize_character_state_name(const Json& state_name, const Json& description = "");
    // Names that stand for a master or for nothing, never for a plot state.
    static bool _is_master_or_blank_state(std::string_view state);
    // False for a blank name or one naming a place or a passing action.
    static bool _character_state_name_is_reusable(const Json& state_name);
};

} // namespace zorvan::storyboard
