/*
 * Turns a dossier into a list of master image entries, and rewrites the asset bindings of each
 * unit into image tasks that depend on those masters. The library is built from the dossier alone;
 * a separate rebuild step then lays the image paths of a saved workspace over it. Expansion builds
 * its own library once per run, indexes it, passes every binding through expand_binding, and lets
 * finish_unit remove duplicates, sort and number the result. The (asset_id, state_name) key ties
 * these parts together: it finds masters, names dependencies, spots duplicates and matches saved
 * entries. Nothing is kept between calls, and the units are the one input that is modified.
 */
#include "services/storyboard/assets/asset_library.h"

#include "core/text.h"
#include "services/storyboard/knowledge/asset_prompt_text.h"
#include "services/storyboard/knowledge/character_identity.h"
#include "services/storyboard/knowledge/visual_style.h"
#include "services/storyboard/prompts/asset_prompts.h"
#include "services/storyboard/prompts/character_prompts.h"
#include "services/storyboard/records/dossier_records.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

namespace {

using Key = std::pair<std::string, std::string>;

// Upper-cases enum-like values so that "template" and "TEMPLATE" compare equal. The reuse_policy
// tests don't go through it and therefore match the exact spelling "ONE_OFF".
std::string upper_text(const Json& value) {
    return text::to_upper(text_of(value));
}

std::string landmarks_text(const Json& location) {
    return text::join(Readers::_string_list(member(location, "fixed_landmarks")), "、");
}

// These names are handed to the location sanitizer and to the prop fact builder. Nameless
// characters are left out, so no empty string reaches them as a name.
std::vector<std::string> character_names(const Json& dossier) {
    std::vector<std::string> names;
    for (const auto& character : list_member(dossier, "characters")) {
        std::string name = text_of(member(character, "name"));
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// Builds the one identity master of a character. When the settled character has no base_age, the
// whole appearance text is passed in the age argument instead. use_in_video is false, and
// expand_binding keeps it so: the master serves as the reference its state versions depend on.
Json character_entry(const Json& character) {
    std::string appearance = CharacterIdentity::_character_master_appearance_facts(character);
    std::string kind = CharacterIdentity::_character_kind(character);
    std::string age = text_of(member(CharacterIdentity::_settle_character_for_master(character), "base_age"));
    // Identity masters carry no project style: the face is drawn once for every look of the show.
    std::string prompt = CharacterPrompts::_character_sheet_prompt(
        appearance, "", false, kind, age.empty() ? Json(appearance) : Json(age));
    // Only a null value gets the default of 3; any other value, even one of another type, is
    // passed on as it is.
    const Json& views = member(character, "required_views");
    return Json{{"asset_id", text_of(member(character, "asset_id"))},
                {"asset_type", "CHARACTER"},
                {"asset_role", "CHARACTER_MASTER"},
                {"name", text_of(member(character, "name"))},
                {"state_name", AssetLibrary::CHARACTER_MASTER_STATE},
                {"character_kind", kind},
                {"required_views", views.is_null() ? Json(3) : views},
                {"image_prompt", prompt},
                {"consistency_anchor", ""},
                {"negative_prompt", text_of(member(character, "negative_prompt"))},
                {"source_evidence", text_of(member(character, "source_evidence"))},
                {"preparation_status", "PENDING_IMAGE"},
                {"reference_image_path", ""},
                {"use_in_video", false}};
}

Json location_entry(const Json& location, const Json& view, const std::string& style,
                    const std::vector<std::string>& names) {
    std::string name = text_of(member(location, "name"));
    std::string view_id = text_of(member(view, "view_id"));
    std::string label = text_of(member(view, "label"));
    // The wording shown in the prompt falls back from the label to the view id and then to a fixed
    // entrance direction, so the sentence below never has a gap.
    std::string shown = !label.empty() ? label : !view_id.empty() ? view_id : std::string("入口方向");
    std::string layout = text_of(member(location, "spatial_layout"));
    std::string view_facts = CharacterPrompts::_state_fact_text(
        AssetPrompts::_sanitize_location_prompt(member(view, "prompt"), names), "LOCATION");
    std::string prompt = Readers::_join_prompt(
        {style,
         (name.empty() ? std::string("当前场景") : name) + "，" + shown +
             "的空场景全景，清楚展示出入口、固定陈设和空间纵深",
         view_facts, text::is_blank(layout) ? std::string() : "固定空间布局：" + layout,
         "空场景，无人物；同一场景的不同视角必须共享完全一致的门窗、道路、柜台、家具和固定地标。"});
    // The anchor is composed against the finished prompt, so the prompt has to be complete before
    // this call.
    std::string anchor = AssetPromptText::_compose_consistency_anchor(
        {AssetPromptText::_strip_identity_lock_text(member(location, "consistency_anchor")),
         landmarks_text(location)},
        prompt);
    // The state name follows the label key, the view id standing in only when there is no label key.
    std::string state_label = view.contains("label") ? label : (view_id.empty() ? "VIEW_A" : view_id);
    return Json{{"asset_id", text_of(member(location, "asset_id"))},
                {"asset_type", "LOCATION"},
                {"asset_role", "SCENE_MASTER_VIEW"},
                {"name", name},
                {"state_name", std::string(AssetLibrary::SCENE_MASTER_STATE_PREFIX) + state_label},
                {"view_id", view_id.empty() ? std::string("VIEW_A") : view_id},
                {"image_prompt", prompt},
                {"consistency_anchor", anchor},
                {"negative_prompt", text_of(member(location, "negative_prompt"))},
                {"source_evidence", text_of(member(location, "source_evidence"))},
                {"preparation_status", "PENDING_IMAGE"},
                {"reference_image_path", ""},
                {"requires_reference", true},
                {"use_in_video", true}};
}

Json prop_entry(const Json& prop, const std::string& style, const std::vector<std::string>& names) {
    std::string name = text_of(member(prop, "name"));
    // The fact builder takes an asset next to the prop, so a small one is made here with just the
    // name and the master prompt.
    Json asset = {{"name", name}, {"image_prompt", member(prop, "master_prompt")}};
    std::string prompt = AssetPrompts::_prop_sheet_prompt(
        AssetPrompts::_prop_visual_facts(prop, asset, Json(), style, true, names), style);
    std::string anchor = AssetPromptText::_compose_consistency_anchor(
        {AssetPromptText::_strip_identity_lock_text(member(prop, "consistency_anchor")),
         member(prop, "size_reference")},
        prompt);
    // Without aliases the prop's own name becomes the single alias, as a one-element array.
    const Json& aliases = member(prop, "visual_aliases");
    return Json{{"asset_id", text_of(member(prop, "asset_id"))},
                {"asset_type", "PROP"},
                {"asset_role", "PROP_MASTER"},
                {"name", name},
                {"state_name", AssetLibrary::PROP_MASTER_STATE},
                {"visual_aliases", aliases.is_null() ? Json::array({name}) : aliases},
                {"image_prompt", prompt},
                {"consistency_anchor", anchor},
                {"negative_prompt", text_of(member(prop, "negative_prompt"))},
                {"source_evidence", text_of(member(prop, "source_evidence"))},
                {"preparation_status", "PENDING_IMAGE"},
                {"reference_image_path", ""},
                {"use_in_video", true}};
}

// A dependency holds only the two key fields of a task, not a copy of it. Take it after asset_id
// and state_name are final, or it will name a task that doesn't exist.
Json dependency(const Json& task) {
    return Json{{"asset_id", member(task, "asset_id")}, {"state_name", member(task, "state_name")}};
}

// What one run's expansion reads of the dossier, prepared once.
struct ExpansionContext {
    const Json& dossier;
    Json library;
    std::map<Key, std::size_t> library_index; // first entry of a key
    std::string style;
    std::string cross_genre;
    std::vector<std::string> names;

    // Returns nullptr when no master has this id and state; callers then fall back to a task
    // without dependencies.
    const Json* library_entry(const std::string& asset_id, std::string_view state) const {
        auto found = library_index.find({asset_id, std::string(state)});
        return found == library_index.end() ? nullptr : &library[found->second];
    }
};

// A type outside these three yields nullptr, so no descriptor is looked up and expand_binding
// takes its branch for bindings without one.
const char* descriptor_list(const std::string& asset_type) {
    if (asset_type == "CHARACTER") {
        return "characters";
    }
    if (asset_type == "LOCATION") {
        return "locations";
    }
    if (asset_type == "PROP") {
        return "props";
    }
    return nullptr;
}

// Reads image_prompt from the binding itself, so the final prompt must be stored first. A later
// change of the prompt would leave the anchor composed against the old text.
void reduce_anchor(Json& binding, const std::vector<Json>& parts) {
    binding["consistency_anchor"] =
        AssetPromptText::_compose_consistency_anchor(parts, text_of(member(binding, "image_prompt")));
}

// The single reference task of a place that gets no long-term masters.
void make_scene_reference(Json& binding, const Json* descriptor, const ExpansionContext& run,
                          const Json& unit, const char* reason) {
    binding["decision"] = "NEW";
    binding["asset_role"] = "SCENE_REFERENCE";
    binding["state_name"] = "场景参考";
    binding["requires_reference"] = true;
    binding["preparation_status"] = "PENDING_IMAGE";
    binding["use_in_video"] = true;
    binding["reason"] = reason;
    // The role, state name and decision are set before this call because the composer receives the
    // whole binding; the anchor comes last because it depends on the prompt made here.
    binding["image_prompt"] = AssetPrompts::_compose_binding_image_prompt(binding, run.dossier, unit);
    reduce_anchor(binding, {descriptor ? landmarks_text(*descriptor) : std::string(),
                            member(binding, "consistency_anchor")});
}

// Appends zero, one or several tasks to produced for one input binding. Masters are pushed before
// the version that depends on them, and finish_unit relies on that order when it sorts. Duplicate
// masters are expected here, since each binding of the same asset pushes its own copy.
void expand_binding(const Json& source, const Json& unit, const ExpansionContext& run, Json& produced) {
    if (!source.is_object()) {
        return; // not a binding at all
    }
    // Works on a copy, so the unit handed to the prompt builders still shows its bindings as they
    // came in.
    Json binding = source;
    std::string asset_type = upper_text(member(binding, "asset_type"));
    // A binding without a type is handled as a prop in the branches below; the default stays in
    // this local variable and isn't written to the binding.
    if (asset_type.empty()) {
        asset_type = "PROP";
    }
    const Json* descriptor = nullptr;
    if (const char* list = descriptor_list(asset_type)) {
        descriptor = DossierRecords::_find_descriptor(list_member(run.dossier, list),
                                                      member(binding, "asset_id"), member(binding, "name"));
    }

    // NO_ASSET passes through unchanged for characters and props, but not for locations: they
    // become a scene reference with decision NEW, whether or not the dossier knows the place.
    if (upper_text(member(binding, "decision")) == "NO_ASSET") {
        if (asset_type == "LOCATION") {
            make_scene_reference(binding, descriptor, run, unit,
                                 "实际物理场景必须建立参考图，以保持空间、门窗、家具和光线连续。");
        }
        produced.push_back(std::move(binding));
        return;
    }

    // An asset the dossier doesn't describe has no master to derive from, so it becomes a single
    // task with an empty depends_on and a prompt made from the binding's own text.
    if (!descriptor) {
        binding["state_name"] = DossierRecords::_chinese_state(member(binding, "state_name"));
        if (asset_type == "CHARACTER") {
            binding["asset_role"] = "CHARACTER_TEMPLATE";
        } else if (asset_type == "PROP") {
            binding["asset_role"] = "ORDINARY_PROP";
        }
        binding["use_in_video"] = true;
        binding["depends_on"] = Json::array();
        if (asset_type == "LOCATION") {
            binding["asset_role"] = "SCENE_REFERENCE";
            binding["state_name"] = "场景参考";
            binding["requires_reference"] = true;
            binding["preparation_status"] = "PENDING_IMAGE";
            binding["decision"] = "NEW";
            // The sanitized text has to be stored first, because the composer on the next step
            // reads image_prompt from the binding and its result then replaces it.
            binding["image_prompt"] =
                AssetPrompts::_sanitize_location_prompt(member(binding, "image_prompt"), run.names);
            binding["image_prompt"] = AssetPrompts::_compose_binding_image_prompt(binding, run.dossier, unit);
        } else if (asset_type == "CHARACTER") {
            // The facts come from the binding's prompt, or from its state name when the prompt is
            // empty. If neither yields facts, a fixed phrase for the current plot state is used,
            // so the sheet prompt isn't built from an empty description.
            std::string prompt = text_of(member(binding, "image_prompt"));
            std::string facts = CharacterPrompts::_state_fact_text(
                prompt.empty() ? member(binding, "state_name") : Json(prompt), "CHARACTER");
            binding["image_prompt"] = CharacterPrompts::_character_sheet_prompt(
                facts.empty() ? std::string("当前剧情状态") : facts, run.style, true);
        } else if (asset_type == "PROP") {
            binding["image_prompt"] = AssetPrompts::_compose_binding_image_prompt(binding, run.dossier, unit);
        }
        reduce_anchor(binding, {member(binding, "consistency_anchor")});
        produced.push_back(std::move(binding));
        return;
    }

    const std::string asset_id = text_of(member(*descriptor, "asset_id"));
    // The lookup may have matched by name, so the descriptor's id replaces the one in the binding.
    // Otherwise the task could carry a different key from its master.
    binding["asset_id"] = asset_id;
    // The wording before normalization is kept because the character facts and the prop state test
    // below prefer it; the normalized name serves when the raw one is empty.
    const std::string raw_state = text_of(member(binding, "state_name"));
    binding["state_name"] = DossierRecords::_chinese_state(raw_state);

    if (asset_type == "CHARACTER") {
        // The TEMPLATE test mirrors the one in _master_asset_library, which creates no master at
        // that level. Such a character keeps its own prompt and depends on nothing.
        const Json* master = upper_text(member(*descriptor, "master_level")) == "TEMPLATE"
                                 ? nullptr
                                 : run.library_entry(asset_id, AssetLibrary::CHARACTER_MASTER_STATE);
        if (!master) {
            binding["asset_role"] = "CHARACTER_TEMPLATE";
            binding["depends_on"] = Json::array();
            binding["use_in_video"] = true;
            produced.push_back(std::move(binding));
            return;
        }
        // One character binding yields two tasks: the master, and a state version whose prompt is
        // rebuilt from the descriptor, the raw state and the unit. The state version carries the
        // project style, while the master was drawn without it.
        Json master_task = AssetLibrary::_binding_from_master(*master);
        master_task["decision"] = "NEW";
        master_task["reason"] = "先锁定人物五官、发型和基础体型，后续年龄、换装和伤势均从此母版派生。";
        binding["asset_role"] = "CHARACTER_STATE";
        binding["depends_on"] = Json::array({dependency(master_task)});
        binding["use_in_video"] = true;
        std::string name = text_of(member(binding, "name"));
        std::string facts = CharacterPrompts::_character_state_visual_facts(
            *descriptor, raw_state.empty() ? member(binding, "state_name") : Json(raw_state),
            member(binding, "image_prompt"), unit,
            name.empty() ? text_of(member(*descriptor, "name")) : name);
        std::string prompt = CharacterPrompts::_character_sheet_prompt(facts, run.style, true);
        binding["image_prompt"] = prompt;
        binding["consistency_anchor"] = CharacterIdentity::_character_master_anchor(*descriptor, prompt);
        produced.push_back(std::move(master_task));
        produced.push_back(std::move(binding));
        return;
    }

    if (asset_type == "LOCATION") {
        // One-off places have no entries in the library, so they get a single self-contained
        // reference. This test has to agree with the one in _master_asset_library.
        if (text_of(member(*descriptor, "reuse_policy")) == "ONE_OFF") {
            binding["depends_on"] = Json::array();
            make_scene_reference(binding, descriptor, run, unit,
                                 "实际物理场景必须建立参考图；一次性场景只是不进入全剧长期资产库。");
            produced.push_back(std::move(binding));
            return;
        }
        const std::string anchor =
            AssetPromptText::_strip_identity_lock_text(member(*descriptor, "consistency_anchor"));
        const std::string landmarks = landmarks_text(*descriptor);
        // Null means "none yet" for both. The views form a chain: with views A, B and C, A depends
        // on nothing, B on A and C on B, while the scene state added after the loop depends on A.
        Json first_view;
        Json previous;
        // Scans the library instead of using the index because the index needs an exact state
        // name, and a place has one entry per view, each with its own.
        for (const auto& entry : run.library) {
            if (text_of(member(entry, "asset_id")) != asset_id ||
                text_of(member(entry, "asset_role")) != "SCENE_MASTER_VIEW") {
                continue;
            }
            Json task = AssetLibrary::_binding_from_master(entry);
            task["decision"] = "NEW";
            task["requires_reference"] = true;
            task["depends_on"] = previous.is_null() ? Json::array() : Json::array({previous});
            reduce_anchor(task, {anchor, landmarks});
            task["reason"] = "该物理场景在定稿剧本中重复出现，建立不绑定昼夜、天气和剧情损坏的长期空间模板。";
            // location_entry sets this flag to true, so it's cleared here: in the unit, the scene
            // state carries the video and the views serve as its references.
            task["use_in_video"] = false;
            previous = dependency(task);
            if (first_view.is_null()) {
                first_view = previous;
            }
            produced.push_back(std::move(task));
        }
        // A reusable place with no view prompts has no library entries. It stays one temporary
        // scene with its own prompt.
        if (first_view.is_null()) {
            binding["asset_role"] = "TEMPORARY_SCENE";
            binding["depends_on"] = Json::array();
            binding["use_in_video"] = true;
            produced.push_back(std::move(binding));
            return;
        }
        binding["asset_role"] = "SCENE_STATE";
        binding["decision"] = "STATE";
        // The state name comes from the unit's time and light, not from the binding. Two bindings
        // of one place in the same unit therefore get the same key, and finish_unit keeps the
        // first.
        binding["state_name"] =
            "当前状态·" + DossierRecords::_scene_state_label(member(unit, "time_and_light"));
        binding["depends_on"] = Json::array({first_view});
        binding["requires_reference"] = true;
        binding["use_in_video"] = true;
        binding["reason"] =
            "该场景重复出现；空间结构沿用模板，本状态版只表现当前剧情的时间、天气、灯光、季节和损坏情况。";
        binding["image_prompt"] = AssetPrompts::_compose_binding_image_prompt(binding, run.dossier, unit);
        reduce_anchor(binding, {anchor, landmarks});
        produced.push_back(std::move(binding));
        return;
    }

    // Only props get this far: a descriptor exists just for the three known types, and characters
    // and locations have returned above. Ordinary props have no master in the library and stay
    // single tasks.
    const Json* master = asset_type == "PROP" && upper_text(member(*descriptor, "importance")) != "ORDINARY"
                             ? run.library_entry(asset_id, AssetLibrary::PROP_MASTER_STATE)
                             : nullptr;
    if (!master) {
        binding["asset_role"] = "ORDINARY_PROP";
        binding["depends_on"] = Json::array();
        binding["use_in_video"] = true;
        produced.push_back(std::move(binding));
        return;
    }
    Json master_task = AssetLibrary::_binding_from_master(*master);
    master_task["decision"] = "NEW";
    master_task["reason"] = "先锁定道具外形、材质、颜色和尺寸比例。";
    const std::string raw = raw_state.empty() ? text_of(member(binding, "state_name")) : raw_state;
    // Reduces the wording to a state of the prop itself. An empty result leaves the normalized
    // state name from above in the binding.
    const std::string state = DossierRecords::_intrinsic_prop_state_name(raw.empty() ? "基础状态" : raw);
    if (!state.empty()) {
        binding["state_name"] = state;
    }
    // In this case the binding is dropped and the master alone is pushed, cleared for use in video
    // because no state version will take its place.
    if (DossierRecords::_is_base_state(state) || !DossierRecords::_prop_state_is_visual(state)) {
        // Holding, placing or operating the prop is the shot's business, not a new look of the prop.
        master_task["use_in_video"] = true;
        // The reason is replaced only when the raw wording wasn't already a base state, that is,
        // when a described state was really left out.
        if (!DossierRecords::_is_base_state(raw)) {
            master_task["reason"] =
                "当前描述属于持握、摆放或操作动作，不建立独立道具状态版；动作由分镜执行。";
        }
        produced.push_back(std::move(master_task));
        return;
    }
    // prop_entry sets this flag to true. Here the state version is what the video uses, so the
    // master is reduced to its reference.
    master_task["use_in_video"] = false;
    binding["asset_role"] = "PROP_STATE";
    binding["depends_on"] = Json::array({dependency(master_task)});
    binding["use_in_video"] = true;
    binding["image_prompt"] = AssetPrompts::_compose_binding_image_prompt(binding, run.dossier, unit);
    reduce_anchor(binding,
                  {AssetPromptText::_strip_identity_lock_text(member(*descriptor, "consistency_anchor")),
                   member(*descriptor, "size_reference")});
    produced.push_back(std::move(master_task));
    produced.push_back(std::move(binding));
}

// The smallest rank comes first. Any other type gets 9 and lands after the three known ones.
int type_rank(const Json& binding) {
    std::string type = text::to_upper(Readers::_as_text(member(binding, "asset_type")));
    if (type == "CHARACTER") {
        return 0;
    }
    if (type == "LOCATION") {
        return 1;
    }
    if (type == "PROP") {
        return 2;
    }
    return 9;
}

// Duplicates go first, then sorting, then numbering; numbering any earlier would leave gaps or
// numbers out of order.
Json finish_unit(const Json& produced, const ExpansionContext& run) {
    std::vector<Json> kept;
    std::vector<Key> seen;
    for (const auto& binding : produced) {
        Key key = WorkspaceRecords::_asset_state_key(binding);
        // The first task of a key wins with all its fields, including reason and use_in_video. Two
        // states of one character push the same master twice, and the second copy is dropped here.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            continue;
        }
        seen.push_back(key);
        Json task = binding;
        // Every task gets the project's forbidden elements added to its own negative prompt,
        // whichever branch produced it.
        task["negative_prompt"] =
            AssetPrompts::_compact_asset_negative_prompt({member(task, "negative_prompt"), run.cross_genre});
        reduce_anchor(task, {member(task, "consistency_anchor")});
        kept.push_back(std::move(task));
    }
    // Names compare as UTF-8 bytes, which is code-point order.
    std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
        // Sorts by type, then character masters before other roles, then name. Characters X and Y
        // give X master, Y master, X state, Y state. Locations and props have no such role step:
        // the stable sort keeps a master ahead of its state version when both have the same name.
        auto rank = [](const Json& binding) {
            return std::make_tuple(type_rank(binding),
                                   Readers::_as_text(member(binding, "asset_role")) == "CHARACTER_MASTER" ? 0
                                                                                                          : 1,
                                   Readers::_as_text(member(binding, "name")));
        };
        return rank(a) < rank(b);
    });
    Json out = Json::array();
    int number = 0;
    for (auto& task : kept) {
        // Overwrites the 0 set by _binding_from_master as well as any number the input binding
        // carried.
        task["reference_no"] = ++number;
        out.push_back(std::move(task));
    }
    return out;
}

} // namespace

Json AssetLibrary::_master_asset_library(const Json& dossier) {
    // The style goes into location and prop entries; character entries are built without it.
    const std::string style = VisualStyle::_asset_style_text(dossier);
    const std::vector<std::string> names = character_names(dossier);
    Json library = Json::array();
    for (const auto& character : list_member(dossier, "characters")) {
        if (character.is_object() && upper_text(member(character, "master_level")) != "TEMPLATE") {
            library.push_back(character_entry(character));
        }
    }
    for (const auto& location : list_member(dossier, "locations")) {
        if (!location.is_object() || text_of(member(location, "reuse_policy")) == "ONE_OFF") {
            continue;
        }
        // A view that isn't an object is treated as an empty one and still yields an entry:
        // view_id "VIEW_A", state name "空间母版·VIEW_A" and the entrance direction in the prompt.
        for (const auto& view : list_member(location, "view_prompts")) {
            library.push_back(
                location_entry(location, view.is_object() ? view : Json::object(), style, names));
        }
    }
    for (const auto& prop : list_member(dossier, "props")) {
        if (prop.is_object() && upper_text(member(prop, "importance")) != "ORDINARY") {
            library.push_back(prop_entry(prop, style, names));
        }
    }
    return library;
}

Json AssetLibrary::_rebuild_master_asset_library(const Json& workspace, const Json& dossier,
                                                 bool preserve_bound_images) {
    // Both maps point into the workspace, which stays unchanged during the call. Assignment lets a
    // later saved entry replace an earlier one with the same key.
    std::map<Key, const Json*> by_state;
    std::map<Key, const Json*> by_view;
    for (const auto& saved : list_member(workspace, "asset_library")) {
        if (!saved.is_object()) {
            continue;
        }
        by_state[WorkspaceRecords::_asset_state_key(saved)] = &saved;
        std::string view_id = Readers::_as_text(member(saved, "view_id"));
        if (Readers::_as_text(member(saved, "asset_role")) == "SCENE_MASTER_VIEW" &&
            !text::is_blank(view_id)) {
            by_view[{Readers::_as_text(member(saved, "asset_id")), view_id}] = &saved;
        }
    }
    Json library = _master_asset_library(dossier);
    if (!preserve_bound_images) {
        return library;
    }
    for (auto& entry : library) {
        const Json* saved = nullptr;
        auto found = by_state.find(WorkspaceRecords::_asset_state_key(entry));
        if (found != by_state.end()) {
            saved = found->second;
        } else if (Readers::_as_text(member(entry, "asset_role")) == "SCENE_MASTER_VIEW") {
            // The state name contains the view label, so a relabelled view no longer matches by
            // state. If VIEW_B changes from "北侧" to "窗边", its image is still found through the
            // asset id and VIEW_B.
            auto view = by_view.find(
                {Readers::_as_text(member(entry, "asset_id")), Readers::_as_text(member(entry, "view_id"))});
            if (view != by_view.end()) {
                saved = view->second;
            }
        }
        if (!saved) {
            continue;
        }
        // Only the path is taken from the saved entry; prompts and anchors stay as freshly built.
        // A saved entry found by state but with a blank path leaves the new one pending, without a
        // second try by view id.
        std::string path = Readers::_as_text(member(*saved, "reference_image_path"));
        if (!text::is_blank(path)) {
            entry["reference_image_path"] = path;
            entry["preparation_status"] = "BOUND";
        }
    }
    return library;
}

// Edits the units in place and returns the same reference. Anything but an array comes back
// untouched, and array elements that aren't objects are skipped.
Json& AssetLibrary::_expand_master_assets(Json& units, const Json& dossier) {
    if (!units.is_array()) {
        return units;
    }
    // The library comes straight from the dossier, not from a workspace, so master tasks start
    // with PENDING_IMAGE and an empty image path.
    ExpansionContext run{
        dossier,
        _master_asset_library(dossier),
        {},
        VisualStyle::_asset_style_text(dossier),
        text::join(Readers::_string_list(member(member(dossier, "style_profile"), "forbidden_elements")),
                   "、"),
        character_names(dossier)};
    for (std::size_t i = 0; i < run.library.size(); ++i) {
        // emplace keeps the first entry of a repeated key, unlike the saved-entry maps above,
        // where the last one counts.
        run.library_index.emplace(WorkspaceRecords::_asset_state_key(run.library[i]), i);
    }
    for (auto& unit : units) {
        if (!unit.is_object()) {
            continue;
        }
        // Results are gathered separately and stored after the loop, so the list being read
        // doesn't change and each expansion sees the unit's input bindings.
        Json produced = Json::array();
        for (const auto& binding : list_member(unit, "asset_bindings")) {
            expand_binding(binding, unit, run, produced);
        }
        unit["asset_bindings"] = finish_unit(produced, run);
    }
    return units;
}

// Fields not set here, such as use_in_video and the image fields, come from the entry. Callers
// overwrite the general reason with their own and set use_in_video where the entry's value doesn't
// fit.
Json AssetLibrary::_binding_from_master(const Json& entry) {
    Json task = entry.is_object() ? entry : Json::object();
    task["decision"] = "NEW";
    task["reason"] = "本剧长期复用的基础资产。";
    task["evidence_basis"] = "SOURCE_EXPLICIT";
    task["reference_no"] = 0;
    const Json& depends_on = member(entry, "depends_on");
    // Guarantees an array even when the entry has no depends_on, as is the case for entries built
    // by this library.
    task["depends_on"] = depends_on.is_array() ? depends_on : Json::array();
    return task;
}

} // namespace zorvan::storyboard
