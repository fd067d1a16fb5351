#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::storyboard {

// Bindings of one unit, pointing into its own asset_bindings list (never copies): 图N is the binding
// at position N counted from 1.
using BindingRefs = std::vector<const Json*>;

// The paste-ready video prompt of a storyboard unit and what hangs on it: the one reference order that
// numbers 图N in every prompt, panel, export and canvas push; the bindings the asset panel lists; the
// structured prompt blocks (the prompt cache on the unit is kept by CopyPrompt). A pure function of the unit:
// no model is asked, and nothing fails on missing or odd optional content.
struct VideoPrompt {
    // Transition kinds of a segment.
    static constexpr std::string_view SHOT_MEMORY = "memory";
    static constexpr std::string_view SHOT_LOCATION = "location";
    static constexpr std::string_view SHOT_SAME_SPACE = "same_space";

    static std::string _compile_short_narrative_prompt(const Json& unit);
    static std::string _compile_30s_narrative_prompt(const Json& unit);
    static std::string _compile_executable_storyboard_prompt(const Json& unit);

    // ---- sections, each a list of lines ----
    static std::vector<std::string> _compile_visual_style_requirements(const Json& unit);
    static std::vector<std::string> _compile_reference_bindings(const Json& unit, const BindingRefs& assets);
    static std::vector<std::string> _compile_time_light_requirements(const Json& unit);
    static std::vector<std::string> _compile_character_lighting(const Json& unit, const BindingRefs& assets);
    static std::vector<std::string> _compile_continuity_requirements(const Json& unit,
                                                                     const BindingRefs& assets);
    static std::vector<std::string> _compile_timeline_beats(const Json& unit);
    static std::vector<std::string> _compile_negative_constraints(const Json& unit);

    // ---- lines ----
    // "图{index}：{name}——{kind}（参考图{index}）".
    static std::string _format_reference_binding_line(long long index, std::string_view name,
                                                      std::string_view kind);
    // 人物, 动物, 场景, 界面 or 道具.
    static std::string _asset_reference_kind_label(const Json& asset);
    // The previous unit's last frame, numbered after the last binding.
    static std::string _continuity_frame_label(const Json& unit, const BindingRefs& assets);
    // The art direction without trailing stops and blanks.
    static std::string _unit_visual_style_text(const Json& unit);
    // The unit's time and light, or the generic instruction when it is empty or only a place name.
    static std::string _prompt_time_light(const Json& unit);
    static std::string _compile_timeline_intro(const Json& unit);
    // The line announcing a segment's transition; "" for none.
    static std::string _compile_segment_transition_line(std::string_view kind, bool is_opening);
    // The audio and performance lines of one segment, voice-lock clauses left out.
    static std::vector<std::string> _format_segment_speech(const Json& audio, const Json& performance);
    // The spoken words of one audio clause without its label and quotes.
    static std::string _speech_payload(std::string_view part);

    // "memory", "location" or "same_space".
    static std::string _classify_shot_transition(const Json& segment, std::string_view previous_scene = "");
    // Picture numbers a model wrote (<Picture 2>, Picture 2, 图2) replaced by the replacement text.
    static std::string _strip_model_picture_references(const Json& value,
                                                       std::string_view replacement = "参考图");

    // ---- references ----
    // The bindings numbered as reference pictures, characters first, then locations, props and others.
    static BindingRefs assets_for_video_prompt(const Json& unit);
    // The name occurs in the text at least once without an absence word within 12 characters.
    static bool _asset_is_visually_present(const Json& asset, std::string_view visual_text);
    // The references, the identity masters of referenced characters and the masters they depend on, in
    // binding order.
    static BindingRefs assets_for_unit_panel(const Json& unit);

    // ---- prompt blocks and cache ----
    static Json build_prompt_blocks(const Json& unit);
};

} // namespace zorvan::storyboard
