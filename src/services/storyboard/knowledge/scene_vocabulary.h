#pragma once

#include "core/json.h"

#include <set>
#include <string>
#include <vector>

namespace zorvan::storyboard {

// One canonical place category: a text has it when the text contains any of its aliases.
struct SceneCategory {
    std::string key;
    std::string label;
    std::vector<std::string> aliases;
};

using SceneTerms = std::set<std::string>;

// Deciding without a model whether a location asset is the place a script scene or a shot is in: the
// 22 place categories, landmark words, and the comparisons and scores built on them.
struct SceneVocabulary {
    // Words for a dwelling or a back room, which place comparisons read as 房间.
    static const std::vector<std::string>& RESIDENCE_WORDS();
    static const std::vector<SceneCategory>& _scene_vocabulary();
    // Category keys of the value's description text (with the bed and desk-lamp rules for 房间).
    static SceneTerms _scene_terms(const Json& value);
    // Landmark words the value's description text contains.
    static SceneTerms _scene_landmarks(const Json& value);
    // Scene terms of a location asset's name and consistency anchor.
    static SceneTerms _scene_name_terms(const Json& asset);
    // The asset's name, image prompt (without the shared view tail) and anchor, joined as prompt text.
    static std::string _scene_asset_text(const Json& asset);
    // Whether two place texts name the same place.
    static bool _location_text_matches(const Json& expected, const Json& actual);
    // Score of a location asset against the authoritative physical location (1000 for the same name).
    static long long _physical_location_match_score(const Json& expected, const Json& asset);
    // Score of a location asset against a free context text; 0 when unrelated.
    static long long _scene_match_score(const Json& context, const Json& asset);
    // {key, name, context, segment_index} per category, at the first segment whose picture names it.
    static Json _scene_mentions(const Json& unit);
    // True when the asset's name is nothing but category words.
    static bool _scene_name_is_category_alias(const Json& asset);
    // The comparison key of an asset name: CJK, ASCII letters and digits in lower case, a leading
    // 一只/一个/一台/一部/旧/老式 removed, 箱子/盒子/箱 read as 盒.
    static std::string _asset_name_key(const Json& value);
    // A prop's name and visual aliases as name keys; empty for any other type.
    static std::set<std::string> _asset_visual_aliases(const Json& binding);
    // The name key of the pictures, actions and performances of all the unit's segments, joined by
    // blanks: what a unit shows, for finding the assets it names.
    static std::string _unit_picture_key(const Json& unit);
};

} // namespace zorvan::storyboard
