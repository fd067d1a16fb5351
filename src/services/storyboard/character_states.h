#pragma once

#include "core/json.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::storyboard {

// Choosing a character's plot state from the script's evidence: the context text of a unit, the small
// numbers, ages and relative years it states, the scoring of the dossier's possible states, and the
// reusable appearance clauses of a state text. Pure functions; nothing here fails.
struct CharacterStates {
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
};

} // namespace zorvan::storyboard
