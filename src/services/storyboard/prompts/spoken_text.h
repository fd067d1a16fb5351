#pragma once

// The words a shot's audio gives the H3 model to speak, and how long they take: the English prompt
// writes its speech windows from them and the unit checks test the windows against them.

#include "core/json.h"

#include <string>

namespace zorvan::storyboard {

struct SpokenText {
    // The words a shot's audio asks the H3 model to speak ("" for none).
    static std::string _h3_segment_spoken_payload(const Json& audio);
    // "voiceover" or "dialogue".
    static std::string _h3_segment_speech_kind(const Json& audio);
    // Estimated speaking time: CJK ideographs at 4 per second plus Latin words at 2.6 per second.
    static double _h3_spoken_seconds(const Json& value);
};

} // namespace zorvan::storyboard
