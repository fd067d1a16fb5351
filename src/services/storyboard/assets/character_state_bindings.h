#pragma once

// The character state bindings of a unit, built from what the dossier's possible states and the unit say
// (the state texts are read by CharacterStates, the sheet prompts written by CharacterPrompts).

#include "core/json.h"

namespace zorvan::storyboard {

struct CharacterStateBindings {
    // The character's state binding for this unit, chosen from the dossier's possible states.
    static Json _local_character_state_binding(const Json& descriptor, const Json& unit,
                                               long long episode_index);
    // Exactly one state binding per character on screen (in the given order) after the unit's other
    // bindings; the check character_state_context_valid set. Returns the unit.
    static Json& _reconcile_visible_character_state_bindings(Json& unit, const Json& characters,
                                                             long long episode_index);
};

} // namespace zorvan::storyboard
