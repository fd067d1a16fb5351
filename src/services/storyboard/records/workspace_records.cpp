/*
 * Keeps the rules of the storyboard workspace document: it maps words from model answers to fixed
 * codes, derives asset and shot identifiers, measures how far an episode has come and builds the
 * JSON schemas for answers. Progress runs from units to their bindings, drops those that need no
 * reference, reduces the rest to one entry per asset state and counts the finished ones. The asset
 * catalog groups records by that same key of asset_id and state_name, so both must treat an empty
 * state alike. Inputs are only read and results are new values; the vocabularies are constant
 * tables built on first use, shared by schemas, normalizers and labels.
 */
#include "services/storyboard/records/workspace_records.h"

#include "core/files.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/records/readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace zorvan::storyboard {

namespace {

// The answer's word as trimmed upper-case text ("" when missing).
std::string answer_word(const Json& value) {
    // Trimming and capitals let " new" and "NEW" meet the same comparison in the normalizers
    // below.
    return text::to_upper(text::trim(Readers::_as_text(value)));
}

// An unknown key and an empty label look the same to the caller, which then falls back to the key
// itself.
std::string lookup(const LabelTable& table, std::string_view key) {
    for (const auto& [code, label] : table) {
        if (code == key) {
            return label;
        }
    }
    return {};
}

Json text_type() {
    return Json{{"type", "string"}};
}
Json number_type() {
    return Json{{"type", "number"}};
}
Json integer_type() {
    return Json{{"type", "integer"}};
}
Json boolean_type() {
    return Json{{"type", "boolean"}};
}
Json enum_type(const std::vector<std::string>& values) {
    return Json{{"type", "string"}, {"enum", values}};
}
Json list_of(Json items) {
    return Json{{"type", "array"}, {"items", std::move(items)}};
}
Json list_of(Json items, int min_items) {
    Json list = list_of(std::move(items));
    list["minItems"] = min_items;
    return list;
}
// Each longer overload adds one bound to the shorter one; equal bounds ask for an exact count.
Json list_of(Json items, int min_items, int max_items) {
    Json list = list_of(std::move(items), min_items);
    list["maxItems"] = max_items;
    return list;
}

// A closed object: the listed properties only, `required` of them required.
Json closed_object(Json properties, std::vector<std::string> required) {
    // Because extra properties are forbidden, a name in `required` that is missing from
    // `properties` would make the schema impossible to satisfy. Keep the two lists in step.
    return Json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(required)},
                {"additionalProperties", false}};
}

// In the loose form "scene_transition" may be left out and the scene link fields are not allowed
// at all, as the object is closed. The strict form adds those fields and makes them required.
Json segment_schema(bool strict_scene_links) {
    Json properties = {{"start_sec", number_type()}, {"end_sec", number_type()},       {"image", text_type()},
                       {"action", text_type()},      {"camera", text_type()},          {"audio", text_type()},
                       {"performance", text_type()}, {"scene_transition", text_type()}};
    std::vector<std::string> required = {"start_sec", "end_sec", "image",      "action",
                                         "camera",    "audio",   "performance"};
    if (strict_scene_links) {
        properties["scene_id"] = text_type();
        properties["scene_name"] = text_type();
        // The minimum of one ties each segment to at least one beat of the source.
        properties["source_beat_ids"] = list_of(text_type(), 1);
        for (const char* key : {"scene_id", "scene_name", "scene_transition", "source_beat_ids"}) {
            // "scene_transition" is already a property above; here it only becomes required.
            required.emplace_back(key);
        }
    }
    return closed_object(std::move(properties), std::move(required));
}

Json full_binding_schema() {
    Json properties = {
        {"asset_id", text_type()},
        {"asset_type", enum_type(WorkspaceRecords::ASSET_TYPES())},
        {"name", text_type()},
        {"decision", enum_type(WorkspaceRecords::ASSET_DECISIONS())},
        {"state_name", text_type()},
        {"reason", text_type()},
        {"image_prompt", text_type()},
        {"consistency_anchor", text_type()},
        {"negative_prompt", text_type()},
        {"voice_lock", text_type()},
        {"evidence_basis", enum_type({"SOURCE_EXPLICIT", "SCRIPT_EXPLICIT", "PRODUCTION_INFERENCE"})}};
    // Built from the properties, so a newly added one becomes required by itself. "voice_lock" is
    // the one exception and stays optional.
    std::vector<std::string> required;
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        if (it.key() != "voice_lock") {
            required.push_back(it.key());
        }
    }
    return closed_object(std::move(properties), std::move(required));
}

// Carries just the fields that identify an asset and its decision; prompts, reason and evidence
// would be rejected as extra properties.
Json short_binding_schema() {
    return closed_object({{"asset_id", text_type()},
                          {"asset_type", enum_type(WorkspaceRecords::ASSET_TYPES())},
                          {"name", text_type()},
                          {"decision", enum_type(WorkspaceRecords::ASSET_DECISIONS())},
                          {"state_name", text_type()}},
                         {"asset_id", "asset_type", "name", "decision", "state_name"});
}

// Wraps the given segment and binding schemas, so the loose, strict and batch answers differ only
// in those two and in the unit count. Each unit field is required, but "asset_bindings" and
// "negative_constraints" may be empty lists, while "segments" needs at least one entry.
Json unit_answer_schema(Json segment, Json binding, int min_units, int max_units) {
    Json unit = closed_object({{"unit_index", integer_type()},
                               {"title", text_type()},
                               {"duration_seconds", number_type()},
                               {"core_event", text_type()},
                               {"opening_continuity", text_type()},
                               {"ending_continuity", text_type()},
                               {"time_and_light", text_type()},
                               {"segments", list_of(std::move(segment), 1)},
                               {"asset_bindings", list_of(std::move(binding))},
                               {"negative_constraints", list_of(text_type())}},
                              {"unit_index", "title", "duration_seconds", "core_event", "opening_continuity",
                               "ending_continuity", "time_and_light", "segments", "asset_bindings",
                               "negative_constraints"});
    return closed_object(
        {{"episode_title", text_type()}, {"units", list_of(std::move(unit), min_units, max_units)}},
        {"episode_title", "units"});
}

} // namespace

// ---- constants --------------------------------------------------------------------------------

const text::Regex& WorkspaceRecords::TIME_SHIFT_PATTERN() {
    // A match anywhere in the text is enough, so one of these words inside a longer sentence marks
    // the segment as a time shift.
    static const text::Regex pattern(
        "回忆|闪回|幻象|梦境|想象|画面切至|切回|前一日|昨日|前天|那年|当年|从前|时间跳转|切到过去|回到过去");
    return pattern;
}

const text::Regex& WorkspaceRecords::LOCATION_SHIFT_PATTERN() {
    static const text::Regex pattern("物理场景转场|物理换场|换地点");
    return pattern;
}

// ---- vocabularies -----------------------------------------------------------------------------

const std::vector<std::string>& WorkspaceRecords::ASSET_TYPES() {
    // The same codes are written out in _normalize_asset_type and in the groups of
    // _organize_asset_catalog; a new type has to be added there too.
    static const std::vector<std::string> values = {"CHARACTER", "LOCATION", "PROP"};
    return values;
}

const std::vector<std::string>& WorkspaceRecords::ASSET_DECISIONS() {
    // Serves both as the schema enum and as the list of words _normalize_asset_decision accepts
    // unchanged.
    static const std::vector<std::string> values = {"NEW", "REUSE", "STATE", "NO_ASSET"};
    return values;
}

const std::vector<std::string>& WorkspaceRecords::ASSET_ROLES() {
    static const std::vector<std::string> values = {
        "CHARACTER_MASTER", "CHARACTER_STATE", "CHARACTER_TEMPLATE", "SCENE_MASTER_VIEW",
        "SCENE_STATE",      "SCENE_REFERENCE", "TEMPORARY_SCENE",    "PROP_MASTER",
        "PROP_STATE",       "ORDINARY_PROP",   "PROP_REFERENCE"};
    return values;
}

const std::vector<std::string>& WorkspaceRecords::ASSET_PREPARATION_STATUSES() {
    // Only BOUND and SKIPPED count as done in _counts_as_done. _initial_preparation_status does
    // not hand out SKIPPED or WAITING_MASTER.
    static const std::vector<std::string> values = {"PENDING_IMAGE",     "BOUND",          "SKIPPED",
                                                    "MISSING_REFERENCE", "WAITING_MASTER", "NOT_REQUIRED"};
    return values;
}

const std::vector<std::string>& WorkspaceRecords::EVIDENCE_BASES() {
    // full_binding_schema spells out the same three words itself, so a change here needs the same
    // change there.
    static const std::vector<std::string> values = {"SCRIPT_EXPLICIT", "SOURCE_EXPLICIT",
                                                    "PRODUCTION_INFERENCE"};
    return values;
}

const std::vector<std::string>& WorkspaceRecords::EPISODE_STATUSES() {
    // _episode_status computes only PARTIAL, AWAITING_ASSETS and READY_FOR_REVIEW; it does not
    // return the other three.
    static const std::vector<std::string> values = {"NOT_STARTED",      "PARTIAL",  "AWAITING_ASSETS",
                                                    "READY_FOR_REVIEW", "APPROVED", "DRAFT"};
    return values;
}

const LabelTable& WorkspaceRecords::UNIT_QUALITY_ADVISORY_SCOPES() {
    // A code that ends in an underscore is a prefix, completed by a suffix when the advisory is
    // raised; the others are whole codes.
    static const LabelTable table = {{"NARRATIVE_DENSITY", "SHOT"},
                                     {"GENERIC_UNIT_TITLE", "SHOT"},
                                     {"CHARACTER_STATE_CONTAMINATED", "ASSET_PROMPT"},
                                     {"CHARACTER_STATE_PROMPT_QUALITY", "ASSET_PROMPT"},
                                     {"VISIBLE_PROP_DISABLED", "ASSET_BINDING"},
                                     {"DUPLICATE_SCENE_ALIAS", "ASSET_BINDING"},
                                     {"SCENE_AUDIO_MISMATCH", "SHOT"},
                                     {"DUPLICATE_SPOKEN_CONTENT", "AUDIO"},
                                     {"H3_SPEECH_OVER_CAPACITY_", "AUDIO"},
                                     {"H3_INTERNAL_STATE_CONFLICT_", "SHOT"},
                                     {"H3_CAMERA_PATH_OVERLOAD", "SHOT"},
                                     {"UNSCRIPTED_SPEECH", "AUDIO"}};
    return table;
}

std::string WorkspaceRecords::_quality_advisory_scope(std::string_view code) {
    for (const auto& [known, scope] : UNIT_QUALITY_ADVISORY_SCOPES()) {
        bool per_segment = known.ends_with('_');
        // A prefix row needs at least one more character: "H3_SPEECH_OVER_CAPACITY_2" gives AUDIO,
        // while the bare prefix matches nothing. Whole codes must be equal, so a longer code that
        // merely starts like one of them gets "".
        if (per_segment ? (code.starts_with(known) && code.size() > known.size()) : code == known) {
            return scope;
        }
    }
    return {};
}

std::string WorkspaceRecords::_normalize_asset_type(const Json& value) {
    std::string word = answer_word(value);
    if (word == "CHARACTER" || word == "CHAR" || word == "人物") {
        return "CHARACTER";
    }
    if (word == "LOCATION" || word == "SCENE" || word == "场景") {
        return "LOCATION";
    }
    // Anything not recognized above ends up as a prop, including a missing type.
    return "PROP";
}

// Chinese words are translated first, then the known codes pass as they are. An empty or unknown
// word becomes NEW, so the result is always one of ASSET_DECISIONS.
std::string WorkspaceRecords::_normalize_asset_decision(const Json& value) {
    std::string word = answer_word(value);
    if (word == "新建" || word == "新增") {
        return "NEW";
    }
    if (word == "沿用" || word == "复用") {
        return "REUSE";
    }
    if (word == "状态变化" || word == "状态版本") {
        return "STATE";
    }
    if (word == "无需资产" || word == "暂不提取") {
        return "NO_ASSET";
    }
    const auto& known = ASSET_DECISIONS();
    return std::find(known.begin(), known.end(), word) != known.end() ? word : "NEW";
}

std::string WorkspaceRecords::_normalize_evidence_basis(const Json& value) {
    std::string word = answer_word(value);
    if (word.empty()) {
        return "PRODUCTION_INFERENCE";
    }
    const auto& known = EVIDENCE_BASES();
    if (std::find(known.begin(), known.end(), word) != known.end()) {
        return word;
    }
    // Looser matching for words that merely mention their basis: "原著第三章" gives SOURCE_EXPLICIT.
    // The script is tested first, so a word that names both script and source counts as script
    // evidence.
    if (text::contains(word, "SCRIPT") || text::contains(word, "剧本")) {
        return "SCRIPT_EXPLICIT";
    }
    if (text::contains(word, "SOURCE") || text::contains(word, "原著") || text::contains(word, "原文")) {
        return "SOURCE_EXPLICIT";
    }
    // An unrecognized basis is taken as inference, so no textual evidence is claimed that the
    // answer did not name.
    return "PRODUCTION_INFERENCE";
}

std::string WorkspaceRecords::_initial_preparation_status(std::string_view decision,
                                                          std::string_view reference_path) {
    // Comes before the path test: an asset that is not needed stays NOT_REQUIRED even when a path
    // is given. The comparison is exact, so the decision must already be a normalized code.
    if (decision == "NO_ASSET") {
        return "NOT_REQUIRED";
    }
    if (!reference_path.empty()) {
        return "BOUND";
    }
    // A reused asset should already have a picture, so its absence is a missing reference. NEW and
    // STATE still wait for an image to be made.
    return decision == "REUSE" ? "MISSING_REFERENCE" : "PENDING_IMAGE";
}

// ---- display labels ---------------------------------------------------------------------------

const LabelTable& WorkspaceRecords::DISPLAY_DECISIONS() {
    static const LabelTable table = {
        {"NEW", "新建"}, {"REUSE", "复用"}, {"STATE", "状态变更"}, {"NO_ASSET", "无需资产"}};
    return table;
}

const LabelTable& WorkspaceRecords::DISPLAY_ROLES() {
    // Roles without a row here, such as SCENE_REFERENCE and PROP_REFERENCE, are shown by their
    // code.
    static const LabelTable table = {
        {"CHARACTER_MASTER", "人物五官母版"},   {"CHARACTER_STATE", "当前人物状态"},
        {"CHARACTER_TEMPLATE", "临时人物模板"}, {"SCENE_MASTER_VIEW", "场景空间模板"},
        {"SCENE_STATE", "场景当前状态"},        {"TEMPORARY_SCENE", "临时场景"},
        {"PROP_MASTER", "道具基础母版"},        {"PROP_STATE", "当前道具状态"},
        {"ORDINARY_PROP", "普通道具"}};
    return table;
}

std::string WorkspaceRecords::_role_display_label(const Json& binding) {
    std::string role = text::trim(Readers::_as_text(member(binding, "asset_role")));
    if (!role.empty()) {
        std::string label = lookup(DISPLAY_ROLES(), role);
        return label.empty() ? role : label;
    }
    std::string decision = text::trim(Readers::_as_text(member(binding, "decision")));
    // Without a role the stored decision text is shown as it is, and "参考" when that is blank too.
    return decision.empty() ? "参考" : decision;
}

// ---- identifiers ------------------------------------------------------------------------------

std::string WorkspaceRecords::_binding_asset_id(std::string_view asset_type, std::string_view name) {
    // The identifier depends on nothing but type and name, so the same pair gives the same id on
    // each run, and renaming an asset gives it a new one. The name is hashed as passed, so even an
    // extra space changes the id.
    std::string digest = files::sha1_hex(std::string(asset_type) + "|" + std::string(name));
    return "AST_" + text::to_upper(digest.substr(0, 8));
}

std::string WorkspaceRecords::_shot_id(long long unit_index, long long shot_no) {
    // Two digits are a minimum width: 3 and 12 give "U03-S12", and unit 100 gives "U100".
    return fmt::format("U{:02d}-S{:02d}", unit_index, shot_no);
}

// An empty state is replaced by the base state name, so a record without a state and one that
// names the base state share a key. The texts are not trimmed.
std::pair<std::string, std::string> WorkspaceRecords::_asset_state_key(const Json& record) {
    std::string state = Readers::_as_text(member(record, "state_name"));
    return {Readers::_as_text(member(record, "asset_id")),
            state.empty() ? std::string(BASE_STATE_NAME) : state};
}

bool WorkspaceRecords::_status_is(const Json& record, std::string_view status) {
    const Json& value = member(record, "preparation_status");
    // Compares a stored text in place, without the copy _as_text would make; other value types
    // take the slower path below.
    if (value.is_string()) {
        return value.get_ref<const std::string&>() == status;
    }
    return Readers::_as_text(value) == status;
}

// Gives the key of _asset_state_key without copying in the usual case. The views then point into
// `record`, which must stay unchanged while the key is used. Any change to the rule for an empty
// state has to be made in both functions.
StateKeyViews::Key StateKeyViews::of(const Json& record) {
    const Json& id = member(record, "asset_id");
    const Json& state = member(record, "state_name");
    // Null may take the short path because _as_text reads it as "", just as `text` does here.
    auto plain = [](const Json& value) { return value.is_string() || value.is_null(); };
    auto text = [](const Json& value) {
        return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
    };
    if (plain(id) && plain(state)) {
        const std::string_view name = text(state);
        return {text(id), name.empty() ? WorkspaceRecords::BASE_STATE_NAME : name};
    }
    // A number, list or other shape has to be turned into new text, and that text needs an owner.
    // Such a key is valid only as long as this object, and `owned_` must not move its elements
    // when it grows, since earlier keys still point into them.
    const auto& kept = owned_.emplace_back(WorkspaceRecords::_asset_state_key(record));
    return {kept.first, kept.second};
}

// ---- segment transitions ----------------------------------------------------------------------

std::string WorkspaceRecords::_segment_transition_label(const Json& segment,
                                                        std::string_view previous_scene) {
    // A time shift is tested first and wins over a change of place: a segment with 回忆 in its image
    // gets the memory label even when its scene differs as well.
    for (const char* key : {"image", "action"}) {
        if (TIME_SHIFT_PATTERN().contains_in(Readers::_as_text(member(segment, key)))) {
            return std::string(TRANSITION_MEMORY);
        }
    }
    std::string scene = text::trim(Readers::_as_text(member(segment, "scene_id")));
    // The id is preferred and the name is the substitute. `previous_scene` should have been
    // obtained the same way, because an id compared with a name looks like a change of scene.
    if (scene.empty()) {
        scene = text::trim(Readers::_as_text(member(segment, "scene_name")));
    }
    // Both sides must be known, so the first segment, with no scene before it, gets no location
    // label.
    if (!scene.empty() && !previous_scene.empty() && scene != previous_scene) {
        return std::string(TRANSITION_LOCATION);
    }
    return {};
}

bool WorkspaceRecords::_is_place_change_label(std::string_view label) {
    return LOCATION_SHIFT_PATTERN().contains_in(label);
}

// ---- computed episode fields ------------------------------------------------------------------

namespace {

// Being a set, it counts two units with the same index once; units whose index does not read as a
// whole number are left out.
std::set<long long> unit_indices(const Json& units) {
    std::set<long long> present;
    if (units.is_array()) {
        for (const auto& unit : units) {
            if (auto index = py::read_int(member(unit, "unit_index"))) {
                present.insert(*index);
            }
        }
    }
    return present;
}

long long plan_item_count(const Json& coverage_plan) {
    const Json& items = member(coverage_plan, "coverage_items");
    return items.is_array() ? static_cast<long long>(items.size()) : 0;
}

} // namespace

bool WorkspaceRecords::_script_coverage_complete(bool partial, const Json& coverage_plan, const Json& units) {
    // The plan's flag must be exactly true; a missing flag, 1 or the text "true" is not enough.
    if (partial || member(coverage_plan, "script_coverage_complete") != true) {
        return false;
    }
    long long total = plan_item_count(coverage_plan);
    std::set<long long> expected;
    for (long long i = 1; i <= total; ++i) {
        expected.insert(i);
    }
    // The indices must be exactly 1 to the number of plan items. With three items, units 1, 2, 3
    // pass, while 1, 2 or 1, 2, 4 or 0, 1, 2, 3 fail. The items' own "unit_index" values are not
    // consulted.
    return unit_indices(units) == expected;
}

Json WorkspaceRecords::_coverage_progress(bool partial, const Json& coverage_plan, const Json& units) {
    // "covered" counts distinct indices whether or not the plan has them: units 1, 2, 4 against
    // three items give 3 of 3 with "complete" false. Judge completion by "complete", not by
    // comparing the two numbers.
    return Json{{"covered", unit_indices(units).size()},
                {"total", plan_item_count(coverage_plan)},
                {"complete", _script_coverage_complete(partial, coverage_plan, units)}};
}

// First of three steps: this one collects pointers to the bindings, the next drops those without a
// needed reference and takes their keys, and the last counts. The pointers refer into `units`, so
// nothing may change it in between.
Json WorkspaceRecords::_asset_progress(const Json& units) {
    std::vector<const Json*> bindings;
    if (units.is_array()) {
        for (const auto& unit : units) {
            const Json& list = member(unit, "asset_bindings");
            if (list.is_array()) {
                for (const auto& binding : list) {
                    bindings.push_back(&binding);
                }
            }
        }
    }
    return _asset_progress(bindings);
}

Json WorkspaceRecords::_asset_progress(const std::vector<const Json*>& bindings) {
    // Must outlive `required`, whose keys may view texts owned here; being declared first, it is
    // destroyed last.
    StateKeyViews keys;
    std::vector<RequiredBinding> required;
    required.reserve(bindings.size());
    for (const Json* binding : bindings) {
        if (binding->is_object() && Readers::_asset_requires_reference(*binding)) {
            required.push_back({keys.of(*binding), _counts_as_done(*binding)});
        }
    }
    return _asset_progress(required);
}

Json WorkspaceRecords::_asset_progress(const std::vector<RequiredBinding>& bindings) {
    // Each asset state once, as its last binding has it: bound (or skipped) or not.
    std::vector<std::pair<StateKeyViews::Key, bool>> states;
    for (const RequiredBinding& required : bindings) {
        const StateKeyViews::Key& key = required.key;
        const auto same =
            std::find_if(states.begin(), states.end(), [&](const auto& state) { return state.first == key; });
        if (same != states.end()) {
            // The later binding overrides the earlier one in both directions, so a finished state
            // turns unfinished again when its last binding is still pending.
            same->second = required.done;
        } else {
            states.emplace_back(key, required.done);
        }
    }
    const long long bound =
        std::count_if(states.begin(), states.end(), [](const auto& state) { return state.second; });
    // Two bindings of one state and one of another give "required" 2, not 3. Without any required
    // binding both numbers are 0.
    return Json{{"bound", bound}, {"required", states.size()}};
}

bool WorkspaceRecords::_unit_is_valid(const Json& unit) {
    return _checks_are_valid(member(unit, "checks"));
}

// Applies three degrees of strictness: the first group needs a non-empty value, the second needs
// exactly true, and the last check counts only when it is present.
bool WorkspaceRecords::_checks_are_valid(const Json& checks) {
    if (!checks.is_object()) {
        return false;
    }
    for (const char* key : {"unit_structure_valid", "continuity_checked", "assets_prepared"}) {
        if (py::is_falsy(member(checks, key))) {
            return false;
        }
    }
    for (const char* key : {"scene_links_complete", "character_states_separated"}) {
        // A missing key reads as null, which is not true, so checks that lack these two flags are
        // invalid.
        if (member(checks, key) != true) {
            return false;
        }
    }
    // Checks without this key pass, but once it is there, null or false makes the unit invalid.
    auto context = checks.find("character_state_context_valid");
    return context == checks.end() || *context == true;
}

std::string WorkspaceRecords::_episode_status(bool partial, bool all_units_valid, bool assets_bound) {
    // Partial comes first: an episode with units still to come is not reported as ready, however
    // good its existing units are.
    if (partial) {
        return "PARTIAL";
    }
    return all_units_valid && assets_bound ? "READY_FOR_REVIEW" : "AWAITING_ASSETS";
}

// ---- the document -----------------------------------------------------------------------------

const std::vector<std::string>& WorkspaceRecords::WORKSPACE_FIELDS() {
    // The first seven are the ones _new_workspace fills in; the asset and style fields after them
    // are absent from a fresh workspace.
    static const std::vector<std::string> fields = {
        "record_type",       "schema_version",         "adaptation_revision_id",
        "rule_pack_id",      "rule_pack_version",      "default_duration_seconds",
        "episodes",          "asset_rule_pack_id",     "asset_rule_pack_version",
        "visual_style_mode", "visual_style_signature", "visual_world_dossier",
        "asset_library",     "asset_catalog"};
    return fields;
}

Json WorkspaceRecords::_new_workspace(std::string_view adaptation_revision_id, std::string_view rule_pack_id,
                                      std::string_view rule_pack_version, int default_duration_seconds) {
    // Readers of a fresh workspace must cope with the missing asset fields;
    // _organize_asset_catalog does so through _list_member, which gives an empty list.
    return Json{{"record_type", RECORD_TYPE},
                {"schema_version", SCHEMA_VERSION},
                {"adaptation_revision_id", adaptation_revision_id},
                {"rule_pack_id", rule_pack_id},
                {"rule_pack_version", rule_pack_version},
                {"default_duration_seconds", default_duration_seconds},
                {"episodes", Json::array()}};
}

// ---- answer contracts -------------------------------------------------------------------------

const Json& WorkspaceRecords::PLAN_SCHEMA() {
    static const Json schema = [] {
        // The three source fields for scene numbers, beat ids and beat range are optional; the
        // other properties are required.
        Json item = closed_object({{"unit_index", integer_type()},
                                   {"core_event", text_type()},
                                   {"script_evidence", text_type()},
                                   {"source_scene_nos", list_of(integer_type())},
                                   {"source_beat_ids", list_of(text_type())},
                                   {"source_beat_range", list_of(text_type())},
                                   {"opening_state", text_type()},
                                   {"ending_state", text_type()},
                                   {"duration_seconds", number_type()}},
                                  {"unit_index", "core_event", "script_evidence", "opening_state",
                                   "ending_state", "duration_seconds"});
        // The limit of 30 items matches the unit limit in SCHEMA, so each planned item can have
        // its own unit in one answer.
        return closed_object({{"episode_title", text_type()},
                              {"script_coverage_complete", boolean_type()},
                              {"coverage_summary", text_type()},
                              {"omitted_content", list_of(text_type())},
                              {"coverage_items", list_of(std::move(item), 1, 30)}},
                             {"episode_title", "script_coverage_complete", "coverage_summary",
                              "omitted_content", "coverage_items"});
    }();
    return schema;
}

const Json& WorkspaceRecords::SCHEMA() {
    static const Json schema = unit_answer_schema(segment_schema(false), full_binding_schema(), 1, 30);
    return schema;
}

// The loose form is a copy of the shared schema; the strict form is built anew on each call.
Json WorkspaceRecords::_unit_schema(bool strict_scene_links) {
    if (!strict_scene_links) {
        return SCHEMA();
    }
    return unit_answer_schema(segment_schema(true), full_binding_schema(), 1, 30);
}

Json WorkspaceRecords::_fast_10s_batch_schema(const Json& batch_size) {
    long long n = batch_size.is_null() ? 1 : py::read_int(batch_size).value_or(1);
    // A missing, unreadable, zero or negative size becomes 1, and 7 becomes 3. Clamping the wide
    // integer first keeps the conversion to int below within range.
    n = std::clamp(n == 0 ? 1LL : n, 1LL, 3LL);
    int units = static_cast<int>(n);
    // The same number as minimum and maximum asks for exactly that many units.
    return unit_answer_schema(segment_schema(false), short_binding_schema(), units, units);
}

Json WorkspaceRecords::_unit_optimization_patch_schema() {
    // A patch must give all these fields, also the ones it leaves as they were. "source_beat_ids"
    // is not among them, and the closed object keeps a patch from carrying it. The patch list has
    // no minimum, so an answer may change the title alone.
    Json patch = closed_object({{"segment_index", integer_type()},
                                {"start_sec", number_type()},
                                {"end_sec", number_type()},
                                {"image", text_type()},
                                {"action", text_type()},
                                {"camera", text_type()},
                                {"audio", text_type()},
                                {"performance", text_type()},
                                {"scene_transition", text_type()},
                                {"scene_id", text_type()},
                                {"scene_name", text_type()}},
                               {"segment_index", "start_sec", "end_sec", "image", "action", "camera", "audio",
                                "performance", "scene_transition", "scene_id", "scene_name"});
    return closed_object({{"title", text_type()}, {"segment_patches", list_of(std::move(patch))}},
                         {"title", "segment_patches"});
}

// A skipped asset counts like a bound one, so deciding to go without a picture does not hold the
// episode back.
bool WorkspaceRecords::_counts_as_done(const Json& binding) {
    return _status_is(binding, "BOUND") || _status_is(binding, "SKIPPED");
}

// Makes one pass over the library and then the episodes, collecting asset states and scene folders
// together, and afterwards writes both out as lists of [asset_id, state_name] keys. The records
// themselves are not copied into the result.
Json WorkspaceRecords::_organize_asset_catalog(const Json& workspace) {
    using Key = std::pair<std::string, std::string>;
    // Asset states in catalog order, each with the record that last described it.
    std::vector<Key> order;
    std::map<Key, Json> states;
    auto record = [&](const Json& entry) {
        Key key = _asset_state_key(entry);
        // Replaces the record but not its place in `order`: a state first seen in the library
        // keeps that position, while the last binding that mentions it decides its asset type.
        auto [it, inserted] = states.insert_or_assign(key, entry);
        (void)it;
        if (inserted) {
            order.push_back(key);
        }
    };
    struct Folder {
        std::set<Key> keys;
        std::set<long long> episodes;
    };
    std::map<std::string, Folder> folders; // ordered by name in code-point order (UTF-8 byte order)

    for (const auto& entry : Readers::_list_member(workspace, "asset_library")) {
        if (entry.is_object()) {
            record(entry);
        }
    }
    for (const auto& episode : Readers::_list_member(workspace, "episodes")) {
        if (!episode.is_object()) {
            continue;
        }
        auto episode_index = py::read_int(Readers::_member(episode, "episode_index"));
        for (const auto& unit : Readers::_list_member(episode, "units")) {
            if (!unit.is_object()) {
                continue;
            }
            const Json& bindings = Readers::_list_member(unit, "asset_bindings");
            std::string folder_name;
            for (const auto& binding : bindings) {
                // The first location binding names the folder for the whole unit, even one that
                // needs no reference, since that test comes only later. The type must be the exact
                // code LOCATION.
                if (binding.is_object() && Readers::_member(binding, "asset_type") == "LOCATION") {
                    folder_name = text::trim(Readers::_as_text(Readers::_member(binding, "name")));
                    break;
                }
            }
            if (folder_name.empty()) {
                // Units without a named location share this one folder across episodes.
                folder_name = "未命名场景";
            }
            // Creates the folder even if none of the unit's bindings needs a reference, so a
            // folder may have an empty key list.
            Folder& folder = folders[folder_name];
            // An episode without a readable index still adds its assets to the folder; only its
            // number is left out.
            if (episode_index) {
                folder.episodes.insert(*episode_index);
            }
            for (const auto& binding : bindings) {
                // The same test as in _asset_progress, so catalog and progress leave out the same
                // bindings.
                if (!binding.is_object() || !Readers::_asset_requires_reference(binding)) {
                    continue;
                }
                record(binding);
                folder.keys.insert(_asset_state_key(binding));
            }
        }
    }

    // Json::array states the list form outright, because a brace list that begins with a text can
    // be taken for an object entry.
    auto pair_json = [](const Key& key) { return Json::array({key.first, key.second}); };
    Json groups = Json::array();
    for (const auto& [group_id, label] : std::vector<std::pair<std::string, std::string>>{
             {"CHARACTER", "人物"}, {"LOCATION", "场景"}, {"PROP", "道具"}}) {
        Json keys = Json::array();
        for (const auto& key : order) {
            // A state whose type is none of the three codes lands in no group, though a scene
            // folder may still list its key.
            if (Readers::_member(states.at(key), "asset_type") == group_id) {
                keys.push_back(pair_json(key));
            }
        }
        groups.push_back(Json{{"group_id", group_id}, {"label", label}, {"asset_keys", std::move(keys)}});
    }
    Json scene_folders = Json::array();
    int number = 0;
    for (const auto& [name, folder] : folders) {
        Json keys = Json::array();
        // Keys come out sorted by id and state here, whereas the groups above keep the order of
        // first appearance.
        for (const auto& key : folder.keys) {
            keys.push_back(pair_json(key));
        }
        // Numbers follow the sorted names, so a new folder that sorts earlier shifts the ids after
        // it; do not store a folder_id as a lasting reference. The episode numbers come from a set
        // and are ascending without repeats.
        scene_folders.push_back(Json{{"folder_id", "SCENE_" + std::to_string(++number)},
                                     {"label", name},
                                     {"asset_keys", std::move(keys)},
                                     {"episode_indices", Json(folder.episodes)}});
    }
    return Json{{"groups", std::move(groups)}, {"scene_folders", std::move(scene_folders)}};
}

} // namespace zorvan::storyboard
