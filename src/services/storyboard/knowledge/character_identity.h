#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

// Which garment layers a clothing text names.
struct ClothingLayers {
    bool upper = false;
    bool lower = false;
    bool feet = false;
    bool operator==(const ClothingLayers&) const = default;
};

// One settled identity per character for its identity master: the canonical age without any
// child-versus-adult contrast, labelled face facts, the character kind that picks the master sheet, and
// the garment layers by which clothing text is judged. Pure functions over mappings and text, except the
// ingest and the age lock, which fill empty fields of the mapping they are handed.
struct CharacterIdentity {
    // HUMAN_ADULT (the default), HUMAN_CHILD, ANIMAL, HUMANOID, MECHANICAL, FORMLESS.
    static const std::vector<std::string>& CHARACTER_KINDS();
    // The single word for a square face, shared by every face-shape list of the engine.
    static constexpr std::string_view SQUARE_FACE_WORD = "方脸";
    // The identity fields of a master, in settling order.
    static const std::vector<std::string>& IDENTITY_FIELDS();
    // (label, field) of the face facts, in display order.
    static const std::vector<std::pair<std::string, std::string>>& FACE_FACT_LABELS();
    // Garment words of the three layers, and the colour, cut and material cues (plain substring tests).
    static const std::vector<std::string>& CLOTHING_UPPER_PATTERN();
    static const std::vector<std::string>& CLOTHING_LOWER_PATTERN();
    static const std::vector<std::string>& CLOTHING_FEET_PATTERN();
    static const std::vector<std::string>& CLOTHING_QUALIFIER_PATTERN();

    // An age token ("二十五岁", "25 岁", "十五") as years 1..200; absent otherwise.
    static std::optional<int> _parse_age_years(std::string_view token);
    // The one age a master is drawn at: an age token as written, "儿童阶段", "定型形态", "成年" or "".
    static std::string _canonical_master_age(const Json& value, std::string_view character_kind = "");
    static bool _canonical_is_adult_stage(std::string_view canonical_age, std::string_view character_kind);
    // The clauses of a field that fit the settled identity, joined with "；".
    static std::string _keep_settled_identity_text(const Json& value, std::string_view canonical_age,
                                                   std::string_view character_kind);
    // A shallow copy with the canonical base_age and the identity fields settled; {} for a non-mapping.
    static Json _settle_character_for_master(const Json& descriptor);
    // The fragments of the text that the haystack does not already say, joined with "；".
    static std::string _drop_covered_prompt_text(const Json& value, std::string_view haystack);
    // "基础年龄：…，保持该年龄段的面部成熟度和身体发育比例稳定" in its fixed form.
    static std::string _character_age_clause(const Json& value, std::string_view character_kind = "");
    static std::string _compose_character_face_facts(const Json& descriptor);
    // The paintable identity text every identity-master sheet is built from ("" when there is none).
    static std::string _character_master_appearance_facts(const Json& descriptor);
    // The short anchor of a character state binding, without what the image prompt already says.
    static std::string _character_master_anchor(const Json& descriptor, std::string_view image_prompt = "");
    // Fill empty appearance fields from "发型：…" style labels of the prose; never overwrites.
    static void _ingest_labeled_appearance(Json& descriptor);
    // Write the settled age into an empty base_age, before cleaning can lose ages kept in prose.
    static void _lock_character_master_age(Json& descriptor);

    static ClothingLayers _character_clothing_layer_hits(const Json& value);
    // (other clauses, garment clauses), each in input order.
    static std::pair<std::vector<std::string>, std::vector<std::string>>
    _split_character_state_appearance(const Json& value);
    static int _character_clothing_specificity_score(const Json& value);
    // Every layer named, each by at least one fragment with a colour, cut or material cue.
    static bool _character_clothing_is_paintable(const Json& value);
    // One of the six kinds, from a descriptor, a binding or a bare text.
    static std::string _character_kind(const Json& value);
};

} // namespace zorvan::storyboard
