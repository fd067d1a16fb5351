#pragma once

// The records of step 4's episode planning that its parts pass between them, and the constants they share.

#include "core/cancel_flag.h"
#include "core/json.h"
#include "db/models.h"
#include "services/ai/text_model_client.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

// One sentence (or slice of an over-long sentence) of an authorised chapter.
struct StoryUnit {
    int unit_id = 0; // from 1 over all authorised chapters
    int chapter_index = 0;
    std::string chapter_title;
    int start_offset = 0;
    int end_offset = 0;
    std::string text;      // whitespace runs made one blank, ends trimmed
    Json capacity_profile; // a PerformanceCapacity mapping once attached, else null

    Json to_json() const;
};

// A continuous run of units inside one chapter, numbered P0001, P0002, ... in source order.
struct PlanningBlock {
    int unit_id = 0; // the block number P
    int chapter_index = 0;
    std::string chapter_title;
    int start_offset = 0;
    int end_offset = 0;
    int source_char_count = 0; // sum of the units' spans, white space included
    std::string text;          // complete unit text or a navigation sample
    Json capacity_profile;     // aggregate of the units' profiles
    std::string source_hash;
    std::string index_level;
    std::string source_representation;
    int source_unit_start = 0;
    int source_unit_end = 0;

    Json to_json() const;
};

// One episode of the rule draft.
struct RuleDraft {
    std::string title;
    int start_chapter = 0;
    int end_chapter = 0;
    std::string chapter_title;
    int start_offset = 0;
    int end_offset = 0; // exclusive, in the end chapter's text
    std::string text;
};

// A piece of a split text: [start, end) in code points.
struct TextPiece {
    int start = 0;
    int end = 0;
    std::string text;
};

// Seconds: (target total, minimum total, maximum total, minimum episode, maximum episode).
struct DurationConstraints {
    long long target = 0;
    long long min_total = 0;
    long long max_total = 0;
    long long min_episode = 0;
    long long max_episode = 0;
    bool operator==(const DurationConstraints&) const = default;
};

// What every planning call reads first.
struct PlanningInputs {
    db::AdaptationPlanSelection selection;
    std::optional<db::Requirement> requirement;
    std::vector<db::SourceChapter> chapters; // authorised, in chapter order
};

// The blocks of a source with their capacity profiles, and the number of story units they fold.
struct PlanningSource {
    std::size_t unit_count = 0;
    std::vector<PlanningBlock> blocks;
};

// The boundary values of one answer item, unparsed.
struct UnitBoundaries {
    Json start;
    Json end;
    std::vector<Json> covered;
};

// Retention mode tables: source characters per finished minute (lower, upper) and the load ratio above
// which a reference duration is too short.
struct RetentionRates {
    int lower = 0;
    int upper = 0;
};

// How the planning requests want their text client: the route, the answer schema and the settings.
struct PlanningClientRequest {
    std::string provider;
    std::string api_key;
    std::string model;
    Json schema;
    ScriptGenerationOptions options;
};

// Builds the text client of a planning request; the default builds the system's ScriptGenerationClient.
using PlanningClientFactory = std::function<std::unique_ptr<TextModelClient>(const PlanningClientRequest&)>;

using PlanningStatusCallback = std::function<void(const std::string&)>;

// The keywords of generate_ai_balanced.
struct AiBalanceOptions {
    PlanningStatusCallback status_callback;
    CancelFlag cancel_event;
    int request_timeout = 45; // seconds
    int network_attempts = 1;
    int structure_attempts = 2;
    int max_completion_tokens = 6000;
};

// (target, min_total, max_total) of the AI planning's rough duration range, in seconds.
struct AiDurationRange {
    long long target = 0;
    long long min_total = 0;
    long long max_total = 0;
};

// The client of a planning request: the factory's when one is given, else the system's
// ScriptGenerationClient.
std::unique_ptr<TextModelClient> make_planning_client(const PlanningClientFactory& factory,
                                                      const PlanningClientRequest& request);

// The versions, limits and tables every part of the planning reads.
struct EpisodePlanConstants {
    static constexpr const char* QUALITY_GATE_VERSION = "EPISODE_PLAN_V23_DURATION_AUTHORITY_SPLIT";
    static constexpr int AI_BLOCK_LIMIT = 120;
    static constexpr int AI_BLOCK_TEXT_LIMIT = 400;
    static constexpr int AI_FULL_SOURCE_PLAN_LIMIT = 20000;
    static constexpr double AI_TAIL_FALLBACK_BLOCK_RATIO = 0.05;
    static constexpr double AI_TAIL_FALLBACK_CHAR_RATIO = 0.05;
    static constexpr int AI_EPISODE_COUNT_SOFT_DELTA = 1;
    static constexpr double AI_TOTAL_DURATION_MIN_RATIO = 0.7;
    static constexpr double AI_TOTAL_DURATION_MAX_RATIO = 1.4;
    static constexpr const char* CANDIDATE_SCHEMA_VERSION = "EPISODE_PLAN_CANDIDATE_V1";
    static constexpr int STORY_UNIT_SLICE = 180;
    static const std::array<std::pair<const char*, RetentionRates>, 3> ADAPTATION_SOURCE_CHARS_PER_MINUTE;
    static const std::array<std::pair<const char*, double>, 3> ADAPTATION_OVERFLOW_TOLERANCE;
    static const std::array<const char*, 4> STEP4_BLUEPRINT_CONTRACT_EXCLUDED_FIELDS;
    // The answer schema of the planning request.
    static const Json& AI_PLAN_SCHEMA();
    static constexpr const char* DRAFT_RECORD_TYPE = "EPISODE_PLAN_DRAFT";
    static constexpr const char* AI_PLAN_RECORD_TYPE = "AI_BALANCED_EPISODE_PLAN";
    static constexpr int BOUNDARY_ADJUST_MAX_TOKENS = 3500;
};

} // namespace zorvan
