#pragma once

#include "core/json.h"
#include "services/storyboard/knowledge/scene_vocabulary.h"

#include <string>
#include <string_view>
#include <vector>

namespace zorvan::storyboard {

// The approved episode script seen as numbered facts: its scene index, the beat ledger with one
// "S{scene}-B{beat}" row per beat and the physical place where each beat happens, and the tolerant
// readers of the scene numbers, beat ids and beat ranges that plans and answers carry. Pure: the ledger
// is rebuilt from the script on every call and never stored.
struct ScriptLedger {
    // Beat types as consumers compare them (upper case).
    static const std::vector<std::string>& SPOKEN_BEAT_TYPES();
    static const std::vector<std::string>& DIALOGUE_BEAT_TYPES();
    static const std::vector<std::string>& NARRATION_BEAT_TYPES();
    static bool _is_spoken_beat_type(const Json& type);

    // {scene_no, heading, text, beats} per scene: the structured scenes, else the scenes cut from the
    // rendered text at its scene headings. A structured scene_no that is neither a number nor digits
    // raises ValueError.
    static Json _script_scene_index(const Json& script);
    // The part of a rendered script that holds the scenes (hooks, synopsis and cliffhanger cut away).
    static std::string _formal_script_body(std::string_view rendered);
    // One row {beat_id, scene_no, location, physical_location, physical_scene_terms, type, speaker,
    // content} per beat, in script order.
    static Json _script_beat_ledger(const Json& script);

    // The places a scene heading names, in order (arrows and "与" split, camera-move sub-areas folded
    // into the enclosing space).
    static std::vector<std::string> _physical_location_candidates(std::string_view heading,
                                                                  const Json& beats);
    // The physical place of each beat: a forward walk through the heading's places.
    static std::vector<std::string>
    _beat_physical_locations(std::string_view heading, const Json& beats,
                             const std::vector<std::string>& authored_locations = {});
    // The alias that the content establishes as the new current place, or "".
    static std::string
    _explicit_current_location_alias(std::string_view content, const SceneTerms& scene_terms,
                                     const std::vector<std::string>& authored_locations = {},
                                     const std::vector<std::string>& scene_candidates = {});

    // One line per beat: "{speaker}：{content}", or the content alone.
    static std::string _beat_evidence_text(const Json& beats);
    // Ledger beats whose content the evidence quotes (or, for evidence of 6 or more characters, that
    // contain it), in ledger order.
    static std::vector<std::string> _infer_source_beat_ids(std::string_view evidence, const Json& ledger);
    // The scenes whose heading and text share the most evidence words (every best one, index order).
    static std::vector<long long> _infer_source_scene_nos(std::string_view evidence, const Json& scene_index);
    // Per scene of the index, the sum of min(length, 8) over the evidence words its heading and text hold.
    static std::vector<long long> _evidence_scene_scores(std::string_view evidence, const Json& scene_index);

    // Distinct positive scene numbers in first-seen order.
    static std::vector<long long> _normalize_source_scene_nos(const Json& value);
    // Distinct canonical "S{n}-B{m}" ids in first-seen order.
    static std::vector<std::string> _normalize_source_beat_ids(const Json& value);
    // Trimmed non-empty texts; no format imposed.
    static std::vector<std::string> _normalize_source_beat_range(const Json& value);
};

// Letters of any script, digits and "_": the word characters of a spoken line.
std::string word_characters(std::string_view s);

} // namespace zorvan::storyboard
