#pragma once

#include "core/json.h"
#include "services/storyboard/prompts/video_prompt.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::storyboard {

// When one shot's speech is to be heard in the English H3 prompt.
struct SpeechWindow {
    std::string kind;     // "voiceover" or "dialogue"
    double start = 0;     // seconds, one decimal
    double end = 0;       // seconds, one decimal
    double required = 0;  // estimated seconds of speech
    double available = 0; // seconds between start and the window's limit, at least 0
    bool crosses_visual_beat = false;
};

// Speech windows by the position of the shot in the list handed in.
using SpeechWindows = std::map<std::size_t, SpeechWindow>;

// The English prompt variant "h3_en" for an image-to-video model that wants concise English control
// text and numbered picture tags: the same unit fields and reference order as the Chinese prompt, asset
// names and quoted speech unchanged, Chinese control texts replaced by fixed English lines, a few known
// style and voice words translated, and speech scheduled into windows (voice-over may run on past its
// own beat, dialogue may not). Pure functions of the unit; nothing here fails.
struct EnglishPrompt {
    static std::string _compile_h3_en_storyboard_prompt(const Json& unit);
    static std::vector<std::string> _compile_h3_en_reference_bindings(const Json& unit,
                                                                      const BindingRefs& references);
    static std::string _h3_asset_kind_en(const Json& binding);
    // "<Picture N>".
    static std::string _picture_tag(long long slot);
    static std::vector<std::string> _compile_h3_en_time_light(const Json& unit);
    static std::vector<std::string> _compile_h3_en_continuity(const Json& unit,
                                                              const BindingRefs& references);
    // The value compacted to 24 words, or the fallback when it is empty or holds Chinese.
    static std::string _h3_en_fixed_control(const Json& value, std::string_view fallback);
    static std::string _h3_compact_control_text(const Json& value, std::size_t max_words = 42);
    static std::vector<std::string> _compile_h3_en_voice_lock(const Json& unit);
    static std::string _h3_en_voice_profile(const Json& identity);
    static std::vector<std::string>
    _compile_h3_en_timeline(const Json& unit, const std::optional<BindingRefs>& references = {});
    static std::string _compile_h3_en_transition_line(std::string_view kind, bool is_opening);
    static SpeechWindows _h3_audio_windows(const Json& segments, double duration);
    static std::vector<std::string> _format_h3_en_segment_speech(const Json& audio, const Json& performance,
                                                                 const SpeechWindow* window = nullptr);
    static std::string _h3_remove_obvious_empty_conflict(const Json& image, const Json& action);
    static std::string _h3_en_style_text(const Json& style);
    static std::vector<std::string> _compile_h3_en_negatives(const Json& unit);
};

} // namespace zorvan::storyboard
