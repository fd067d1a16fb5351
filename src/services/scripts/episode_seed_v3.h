#pragma once

#include "core/json.h"

#include <string>
#include <vector>

namespace zorvan {

// The deterministic writing contract of one episode: runtime and spoken-character targets, budgets,
// scene advice, source evidence, must-keep events, anchors, inherited state, the series contract and
// the dramatic beats, stamped with a SHA-256 hash of everything else.
struct EpisodeSeedV3 {
    std::string schema_version = "EPISODE_SEED_V3";
    std::string source_authority = "AUTHORIZED_EPISODE_SOURCE";
    std::string guidance_authority = "MODEL_CREATIVE_GUIDANCE";
    int episode_index = 0;
    std::string episode_title;
    int target_seconds = 1;
    int duration_min_seconds = 1;
    int duration_max_seconds = 1;
    int preferred_duration_min_seconds = 1;
    int preferred_duration_max_seconds = 1;
    int spoken_chars_min = 0;
    int spoken_chars_target = 0;
    int spoken_chars_max = 0;
    int action_seconds_target = 0;
    int transition_seconds_target = 0;
    int recommended_scene_count_min = 1;
    int recommended_scene_count_max = 1;
    std::string performance_load = "LOW";
    Json capacity_basis = Json::object();
    std::vector<std::string> source_ranges;
    std::vector<std::string> source_evidence;
    std::vector<std::string> must_keep_events;
    std::vector<std::string> forbidden_events;
    std::string opening_hook;
    std::string ending_cliffhanger;
    std::vector<std::string> allowed_characters;
    std::vector<std::string> allowed_locations;
    std::vector<std::string> known_props;
    Json state_in = Json::object();
    Json required_state_out = Json::object();
    Json series_adaptation_contract = Json::object();
    Json dramatic_beats = Json::array();
    std::string seed_hash;

    // All fields, seed_hash included, in field order.
    Json to_prompt_dict() const;
    // SHA-256 (lower-case hex) of every field but seed_hash, written as canonical JSON.
    std::string compute_hash() const;
};

} // namespace zorvan
