#pragma once

#include "core/json.h"
#include "services/storyboard/records/readers.h"

#include <array>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan::text {
class Regex;
}

namespace zorvan::storyboard {

// The storyboard workspace document and its records: engine constants, the coded vocabularies with the
// words models answer in, display labels, identifiers, the computed episode fields and the JSON answer
// contracts handed to the text model.
struct WorkspaceRecords {
    // ---- engine constants ----
    static constexpr std::string_view RULE_PACK_ID = "doubao_storyboard_10s";
    static constexpr std::string_view LENS_ENHANCED_RULE_PACK_ID = "doubao_storyboard_10s_lens_enhanced";
    static constexpr std::string_view NARRATIVE_30S_RULE_PACK_ID = "doubao_storyboard_30s";
    static constexpr std::array<std::string_view, 3> SUPPORTED_RULE_PACK_IDS = {
        RULE_PACK_ID, LENS_ENHANCED_RULE_PACK_ID, NARRATIVE_30S_RULE_PACK_ID};
    static constexpr std::string_view PROMPT_VARIANT_H3_EN = "h3_en";
    static constexpr std::array<int, 2> SHORT_UNIT_SECONDS = {10, 15};
    static constexpr int DEFAULT_DURATION_SECONDS = 10;
    static constexpr std::string_view ASSET_RULE_PACK_ID = "asset_extraction";
    static constexpr std::string_view COVERAGE_BEAT_LEDGER_VERSION = "SCRIPT_BEAT_LEDGER_V1";
    static constexpr std::string_view ASSET_PROMPT_COMPOSITION_VERSION = "ASSET_PROMPT_COMPOSITION_V16";
    static constexpr std::string_view RECORD_TYPE = "STORYBOARD_ASSET_WORKSPACE";
    static constexpr std::string_view SCHEMA_VERSION = "STORYBOARD_ASSET_V3";
    static constexpr std::string_view PROMPT_SCHEMA_VERSION = "CINEMATIC_SHOT_V1";
    static constexpr std::string_view PROMPT_SCHEMA_LABEL = "分镜专用（V1）";
    // The state name standing for a missing one in every asset key.
    static constexpr std::string_view BASE_STATE_NAME = "基础状态";
    static constexpr std::string_view TRANSITION_MEMORY = "回忆或画面转场";
    static constexpr std::string_view TRANSITION_LOCATION = "物理场景转场";
    // Time-shift words (回忆, 闪回, …) and place-change transition labels, found anywhere in a text.
    static const text::Regex& TIME_SHIFT_PATTERN();
    static const text::Regex& LOCATION_SHIFT_PATTERN();

    // ---- vocabularies, in their fixed order ----
    static const std::vector<std::string>& ASSET_TYPES();
    static const std::vector<std::string>& ASSET_DECISIONS();
    static const std::vector<std::string>& ASSET_ROLES();
    static const std::vector<std::string>& ASSET_PREPARATION_STATUSES();
    static const std::vector<std::string>& EVIDENCE_BASES();
    static const std::vector<std::string>& EPISODE_STATUSES();
    // Quality-advisory code -> scope; the two per-segment codes are listed by their prefix.
    static const LabelTable& UNIT_QUALITY_ADVISORY_SCOPES();
    // Scope of an advisory code ("" for an unknown code).
    static std::string _quality_advisory_scope(std::string_view code);

    // The words a model answers in, read into the closed vocabularies.
    static std::string _normalize_asset_type(const Json& value);
    static std::string _normalize_asset_decision(const Json& value);
    static std::string _normalize_evidence_basis(const Json& value);
    // Status of a fresh model binding.
    static std::string _initial_preparation_status(std::string_view decision,
                                                   std::string_view reference_path);

    // ---- display labels ----
    static const LabelTable& DISPLAY_DECISIONS();
    static const LabelTable& DISPLAY_ROLES();
    // A binding's role label; a role without a label shows its code, a binding without a role its
    // decision code, else "参考".
    static std::string _role_display_label(const Json& binding);

    // ---- identifiers ----
    // "AST_" and the first 8 upper-case hex digits of SHA-1 of "{type}|{name}".
    static std::string _binding_asset_id(std::string_view asset_type, std::string_view name);
    // "U03-S02": unit index and shot number, at least two digits each.
    static std::string _shot_id(long long unit_index, long long shot_no);
    // (asset_id, state_name) as text, "基础状态" for an empty state name.
    static std::pair<std::string, std::string> _asset_state_key(const Json& record);
    // The record's "preparation_status" reads as `status`.
    static bool _status_is(const Json& record, std::string_view status);
    // A binding whose state counts as done for the states depending on it: bound or skipped.
    static bool _counts_as_done(const Json& binding);
    // {groups, scene_folders} of the asset states of the library and of the bindings needing a reference.
    static Json _organize_asset_catalog(const Json& workspace);

    // ---- segment transitions ----
    // The label of a segment that arrives without one: "回忆或画面转场" for a time shift in its image or
    // action, "物理场景转场" when its scene (id, else name) differs from the last non-empty scene before
    // it, else "".
    static std::string _segment_transition_label(const Json& segment, std::string_view previous_scene);
    // A transition label that means a change of place.
    static bool _is_place_change_label(std::string_view label);

    // ---- computed episode fields ----
    // Not partial, the plan's coverage is exactly true and the unit indices are exactly 1..items.
    static bool _script_coverage_complete(bool partial, const Json& coverage_plan, const Json& units);
    // {covered, total, complete}.
    static Json _coverage_progress(bool partial, const Json& coverage_plan, const Json& units);
    // {bound, required} over the distinct asset states needing a reference; the last binding counts.
    static Json _asset_progress(const Json& units);
    // The same over the units' bindings in document order.
    static Json _asset_progress(const std::vector<const Json*>& bindings);
    // A binding (a mapping) that needs a reference, as the progress counts it: its asset state's key (as
    // _asset_state_key reads it) and whether it is done.
    struct RequiredBinding {
        std::pair<std::string_view, std::string_view> key;
        bool done = false;
    };
    // The same over those bindings, in document order.
    static Json _asset_progress(const std::vector<RequiredBinding>& bindings);
    static bool _unit_is_valid(const Json& unit);
    // What _unit_is_valid asks of the unit's checks.
    static bool _checks_are_valid(const Json& checks);
    static std::string _episode_status(bool partial, bool all_units_valid, bool assets_bound);

    // ---- the document ----
    // The workspace fields in the order in which a new document is built.
    static const std::vector<std::string>& WORKSPACE_FIELDS();
    // A fresh workspace: record type, schema version, revision, pack, version, duration and no episodes;
    // later fields are added in WORKSPACE_FIELDS order.
    static Json _new_workspace(std::string_view adaptation_revision_id,
                               std::string_view rule_pack_id = RULE_PACK_ID,
                               std::string_view rule_pack_version = "",
                               int default_duration_seconds = DEFAULT_DURATION_SECONDS);

    // ---- answer contracts (JSON Schema objects; "closed" = additionalProperties false) ----
    static const Json& PLAN_SCHEMA();
    // The unit answer with plain segments.
    static const Json& SCHEMA();
    // A fresh copy of the unit answer; strict scene links add scene_id, scene_name and source_beat_ids.
    static Json _unit_schema(bool strict_scene_links = false);
    // Exactly n short units (n clamped to 1..3, missing or 0 as 1) with five-field bindings.
    static Json _fast_10s_batch_schema(const Json& batch_size = nullptr);
    static Json _unit_optimization_patch_schema();
};

// Asset state keys as views of the records' texts, read as WorkspaceRecords::_asset_state_key reads
// them, for passes over many records without copies; a key whose texts are not plain (a number, a list)
// is read as text once and kept here. A view is valid while the record and this reader live.
class StateKeyViews {
public:
    using Key = std::pair<std::string_view, std::string_view>;
    Key of(const Json& record);

private:
    std::deque<std::pair<std::string, std::string>> owned_;
};

} // namespace zorvan::storyboard
