/*
 * Narrows the project's assets to those offered to one storyboard unit, and turns an asset list
 * into compact cards. _existing_asset_index merges library entries and episode bindings into one
 * list; _relevant_asset_index filters locations by the plan item's scenes and then hands the rest
 * to short_selection or broad_selection. Both collect pointers into the array they were given and
 * copy only when they return, so that array must outlive the Selection. Results are cut from the
 * end, which makes the order of adding the order of priority.
 */
#include "services/storyboard/assets/asset_selection.h"

#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/asset_prompt_text.h"
#include "services/storyboard/knowledge/scene_vocabulary.h"
#include "services/storyboard/knowledge/script_ledger.h"
#include "services/storyboard/prompts/character_prompts.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

namespace {

using Key = std::pair<std::string, std::string>;

// Trimmed and upper-cased, so the comparisons with "LOCATION" and "CHARACTER" ignore letter case.
std::string asset_type(const Json& asset) {
    return text::to_upper(trimmed(member(asset, "asset_type")));
}

bool is_location(const Json& asset) {
    return asset_type(asset) == "LOCATION";
}

// Looks for a part of the role rather than the whole, so "character_master" and any role
// containing 母版 both count.
bool is_master_role(const Json& asset) {
    std::string role = Readers::_as_text(member(asset, "asset_role"));
    return text::contains(text::to_upper(role), "MASTER") || text::contains(role, "母版");
}

// An entry without an id is keyed by its name, and one without a state by the base state. An entry
// that leaves the state out and one that spells out BASE_STATE_NAME therefore share a key and
// replace each other.
Key index_key(const Json& entry) {
    std::string id = Readers::_as_text(member(entry, "asset_id"));
    if (id.empty()) {
        id = Readers::_as_text(member(entry, "name"));
    }
    std::string state = Readers::_as_text(member(entry, "state_name"));
    return {id, state.empty() ? std::string(WorkspaceRecords::BASE_STATE_NAME) : state};
}

// Only an absent or null value takes the fallback. An explicit false or empty string is kept, so
// use_in_video false survives its default of true.
Json value_or(const Json& binding, std::string_view key, Json fallback) {
    if (binding.is_object()) {
        auto found = binding.find(key);
        if (found != binding.end() && !found->is_null()) {
            return *found;
        }
    }
    return fallback;
}

// Keeps a fixed set of fields and drops the rest of the binding. The id falls back to the name and
// the state to the base state, the same rules as index_key, so the copy can be keyed like a
// library entry.
Json reduced_binding(const Json& binding) {
    std::string id = Readers::_as_text(member(binding, "asset_id"));
    std::string state = Readers::_as_text(member(binding, "state_name"));
    return Json{{"asset_id", id.empty() ? value_or(binding, "name", "") : Json(id)},
                {"asset_type", value_or(binding, "asset_type", "")},
                {"asset_role", value_or(binding, "asset_role", "")},
                {"name", value_or(binding, "name", "")},
                {"state_name", state.empty() ? std::string(WorkspaceRecords::BASE_STATE_NAME) : state},
                {"image_prompt", value_or(binding, "image_prompt", "")},
                {"consistency_anchor", value_or(binding, "consistency_anchor", "")},
                {"negative_prompt", value_or(binding, "negative_prompt", "")},
                {"reference_image_path", value_or(binding, "reference_image_path", "")},
                {"preparation_status", value_or(binding, "preparation_status", "")},
                {"requires_reference", value_or(binding, "requires_reference", true)},
                {"use_in_video", value_or(binding, "use_in_video", true)},
                {"depends_on", value_or(binding, "depends_on", Json::array())},
                {"voice_lock", value_or(binding, "voice_lock", "")}};
}

// Assets selected in order, at most one per trimmed id; assets without an id are never selected.
class Selection {
public:
    // The insert into ids_ is both the duplicate test and the record, so the first asset of an id
    // wins. The result tells the caller whether the asset was really taken.
    bool add(const Json& asset) {
        std::string id = trimmed(member(asset, "asset_id"));
        if (id.empty() || !ids_.insert(id).second) {
            return false;
        }
        // Stores the address, not a copy: the asset must be an element of an array that stays
        // unchanged while the selection is in use.
        chosen_.push_back(&asset);
        return true;
    }
    // Neither checks nor records the id, so several states of one id can be added. The caller has
    // to rule out ids that add already took, using has_id.
    void append(const Json& asset) { chosen_.push_back(&asset); }
    bool has_id(const std::string& id) const { return ids_.count(id) > 0; }
    bool any_of_type(std::string_view type) const {
        return std::any_of(chosen_.begin(), chosen_.end(),
                           [&](const Json* a) { return asset_type(*a) == type; });
    }
    std::size_t size() const { return chosen_.size(); }
    const std::vector<const Json*>& chosen() const { return chosen_; }
    // Copies in the order of adding, so whatever was added last is the first to be lost at the
    // limit.
    Json first(std::size_t limit) const {
        Json out = Json::array();
        for (std::size_t i = 0; i < chosen_.size() && i < limit; ++i) {
            out.push_back(*chosen_[i]);
        }
        return out;
    }

private:
    std::vector<const Json*> chosen_;
    // Holds the ids taken by add only; assets that came in through append are not known to has_id.
    std::set<std::string> ids_;
};

Json first_of(const Json& assets, std::size_t limit) {
    Json out = Json::array();
    for (std::size_t i = 0; i < assets.size() && i < limit; ++i) {
        out.push_back(assets[i]);
    }
    return out;
}

// The set never holds an empty id, because _authorized_location_assets skips assets without one. A
// location lacking an id therefore fails every lookup here.
std::set<std::string> authorized_ids(const Json& assets, const Json& script, const Json& plan_item) {
    std::set<std::string> ids;
    for (const auto& asset : AssetSelection::_authorized_location_assets(assets, script, plan_item)) {
        ids.insert(trimmed(member(asset, "asset_id")));
    }
    return ids;
}

// The space keeps the end of one field and the start of the next from running together into a name
// that neither contains.
std::string joined_text(const Json& record, std::initializer_list<std::string_view> keys) {
    std::vector<std::string> parts;
    for (auto key : keys) {
        parts.push_back(Readers::_as_text(member(record, key)));
    }
    return text::join(parts, " ");
}

// Adds authorised locations first, then assets named in the evidence, then character masters if no
// character was found. With 3 locations and 11 named assets the cut at 12 drops the last two named
// ones.
Json short_selection(const Json& assets, const Json& script, const Json& plan_item) {
    std::string evidence = joined_text(plan_item, {"title", "core_event", "script_evidence", "opening_state",
                                                   "ending_state", "source_scene_nos", "source_beat_ids"});
    std::vector<std::string> beat_ids =
        ScriptLedger::_normalize_source_beat_ids(member(plan_item, "source_beat_ids"));
    // The plan item gives only beat ids; the wording is in the script's ledger. Adding that
    // content lets an asset count as named when only the beat text mentions it.
    if (!beat_ids.empty()) {
        std::vector<std::string> contents;
        for (const auto& row : ScriptLedger::_script_beat_ledger(script)) {
            std::string beat_id = Readers::_as_text(member(row, "beat_id"));
            if (std::find(beat_ids.begin(), beat_ids.end(), beat_id) != beat_ids.end()) {
                contents.push_back(Readers::_as_text(member(row, "content")));
            }
        }
        if (!contents.empty()) {
            evidence += " " + text::join(contents, " ");
        }
    }

    Selection selection;
    std::set<std::string> allowed = authorized_ids(assets, script, plan_item);
    bool location_added = false;
    for (const auto& asset : assets) {
        // add comes last in the condition, so it runs only for allowed locations, and
        // location_added is set only when one was really taken.
        if (is_location(asset) && allowed.count(trimmed(member(asset, "asset_id"))) && selection.add(asset)) {
            location_added = true;
        }
    }
    // Matters only for a list that _relevant_asset_index did not filter, where no scene could
    // authorise anything and the first location stands in. In a filtered list every remaining
    // location is authorised, so either one was added above or there is none to find.
    if (!location_added) {
        for (const auto& asset : assets) {
            if (is_location(asset)) {
                selection.add(asset);
                break;
            }
        }
    }
    const std::string evidence_key = SceneVocabulary::_asset_name_key(evidence);
    for (const auto& asset : assets) {
        if (is_location(asset)) {
            continue;
        }
        std::string name = trimmed(member(asset, "name"));
        std::string name_key = SceneVocabulary::_asset_name_key(member(asset, "name"));
        bool named = !name.empty() && text::contains(evidence, name);
        // The keys are compared both ways, so evidence shorter than the asset's name can still
        // match it. Both must be non-empty, since an empty text is contained in every other and
        // would select everything.
        bool keyed = !name_key.empty() && !evidence_key.empty() &&
                     (text::contains(evidence_key, name_key) || text::contains(name_key, evidence_key));
        if (named || keyed) {
            selection.add(asset);
        }
    }
    // Tested after the named assets, so a single named character of any role is enough to keep the
    // masters out. Otherwise at most two masters are tried, in list order, and they take the last
    // places before the cut.
    if (!selection.any_of_type("CHARACTER")) {
        int masters = 0;
        for (const auto& asset : assets) {
            if (masters < 2 && asset_type(asset) == "CHARACTER" && is_master_role(asset)) {
                selection.add(asset);
                ++masters;
            }
        }
    }
    return selection.first(AssetSelection::SHORT_UNIT_ASSET_LIMIT);
}

// Selects assets whose name or id occurs in the context text. Strict mode searches less text and
// then adds dependencies; ordinary mode also takes masters and assets that have a reference image.
Json broad_selection(const Json& assets, const Json& script, const Json& plan_item, bool strict) {
    std::string script_text = Readers::_as_text(member(script, "title"));
    // In strict mode only the title and the plan item's own fields are searched, so an asset
    // mentioned only elsewhere in the script body is not picked.
    if (!strict) {
        script_text += " " +
                       ScriptLedger::_formal_script_body(Readers::_as_text(member(script, "full_script"))) +
                       " " + py::text_form(member(script, "continuity_ledger"));
    }
    const std::string context =
        script_text + " " +
        joined_text(plan_item, {"core_event", "script_evidence", "opening_state", "ending_state"});

    Selection selection;
    for (const auto& asset : assets) {
        std::string name = trimmed(member(asset, "name"));
        std::string id = trimmed(member(asset, "asset_id"));
        // The empty checks are needed because an empty name or id would be found in any context.
        bool named =
            (!name.empty() && text::contains(context, name)) || (!id.empty() && text::contains(context, id));
        bool broad =
            !strict && (is_master_role(asset) || !trimmed(member(asset, "reference_image_path")).empty());
        if (named || broad) {
            selection.add(asset);
        }
    }
    // With nothing selected there are no dependencies to read, and the fallback further down
    // decides instead.
    if (strict && selection.size() > 0) {
        // A selected state brings the masters and earlier states it depends on.
        std::set<std::string> wanted;
        // Goes one level deep: the dependencies of the followers themselves are not read.
        for (const Json* chosen : selection.chosen()) {
            for (const auto& dependency : list_member(*chosen, "depends_on")) {
                std::string id = trimmed(member(dependency, "asset_id"));
                if (!id.empty()) {
                    wanted.insert(id);
                }
            }
        }
        std::vector<const Json*> followers;
        for (const auto& asset : assets) {
            std::string id = trimmed(member(asset, "asset_id"));
            // Compares asset_id alone and not the dependency's state_name, so each entry of a
            // wanted id follows unless add already took that id.
            if (wanted.count(id) && !selection.has_id(id)) {
                followers.push_back(&asset);
            }
        }
        for (const Json* follower : followers) {
            // append rather than add, because add would keep only the first of several entries
            // that share an id. Followers stand behind the named assets and are cut first: 10
            // named and 5 followers leave 2 followers at the limit of 12.
            selection.append(*follower);
        }
    }
    // Nothing matched, so the head of the list is offered: 6 assets in strict mode, 24 otherwise.
    if (selection.size() == 0) {
        return first_of(assets, strict ? AssetSelection::STRICT_FALLBACK_ASSETS
                                       : AssetSelection::ORDINARY_FALLBACK_ASSETS);
    }
    return selection.first(strict ? AssetSelection::STRICT_UNIT_ASSET_LIMIT
                                  : AssetSelection::ORDINARY_UNIT_ASSET_LIMIT);
}

// Trims before cutting, so surrounding blanks do not use up the limit.
std::string cut(const Json& value, std::size_t limit) {
    return text::left(trimmed(value), limit);
}

} // namespace

// The map holds the latest entry of each key and `order` the place where the key first appeared.
// If the library lists A then B and a binding later has A's key, the result is the binding's A,
// then B.
Json AssetSelection::_existing_asset_index(const Json& workspace) {
    if (!workspace.is_object()) {
        return Json::array();
    }
    std::vector<Key> order;
    std::map<Key, Json> entries;
    auto enter = [&](const Key& key, Json entry) {
        auto [it, inserted] = entries.insert_or_assign(key, std::move(entry));
        (void)it;
        // insert_or_assign reports false when it overwrote, so a repeated key is not listed twice.
        if (inserted) {
            order.push_back(key);
        }
    };
    // The library goes in before the episodes, so a unit's binding replaces the library entry of
    // the same key, and only the reduced fields remain for it.
    for (const auto& entry : list_member(workspace, "asset_library")) {
        if (entry.is_object()) {
            enter(index_key(entry), entry);
        }
    }
    for (const auto& episode : list_member(workspace, "episodes")) {
        for (const auto& unit : list_member(episode, "units")) {
            for (const auto& binding : list_member(unit, "asset_bindings")) {
                if (binding.is_object() && Readers::_asset_requires_reference(binding)) {
                    Json reduced = reduced_binding(binding);
                    // The key has to be taken before the reduced copy is moved from.
                    Key key = index_key(reduced);
                    enter(key, std::move(reduced));
                }
            }
        }
    }
    Json index = Json::array();
    for (const auto& key : order) {
        // Moving out of the map is possible because each key stands in `order` exactly once.
        index.push_back(std::move(entries.at(key)));
    }
    return index;
}

// Filters locations first and then chooses the kind of selection. A short unit takes
// short_selection even when strict is set; strict then only affects the location filter.
Json AssetSelection::_relevant_asset_index(const Json& assets_in, const Json& script, const Json& plan_item,
                                           bool strict, const Json& duration_seconds) {
    static const Json no_assets = Json::array();
    const Json& all = assets_in.is_array() ? assets_in : no_assets;
    const bool short_unit = Readers::_is_short_unit(duration_seconds);
    // Scene scope needs both sides: a script that has scenes and a plan item that names scene
    // numbers. If either is missing, an ordinary request keeps its locations unfiltered.
    const bool scene_scope =
        !ScriptLedger::_script_scene_index(script).empty() &&
        !ScriptLedger::_normalize_source_scene_nos(member(plan_item, "source_scene_nos")).empty();
    Json assets = Json::array();
    // Strict mode filters even without scene scope. Nothing is authorised then, so every location
    // drops out while the other assets stay.
    if (strict || scene_scope) {
        std::set<std::string> allowed = authorized_ids(all, script, plan_item);
        for (const auto& asset : all) {
            if (!is_location(asset) || allowed.count(trimmed(member(asset, "asset_id")))) {
                assets.push_back(asset);
            }
        }
    } else {
        assets = all;
    }
    // A small ordinary list needs no selection: 24 assets are returned as they are, 25 go on to
    // broad_selection.
    if (!strict && !short_unit && assets.size() <= ORDINARY_FALLBACK_ASSETS) {
        return assets;
    }
    if (short_unit) {
        return short_selection(assets, script, plan_item);
    }
    return broad_selection(assets, script, plan_item, strict);
}

// Gathers the heading, text and place names of the scenes the plan item refers to, and keeps the
// locations that match them. Without a usable location or a matching scene the result is empty,
// which callers read as nothing authorised.
Json AssetSelection::_authorized_location_assets(const Json& assets, const Json& script,
                                                 const Json& plan_item) {
    std::vector<const Json*> candidates;
    if (assets.is_array()) {
        for (const auto& asset : assets) {
            // An asset whose decision is NO_ASSET can never be authorised, however well its name
            // fits.
            if (is_location(asset) && Readers::_as_text(member(asset, "decision")) != "NO_ASSET") {
                candidates.push_back(&asset);
            }
        }
    }
    if (candidates.empty()) {
        return Json::array();
    }
    std::vector<long long> scene_nos =
        ScriptLedger::_normalize_source_scene_nos(member(plan_item, "source_scene_nos"));
    std::vector<Json> allowed_parts;
    std::vector<std::string> authored;
    for (const auto& scene : ScriptLedger::_script_scene_index(script)) {
        auto scene_no = py::read_int(member(scene, "scene_no"));
        // A scene whose number cannot be read is skipped like one the plan item does not list.
        if (!scene_no || std::find(scene_nos.begin(), scene_nos.end(), *scene_no) == scene_nos.end()) {
            continue;
        }
        std::string heading = Readers::_as_text(member(scene, "heading"));
        allowed_parts.emplace_back(heading + " " + Readers::_as_text(member(scene, "text")));
        for (const auto& place :
             ScriptLedger::_physical_location_candidates(heading, member(scene, "beats"))) {
            // Blank places are left out and repeats are entered once, in script order.
            if (!text::is_blank(place) &&
                std::find(authored.begin(), authored.end(), place) == authored.end()) {
                authored.push_back(place);
            }
        }
    }
    if (allowed_parts.empty()) {
        return Json::array();
    }
    const std::string allowed_text = Readers::_join_prompt(allowed_parts);
    const SceneTerms allowed_terms = SceneVocabulary::_scene_terms(allowed_text);

    std::vector<std::string> order;
    std::map<std::string, const Json*> selected;
    for (const Json* candidate : candidates) {
        std::string name = Readers::_description_text(member(*candidate, "name"));
        // Four tests run from here until one succeeds: the name occurs word for word in the scene
        // text, it matches one of the places, it shares a term with the scenes, or its match score
        // reaches 20.
        bool chosen = !name.empty() && text::contains(allowed_text, name);
        if (!chosen) {
            chosen = std::any_of(authored.begin(), authored.end(), [&](const std::string& place) {
                return SceneVocabulary::_location_text_matches(place, member(*candidate, "name"));
            });
        }
        if (!chosen) {
            SceneTerms terms = SceneVocabulary::_scene_name_terms(*candidate);
            chosen = std::any_of(terms.begin(), terms.end(),
                                 [&](const std::string& term) { return allowed_terms.count(term) > 0; });
        }
        if (!chosen) {
            chosen = SceneVocabulary::_scene_match_score(allowed_text, *candidate) >= 20;
        }
        std::string id = trimmed(member(*candidate, "asset_id"));
        if (!chosen || id.empty()) {
            continue;
        }
        // The id keeps the place of its first match, but the assignment below lets a later
        // matching asset replace the earlier one. This is the reverse of Selection::add, where the
        // first wins.
        if (!selected.count(id)) {
            order.push_back(id);
        }
        selected[id] = candidate;
    }
    Json out = Json::array();
    for (const auto& id : order) {
        out.push_back(*selected.at(id));
    }
    return out;
}

// Anything but an array gives an empty list. Each asset yields one card, with no duplicate check.
Json AssetSelection::_asset_cards(const Json& assets, std::string_view asset_rule_version) {
    Json cards = Json::array();
    if (!assets.is_array()) {
        return cards;
    }
    for (const auto& asset : assets) {
        std::string anchor = trimmed(member(asset, "consistency_anchor"));
        // A written consistency anchor is used as it stands. Without one the anchor comes from
        // image_prompt, cleaned in the way that fits the role; the role must match exactly here,
        // and any other value takes the general cleaning.
        if (anchor.empty()) {
            std::string role = trimmed(member(asset, "asset_role"));
            const Json& prompt = member(asset, "image_prompt");
            anchor = role == "CHARACTER_MASTER" ? CharacterPrompts::_clean_character_master_prompt(prompt)
                     : role == "CHARACTER_STATE"
                         ? CharacterPrompts::_clean_character_state_description(prompt)
                         : AssetPromptText::_clean_asset_prompt_text(prompt);
        }
        std::string status = trimmed(member(asset, "preparation_status"));
        std::string state = trimmed(member(asset, "state_name"));
        // A reference image outranks the stored status: an asset with a path and the status
        // PENDING_IMAGE is shown as BOUND, and without the path as PENDING_IMAGE. allow_new_state
        // is false only for the decision NO_ASSET, so a missing decision allows new states.
        Json card = {{"asset_id", cut(member(asset, "asset_id"), 80)},
                     {"asset_type", cut(member(asset, "asset_type"), 30)},
                     {"name", cut(member(asset, "name"), 80)},
                     {"current_state", text::left(state.empty() ? std::string("基础状态") : state, 80)},
                     {"core_visual_anchor", text::left(text::trim(anchor), 220)},
                     {"reference_status", !trimmed(member(asset, "reference_image_path")).empty() ? "BOUND"
                                          : !status.empty()                                       ? status
                                                            : "NOT_BOUND"},
                     {"asset_card_version", "asset_extraction:" + std::string(asset_rule_version)},
                     {"allow_new_state", trimmed(member(asset, "decision")) != "NO_ASSET"}};
        std::string voice_lock = trimmed(member(asset, "voice_lock"));
        // Only characters with a voice lock get this key; on other cards it is absent rather than
        // empty.
        if (asset_type(asset) == "CHARACTER" && !voice_lock.empty()) {
            card["voice_lock"] = text::left(voice_lock, 160);
        }
        cards.push_back(std::move(card));
    }
    return cards;
}

} // namespace zorvan::storyboard
