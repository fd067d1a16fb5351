#pragma once

#include "core/json.h"

#include <string>

namespace zorvan::storyboard {

// Holding a storyboard unit to the facts of the approved script without asking the model again: every
// shot is bound to beats of its plan item; speech, quotations and readable writing that the bound
// beats do not contain are removed; dialogue and narration the model left out are put back word for
// word; spoken clauses that repeat or were never scripted and ambient cues of another place are
// cleaned up once an episode is merged. Each operation changes only the unit it is handed; apart from
// the validation's value errors nothing here fails.
struct ScriptFidelity {
    // Orders each shot's beat ids by the plan item, marks repeats, back-cuts and place conflicts, and
    // fails when a shot has no beats, beats outside the item, or the item's beats are not all shown.
    static void _validate_segment_beat_bindings(Json& unit, const Json& script, const Json& coverage_item);
    // Speech and visible writing that the shot's bound beats do not hold removed from audio, picture,
    // action and (when it quotes) performance; the corrections of this run as fact_boundary_corrections.
    static Json& _sanitize_unlicensed_fact_text(Json& unit, const Json& script, const Json& coverage_item);
    // Dialogue beats of the item missing from the audio appended to the shot that shows them.
    static Json& _restore_missing_dialogue_locally(Json& unit, const Json& script, const Json& coverage_item);
    // Sound cues labelled as narration unlabelled, and missing narration beats appended.
    static Json& _restore_missing_narration_locally(Json& unit, const Json& script,
                                                    const Json& coverage_item);
    // Unscripted and repeated spoken clauses dropped; an opening ambient cue of another place replaced.
    static Json& _sanitize_unit_audio_and_scene_links(Json& unit, const Json& script);
    // CJK ideographs, ASCII letters and digits of the value's text, in lower case.
    static std::string _fact_text_key(const Json& value);
};

} // namespace zorvan::storyboard
