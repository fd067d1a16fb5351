#pragma once

#include "core/json.h"
#include "db/models.h"
#include "services/scripts/episode_seed_v3.h"

#include <string>
#include <vector>

namespace zorvan {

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
