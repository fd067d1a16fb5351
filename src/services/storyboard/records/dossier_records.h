#pragma once

#include "core/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace zorvan::storyboard {

// The visual world dossier records (style profile, characters, locations, props) as they are read: the
// lookup of a descriptor and the rules for the state names of characters, scenes and props.
struct DossierRecords {
    static constexpr std::string_view VISUAL_DOSSIER_SCHEMA_VERSION = "VISUAL_WORLD_DOSSIER_V2";
    static constexpr std::string_view SCENE_REUSE_POLICY_VERSION = "SCRIPT_SCENE_REUSE_V1";

    // The state descriptions of a possible_states value: a text's string list; per list entry a
    // mapping's "state id｜description" or another entry's trimmed text.
    static std::vector<std::string> _state_descriptions(const Json& value);
    // The first descriptor whose asset_id equals the identifier (trimmed, upper case), else the first
    // whose non-empty name equals, contains or lies inside the name; nullptr when none.
    static const Json* _find_descriptor(const Json& items, const Json& asset_id, const Json& name);
    static Json* _find_descriptor(Json& items, const Json& asset_id, const Json& name);
    // A state code or text as a Chinese state name ("基础状态" when empty).
    static std::string _chinese_state(const Json& value);
    // The time, season and light cues of a scene state, or "当前剧情状态".
    static std::string _scene_state_label(const Json& value);
    // Empty, 中性状态, 正常状态, 默认状态, 基础 or 基础状态.
    static bool _is_base_state(const Json& value);
    // The parts of a prop state that describe the prop itself, without handling actions.
    static std::string _intrinsic_prop_state_name(const Json& value);
    // Whether a prop state changes the prop's look (not merely how it is held or placed).
    static bool _prop_state_is_visual(const Json& value);
};

} // namespace zorvan::storyboard
