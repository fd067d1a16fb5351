#pragma once

#include "core/json.h"
#include "db/models.h"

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

// What the seed is built from. Optional inputs that are not mappings count as empty.
struct EpisodeSeedInputs {
    db::EpisodePlan episode;
    std::string source_text;
    Json beat_sheet = Json::array();
    Json previous_ledger;
    // Carries no entity lists yet, so the seed's named entities stay empty.
    Json story_context;
    int target_seconds = 0;
    int duration_min_seconds = 0;
    int duration_max_seconds = 0;
    Json planning_notes;
    Json adaptation_blueprint;
};

class EpisodeSeedBuilder {
public:
    static constexpr const char* SCHEMA_VERSION = "EPISODE_SEED_V3";

    // Never fails on missing or ill-typed optional inputs.
    static EpisodeSeedV3 build(const EpisodeSeedInputs& inputs);

    // The beat-sheet entries that are mappings, each with beat_no, beat_id and coverage_requirement set.
    static Json _normalize_beats(const Json& beat_sheet);
    // Anchors found verbatim in the source (at most 5), else up to three sample sentences.
    static std::vector<std::string> _source_evidence(const Json& beats, const std::string& source_text);
};

// Turns a creative answer (with its director report) into the saved script shape and repairs rosters.
class CreativeScriptCompiler {
public:
    static constexpr const char* ROSTER_NOTE = "已根据可见动作自动补齐{}个场景的人物名单。";

    // A new mapping in the EpisodeScriptDocument shape, not yet normalised. Fails with ValueError
    // "剧本生成结果不是JSON对象。" when the result is not a mapping.
    static Json complete(const Json& result, const EpisodeSeedV3& seed, const Json& previous_ledger = nullptr,
                         const std::string& source_text = "");

    // The self check derived from the director report: beat coverage, fact traceability and conflicts.
    static Json _compile_self_check(const Json& report, const EpisodeSeedV3& seed, const Json& scenes,
                                    const std::string& source_text);
    // The continuity ledger from the last scene, the previous ledger, the ending and the outgoing state.
    static Json _compile_ledger(const Json& scenes, const Json& previous_ledger, const std::string& ending,
                                const Json& state_out, const EpisodeSeedV3& seed);
    // Adaptation changes from the report and from the seed's non-trivial beat treatments.
    static Json _compile_changes(const Json& report, const EpisodeSeedV3& seed);
    // Repairs scene rosters in place; returns the number of scenes whose characters changed.
    static int _repair_rosters(Json& scenes, const EpisodeSeedV3& seed);

    // Stricter list rule: a non-list gives nothing; a list its trimmed non-blank texts without repeats.
    static std::vector<std::string> _string_list(const Json& value);
};

} // namespace zorvan
