/*
 * Settles which characters, props and locations a storyboard unit binds, using its script, plan
 * item, visual dossier and local assets. The closure method edits the unit in place: it refreshes
 * state and light, rewrites phone call pictures, adds bindings for visible characters, evidenced
 * props, recurring props and a location, then drops what the unit does not use and numbers the
 * rest. Its steps pass results through the unit itself, chiefly asset_bindings,
 * script_visible_character_ids and the shots' scene_id, so their order matters. Matching is
 * textual: a name counts when it is found in beats, scene lists or shot pictures. A separate pass
 * can switch a visible prop's reference back on.
 */
#include "services/storyboard/units/asset_closure.h"

#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/assets/asset_selection.h"
#include "services/storyboard/assets/character_state_bindings.h"
#include "services/storyboard/assets/visual_dossier.h"
#include "services/storyboard/knowledge/character_states.h"
#include "services/storyboard/knowledge/scene_vocabulary.h"
#include "services/storyboard/knowledge/script_ledger.h"
#include "services/storyboard/records/dossier_records.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/units/device_continuity.h"
#include "services/storyboard/units/scene_binding.h"
#include "services/storyboard/units/unit_checks.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace zorvan::storyboard {

namespace {

std::string name_key(const Json& value) {
    return SceneVocabulary::_asset_name_key(value);
}

using text::contains_any;

// Creates the list when it is missing and replaces a value that is not an array, so callers can
// append at once. The reference goes stale when a step replaces the list, as the scoping pass
// does, so fetch it again after such calls.
Json& bindings_of(Json& unit) {
    Json& bindings = unit["asset_bindings"];
    if (!bindings.is_array()) {
        bindings = Json::array();
    }
    return bindings;
}

std::vector<std::string> item_beat_ids(const Json& plan_item) {
    return ScriptLedger::_normalize_source_beat_ids(member(plan_item, "source_beat_ids"));
}

std::vector<long long> item_scene_nos(const Json& plan_item) {
    return ScriptLedger::_normalize_source_scene_nos(member(plan_item, "source_scene_nos"));
}

// The plan item's beat ids; when it has none, the distinct ids the shots carry, in shot order.
std::vector<std::string> unit_beat_ids(const Json& unit, const Json& plan_item) {
    std::vector<std::string> ids = item_beat_ids(plan_item);
    if (!ids.empty()) {
        return ids;
    }
    for (const auto& segment : list_member(unit, "segments")) {
        for (auto& id : ScriptLedger::_normalize_source_beat_ids(member(segment, "source_beat_ids"))) {
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                ids.push_back(std::move(id));
            }
        }
    }
    return ids;
}

bool has(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool has(const std::vector<long long>& list, long long value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Contents of the ledger beats among the ids, in ledger order; every beat when no id is given.
std::vector<Json> beat_contents(const Json& ledger, const std::vector<std::string>& ids) {
    std::vector<Json> contents;
    for (const auto& row : ledger) {
        if (ids.empty() || has(ids, trimmed(member(row, "beat_id")))) {
            contents.push_back(member(row, "content"));
        }
    }
    return contents;
}

// A structured scene's number: its scene_no, else (missing or zero) its position from 1.
long long scene_number(const Json& scene, long long position) {
    long long no = py::read_int(member(scene, "scene_no")).value_or(0);
    return no == 0 ? position : no;
}

// The name as a script participant: notes in brackets and one trailing voice form removed, as a name key.
std::string participant_key(const std::string& name) {
    // Brackets go first so that a voice form in front of one becomes the ending: "林夏旁白（低声）" turns
    // into "林夏旁白", then "林夏". Only one ending is removed. A name that is nothing but a voice form
    // ends up empty.
    static const text::Regex note("[（(].*?[）)]");
    static const text::Regex voice_suffix("(?:电话声|画外音|旁白|语音|消息|录音|广播)$");
    std::string bare = text::trim(note.sub(name, ""));
    bare = voice_suffix.sub(bare, "");
    return name_key(Json(bare));
}

// The pointers refer to entries of the dossier, so it has to outlive them. Entries that are not
// objects are skipped, which lets callers read fields directly.
std::vector<const Json*> dossier_characters(const Json& dossier) {
    std::vector<const Json*> characters;
    for (const auto& character : list_member(dossier, "characters")) {
        if (character.is_object()) {
            characters.push_back(&character);
        }
    }
    return characters;
}

// Name keys of a dossier prop's visual aliases and name (found by id, else by name).
std::vector<std::string> dossier_prop_keys(const Json& dossier, const Json& binding) {
    // Stays empty when the dossier has no such prop, so callers add the binding's own name to the
    // keys.
    std::vector<std::string> keys;
    const Json* prop = DossierRecords::_find_descriptor(list_member(dossier, "props"),
                                                        member(binding, "asset_id"), member(binding, "name"));
    if (prop) {
        for (const auto& alias : Readers::_string_list(member(*prop, "visual_aliases"))) {
            keys.push_back(name_key(Json(alias)));
        }
        keys.push_back(name_key(member(*prop, "name")));
    }
    return keys;
}

bool any_key_in(const std::vector<std::string>& keys, const std::string& haystack) {
    // Empty keys must be skipped: an empty string is contained in any text and would make every
    // prop match.
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& key) { return !key.empty() && text::contains(haystack, key); });
}

// Turns a local asset record into a REUSE binding. The image path decides the status: with a path
// it is BOUND, without one PENDING_IMAGE. reference_no is 0 only until the scoping pass numbers
// the kept bindings from 1.
Json authorised_location_binding(const Json& entry) {
    const std::string path = trimmed(member(entry, "reference_image_path"));
    std::string state = Readers::_as_text(member(entry, "state_name"));
    const Json& depends = member(entry, "depends_on");
    return Json{{"asset_id", trimmed(member(entry, "asset_id"))},
                {"asset_type", "LOCATION"},
                {"asset_role", Readers::_as_text(member(entry, "asset_role"))},
                {"name", trimmed(member(entry, "name"))},
                {"decision", "REUSE"},
                {"state_name", state.empty() ? std::string("当前场景状态") : state},
                {"reason", "第5步场景范围已授权，优先复用视觉档案中的同一空间。"},
                {"image_prompt", Readers::_as_text(member(entry, "image_prompt"))},
                {"consistency_anchor", Readers::_as_text(member(entry, "consistency_anchor"))},
                {"negative_prompt", Readers::_as_text(member(entry, "negative_prompt"))},
                {"evidence_basis", "SCRIPT_EXPLICIT"},
                {"reference_no", 0},
                {"reference_image_path", path},
                {"preparation_status", path.empty() ? "PENDING_IMAGE" : "BOUND"},
                {"requires_reference", true},
                {"use_in_video", true},
                {"depends_on", depends.is_null() ? Json::array() : depends},
                {"local_fallback", true}};
}

// Used when the unit has no location at all. The binding has only a scene name to go on, so it is
// marked NEW, carries no image path and waits as PENDING_IMAGE.
Json scene_reference_binding(const std::string& scene_name) {
    return Json{{"asset_id", VisualDossier::_stable_asset_id("SCENE", Json(""), scene_name)},
                {"asset_type", "LOCATION"},
                {"asset_role", "SCENE_REFERENCE"},
                {"name", scene_name},
                {"decision", "NEW"},
                {"state_name", "场景参考"},
                {"reason", "第5步剧本存在实际物理场景，软件自动建立当前单元参考图任务。"},
                {"image_prompt",
                 Readers::_join_prompt({scene_name, "依据当前镜头建立空间布局和固定地标，空场景，无人物"})},
                {"consistency_anchor", scene_name},
                {"negative_prompt", ""},
                {"evidence_basis", "SCRIPT_EXPLICIT"},
                {"reference_no", 0},
                {"reference_image_path", ""},
                {"preparation_status", "PENDING_IMAGE"},
                {"requires_reference", true},
                {"use_in_video", true},
                {"depends_on", Json::array()},
                {"local_fallback", true}};
}

// script_evidenced_visible lets this binding through the scoping pass even when no shot picture
// names the prop; optional_reference marks the reference as one that can be skipped.
Json continuity_prop_binding(const std::string& prop_name) {
    return Json{{"asset_id", VisualDossier::_stable_asset_id("PROP", Json(""), prop_name)},
                {"asset_type", "PROP"},
                {"asset_role", "PROP_REFERENCE"},
                {"name", prop_name},
                {"decision", "NEW"},
                {"state_name", "连续性基础状态"},
                {"reason", "该物件跨物理场景持续出现，建立可跳过的连续性参考任务。"},
                {"image_prompt",
                 Readers::_join_prompt(
                     {prop_name, "单个道具，完整外观，明确颜色、材质、尺寸比例和当前状态，纯净背景"})},
                {"consistency_anchor", prop_name + "的颜色、材质、尺寸和状态保持一致"},
                {"negative_prompt", "人物、手部、文字、水印、重复道具、裁切"},
                {"evidence_basis", "SCRIPT_CROSS_SCENE_CONTINUITY"},
                {"reference_no", 0},
                {"reference_image_path", ""},
                {"preparation_status", "PENDING_IMAGE"},
                {"requires_reference", true},
                {"use_in_video", true},
                {"depends_on", Json::array()},
                {"script_evidenced_visible", true},
                {"optional_reference", true}};
}

// The scene a unit without an authorised location stands in: the ledger's physical place, else the
// cleaned scene heading, else a neutral name.
std::string fallback_scene_name(const Json& ledger, const Json& index, const Json& plan_item) {
    // The first ledger row with a place wins. When the plan item gives scene numbers, rows of
    // other scenes and rows without a readable number are passed over; when it gives none, any row
    // will do.
    const std::vector<long long> nos = item_scene_nos(plan_item);
    for (const auto& row : ledger) {
        auto no = py::read_int(member(row, "scene_no"));
        std::string place = trimmed(member(row, "physical_location"));
        if ((nos.empty() || (no && has(nos, *no))) && !place.empty()) {
            return place;
        }
    }
    for (const auto& entry : index) {
        auto no = py::read_int(member(entry, "scene_no"));
        if (!nos.empty() && !(no && has(nos, *no))) {
            continue;
        }
        // Example: "【场景 3｜旧教室】" loses "【场景 3｜" to the first pattern and "】" to the second, leaving
        // "旧教室". Separator bars left over at the edges are stripped afterwards.
        static const text::Regex scene_label("^【场景\\s*\\d+\\s*[｜|]?");
        static const text::Regex closing("】$");
        std::string heading =
            closing.sub(scene_label.sub(Readers::_as_text(member(entry, "heading")), ""), "");
        heading = text::strip_chars(heading, "｜|", true);
        if (!heading.empty()) {
            return heading;
        }
        // Only the first matching scene is consulted. If its heading cleans down to nothing, the
        // neutral name is used rather than the heading of a different scene.
        break;
    }
    return "当前剧情物理场景";
}

} // namespace

// ---- closure ------------------------------------------------------------------------------------

Json& AssetClosure::_ensure_local_unit_asset_closure(Json& unit, const Json& local_assets,
                                                     const Json& dossier, const Json& script,
                                                     const Json& plan_item, long long episode_index) {
    if (!unit.is_object()) {
        return unit;
    }
    unit["character_state_context"] = CharacterStates::_unit_character_state_context(unit, script, plan_item);
    unit["time_and_light"] = CharacterStates::_derive_unit_time_and_light(unit, script, plan_item);
    // Has to run before the characters are worked out, because that step may read the shot
    // pictures. A caller still drawn in a split screen would otherwise count as being on screen.
    _repair_remote_call_visuals(unit, dossier, script, plan_item);

    const Json ledger = ScriptLedger::_script_beat_ledger(script);
    const std::vector<std::string> beat_ids = item_beat_ids(plan_item);
    std::vector<Json> evidence_parts = {member(plan_item, "script_evidence")};
    // beat_contents returns the whole ledger for an empty id list. Without this test, a plan item
    // with no beat ids would take the entire script as its evidence instead of just its own
    // script_evidence.
    if (!beat_ids.empty()) {
        for (auto& content : beat_contents(ledger, beat_ids)) {
            evidence_parts.push_back(std::move(content));
        }
    }
    const std::string evidence = Readers::_join_prompt(evidence_parts);
    DeviceContinuity::_merge_visible_local_assets(unit, local_assets, evidence);

    const Json visible = _script_authorized_visible_characters(unit, dossier, script, plan_item);
    Json visible_ids = Json::array();
    for (const auto& character : visible) {
        std::string id = trimmed(member(character, "asset_id"));
        if (!id.empty()) {
            visible_ids.push_back(std::move(id));
        }
    }
    // Stored on the unit because the scoping pass drops each CHARACTER binding whose id is not
    // listed here. A character without an id is left out and therefore cannot keep a binding.
    unit["script_visible_character_ids"] = std::move(visible_ids);
    CharacterStateBindings::_reconcile_visible_character_state_bindings(unit, visible, episode_index);

    {
        Json& bindings = bindings_of(unit);
        // Starts with the props already bound, so an authorised asset is added only if its id is
        // new. As ids are inserted while looping, a duplicate within the local assets is skipped
        // too.
        std::set<std::string> prop_ids;
        for (const auto& binding : bindings) {
            if (is_asset_type(binding, "PROP")) {
                prop_ids.insert(trimmed(member(binding, "asset_id")));
            }
        }
        for (const auto& entry : _script_authorized_props(local_assets, script, plan_item)) {
            std::string id = trimmed(member(entry, "asset_id"));
            if (id.empty() || !prop_ids.insert(id).second) {
                continue;
            }
            // The asset record is copied whole, then the fields that describe its use in this unit
            // are overwritten.
            Json binding = entry;
            const bool has_image = !trimmed(member(entry, "reference_image_path")).empty();
            binding["asset_type"] = "PROP";
            binding["decision"] = "REUSE";
            binding["evidence_basis"] = "SCRIPT_EXPLICIT";
            binding["preparation_status"] = has_image ? "BOUND" : "MISSING_REFERENCE";
            binding["use_in_video"] = true;
            // The script evidence is enough to keep this prop: the scoping pass skips its picture
            // test for bindings with this flag.
            binding["script_evidenced_visible"] = true;
            bindings.push_back(std::move(binding));
        }
    }
    // Runs after the local props are bound, so a recurring prop that already has a binding of the
    // same name does not get a second, new reference task.
    _ensure_cross_scene_continuity_prop_bindings(unit, script, plan_item);

    {
        Json& bindings = bindings_of(unit);
        std::set<std::string> location_ids;
        for (const auto& binding : bindings) {
            if (is_asset_type(binding, "LOCATION")) {
                location_ids.insert(trimmed(member(binding, "asset_id")));
            }
        }
        for (const auto& entry :
             AssetSelection::_authorized_location_assets(local_assets, script, plan_item)) {
            std::string id = trimmed(member(entry, "asset_id"));
            // Unlike the props above, an empty id is not skipped: the first location without an id
            // is bound and later ones count as its duplicates.
            if (location_ids.insert(id).second) {
                bindings.push_back(authorised_location_binding(entry));
            }
        }
        // Reached with an empty set only if the unit had no location binding and none was
        // authorised. The fallback then gives it one location.
        if (location_ids.empty()) {
            bindings.push_back(scene_reference_binding(
                fallback_scene_name(ledger, ScriptLedger::_script_scene_index(script), plan_item)));
        }
    }

    // Scoping decides which locations stay by the shots' scene_id, so the scene binding steps come
    // before it. The second merge also precedes it, so that whatever is bound by then gets
    // filtered and numbered. Validation and the unit checks come last and see the final list.
    SceneBinding::_assign_single_location_to_segments(unit);
    SceneBinding::_normalize_unit_scene_scope(unit, script, plan_item);
    DeviceContinuity::_merge_visible_local_assets(unit, local_assets, evidence);
    _scope_assets_to_visible_content(unit, dossier);
    SceneBinding::_validate_unit_scene_bindings_step7(unit, script, plan_item);
    UnitChecks::_refresh_unit_checks(unit);
    return unit;
}

// ---- characters on screen -----------------------------------------------------------------------

Json AssetClosure::_script_authorized_visible_characters(const Json& unit, const Json& dossier,
                                                         const Json& script, const Json& plan_item) {
    // Works from beats to scenes to people. If the unit's beats lie in scene 2 of the ledger, only
    // the character list of scene 2 is read. Without usable beats the plan item's scene numbers
    // apply, and without those each structured scene counts.
    const std::vector<std::string> beat_ids = unit_beat_ids(unit, plan_item);
    std::vector<long long> scene_nos;
    for (const auto& row : ScriptLedger::_script_beat_ledger(script)) {
        auto no = py::read_int(member(row, "scene_no"));
        if (no && has(beat_ids, trimmed(member(row, "beat_id"))) && !has(scene_nos, *no)) {
            scene_nos.push_back(*no);
        }
    }
    if (scene_nos.empty()) {
        scene_nos = item_scene_nos(plan_item);
    }

    std::vector<std::string> present;
    long long position = 0;
    for (const auto& scene : list_member(script, "scenes")) {
        // Advanced before any entry is skipped, so a malformed scene still takes up its position
        // and the fallback numbers of later scenes do not shift.
        ++position;
        if (!scene.is_object() || (!scene_nos.empty() && !has(scene_nos, scene_number(scene, position)))) {
            continue;
        }
        // Collected afresh for each scene: someone offscreen in scene 1 but listed normally in
        // scene 2 is still present when both scenes belong to the unit.
        std::vector<std::string> offscreen;
        for (const auto& name : Readers::_string_list(member(scene, "offscreen_characters"))) {
            offscreen.push_back(participant_key(name));
        }
        for (const auto& name : Readers::_string_list(member(scene, "characters"))) {
            std::string key = participant_key(name);
            if (!key.empty() && !has(offscreen, key) && !has(present, key)) {
                present.push_back(std::move(key));
            }
        }
    }
    // The script's scenes name nobody usable, so the shot pictures decide instead.
    if (present.empty()) {
        return _visible_dossier_characters(unit, dossier);
    }
    Json characters = Json::array();
    for (const Json* character : dossier_characters(dossier)) {
        const std::string key = participant_key(Readers::_as_text(member(*character, "name")));
        if (key.empty()) {
            continue;
        }
        // Lets full and short names meet: "林小雨" in the dossier matches "小雨" in the scene. Both
        // sides need at least two characters for this, otherwise "王" would match anyone with that
        // character in the name; a single character has to be equal.
        const std::size_t length = text::length(key);
        bool on_screen = std::any_of(present.begin(), present.end(), [&](const std::string& other) {
            return other == key || (length >= 2 && text::length(other) >= 2 &&
                                    (text::contains(other, key) || text::contains(key, other)));
        });
        if (on_screen) {
            characters.push_back(*character);
        }
    }
    return characters;
}

Json AssetClosure::_visible_dossier_characters(const Json& unit, const Json& dossier) {
    // One character that is not clause punctuation. Building the patterns from it keeps a match
    // inside one clause, so a voice mentioned in one clause cannot hide a person shown in the
    // next.
    static const std::string RUN = "[^。！？；;，,]";
    std::vector<std::string> images;
    for (const auto& segment : list_member(unit, "segments")) {
        images.push_back(text_of(member(segment, "image")));
    }
    const std::string picture = text::join(images, " ");
    Json characters = Json::array();
    for (const Json* character : dossier_characters(dossier)) {
        const std::string name = text::trim(Readers::_as_text(member(*character, "name")));
        if (name.empty() || !text::contains(picture, name)) {
            continue;
        }
        // The name is escaped because it becomes part of the patterns below and has to match
        // literally.
        const std::string n = text::Regex::escape(name);
        // Covers mentions of a person's things, relatives or absence rather than the person.
        // "林夏的书桌" is cut out whole, so a picture of that desk alone does not put 林夏 on screen.
        const text::Regex indirect(
            n + "(?:的|写来的|寄来的)?(?:空|原|旧)?(?:座位|书桌|课桌|信|信件|书信|回信|纸条|"
                "声音|旁白|照片|名字|物品|账号|头像|房间|家|母亲|父亲|外婆|去了哪里|"
                "去哪里|缺席|离校|不在|未出现)");
        // Covers people who are only heard or heard from. In "收到林夏的消息" the fourth pattern runs
        // from "收到" to "消息" and takes the name with it.
        const text::Regex forms[] = {
            text::Regex("(?:电话那头|电话另一端|听筒里|画外|语音中)" + RUN + "{0,24}" + n),
            text::Regex("(?:远端|电话中)" + RUN + "{0,8}" + n + RUN + "{0,18}(?:声音|只以声音|不出镜)"),
            text::Regex(n + RUN + "{0,18}(?:只以电话声音存在|只通过声音参与|不出镜)"),
            text::Regex("(?:听见|听到|等待|收到)" + RUN + "{0,12}" + n + RUN +
                        "{0,12}(?:声音|话|回应|回复|消息|提到|提起|传来|发来|下一句)")};
        std::string left = indirect.sub(picture, "");
        for (const auto& form : forms) {
            left = form.sub(left, "");
        }
        // One plain mention left after the cuts is enough: "林夏的书桌前，林夏坐下" loses the first mention
        // and keeps the second, so 林夏 counts as visible.
        if (text::contains(left, name)) {
            characters.push_back(*character);
        }
    }
    return characters;
}

// ---- props --------------------------------------------------------------------------------------

Json AssetClosure::_script_authorized_props(const Json& local_assets, const Json& script,
                                            const Json& plan_item) {
    const std::vector<std::string> beat_ids = item_beat_ids(plan_item);
    std::vector<Json> evidence = beat_contents(ScriptLedger::_script_beat_ledger(script), beat_ids);
    // Without beat ids the evidence already holds the whole ledger; the props listed in the plan
    // item's scenes, or in each scene if it names none, are added to it.
    if (beat_ids.empty()) {
        const std::vector<long long> nos = item_scene_nos(plan_item);
        long long position = 0;
        for (const auto& scene : list_member(script, "scenes")) {
            ++position;
            if (!scene.is_object() || (!nos.empty() && !has(nos, scene_number(scene, position)))) {
                continue;
            }
            for (const auto& prop : list_member(scene, "props")) {
                evidence.push_back(prop);
            }
        }
    }
    // The evidence is normalised in the same way as the prop names, so both sides of the
    // containment test below are comparable.
    const std::string evidence_key = name_key(Json(Readers::_join_prompt(evidence)));
    Json props = Json::array();
    if (!local_assets.is_array()) {
        return props;
    }
    for (const auto& entry : local_assets) {
        if (!is_asset_type(entry, "PROP")) {
            continue;
        }
        // A prop is accepted by its own name or by any visual alias, so the script may call it
        // something other than its asset name.
        std::set<std::string> keys = SceneVocabulary::_asset_visual_aliases(entry);
        keys.insert(name_key(member(entry, "name")));
        if (std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
                return !key.empty() && text::contains(evidence_key, key);
            })) {
            props.push_back(entry);
        }
    }
    return props;
}

std::vector<std::string> AssetClosure::_cross_scene_continuity_prop_names(const Json& script,
                                                                          const Json& plan_item) {
    const Json& scenes = member(script, "scenes");
    if (!scenes.is_array()) {
        return {};
    }
    std::vector<std::string> order; // keys in order of first appearance
    std::map<std::string, std::string> display;
    std::map<std::string, std::set<long long>> seen_in;
    long long position = 0;
    for (const auto& scene : scenes) {
        ++position;
        if (!scene.is_object()) {
            continue;
        }
        const long long number = scene_number(scene, position);
        for (const auto& prop : list_member(scene, "props")) {
            std::string prop_name = Readers::_as_text(prop);
            std::string key = name_key(Json(prop_name));
            if (key.empty()) {
                continue;
            }
            // The first spelling seen is the one handed back, even if later scenes write the same
            // key differently.
            if (display.emplace(key, prop_name).second) {
                order.push_back(key);
            }
            // A set of scene numbers, so repeats within one scene count once. A key listed twice
            // in scene 1 has size 1 and is dropped below; one listed in scenes 1 and 3 has size 2
            // and is recurring.
            seen_in[key].insert(number);
        }
    }
    std::vector<std::string> recurring;
    for (const auto& key : order) {
        if (seen_in[key].size() >= 2) {
            recurring.push_back(key);
        }
    }
    if (recurring.empty()) {
        return {};
    }
    // Narrows the recurring props to those mentioned in this unit's beats. If the plan item has no
    // beat ids, the whole ledger is searched and a mention anywhere in the script is enough.
    const std::string evidence_key = name_key(Json(Readers::_join_prompt(
        beat_contents(ScriptLedger::_script_beat_ledger(script), item_beat_ids(plan_item)))));
    std::vector<std::string> names;
    for (const auto& key : recurring) {
        if (text::contains(evidence_key, key)) {
            names.push_back(display[key]);
        }
    }
    return names;
}

Json& AssetClosure::_ensure_cross_scene_continuity_prop_bindings(Json& unit, const Json& script,
                                                                 const Json& plan_item) {
    if (!unit.is_object()) {
        return unit;
    }
    const std::vector<std::string> names = _cross_scene_continuity_prop_names(script, plan_item);
    if (names.empty()) {
        return unit;
    }
    Json& bindings = bindings_of(unit);
    // Compares by name key rather than by id, so a prop already bound under another id is not
    // bound a second time.
    std::set<std::string> bound;
    for (const auto& binding : bindings) {
        if (is_asset_type(binding, "PROP")) {
            bound.insert(name_key(member(binding, "name")));
        }
    }
    for (const auto& name : names) {
        std::string key = name_key(Json(name));
        if (!key.empty() && bound.insert(key).second) {
            bindings.push_back(continuity_prop_binding(name));
        }
    }
    return unit;
}

// ---- remote calls -------------------------------------------------------------------------------

Json& AssetClosure::_repair_remote_call_visuals(Json& unit, const Json& dossier, const Json& script,
                                                const Json& plan_item) {
    // A unit is treated as a call only if one of these words occurs in its plan text, beats or
    // shot audio; otherwise it is returned unchanged.
    static const std::vector<std::string> call_words = {"电话", "通话",   "听筒", "接通",
                                                        "拨号", "画外音", "语音"};
    // One of these verbs in a beat that is not speech marks the characters named there as
    // physically present.
    static const std::vector<std::string> physical_verbs = {
        "站", "坐", "走", "跑", "进",   "出",   "来到", "回到", "转身", "递",
        "拿", "放", "推", "拉", "开门", "关门", "抬头", "低头", "靠近", "离开"};
    // Signs that a shot shows the far end of the call, which is what leads to the picture being
    // replaced.
    static const std::vector<std::string> remote_frames = {
        "独立近景", "单独近景", "远端近景", "电话另一端", "听筒另一端", "分屏", "画面另一侧"};
    static const text::Regex cut_to_remote("切到.{0,10}(?:电话|远端)");
    if (!unit.is_object()) {
        return unit;
    }
    // Beats in the order of their ids.
    const Json ledger = ScriptLedger::_script_beat_ledger(script);
    // Holds pointers into the local ledger, one for each id found there; ids without a row are
    // passed over.
    std::vector<const Json*> beats;
    for (const auto& id : unit_beat_ids(unit, plan_item)) {
        for (const auto& row : ledger) {
            if (trimmed(member(row, "beat_id")) == id) {
                beats.push_back(&row);
                break;
            }
        }
    }
    std::vector<Json> evidence_parts = {member(plan_item, "core_event"),
                                        member(plan_item, "script_evidence")};
    for (const Json* beat : beats) {
        evidence_parts.push_back(member(*beat, "content"));
    }
    for (const auto& segment : list_member(unit, "segments")) {
        evidence_parts.push_back(member(segment, "audio"));
    }
    if (!contains_any(Readers::_join_prompt(evidence_parts), call_words)) {
        return unit;
    }
    std::vector<std::string> names;
    for (const Json* character : dossier_characters(dossier)) {
        std::string name = text::trim(Readers::_as_text(member(*character, "name")));
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    std::set<std::string> present;
    for (const Json* beat : beats) {
        const std::string content = Readers::_as_text(member(*beat, "content"));
        // Spoken beats do not prove presence, since the words may come over the phone or merely
        // mention someone. "林夏拿起电话" as an action beat contains "拿" and so marks 林夏 as present.
        if (ScriptLedger::_is_spoken_beat_type(member(*beat, "type")) ||
            !contains_any(content, physical_verbs)) {
            continue;
        }
        for (const auto& name : names) {
            if (text::contains(content, name)) {
                present.insert(name);
            }
        }
    }
    // With several people present, the one listed first in the dossier becomes the listener. If
    // nobody is proven present there is no one to show reacting, so the unit stays as it is.
    auto first_present = std::find_if(names.begin(), names.end(),
                                      [&](const std::string& name) { return present.count(name) > 0; });
    if (first_present == names.end()) {
        return unit;
    }
    const std::string local_name = *first_present;
    auto segments = unit.find("segments");
    if (segments == unit.end() || !segments->is_array()) {
        return unit;
    }
    for (auto& segment : *segments) {
        if (!segment.is_object()) {
            continue;
        }
        std::string image = text_of(member(segment, "image"));
        std::string action = text_of(member(segment, "action"));
        std::string audio = text_of(member(segment, "audio"));
        // Treats each dossier character who is not present but is named in the shot's audio or
        // action as the voice on the line, and rewrites wording that places that voice in the
        // room.
        for (const auto& remote : names) {
            if (present.count(remote) || !(text::contains(audio, remote) || text::contains(action, remote))) {
                continue;
            }
            const std::string n = text::Regex::escape(remote);
            const std::string heard = "电话听筒里传来" + remote + "的声音";
            const std::string line = remote + "的声音通过电话线路传来";
            const std::string call_voice = remote + "电话声音";
            // Example with 王芳 as the remote voice: "门外传来母亲的喊声" becomes "电话听筒里传来王芳的声音". The pattern
            // also accepts general words such as 母亲 or 男人, so the name itself need not appear in
            // the picture.
            image = text::Regex("(?:房门方向|门外)[^。；]{0,16}(?:父亲|母亲|男人|女人|" + n +
                                ")[^。；]{0,8}(?:喊声|声音)")
                        .sub(image, [&](const text::Match&) { return heard; });
            // Example: "王芳的声音传来" becomes "王芳的声音通过电话线路传来".
            action =
                text::Regex(n + "的?(?:声音|从|门外|房门方向)?传来").sub(action, [&](const text::Match&) {
                    return line;
                });
            audio = text::Regex(n + "(?:画外音|画外声音)").sub(audio, [&](const text::Match&) {
                return call_voice;
            });
        }
        segment["image"] = text::trim(image);
        segment["action"] = text::trim(action);
        segment["audio"] = text::trim(audio);
        // image was assigned as a string just above, which get_ref requires. The reference is to
        // that stored value, so it must not be used as the old picture once image is replaced
        // below.
        const std::string& picture = segment["image"].get_ref<const std::string&>();
        if (!contains_any(picture, remote_frames) && !cut_to_remote.contains_in(picture)) {
            continue;
        }
        // The shot is replaced only if its picture names someone who is not present. A far-end
        // framing without such a name keeps its picture, apart from the wording changes above.
        auto shown = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            return !present.count(name) && text::contains(picture, name);
        });
        if (shown == names.end()) {
            continue;
        }
        const std::string remote_name = *shown;
        // Replaces the far-end view with the listener's reaction. The remote name stays in the
        // text, but in the form "只通过声音参与", which the picture-based character check cuts out, so
        // the caller is not counted as visible.
        segment["image"] =
            Readers::_join_prompt({member(segment, "scene_name"), local_name + "接听远程声音后的反应镜头",
                                   remote_name + "只通过声音参与，不出镜，不使用分屏"});
        segment["action"] = local_name + "保持当前接听动作，听完后作出克制反应";
        segment["performance"] = local_name + "的表情和呼吸随对话自然变化";
        // Leaves a mark on shots whose picture was replaced; shots with only wording changes do
        // not get it.
        segment["remote_visual_auto_corrected"] = true;
    }
    return unit;
}

// ---- scoping ------------------------------------------------------------------------------------

Json& AssetClosure::_scope_assets_to_visible_content(Json& unit, const Json& dossier) {
    if (!unit.is_object()) {
        return unit;
    }
    const std::string picture_key = SceneVocabulary::_unit_picture_key(unit);
    std::set<std::string> visible_ids;
    // When this list is missing or empty, each CHARACTER binding is dropped below, so it must be
    // filled before this method runs.
    for (const auto& id : list_member(unit, "script_visible_character_ids")) {
        std::string value = trimmed(id);
        if (!value.empty()) {
            visible_ids.insert(std::move(value));
        }
    }
    std::set<std::string> used_locations;
    for (const auto& segment : list_member(unit, "segments")) {
        std::string id = trimmed(member(segment, "scene_id"));
        if (!id.empty()) {
            used_locations.insert(std::move(id));
        }
    }
    Json kept = Json::array();
    std::set<std::string> identities;
    long long number = 0;
    for (const auto& binding : list_member(unit, "asset_bindings")) {
        if (!binding.is_object()) {
            continue;
        }
        const std::string type = upper_of(member(binding, "asset_type"));
        const std::string id = trimmed(member(binding, "asset_id"));
        if (type == "CHARACTER" && !visible_ids.count(id)) {
            continue;
        }
        // If no shot carries a scene_id, nothing tells used locations from unused ones, so the
        // filter is skipped and they stay.
        if (type == "LOCATION" && !used_locations.empty() && !used_locations.count(id)) {
            continue;
        }
        // Only a JSON true waives the picture test. Other props must appear in the picture by
        // their own name, or by the name or an alias from the dossier.
        if (type == "PROP" && member(binding, "script_evidenced_visible") != Json(true)) {
            std::vector<std::string> keys = dossier_prop_keys(dossier, binding);
            keys.push_back(name_key(member(binding, "name")));
            if (!any_key_in(keys, picture_key)) {
                continue;
            }
        }
        // Duplicates are recognised by type and id, or by type and name key when the id is empty,
        // as in "PROP|P1" and "PROP|#铜钥匙". The "#" keeps a name from being taken for an id. The
        // first binding wins, so earlier steps take precedence over later ones.
        std::string identity = type + "|" + (id.empty() ? "#" + name_key(member(binding, "name")) : id);
        if (!identities.insert(identity).second) {
            continue;
        }
        Json copy = binding;
        // Numbers run from 1 without gaps over the kept bindings: if the second of four is
        // dropped, the others become 1, 2 and 3 in their old order.
        copy["reference_no"] = ++number;
        kept.push_back(std::move(copy));
    }
    unit["asset_bindings"] = std::move(kept);
    // Filtering may have removed locations, so the shots are assigned again from the bindings that
    // remain.
    SceneBinding::_assign_single_location_to_segments(unit);
    return unit;
}

Json& AssetClosure::_ensure_visible_asset_references(Json& unit, const Json& dossier) {
    if (!unit.is_object()) {
        return unit;
    }
    // Uses find so that a unit without bindings is returned unchanged instead of gaining an empty
    // key.
    auto bindings = unit.find("asset_bindings");
    if (bindings == unit.end() || !bindings->is_array()) {
        return unit;
    }
    std::vector<Json> picture_parts;
    for (const auto& segment : list_member(unit, "segments")) {
        picture_parts.push_back(member(segment, "image"));
        picture_parts.push_back(member(segment, "action"));
    }
    const std::string picture_key = name_key(Json(Readers::_join_prompt(picture_parts)));
    std::vector<std::string> order;
    // Gathers the bindings of one prop, such as its base and state versions, under its id or else
    // its name. The pointers stay valid because the binding list is not resized here; order keeps
    // the groups in binding order, which the map would lose.
    std::map<std::string, std::vector<Json*>> groups;
    for (auto& binding : *bindings) {
        if (!is_asset_type(binding, "PROP")) {
            continue;
        }
        std::string id = trimmed(member(binding, "asset_id"));
        std::string group = id.empty() ? "#" + name_key(member(binding, "name")) : id;
        if (!groups.count(group)) {
            order.push_back(group);
        }
        groups[group].push_back(&binding);
    }
    for (const auto& group : order) {
        const std::vector<Json*>& rows = groups[group];
        // The dossier entry is looked up through the first row only, while each row adds its own
        // name and aliases, so a mention of any version counts for the whole group.
        std::vector<std::string> keys = dossier_prop_keys(dossier, *rows.front());
        for (const Json* row : rows) {
            for (const auto& key : SceneVocabulary::_asset_visual_aliases(*row)) {
                keys.push_back(key);
            }
            keys.push_back(name_key(member(*row, "name")));
        }
        // A missing flag counts as enabled. One enabled row is enough to leave the group alone,
        // because the prop then already has a reference in the video.
        bool in_video = std::any_of(rows.begin(), rows.end(), [](const Json* row) {
            auto flag = row->find("use_in_video");
            return flag == row->end() || !py::is_falsy(*flag);
        });
        if (in_video || !any_key_in(keys, picture_key)) {
            continue;
        }
        // Only one row of the group is switched on. A PROP_STATE row is preferred over the first
        // row: given a disabled PROP_REFERENCE followed by a disabled PROP_STATE, the second is
        // enabled and the first stays off.
        auto state = std::find_if(rows.begin(), rows.end(), [](const Json* row) {
            return upper_of(member(*row, "asset_role")) == "PROP_STATE";
        });
        Json& chosen = state != rows.end() ? **state : *rows.front();
        chosen["use_in_video"] = true;
        chosen["requires_reference"] = true;
        chosen["auto_enabled_for_visible_prop"] = true;
        chosen["reason"] = Readers::_join_prompt(
            {member(chosen, "reason"), "该道具在当前画面中清晰可见，软件已自动启用其参考图"});
    }
    return unit;
}

} // namespace zorvan::storyboard
