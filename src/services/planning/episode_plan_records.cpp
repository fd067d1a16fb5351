/*
 * Defines the planning tables, the Json forms of the unit and block records, and the choice of
 * text client for a planning request. A block folds units, so both Json forms share their position
 * and text keys, and the block adds its own numbering, hash and index data. The answer schema is
 * built on demand, while the tables are plain constants.
 */
#include "services/planning/episode_plan_records.h"

#include "services/ai/script_generation_client.h"

namespace zorvan {

const std::array<const char*, 4> EpisodePlanConstants::STEP4_BLUEPRINT_CONTRACT_EXCLUDED_FIELDS = {
    "raw_request", "target_episode_count", "adopted_episode_count", "episode_duration_seconds"};

// Builds the schema on the first call and returns the same object afterwards. A function-local
// static is initialised once even when threads arrive together, and callers may keep the
// reference.
const Json& EpisodePlanConstants::AI_PLAN_SCHEMA() {
    static const Json schema = [] {
        const Json text_type = Json{{"type", "string"}};
        Json properties = Json::object();
        properties["episode_index"] = Json{{"type", "integer"}};
        properties["title"] = text_type;
        properties["start_unit"] = Json{{"type", "integer"}};
        properties["end_unit"] = Json{{"type", "integer"}};
        properties["units_covered"] = Json{{"type", "array"}, {"items", text_type}};
        properties["core_event"] = text_type;
        properties["opening_hook"] = text_type;
        properties["ending_suspense"] = text_type;
        properties["episode_goal"] = text_type;
        properties["core_conflict"] = text_type;
        properties["must_keep_events"] = Json{{"type", "array"}, {"items", text_type}};
        for (const char* key : {"character_state_change", "mid_escalation", "turning_point", "stage_result",
                                "handoff_to_next", "boundary_reason", "boundary_risk"}) {
            properties[key] = text_type;
        }
        Json required = Json::array();
        // Derives the required list from the properties, so a property added above becomes
        // required without a second edit. Only units_covered stays optional. This has to run
        // before properties is moved into the episode, or there would be nothing left to list.
        for (auto it = properties.begin(); it != properties.end(); ++it) {
            if (it.key() != "units_covered") {
                required.push_back(it.key());
            }
        }
        Json episode = Json::object();
        episode["type"] = "object";
        episode["additionalProperties"] = false;
        episode["properties"] = std::move(properties);
        episode["required"] = std::move(required);
        Json root = Json::object();
        root["type"] = "object";
        root["additionalProperties"] = false;
        root["properties"] = Json{{"episodes", Json{{"type", "array"}, {"items", std::move(episode)}}}};
        root["required"] = Json::array({"episodes"});
        return root;
    }();
    return schema;
}

// The higher the retention, the fewer source characters fit a finished minute. At MEDIUM, 3700
// characters give 3700 / 500 = 7.4 to 3700 / 370 = 10 minutes, so the upper rate yields the
// shorter time.
const std::array<std::pair<const char*, RetentionRates>, 3>
    EpisodePlanConstants::ADAPTATION_SOURCE_CHARS_PER_MINUTE = {
        {{"HIGH", {315, 405}}, {"MEDIUM", {370, 500}}, {"LOW", {460, 620}}}};

// The limit loosens as retention falls: a load ratio of 1.3 exceeds the HIGH limit of 1.25 but
// stays within the MEDIUM limit of 1.45.
const std::array<std::pair<const char*, double>, 3> EpisodePlanConstants::ADAPTATION_OVERFLOW_TOLERANCE = {
    {{"HIGH", 1.25}, {"MEDIUM", 1.45}, {"LOW", 1.65}}};

Json StoryUnit::to_json() const {
    Json j = Json::object();
    j["unit_id"] = unit_id;
    j["chapter_index"] = chapter_index;
    j["chapter_title"] = chapter_title;
    j["start_offset"] = start_offset;
    j["end_offset"] = end_offset;
    j["text"] = text;
    // The key is absent until a profile is attached, so readers must test for it.
    if (!capacity_profile.is_null()) {
        j["capacity_profile"] = capacity_profile;
    }
    return j;
}

Json PlanningBlock::to_json() const {
    Json j = Json::object();
    j["unit_id"] = unit_id;
    j["chapter_index"] = chapter_index;
    j["chapter_title"] = chapter_title;
    j["start_offset"] = start_offset;
    j["end_offset"] = end_offset;
    j["source_char_count"] = source_char_count;
    j["text"] = text;
    // Written even when null, unlike in a story unit, so this key is present on every block.
    j["capacity_profile"] = capacity_profile;
    j["source_hash"] = source_hash;
    j["index_level"] = index_level;
    j["source_representation"] = source_representation;
    j["source_unit_start"] = source_unit_start;
    j["source_unit_end"] = source_unit_end;
    return j;
}

std::unique_ptr<TextModelClient> make_planning_client(const PlanningClientFactory& factory,
                                                      const PlanningClientRequest& request) {
    // An empty factory tests false and falls through to the system client. A given factory decides
    // alone, and its result is returned unchecked, a null pointer included.
    if (factory) {
        return factory(request);
    }
    return std::make_unique<ScriptGenerationTextClient>(std::make_unique<ScriptGenerationClient>(
        request.provider, request.api_key, request.model, request.schema, request.options));
}

} // namespace zorvan
