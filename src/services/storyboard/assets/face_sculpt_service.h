#pragma once

#include "core/json.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

// Slider steps of a face sculpt: a mapping from each dimension key to its step 0..4. A missing key
// means "unchanged"; any value is read through FaceSculptService::_clamp.
using FaceSculptSliders = Json;

// Adjusting a character's identity master with eight five-step sliders instead of prose. The middle
// step keeps the master's own wording; the outer steps write a fixed wording into the matching face
// field of the character descriptor. Slider positions are always read back from the descriptor text.
// Face and body only: clothing, age and kind are never touched. No instances, no state.
class FaceSculptService {
public:
    FaceSculptService() = delete;

    static constexpr int KEEP = 2;
    static constexpr std::string_view KEEP_CAPTION = "保持母版";

    struct Dimension {
        std::string key;
        std::string label;
        std::string group; // "五官" or "身高肤色体型"
        std::string left_end;
        std::string right_end;
        std::string field; // descriptor field the wording goes into
        // Wording per step; step 2 has none.
        std::array<std::string, 5> wordings;
        // Detection alternatives per step (PCRE2 syntax); step 2 has none.
        std::array<std::vector<std::string>, 5> patterns;
    };
    // The eight dimensions in the dialog's row order.
    static const std::vector<Dimension>& DIMENSIONS();

    // A CHARACTER_MASTER binding or library entry of a character whose kind is not ANIMAL, FORMLESS or
    // MECHANICAL.
    static bool can_sculpt(const Json& value, std::string_view character_kind = "");
    static FaceSculptSliders default_sliders();
    // The step the text says for the dimension (patterns tried for steps 1, 0, 3, 4), 2 when none.
    static int detect_index(std::string_view text, std::string_view dimension);
    // Each dimension detected in its own field when that has text, else in the descriptor blob.
    static FaceSculptSliders parse_sliders(const Json& descriptor, std::string_view extra_text = "");
    // The step's wording, "保持母版" for step 2.
    static std::string slider_caption(std::string_view dimension, const Json& step);
    // A deep copy with the fields of moved dimensions rewritten; everything else untouched.
    static Json apply_to_descriptor(const Json& descriptor, const FaceSculptSliders& sliders);
    // The identity-master sheet prompt of the sculpted descriptor.
    static std::string build_master_prompt(const Json& descriptor, const FaceSculptSliders& sliders);

    static std::string _descriptor_blob(const Json& descriptor, std::string_view extra_text = "");
    // The fragments of a field text that none of the dimensions' patterns match, in order.
    static std::vector<std::string> _unrelated_fragments(std::string_view field_text,
                                                         const std::vector<std::string>& dimensions);
    // A whole number (or its text) truncated toward zero and limited to 0..4; anything else 2.
    static int _clamp(const Json& value);
};

} // namespace zorvan
