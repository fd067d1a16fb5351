/*
 * Keeps the physical objects of a storyboard stable from unit to unit, working on JSON units and
 * the project's visual dossier. One pass walks the units in order and carries the phone of a
 * running call forward, rewriting prop bindings and segment texts until the call ends, so the
 * result depends on the order of the units. A second operation works on a single unit: it ties
 * bindings to local entries, adds the props and places its pictures show, numbers the bindings and
 * then has the checks and prompt blocks rebuilt. A last one turns recorded image paths into
 * existing files under the project root.
 */
#include "services/storyboard/units/device_continuity.h"

#include "core/files.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/project/project_context.h"
#include "services/storyboard/assets/visual_dossier.h"
#include "services/storyboard/knowledge/character_states.h"
#include "services/storyboard/knowledge/scene_vocabulary.h"
#include "services/storyboard/prompts/copy_prompt.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/units/scene_binding.h"
#include "services/storyboard/units/unit_checks.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

namespace zorvan::storyboard {

namespace {

namespace fs = std::filesystem;

using text::contains_any;

// Serves two tests that must agree: which dossier props count as phones, and which prop bindings
// of a unit are taken out while a call runs on another device.
const std::vector<std::string>& PHONE_MARKERS() {
    static const std::vector<std::string> words = {"座机",     "手机",   "老年机",   "电话机", "按键机",
                                                   "移动电话", "智能机", "公用电话", "听筒"};
    return words;
}

// ---- telephone devices ------------------------------------------------------------------------

struct Device {
    std::string id;   // trimmed asset id
    std::string name; // text of the name
    // Set by a mobile marker in the name or an alias. It picks the rewriting rule in
    // device_wording: a mobile device replaces landline words, a landline replaces the aliases of
    // mobile devices.
    bool mobile = false;
    std::vector<std::string> aliases; // longest first; equal lengths keep name-then-alias order
    // The wording written into segment texts in place of another handset.
    std::string label;
};

// Collects the dossier props whose name or aliases contain a phone marker, in dossier order. That
// order matters later, because named_device settles ties in favour of the earlier device.
std::vector<Device> telephone_devices(const Json& dossier) {
    static const std::vector<std::string> mobile_markers = {"手机", "老年机", "按键机", "移动电话", "智能机"};
    // These words fit any call, so as aliases they would tie a text to an arbitrary device. A prop
    // named just 听筒 still passes the phone filter but ends up with no alias, and its label stays
    // the full name.
    static const std::vector<std::string> generic = {"电话", "话筒", "听筒"};
    std::vector<Device> devices;
    const Json& props = member(dossier, "props");
    if (!props.is_array()) {
        return devices;
    }
    for (const auto& prop : props) {
        if (!prop.is_object()) {
            continue;
        }
        Device device;
        device.id = trimmed(member(prop, "asset_id"));
        device.name = text_of(member(prop, "name"));
        std::vector<std::string> words = {device.name};
        for (auto& alias : Readers::_string_list(member(prop, "visual_aliases"))) {
            words.push_back(std::move(alias));
        }
        // The test covers aliases too, so a prop with an unusual name counts as a phone when one
        // of its aliases says so.
        if (!std::any_of(words.begin(), words.end(),
                         [](const std::string& w) { return contains_any(w, PHONE_MARKERS()); })) {
            continue;
        }
        device.mobile = std::any_of(words.begin(), words.end(),
                                    [](const std::string& w) { return contains_any(w, mobile_markers); });
        // Trimmed, without empty, generic or repeated words, in the order name first and then
        // aliases.
        std::vector<std::string> ordered;
        for (const auto& word : words) {
            std::string alias = text::trim(word);
            if (!alias.empty() && std::find(generic.begin(), generic.end(), alias) == generic.end() &&
                std::find(ordered.begin(), ordered.end(), alias) == ordered.end()) {
                ordered.push_back(std::move(alias));
            }
        }
        // The label is the shortest alias; among equally short ones the first in name-then-alias order.
        device.label = device.name;
        // npos stands for "nothing chosen yet". With the aliases 黑色老年机 and 老年机 the label becomes
        // 老年机; with no alias left the name set above remains.
        std::size_t shortest = std::string::npos;
        for (const auto& alias : ordered) {
            if (shortest == std::string::npos || text::length(alias) < shortest) {
                shortest = text::length(alias);
                device.label = alias;
            }
        }
        device.aliases = ordered;
        // Longest first lets named_device stop at its first hit within a device.
        std::stable_sort(
            device.aliases.begin(), device.aliases.end(),
            [](const std::string& a, const std::string& b) { return text::length(a) > text::length(b); });
        devices.push_back(std::move(device));
    }
    return devices;
}

// The device whose longest occurring alias is the longest; the earlier device on a tie.
const Device* named_device(std::string_view text, const std::vector<Device>& devices) {
    // For the text 拿起老年手机, a device with the alias 手机 scores 2 and one with 老年手机 scores 4, so the
    // second wins. The result points into the given vector, which must outlive it and stay
    // unchanged; null means that no alias occurs.
    const Device* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& device : devices) {
        for (const auto& alias : device.aliases) {
            if (text::contains(text, alias)) {
                std::size_t length = text::length(alias);
                if (!best || length > best_length) {
                    best = &device;
                    best_length = length;
                }
                // The aliases are sorted by length, so the remaining ones of this device cannot
                // score higher.
                break;
            }
        }
    }
    return best;
}

// The replacement comes from a callback instead of a pattern string, so the label goes in as it
// is.
std::string replace_literal(const text::Regex& pattern, const std::string& value, const std::string& with) {
    return pattern.sub(value, [&](const text::Match&) { return with; });
}

// Every mention of another handset in the text becomes the active device.
std::string device_wording(const Json& value, const Device& active, const std::vector<Device>& devices) {
    std::string t = text::trim(Readers::_as_text(value));
    if (t.empty() || active.name.empty()) {
        return t;
    }
    const std::string& label = active.label;
    if (active.mobile) {
        // One pass, in the order of precedence, so that a label is never rewritten again.
        static const text::Regex landline_words(
            "(把(?:老式)?座机听筒放回(?:老式)?座机|把听筒放回(?:老式)?座机)|"
            "(卷曲电话线|电话线)|(?:老式)?座机听筒|(?:老式)?座机|听筒");
        // With the label 老年机, 把听筒放回座机 becomes 结束通话，将老年机从耳边放下, 电话线 becomes 老年机机身边缘, and 座机 becomes
        // 老年机. 座机听筒 has to stand before 座机 in the pattern; otherwise it would match as two words
        // and yield the label twice.
        return landline_words.sub(t, [&](const text::Match& m) {
            if (m.matched(1)) {
                return "结束通话，将" + label + "从耳边放下";
            }
            return m.matched(2) ? label + "机身边缘" : label;
        });
    }
    // Reached for an active landline: only the aliases of mobile devices are gathered, so wording
    // for a second landline stays as written.
    std::vector<std::string> others;
    for (const auto& device : devices) {
        // Compares addresses, so the active device must be an element of this same vector and not
        // a copy.
        if (&device == &active || !device.mobile) {
            continue;
        }
        for (const auto& alias : device.aliases) {
            if (std::find(others.begin(), others.end(), alias) == others.end()) {
                others.push_back(alias);
            }
        }
    }
    if (others.empty()) {
        return t;
    }
    // An alternation takes the first branch that fits. If 手机 came before 手机壳, the latter would
    // turn into the label followed by a stray 壳.
    std::stable_sort(others.begin(), others.end(), [](const std::string& a, const std::string& b) {
        return text::length(a) > text::length(b);
    });
    std::vector<std::string> escaped;
    for (const auto& alias : others) {
        // Aliases are dossier text and may contain characters with a meaning in a pattern, such as
        // brackets or dots.
        escaped.push_back(text::Regex::escape(alias));
    }
    return replace_literal(text::Regex(text::join(escaped, "|")), t, label);
}

// The stand-by binding for a call whose device has not been bound by any unit of the chain so far.
// It carries no image path, hence the status MISSING_REFERENCE.
Json device_binding(const Device& device) {
    return Json{{"asset_id", device.id},
                {"asset_type", "PROP"},
                {"asset_role", "PROP_MASTER"},
                {"name", device.name},
                {"decision", "REUSE"},
                {"state_name", "基础状态"},
                {"reason", "第5步剧本明确了通话设备，相邻分镜继续使用同一物理道具。"},
                {"evidence_basis", "SCRIPT_EXPLICIT"},
                {"preparation_status", "MISSING_REFERENCE"},
                {"use_in_video", true}};
}

// Gives the characters by which a call chain is recognised as belonging to the same people. An
// empty set means the unit does not say who is in it, and the caller then does not end the chain
// on that ground.
std::set<std::string> character_ids(const Json& unit) {
    std::set<std::string> ids;
    const Json& bindings = member(unit, "asset_bindings");
    if (bindings.is_array()) {
        for (const auto& binding : bindings) {
            std::string id = trimmed(member(binding, "asset_id"));
            if (binding.is_object() && upper_of(member(binding, "asset_type")) == "CHARACTER" &&
                !id.empty()) {
                ids.insert(std::move(id));
            }
        }
    }
    return ids;
}

// ---- local merge --------------------------------------------------------------------------------

std::set<std::string> substrings(const std::string& key) {
    // Two-character words too common to prove that two texts describe the same object. The list is
    // applied to tokens of length 2 only; a longer token containing one of them still counts.
    static const std::set<std::string> ignored = {
        "中国", "使用", "光线", "写实", "出现", "剧情", "单独", "完整", "展示", "年代", "清晰", "生活",
        "白色", "统一", "老旧", "背景", "自然", "视觉", "一个", "一只", "一致", "人物", "保持", "参考",
        "场景", "基础", "当前", "普通", "材质", "物品", "状态", "画面", "真实", "道具", "镜头"};
    // Slicing works on code points, since cutting UTF-8 bytes would split Chinese characters.
    std::u32string cps = text::to_u32(key);
    std::set<std::string> tokens;
    for (std::size_t size : {4u, 3u, 2u}) {
        // 老式信封 gives 老式信封, then 老式信 and 式信封, then 老式, 式信 and 信封. Adding size to i, rather than
        // subtracting it from the length, keeps keys shorter than the window from wrapping below
        // zero.
        for (std::size_t i = 0; i + size <= cps.size(); ++i) {
            std::string token = text::to_utf8(std::u32string_view(cps).substr(i, size));
            if (size != 2 || !ignored.count(token)) {
                tokens.insert(std::move(token));
            }
        }
    }
    return tokens;
}

// A prop that the step-5 evidence names and whose physical form the pictures show in other words.
bool scripted_variant_visible(const Json& entry, const std::string& picture_key, std::string_view evidence,
                              const std::string& evidence_key) {
    // Two conditions must both hold: the evidence names the prop, and the pictures share at least
    // one token with its description. Words in this list mark the entry as a letter, which gets
    // extra rules for both conditions.
    static const std::vector<std::string> correspondence = {"来信", "最后一封信", "收到的信", "写来的信",
                                                            "纸条及来信"};
    static const text::Regex reading("读信|看信|拆信|展开.{0,4}信|把信从头|摩挲信纸|来信|最后一封信");
    const Json& aliases = member(entry, "visual_aliases");
    std::string corpus = SceneVocabulary::_asset_name_key(
        Json(Readers::_join_prompt({member(entry, "name"), aliases, member(entry, "base_appearance"),
                                    member(entry, "materials"), member(entry, "size_reference")})));
    std::string naming = Readers::_as_text(member(entry, "name")) + " " + Readers::_as_text(aliases);
    const bool letter = contains_any(naming, correspondence);
    // A letter is often drawn as paper or an envelope without being called by its name, so these
    // forms join the description.
    if (letter) {
        corpus += SceneVocabulary::_asset_name_key(Json("信纸 信封 信件 书信"));
    }
    if (corpus.empty() || picture_key.empty()) {
        return false;
    }
    std::set<std::string> keys = SceneVocabulary::_asset_visual_aliases(entry);
    // An alias in the evidence is enough for any prop. A letter also counts as named when the
    // evidence merely has someone reading or opening one, as in 拆信.
    bool named = std::any_of(keys.begin(), keys.end(),
                             [&](const std::string& key) { return text::contains(evidence_key, key); }) ||
                 (letter && reading.contains_in(evidence));
    if (!named) {
        return false;
    }
    // For a 来信 entry with the evidence 拆信 and a picture of 桌上信封, the shared token is 信封, so the
    // prop is taken as visible.
    std::set<std::string> pictured = substrings(picture_key);
    std::set<std::string> described = substrings(corpus);
    return std::any_of(described.begin(), described.end(),
                       [&](const std::string& token) { return pictured.count(token) > 0; });
}

// Turns a project entry into a unit binding that reuses it. Empty texts get the fallbacks given
// here, so the binding has the same keys whatever the entry lacks.
Json local_binding(const Json& entry, std::string_view reason, bool scripted = false) {
    auto text_or = [&](std::string_view key, std::string_view fallback) {
        std::string value = Readers::_as_text(member(entry, key));
        return value.empty() ? std::string(fallback) : value;
    };
    // The path alone decides the status: BOUND when the entry has one, MISSING_REFERENCE when it
    // is blank. Whether the file exists is not looked at here.
    const std::string path = trimmed(member(entry, "reference_image_path"));
    const Json& depends = member(entry, "depends_on");
    Json binding{{"asset_id", trimmed(member(entry, "asset_id"))},
                 {"asset_type", text_or("asset_type", "PROP")},
                 {"asset_role", text_or("asset_role", "")},
                 {"name", text_or("name", "")},
                 {"decision", "REUSE"},
                 {"state_name", text_or("state_name", "基础状态")},
                 {"reason", reason},
                 {"image_prompt", text_or("image_prompt", "")},
                 {"consistency_anchor", text_or("consistency_anchor", "")},
                 {"negative_prompt", text_or("negative_prompt", "")},
                 {"evidence_basis", "SCRIPT_EXPLICIT"},
                 {"reference_image_path", path},
                 {"preparation_status", path.empty() ? "MISSING_REFERENCE" : "BOUND"},
                 {"use_in_video", true},
                 {"depends_on", depends.is_null() ? Json::array() : depends}};
    // Marks a prop accepted through the script evidence, not by its name in the picture. The key
    // is absent in other bindings instead of being false.
    if (scripted) {
        binding["script_evidenced_visible"] = true;
    }
    return binding;
}

bool carries_id(const Json& bindings, const std::string& id) {
    return std::any_of(bindings.begin(), bindings.end(), [&](const Json& binding) {
        return binding.is_object() && trimmed(member(binding, "asset_id")) == id;
    });
}

// The best-scoring record for the context (the earliest on a tie), when it reaches 10.
const Json* best_scene(const std::vector<const Json*>& candidates, const Json& context) {
    const Json* best = nullptr;
    long long best_score = 0;
    // Scores of 12, 12 and 9 give the first record; a best score of 8 gives null, which callers
    // treat as no match. Only a strictly higher score replaces the current best.
    for (const Json* candidate : candidates) {
        long long score = SceneVocabulary::_scene_match_score(context, *candidate);
        if (!best || score > best_score) {
            best = candidate;
            best_score = score;
        }
    }
    return best && best_score >= 10 ? best : nullptr;
}

// Points one segment at a location. An index outside the list or a segment that is no object is
// ignored, so callers need not check what a mention supplies.
void link_segment(Json& segments, std::size_t index, const std::string& id, const std::string& name) {
    if (!segments.is_array() || index >= segments.size() || !segments[index].is_object()) {
        return;
    }
    Json& segment = segments[index];
    segment["scene_id"] = id;
    segment["scene_name"] = name;
    // The opening segment has nothing to change from, so its transition is empty; a later one is
    // marked as a change of physical place.
    segment["scene_transition"] = index == 0 ? "" : "物理场景转场";
}

} // namespace

// ---- device continuity ------------------------------------------------------------------------

Json DeviceContinuity::_enforce_adjacent_device_continuity(const Json& units, const Json& dossier) {
    // A chain is the stretch of units during which one phone stays active. For each unit the code
    // first decides whether the old chain ends, then whether a device starts or replaces it, then
    // rewrites the unit, and only last looks for the hang-up.
    static const text::Regex start_words("拿起|描出|抓起|接起|按下|拨号|拨打|接通|接听");
    static const text::Regex call_words("电话|通话|铃声|拨号|接听|听筒|手机|座机|老年机");
    static const text::Regex switch_words("换成|改用|换用|拿起另一|接过另一|转接到");
    // The lookahead keeps 挂断键, the button, from counting as hanging up.
    static const text::Regex end_words("挂断(?!键)|挂掉|结束通话|放下电话");
    const std::vector<Device> devices = telephone_devices(dossier);
    // With fewer than two phones in the dossier there is no other device to confuse, and the units
    // go back unchanged.
    if (devices.size() < 2 || !units.is_array()) {
        return units;
    }
    std::set<std::string> device_ids;
    for (const auto& device : devices) {
        if (!device.id.empty()) {
            device_ids.insert(device.id);
        }
    }

    // Points into devices, which is const and lives until the method returns.
    const Device* active = nullptr;
    // The binding last used for the active device. It survives from unit to unit, so details such
    // as an image path found in one unit reach the following ones.
    std::optional<Json> active_binding;
    std::set<std::string> chain_characters;
    // The three values describe one chain and are cleared together; a leftover binding would
    // otherwise attach the old phone to the next call.
    auto end_chain = [&] {
        active = nullptr;
        active_binding.reset();
        chain_characters.clear();
    };
    Json result = Json::array();
    for (const auto& original : units) {
        Json unit = original;
        // Entries that are no objects pass through in place and leave a running chain untouched.
        if (!unit.is_object()) {
            result.push_back(std::move(unit));
            continue;
        }
        std::string evidence = text_of(member(unit, "script_evidence"));
        // The core event is read only when the unit has no script evidence.
        if (evidence.empty()) {
            evidence = text_of(member(unit, "core_event"));
        }
        const std::set<std::string> unit_characters = character_ids(unit);
        // Ends the chain when both sides name characters and share none. After a start with {A}, a
        // unit with {A, B} continues it, but a following {B} ends it, because the set is kept from
        // the start or switch and does not grow.
        if (active && !chain_characters.empty() && !unit_characters.empty() &&
            std::none_of(unit_characters.begin(), unit_characters.end(),
                         [&](const std::string& id) { return chain_characters.count(id) > 0; })) {
            end_chain();
        }
        // Checked before the rewriting below, so a unit that no longer speaks of a call keeps its
        // own props and texts.
        if (active && !call_words.contains_in(evidence)) {
            end_chain();
        }
        if (auto switched = switch_words.search(evidence)) {
            // The new device is normally named after the switch word. In 放下手机换成座机 the search
            // therefore starts behind 换成 and finds 座机; the whole text serves only if nothing is
            // named there.
            const Device* device = named_device(evidence.substr(switched->groups[0].byte_end), devices);
            if (!device) {
                device = named_device(evidence, devices);
            }
            // A switch also opens a chain when none is running. If no known device is named, the
            // current one simply goes on.
            if (device) {
                active = device;
                // The stored binding belongs to the previous device and must not be carried over
                // to this one.
                active_binding.reset();
                chain_characters = unit_characters;
            }
        } else if (!active && start_words.contains_in(evidence)) {
            // Start words count only without an active device, so picking up or dialling again
            // during a call does not change the phone.
            if (const Device* device = named_device(evidence, devices)) {
                active = device;
                active_binding.reset();
                chain_characters = unit_characters;
            }
        }
        if (active) {
            Json kept = Json::array();
            const Json& bindings = member(unit, "asset_bindings");
            if (bindings.is_array()) {
                for (const auto& binding : bindings) {
                    // A prop is a phone by its dossier id or by a marker in its name; the second
                    // test catches bindings whose id the dossier does not know.
                    bool phone = is_asset_type(binding, "PROP") &&
                                 (device_ids.count(trimmed(member(binding, "asset_id"))) > 0 ||
                                  contains_any(Readers::_as_text(member(binding, "name")), PHONE_MARKERS()));
                    if (!phone) {
                        kept.push_back(binding);
                    } else if (!active->id.empty() && trimmed(member(binding, "asset_id")) == active->id) {
                        // The unit's own binding for the active device takes precedence over the
                        // one remembered from earlier units. It is held back here and appended
                        // once after the loop, which also removes duplicates.
                        active_binding = binding;
                    }
                }
            }
            // Filled from this unit or an earlier one of the chain where possible; the generated
            // binding is the last resort.
            if (!active_binding) {
                active_binding = device_binding(*active);
            }
            kept.push_back(*active_binding);
            unit["asset_bindings"] = std::move(kept);
            auto segments = unit.find("segments");
            if (segments != unit.end() && segments->is_array()) {
                for (auto& segment : *segments) {
                    if (!segment.is_object()) {
                        continue;
                    }
                    // Only these picture and acting texts are reworded. Blank fields are skipped
                    // and keep their stored value.
                    for (const char* key : {"image", "action", "camera", "performance"}) {
                        auto field = segment.find(key);
                        if (field != segment.end() && !text::is_blank(Readers::_as_text(*field))) {
                            *field = device_wording(*field, *active, devices);
                        }
                    }
                }
            }
            // Set on every unit handled within a chain, even if its wording and bindings already
            // agreed with the active device.
            unit["prop_continuity_repaired"] = true;
        }
        result.push_back(std::move(unit));
        // Tested after the rewriting, so the unit in which the call is hung up still shows the
        // right phone and only the next one is free.
        if (active && end_words.contains_in(evidence)) {
            end_chain();
        }
    }
    return result;
}

// ---- matching and aliases -----------------------------------------------------------------------

const Json* DeviceContinuity::_matching_local_asset(const Json& binding, const Json& local_entries) {
    if (!binding.is_object() || !local_entries.is_array()) {
        return nullptr;
    }
    // Tries id, then name, then for locations a scene score, and stops at the first success. The
    // result points into local_entries and is null when nothing fits.
    const std::string id = trimmed(member(binding, "asset_id"));
    if (!id.empty()) {
        for (const auto& entry : local_entries) {
            if (entry.is_object() && trimmed(member(entry, "asset_id")) == id) {
                return &entry;
            }
        }
    }
    const std::string key = SceneVocabulary::_asset_name_key(member(binding, "name"));
    if (!key.empty()) {
        const std::size_t length = text::length(key);
        for (const auto& entry : local_entries) {
            if (!entry.is_object()) {
                continue;
            }
            std::string other = SceneVocabulary::_asset_name_key(member(entry, "name"));
            if (other.empty()) {
                continue;
            }
            // Containment needs at least three characters on both sides; shorter keys must be
            // equal. The key 客厅 thus does not match 李家客厅, while 李家客厅 matches 李家客厅夜景.
            bool long_enough = length >= 3 && text::length(other) >= 3;
            if (other == key || (long_enough && (text::contains(other, key) || text::contains(key, other)))) {
                return &entry;
            }
        }
    }
    // Places are often described in different words, so a location that failed on id and name is
    // compared by its name and image prompt with the local locations.
    if (is_asset_type(binding, "LOCATION")) {
        std::vector<const Json*> locations;
        for (const auto& entry : local_entries) {
            if (is_asset_type(entry, "LOCATION")) {
                locations.push_back(&entry);
            }
        }
        Json context(Readers::_join_prompt({member(binding, "name"), member(binding, "image_prompt")}));
        return best_scene(locations, context);
    }
    return nullptr;
}

// ---- local merge --------------------------------------------------------------------------------

Json& DeviceContinuity::_merge_visible_local_assets(Json& unit, const Json& local_entries,
                                                    std::string_view script_evidence) {
    // Changes the unit in place and returns the same reference. The steps build on each other:
    // matched ids must be settled before missing assets are added, and all bindings must be known
    // before places are linked.
    if (!unit.is_object()) {
        return unit;
    }
    static const Json no_entries = Json::array();
    const Json& entries = local_entries.is_array() ? local_entries : no_entries;
    const Json& old = member(unit, "asset_bindings");
    // A working copy, written back near the end; until then the unit still holds its old bindings,
    // while segments are already edited directly.
    Json bindings = old.is_array() ? old : Json::array();
    const std::string picture_key = SceneVocabulary::_unit_picture_key(unit);
    const std::string evidence_key = SceneVocabulary::_asset_name_key(Json(std::string(script_evidence)));

    // 1. Tie the model's bindings to the project's entries.
    std::map<std::string, std::string> moved_locations;
    for (auto& binding : bindings) {
        const Json* match = _matching_local_asset(binding, entries);
        if (!match) {
            continue;
        }
        // Saved before the id is overwritten, because segments still refer to the place by it.
        const std::string earlier_id = trimmed(member(binding, "asset_id"));
        if (std::string id = trimmed(member(*match, "asset_id")); !id.empty()) {
            binding["asset_id"] = id;
        }
        std::string type = trimmed(member(*match, "asset_type"));
        binding["asset_type"] = type.empty() ? "PROP" : type;
        if (std::string name = Readers::_as_text(member(*match, "name")); !name.empty()) {
            binding["name"] = name;
        }
        // True for a particular look of a character whose entry is the master. The type read here
        // is the one just taken from the entry, so this test has to follow that assignment.
        const bool character_state =
            upper_of(member(binding, "asset_type")) == "CHARACTER" &&
            upper_of(member(*match, "asset_role")) == "CHARACTER_MASTER" &&
            !CharacterStates::_is_master_or_blank_state(trimmed(member(binding, "state_name")));
        // A matched asset already exists in the project, so NEW cannot stand: a character's look
        // becomes STATE, anything else REUSE with the entry's state name.
        if (upper_of(member(binding, "decision")) == "NEW") {
            if (character_state) {
                binding["decision"] = "STATE";
            } else {
                std::string state = Readers::_as_text(member(*match, "state_name"));
                binding["decision"] = "REUSE";
                binding["state_name"] = state.empty() ? std::string("基础状态") : state;
            }
        }
        for (const char* field : {"image_prompt", "consistency_anchor", "negative_prompt",
                                  "reference_image_path", "asset_role", "depends_on"}) {
            // A state is an image of its own that waits for its master: it takes neither the master's
            // role and dependencies nor its picture.
            std::string_view key = field;
            if (character_state &&
                (key == "asset_role" || key == "depends_on" || key == "reference_image_path")) {
                continue;
            }
            // Fills gaps only; a value the binding already has is kept.
            if (py::is_falsy(member(binding, key)) && !py::is_falsy(member(*match, key))) {
                binding[std::string(key)] = member(*match, key);
            }
        }
        if (character_state) {
            binding["asset_role"] = "CHARACTER_STATE";
            // The binding's id was set to the master's above, so the dependency names the master
            // image by that same id and its state name.
            binding["depends_on"] = Json::array(
                {Json{{"asset_id", trimmed(member(binding, "asset_id"))}, {"state_name", "五官身份母版"}}});
        }
        binding["use_in_video"] = true;
        if (is_asset_type(binding, "LOCATION") && !earlier_id.empty()) {
            // Recorded even when the id did not change, since the segments then still receive the
            // binding's current name.
            moved_locations[earlier_id] = trimmed(member(binding, "asset_id"));
        }
    }
    if (!moved_locations.empty()) {
        auto segments = unit.find("segments");
        if (segments != unit.end() && segments->is_array()) {
            for (auto& segment : *segments) {
                // Segments pointing to a replaced id would otherwise refer to a location the unit
                // no longer binds.
                auto moved = moved_locations.find(trimmed(member(segment, "scene_id")));
                if (!segment.is_object() || moved == moved_locations.end()) {
                    continue;
                }
                segment["scene_id"] = moved->second;
                for (const auto& binding : bindings) {
                    if (is_asset_type(binding, "LOCATION") &&
                        trimmed(member(binding, "asset_id")) == moved->second) {
                        segment["scene_name"] = trimmed(member(binding, "name"));
                        break;
                    }
                }
            }
        }
    }

    // 2. Bind what the pictures show, each asset once, from its first qualifying entry.
    for (const auto& entry : entries) {
        if (!entry.is_object()) {
            continue;
        }
        const std::string id = trimmed(member(entry, "asset_id"));
        const std::string key = SceneVocabulary::_asset_name_key(member(entry, "name"));
        // The id check looks at the growing list, so a second entry with the same id adds nothing.
        // Locations are left to step 3, and character masters are not added from picture text.
        if (id.empty() || key.empty() || carries_id(bindings, id) || is_asset_type(entry, "LOCATION") ||
            upper_of(member(entry, "asset_role")) == "CHARACTER_MASTER") {
            continue;
        }
        std::set<std::string> names = SceneVocabulary::_asset_visual_aliases(entry);
        names.insert(key);
        bool visible = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return text::contains(picture_key, name);
        });
        // A name or alias found in the picture text decides first; the weaker test through the
        // script evidence is tried for props only.
        if (visible) {
            bindings.push_back(local_binding(entry, "镜头画面已明确出现，复用本地视觉资产"));
        } else if (is_asset_type(entry, "PROP") &&
                   scripted_variant_visible(entry, picture_key, script_evidence, evidence_key)) {
            bindings.push_back(
                local_binding(entry, "第5步剧本已明确该道具，且镜头出现其物理形态，复用本地视觉资产", true));
        }
    }

    // 3. Link every place a picture names to a bound, local or new one-off location.
    std::vector<const Json*> local_scenes;
    {
        // Keeps the first local location for each id, so repeated entries are scored once.
        std::set<std::string> seen;
        for (const auto& entry : entries) {
            std::string id = trimmed(member(entry, "asset_id"));
            if (is_asset_type(entry, "LOCATION") && !id.empty() && seen.insert(id).second) {
                local_scenes.push_back(&entry);
            }
        }
    }
    // Scene terms already served by a bound location. A mention whose category is in here is
    // linked to an existing binding and creates no new one.
    SceneTerms covered;
    for (const auto& binding : bindings) {
        if (is_asset_type(binding, "LOCATION")) {
            SceneTerms terms =
                SceneVocabulary::_scene_terms(Json(SceneVocabulary::_scene_asset_text(binding)));
            covered.insert(terms.begin(), terms.end());
        }
    }
    // The mentions read the unit's segments only, so the bindings may stay apart until the end.
    const Json mentions = SceneVocabulary::_scene_mentions(unit);
    for (const auto& mention : mentions) {
        Json& segments = unit.at("segments");
        const std::string category = Readers::_as_text(member(mention, "key"));
        const Json& context = member(mention, "context");
        // A missing or unreadable index falls back to the first segment.
        const std::size_t index = py::read_int(member(mention, "segment_index")).value_or(0);
        if (covered.count(category)) {
            // Gathered anew for every mention, because appending to bindings can move its elements
            // and leave older pointers dangling.
            std::vector<const Json*> locations;
            for (const auto& binding : bindings) {
                if (is_asset_type(binding, "LOCATION")) {
                    locations.push_back(&binding);
                }
            }
            // When no bound location reaches the threshold, the segment keeps the scene it had.
            if (const Json* best = best_scene(locations, context)) {
                link_segment(segments, index, trimmed(member(*best, "asset_id")),
                             trimmed(member(*best, "name")));
            }
        } else if (const Json* scene = best_scene(local_scenes, context)) {
            const std::string id = trimmed(member(*scene, "asset_id"));
            // Several mentions can lead to the same local place; it is bound once, but each
            // mentioned segment is linked.
            if (!carries_id(bindings, id)) {
                bindings.push_back(local_binding(*scene, "镜头场景与本地空间母版匹配，复用已有场景"));
            }
            link_segment(segments, index, id, trimmed(member(*scene, "name")));
            // Adds all terms of the chosen place, so later mentions of any of them are compared
            // with the bound locations first.
            SceneTerms terms =
                SceneVocabulary::_scene_terms(Json(SceneVocabulary::_scene_asset_text(*scene)));
            covered.insert(terms.begin(), terms.end());
        } else {
            const std::string label = Readers::_as_text(member(mention, "name"));
            // The id is derived from the label, which lets the check below find a place of that
            // name already bound.
            const std::string id = VisualDossier::_stable_asset_id("SCENE", Json(""), label);
            if (!carries_id(bindings, id)) {
                bindings.push_back(Json{{"asset_id", id},
                                        {"asset_type", "LOCATION"},
                                        {"asset_role", "TEMPORARY_SCENE"},
                                        {"name", label},
                                        {"decision", "NEW"},
                                        {"state_name", "首次出现"},
                                        {"reason", "镜头已明确切换到本地视觉档案未收录的场景"},
                                        {"image_prompt", ""},
                                        {"consistency_anchor", ""},
                                        {"negative_prompt", ""},
                                        {"evidence_basis", "SCRIPT_EXPLICIT"},
                                        {"reference_image_path", ""},
                                        {"preparation_status", "PENDING_IMAGE"},
                                        {"use_in_video", true},
                                        {"depends_on", Json::array()}});
            }
            link_segment(segments, index, id, label);
            // Later mentions of this category now take the first branch and add no further one-off
            // place.
            covered.insert(category);
        }
    }

    // Numbering waits until nothing more is appended. It starts at 1 and follows list order;
    // elements that are no objects use up no number, so object, text, object gives 1 and 2.
    long long number = 0;
    for (auto& binding : bindings) {
        if (binding.is_object()) {
            binding["reference_no"] = ++number;
        }
    }
    // Must come before the three calls below, which receive only the unit and would otherwise see
    // the old bindings. The local list is moved from here and must not be read afterwards.
    unit["asset_bindings"] = std::move(bindings);
    SceneBinding::_assign_single_location_to_segments(unit);
    UnitChecks::_refresh_unit_checks(unit);
    CopyPrompt::_ensure_prompt_blocks(unit);
    return unit;
}

// ---- reference images of a request --------------------------------------------------------------

std::vector<fs::path> DeviceContinuity::_reference_image_paths(const ProjectContext& ctx,
                                                               const Json& records) {
    std::vector<fs::path> paths;
    if (!records.is_array()) {
        return paths;
    }
    // Without a root there is no base for the recorded paths, so none is accepted.
    if (ctx.root.empty()) {
        return paths;
    }
    std::error_code ec;
    // The root is resolved in the same way as each file below; comparing a resolved path with an
    // unresolved root would fail as soon as the root itself contains a link.
    const fs::path root = fs::weakly_canonical(fs::absolute(ctx.root, ec), ec);
    if (ec || root.empty()) {
        return paths;
    }
    for (const auto& record : records) {
        const std::string written = trimmed(member(record, "reference_image_path"));
        if (written.empty()) {
            continue;
        }
        // Links are resolved first, so a link inside the project that points outside is refused too.
        std::error_code resolve_error;
        // Joining with an absolute path yields that path alone, so absolute records reach the same
        // containment test as relative ones, and .. parts are folded before it.
        fs::path resolved = fs::weakly_canonical(root / fs::path(written), resolve_error);
        // Skips whatever cannot be resolved, lies outside the root, is missing or is a folder.
        // Duplicates are compared after resolving, so a/b.png and a/./b.png give one path, at the
        // position of the first.
        if (resolve_error || !files::is_inside(root, resolved) ||
            !fs::is_regular_file(resolved, resolve_error) ||
            std::find(paths.begin(), paths.end(), resolved) != paths.end()) {
            continue;
        }
        paths.push_back(std::move(resolved));
    }
    return paths;
}

} // namespace zorvan::storyboard
