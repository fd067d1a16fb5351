/*
 * Checks the static helpers of StoryboardAssetService that turn model answers and stored JSON into
 * fixed words, ids, labels, statuses and schemas. The calls need no project, model or storage:
 * values go in and the result is compared directly. Small builders assemble units from checks and
 * bindings for the episode rules, and the schema accessors walk down to the unit, segment and
 * binding parts. The last test takes a stored workspace from text to Json and back, to show that
 * key order and unknown keys survive.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/json_text.h"
#include "core/text.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

using S = StoryboardAssetService;

TEST(StoryboardRecords, AnswerWords) {
    // Holds a function pointer, so one loop can run three normalisers; each must keep the
    // signature taking a const Json reference and returning a string.
    struct Case {
        std::string (*read)(const Json&);
        Json answer;
        std::string expected;
    };
    // Besides the known words, the table fixes what happens to the rest. Case and outer spaces
    // don't matter, so \" scene \" gives LOCATION. Unrecognised or null answers get a default:
    // vehicle becomes PROP, 保留 becomes NEW and 推测 becomes PRODUCTION_INFERENCE.
    const std::vector<Case> cases = {
        {S::_normalize_asset_type, "CHAR", "CHARACTER"},
        {S::_normalize_asset_type, "人物", "CHARACTER"},
        {S::_normalize_asset_type, " scene ", "LOCATION"},
        {S::_normalize_asset_type, "场景", "LOCATION"},
        {S::_normalize_asset_type, "ITEM", "PROP"},
        {S::_normalize_asset_type, "道具", "PROP"},
        {S::_normalize_asset_type, "vehicle", "PROP"},
        {S::_normalize_asset_type, nullptr, "PROP"},
        {S::_normalize_asset_decision, "沿用", "REUSE"},
        {S::_normalize_asset_decision, "新增", "NEW"},
        {S::_normalize_asset_decision, "状态版本", "STATE"},
        {S::_normalize_asset_decision, "暂不提取", "NO_ASSET"},
        {S::_normalize_asset_decision, "no_asset", "NO_ASSET"},
        {S::_normalize_asset_decision, "保留", "NEW"},
        {S::_normalize_asset_decision, nullptr, "NEW"},
        {S::_normalize_evidence_basis, "剧本第三场", "SCRIPT_EXPLICIT"},
        {S::_normalize_evidence_basis, "script_explicit", "SCRIPT_EXPLICIT"},
        {S::_normalize_evidence_basis, "原文明确", "SOURCE_EXPLICIT"},
        {S::_normalize_evidence_basis, "原著", "SOURCE_EXPLICIT"},
        {S::_normalize_evidence_basis, "推测", "PRODUCTION_INFERENCE"},
        {S::_normalize_evidence_basis, "", "PRODUCTION_INFERENCE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(c.answer), c.expected) << c.answer.dump();
    }
    // NO_ASSET wins even when a picture is given. Without a picture the decision matters: REUSE
    // lacks a reference it should already have, while STATE still waits for its image.
    EXPECT_EQ(S::_initial_preparation_status("NO_ASSET", "a.png"), "NOT_REQUIRED");
    EXPECT_EQ(S::_initial_preparation_status("REUSE", "a.png"), "BOUND");
    EXPECT_EQ(S::_initial_preparation_status("REUSE", ""), "MISSING_REFERENCE");
    EXPECT_EQ(S::_initial_preparation_status("STATE", ""), "PENDING_IMAGE");
}

TEST(StoryboardRecords, IdentifiersAndKeys) {
    // The literal pins the id itself, not just its stability within one run. A change in how it is
    // derived would stop new ids from matching those in stored workspaces. The asset type is part
    // of it, as the CHARACTER case shows.
    EXPECT_EQ(S::_binding_asset_id("PROP", "旧钥匙"), "AST_D86F8512");
    EXPECT_EQ(S::_binding_asset_id("PROP", "旧钥匙"), S::_binding_asset_id("PROP", "旧钥匙"));
    EXPECT_NE(S::_binding_asset_id("CHARACTER", "旧钥匙"), "AST_D86F8512");
    // Numbers are padded to two digits but not cut, so shot 105 keeps all three.
    EXPECT_EQ(S::_shot_id(3, 2), "U03-S02");
    EXPECT_EQ(S::_shot_id(12, 105), "U12-S105");
    using Key = std::pair<std::string, std::string>;
    // An empty state name and a missing one give the same key, 基础状态, so both spellings count as
    // one asset state.
    EXPECT_EQ(S::_asset_state_key({{"asset_id", "P1"}, {"state_name", ""}}), (Key{"P1", "基础状态"}));
    EXPECT_EQ(S::_asset_state_key({{"asset_id", "P1"}}), (Key{"P1", "基础状态"}));
    EXPECT_EQ(S::_asset_state_key({{"asset_id", "P1"}, {"state_name", "破损"}}), (Key{"P1", "破损"}));
}

TEST(StoryboardRecords, DisplayLabels) {
    // The sizes and the last entry are pinned, so adding or moving a label means updating these
    // lines.
    EXPECT_EQ(S::DISPLAY_FIELDS().size(), 21u);
    EXPECT_EQ(S::DISPLAY_FIELDS().back(),
              (std::pair<std::string, std::string>{"negative_constraints", "负面约束"}));
    EXPECT_EQ(S::DISPLAY_DECISIONS().size(), 4u);
    EXPECT_EQ(S::DISPLAY_ROLES().size(), 9u);
    EXPECT_EQ(S::_display_field_label("main_light"), "主光源");
    EXPECT_EQ(S::_display_field_label("unknown_key"), "unknown_key");
    EXPECT_EQ(S::_role_display_label({{"asset_role", "PROP_MASTER"}}), "道具基础母版");
    // The fallback order for a role: its label, then the raw role, then the decision, then 参考. An
    // unknown role is shown as it is even though a decision is present.
    EXPECT_EQ(S::_role_display_label({{"asset_role", "SCENE_REFERENCE"}, {"decision", "NEW"}}),
              "SCENE_REFERENCE");
    EXPECT_EQ(S::_role_display_label({{"asset_role", ""}, {"decision", "REUSE"}}), "REUSE");
    EXPECT_EQ(S::_role_display_label(Json::object()), "参考");
    // The speech code is matched with a number after it. The same code ending in the bare
    // underscore has no scope, so a plain prefix test would be wrong.
    EXPECT_EQ(S::_quality_advisory_scope("H3_SPEECH_OVER_CAPACITY_2"), "AUDIO");
    EXPECT_EQ(S::_quality_advisory_scope("H3_CAMERA_PATH_OVERLOAD"), "SHOT");
    EXPECT_EQ(S::_quality_advisory_scope("VISIBLE_PROP_DISABLED"), "ASSET_BINDING");
    EXPECT_EQ(S::_quality_advisory_scope("H3_SPEECH_OVER_CAPACITY_"), "");
}

TEST(StoryboardRecords, SegmentTransitions) {
    // Words for recollection are checked before the scene: the segment stays in S1, yet it gets
    // the recollection label.
    EXPECT_EQ(S::_segment_transition_label({{"image", "他回忆起那年夏天"}, {"scene_id", "S1"}}, "S1"),
              "回忆或画面转场");
    EXPECT_EQ(S::_segment_transition_label({{"action", "画面切至车站"}}, ""), "回忆或画面转场");
    EXPECT_EQ(
        S::_segment_transition_label({{"image", "推门"}, {"scene_id", "S2"}, {"scene_name", "客厅"}}, "S1"),
        "物理场景转场");
    // With no scene_id the scene_name is compared with the previous scene; here they are the same,
    // so there is no label.
    EXPECT_EQ(S::_segment_transition_label({{"image", "推门"}, {"scene_name", "客厅"}}, "客厅"), "");
    // An empty previous scene means there is nothing to move from, so no transition is reported,
    // as on a first segment.
    EXPECT_EQ(S::_segment_transition_label({{"image", "推门"}, {"scene_name", "客厅"}}, ""), "");
    EXPECT_EQ(S::_segment_transition_label({{"image", "推门"}}, "S1"), "");
    // A place change is recognised inside a longer label too, with text after it, while the
    // recollection label must not match.
    EXPECT_TRUE(S::_is_place_change_label("物理换场：回到客厅"));
    EXPECT_TRUE(S::_is_place_change_label("换地点"));
    EXPECT_FALSE(S::_is_place_change_label("回忆或画面转场"));
}

// The flags a valid unit needs. character_state_context_valid is left out because it is optional;
// EpisodeRules adds it separately.
Json valid_checks() {
    return {{"unit_structure_valid", true},
            {"continuity_checked", true},
            {"assets_prepared", true},
            {"scene_links_complete", true},
            {"character_states_separated", true}};
}

Json unit_with(int index, Json bindings) {
    return {{"unit_index", index}, {"checks", valid_checks()}, {"asset_bindings", std::move(bindings)}};
}

// A NEW binding without a requires_reference field counts as needing a picture, which is why these
// appear in the progress totals.
Json required(std::string id, std::string status) {
    return {{"asset_id", id}, {"decision", "NEW"}, {"preparation_status", status}};
}

TEST(StoryboardRecords, EpisodeRules) {
    // Four planned items against units 1, 2 and 4 give 3 of 4 covered. The items are bare numbers,
    // as progress here doesn't need their fields.
    Json plan = {{"script_coverage_complete", true}, {"coverage_items", Json::array({1, 2, 3, 4})}};
    Json gap =
        Json::array({unit_with(1, Json::array()), unit_with(2, Json::array()), unit_with(4, Json::array())});
    EXPECT_EQ(S::_coverage_progress(false, plan, gap),
              (Json{{"covered", 3}, {"total", 4}, {"complete", false}}));
    bool all_valid = S::_script_coverage_complete(false, plan, gap);
    EXPECT_EQ(S::_episode_status(false, all_valid, true), "AWAITING_ASSETS");
    // Same coverage as the line before; the first argument alone turns AWAITING_ASSETS into
    // PARTIAL.
    EXPECT_EQ(S::_episode_status(true, all_valid, true), "PARTIAL");

    Json whole = gap;
    // Inserted at position 2, unit 3 lands between 2 and 4 and closes the gap in the numbering.
    whole.insert(whole.begin() + 2, unit_with(3, Json::array()));
    EXPECT_TRUE(S::_script_coverage_complete(false, plan, whole));
    // With the first argument true, even full coverage doesn't count as complete.
    EXPECT_FALSE(S::_script_coverage_complete(true, plan, whole));
    Json unsure = plan;
    // The plan's flag must be a real true; the number 1 is refused although the units are
    // complete.
    unsure["script_coverage_complete"] = 1;
    EXPECT_FALSE(S::_script_coverage_complete(false, unsure, whole));
    EXPECT_EQ(S::_episode_status(false, true, true), "READY_FOR_REVIEW");

    // One asset state in three units counts once; its last binding in unit order decides.
    Json units = Json::array({unit_with(1, Json::array({required("K", "BOUND")})),
                              unit_with(2, Json::array({required("K", "SKIPPED"), required("L", "BOUND")})),
                              unit_with(3, Json::array({required("K", "PENDING_IMAGE")}))});
    // K is bound in unit 1 and skipped in unit 2, but unit 3 has it pending, so it isn't done. L
    // is bound, which makes 1 of 2.
    EXPECT_EQ(S::_asset_progress(units), (Json{{"bound", 1}, {"required", 2}}));
    // Now K ends as SKIPPED, which counts as done, giving 2 of 2. M with NO_ASSET and N with
    // requires_reference false stay out of the total.
    units[2]["asset_bindings"][0]["preparation_status"] = "SKIPPED";
    units[2]["asset_bindings"].push_back({{"asset_id", "M"}, {"decision", "NO_ASSET"}});
    units[2]["asset_bindings"].push_back(
        {{"asset_id", "N"}, {"decision", "NEW"}, {"requires_reference", false}});
    EXPECT_EQ(S::_asset_progress(units), (Json{{"bound", 2}, {"required", 2}}));
    EXPECT_EQ(S::_asset_progress(Json::array()), (Json{{"bound", 0}, {"required", 0}}));

    Json unit = unit_with(1, Json::array());
    EXPECT_TRUE(S::_unit_is_valid(unit));
    // The optional check passes when absent or true, and fails the unit when it is false.
    unit["checks"]["character_state_context_valid"] = true;
    EXPECT_TRUE(S::_unit_is_valid(unit));
    unit["checks"]["character_state_context_valid"] = false;
    EXPECT_FALSE(S::_unit_is_valid(unit));
    unit["checks"] = valid_checks();
    // This check needs a real true, so the number 1 fails it, unlike assets_prepared below.
    unit["checks"]["scene_links_complete"] = 1;
    EXPECT_FALSE(S::_unit_is_valid(unit));
    unit["checks"] = valid_checks();
    unit["checks"]["assets_prepared"] = 1; // the first three are read for truth
    EXPECT_TRUE(S::_unit_is_valid(unit));
    unit["checks"].erase("continuity_checked");
    EXPECT_FALSE(S::_unit_is_valid(unit));
    // A unit with no checks at all is invalid and must not raise an error.
    EXPECT_FALSE(S::_unit_is_valid({{"unit_index", 1}}));
}

// Property names of a schema object, in order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.at("properties").begin(); it != object.at("properties").end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

// This accessor and the two below return references into the schema they are given, so callers
// keep that schema in a variable that outlives them.
const Json& unit_item(const Json& schema) {
    return schema.at("properties").at("units").at("items");
}
const Json& segment_item(const Json& schema) {
    return unit_item(schema).at("properties").at("segments").at("items");
}
const Json& binding_item(const Json& schema) {
    return unit_item(schema).at("properties").at("asset_bindings").at("items");
}

TEST(StoryboardRecords, AnswerContracts) {
    // The requested size is held between 1 and 3: 5 becomes 3, while 0, -4 and null become 1.
    // minItems and maxItems are equal, so the model must return exactly that many units.
    for (auto [size, expected] :
         std::vector<std::pair<Json, int>>{{0, 1}, {2, 2}, {5, 3}, {nullptr, 1}, {-4, 1}}) {
        Json batch = S::_fast_10s_batch_schema(size);
        const Json& units = batch.at("properties").at("units");
        EXPECT_EQ(units.at("minItems"), expected) << size;
        EXPECT_EQ(units.at("maxItems"), expected) << size;
        const Json& binding = binding_item(batch);
        std::vector<std::string> five = {"asset_id", "asset_type", "name", "decision", "state_name"};
        // The fast batch asks for five binding fields and requires them all, against eleven in the
        // full schema below.
        EXPECT_EQ(keys_of(binding), five);
        EXPECT_EQ(binding.at("required"), Json(five));
        EXPECT_EQ(binding.at("additionalProperties"), false);
    }

    Json plain = S::_unit_schema();
    EXPECT_EQ(plain, S::SCHEMA());
    EXPECT_EQ(plain.at("required"), Json::array({"episode_title", "units"}));
    EXPECT_EQ(plain.at("additionalProperties"), false);
    EXPECT_EQ(unit_item(plain).at("required").size(), 10u);
    EXPECT_EQ(segment_item(plain).at("required"),
              Json::array({"start_sec", "end_sec", "image", "action", "camera", "audio", "performance"}));
    EXPECT_FALSE(segment_item(plain).at("properties").contains("scene_id"));
    const Json& full_binding = binding_item(plain);
    // Eleven properties with ten required leave one that the model may omit.
    EXPECT_EQ(full_binding.at("properties").size(), 11u);
    EXPECT_EQ(full_binding.at("required").size(), 10u);
    EXPECT_EQ(full_binding.at("properties").at("evidence_basis").at("enum").size(), 3u);

    Json strict = S::_unit_schema(true);
    const Json& segment = segment_item(strict);
    // The strict variant makes the scene fields and source beats compulsory; the plain segment has
    // no scene_id at all.
    for (const char* key : {"scene_id", "scene_name", "scene_transition", "source_beat_ids"}) {
        EXPECT_NE(std::find(segment.at("required").begin(), segment.at("required").end(), key),
                  segment.at("required").end())
            << key;
    }
    EXPECT_EQ(segment.at("properties").at("source_beat_ids").at("minItems"), 1);
    EXPECT_EQ(segment.at("additionalProperties"), false);

    // Every call hands out its own copy.
    Json changed = S::_unit_schema();
    // Removing `units` from one result and asking again shows that no shared object is being
    // handed out; otherwise a caller's change would reach later requests.
    changed["properties"].erase("units");
    EXPECT_TRUE(S::_unit_schema().at("properties").contains("units"));

    const Json& plan = S::PLAN_SCHEMA();
    EXPECT_EQ(plan.at("required").size(), 5u);
    const Json& items = plan.at("properties").at("coverage_items");
    EXPECT_EQ(items.at("minItems"), 1);
    EXPECT_EQ(items.at("maxItems"), 30);
    EXPECT_EQ(items.at("items").at("required"),
              Json::array({"unit_index", "core_event", "script_evidence", "opening_state", "ending_state",
                           "duration_seconds"}));
    EXPECT_EQ(items.at("items").at("additionalProperties"), false);

    Json patch = S::_unit_optimization_patch_schema();
    EXPECT_EQ(patch.at("required"), Json::array({"title", "segment_patches"}));
    const Json& patch_item = patch.at("properties").at("segment_patches").at("items");
    EXPECT_EQ(patch_item.at("required").size(), 11u);
    // Every patch property is also required, listed in the same order, so the model has to send
    // whole segments and not just the fields it changed.
    EXPECT_EQ(keys_of(patch_item), patch_item.at("required").get<std::vector<std::string>>());
}

TEST(StoryboardRecords, WorkspaceKeepsKeyOrderAndUnknownKeys) {
    Json fresh = S::_new_workspace("REV_1");
    std::vector<std::string> fresh_keys;
    for (auto it = fresh.begin(); it != fresh.end(); ++it) {
        fresh_keys.push_back(it.key());
    }
    // A new workspace starts with the first seven names of WORKSPACE_FIELDS in that order, so
    // rearranging the list changes what is written.
    EXPECT_EQ(fresh_keys,
              std::vector<std::string>(S::WORKSPACE_FIELDS().begin(), S::WORKSPACE_FIELDS().begin() + 7));
    EXPECT_EQ(fresh["rule_pack_id"], "doubao_storyboard_10s");
    EXPECT_EQ(fresh["default_duration_seconds"], 10);

    // The keys are out of alphabetical order, and zeta_note, legacy and alpha are unknown ones. A
    // Json type that sorted keys, or a read that kept just known fields, would change the text
    // compared below.
    const std::string stored =
        R"({"record_type": "STORYBOARD_ASSET_WORKSPACE", "zeta_note": "旧版本字段", )"
        R"("episodes": [{"episode_index": 1, "status": "READY_FOR_REVIEW", "legacy": true, )"
        R"("units": [{"unit_index": 1, "asset_bindings": []}]}], "alpha": 1})";
    const Json read = json_text::loads(stored);
    Json copy = read;
    for (auto& episode : copy["episodes"]) {
        episode["status"] = "APPROVED";
    }
    copy["asset_catalog"] = S::_organize_asset_catalog(copy);
    // The copy is deep: changing its episodes must leave the value that was read untouched.
    EXPECT_EQ(read["episodes"][0]["status"], "READY_FOR_REVIEW");
    std::string written = json_text::dumps(copy);
    EXPECT_TRUE(
        written.starts_with(R"({"record_type": "STORYBOARD_ASSET_WORKSPACE", "zeta_note": "旧版本字段", )"
                            R"("episodes": [{"episode_index": 1, "status": "APPROVED", "legacy": true, )"))
        << written;
    // asset_catalog wasn't in the stored text, so it is added at the end, after alpha, and the
    // older keys keep their places.
    EXPECT_NE(written.find(R"("alpha": 1, "asset_catalog": {"groups": )"), std::string::npos) << written;
    EXPECT_EQ(json_text::loads(written).at("episodes").at(0).at("legacy"), true);
}

} // namespace
} // namespace zorvan
