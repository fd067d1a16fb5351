/*
 * Builds the still-image prompts of asset bindings from dossier facts and fixed templates. A
 * location or prop takes two steps: a facts method gathers texts from descriptor, binding and
 * unit, filters each and merges them, then a sheet method puts the style line above the facts and
 * the template below. Character bindings go on to CharacterPrompts. The result is stored in
 * image_prompt, which can be a source again on the next run, so style and template wording are
 * filtered out of the sources; a reworded template needs a look at those filters.
 * compose_final_generation_prompt works afterwards, on the stored text.
 */
#include "services/storyboard/prompts/asset_prompts.h"

#include "core/text.h"
#include "services/storyboard/knowledge/asset_prompt_text.h"
#include "services/storyboard/knowledge/character_identity.h"
#include "services/storyboard/knowledge/visual_style.h"
#include "services/storyboard/prompts/character_prompts.h"
#include "services/storyboard/records/dossier_records.h"
#include "services/storyboard/records/readers.h"

#include <algorithm>

namespace zorvan::storyboard {

namespace {

// Codes such as type, role and decision are compared in upper case and trimmed, so "prop " and
// "PROP" take the same branch.
std::string upper_field(const Json& value, std::string_view key) {
    return text::to_upper(text::trim(Readers::_as_text(Readers::_member(value, key))));
}

// Empty candidates are left out, so an absent style line or an empty fact line leaves no blank
// line in the prompt.
std::string join_lines(const std::vector<std::string>& candidates) {
    std::vector<std::string> lines;
    for (const auto& line : candidates) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return text::join(lines, "\n");
}

// Commas, the enumeration mark, semicolons, the Chinese full stop and line breaks all cut; the
// ASCII full stop does not, so "1.5米" stays whole. The plus turns a run of marks into a single
// cut.
const text::Regex& FRAGMENT_CUT() {
    static const text::Regex cut("[。；;，,、\\r\\n]+");
    return cut;
}

// Empty words are skipped because every text contains the empty string; one blank alias would
// otherwise match everything.
bool mentions_any(std::string_view haystack, const std::vector<std::string>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& w) { return !w.empty() && text::contains(haystack, w); });
}

// The leading "禁止出现：" style labels of a negative text.
const text::Regex& NEGATIVE_LABELS() {
    // The outer repetition takes stacked labels such as "避免出现：禁止出现：" off in one pass, while the
    // anchor leaves the same words alone when they stand later in the text.
    static const text::Regex labels("^(?:(?:禁止混入本剧以外元素|禁止出现|避免出现)\\s*[:：]?\\s*)+");
    return labels;
}

// These names feed the sanitisers, which drop every fragment containing one of them as a
// substring. Names are only trimmed, and blank ones are left out.
std::vector<std::string> dossier_character_names(const Json& dossier) {
    std::vector<std::string> names;
    const Json& characters = Readers::_member(dossier, "characters");
    if (characters.is_array()) {
        for (const auto& character : characters) {
            std::string name = text::trim(Readers::_as_text(Readers::_member(character, "name")));
            if (!name.empty()) {
                names.push_back(std::move(name));
            }
        }
    }
    return names;
}

// Sanitised source texts cut into distinct fact fragments (first wording wins).
class FactCollector {
public:
    // Can be called once per source, in order of preference: a fragment whose key is already known
    // is dropped, so the wording of the earlier source stays.
    void add(const std::string& facts) {
        for (const auto& raw : FRAGMENT_CUT().split(facts)) {
            std::string fragment = text::strip_chars(raw, "。，,；;", true);
            if (fragment.empty()) {
                continue;
            }
            // Repeats are found by key rather than by the text itself, so two fragments that
            // differ only in spacing count as one fact.
            std::string key = text::whitespace_free_key(fragment);
            if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) {
                continue;
            }
            keys_.push_back(std::move(key));
            fragments_.push_back(std::move(fragment));
        }
    }
    // Expects a finished key from text::whitespace_free_key, not a raw text.
    bool has_key(const std::string& key) const {
        return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
    }
    bool empty() const { return fragments_.empty(); }
    // Adds the name to fragments_ but not to keys_, so has_key does not know it and the two
    // vectors no longer run in parallel. Call it after the last add().
    void put_first(const std::string& name) { fragments_.insert(fragments_.begin(), name); }
    std::string joined() const { return text::join(fragments_, "，"); }

private:
    std::vector<std::string> keys_;
    std::vector<std::string> fragments_;
};

// Keeps the fragments that come neither from the template nor from the style, each once.
// `fragments` lists template clauses as patterns that must match a whole fragment; `location`
// additionally takes off the label that _present_location_facts puts in front.
std::string drop_template_echo(const Json& value, std::string_view style, const std::string& template_text,
                               const text::Regex& fragments, bool location) {
    std::string template_key = text::whitespace_free_key(template_text);
    std::string style_key = text::whitespace_free_key(Readers::_description_text(std::string(style)));
    static const text::Regex space_label("^当前空间[：:]");
    std::vector<std::string> kept;
    std::vector<std::string> keys;
    for (const auto& raw : FRAGMENT_CUT().split(text_of(value))) {
        std::string fragment = text::strip_chars(raw, "。，,；;", true);
        if (location) {
            // With the label left on, "当前空间：山洞" from an earlier prompt and "山洞" from the dossier
            // would count as two facts.
            fragment = text::strip_chars(space_label.sub(fragment, ""), "。，,；;", true);
        }
        std::string key = text::whitespace_free_key(fragment);
        if (fragment.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) {
            continue;
        }
        // The style is cut at its commas like any other text, so its first piece is only the
        // beginning of style_key. At least 6 characters are asked for, so that a short fact does
        // not vanish just because the style happens to start with it.
        if (!style_key.empty() &&
            (key == style_key || (text::starts_with(style_key, key) && text::length(key) >= 6))) {
            continue;
        }
        // A piece of up to 18 characters goes when it occurs anywhere in the template. The prop
        // template's "材质、颜色和相对尺寸", for example, arrives as "材质" and "颜色和相对尺寸", and both are found
        // there. A longer piece goes only if a pattern matches all of it.
        if (fragments.fullmatch(fragment) || (text::contains(template_key, key) && text::length(key) <= 18)) {
            continue;
        }
        keys.push_back(key);
        kept.push_back(std::move(fragment));
    }
    return text::join(kept, "，");
}

// Tidies the punctuation and sets `label` in front, unless the text already begins with one of
// `own_prefixes`; that keeps a text that has been through here before from getting a second label.
// Empty facts give "" without a label, and join_lines then leaves the line out.
std::string present_facts(const Json& value, const std::vector<std::string>& own_prefixes,
                          const std::string& label) {
    static const text::Regex semicolons("[；;]+");
    static const text::Regex commas("[，,]{2,}");
    static const text::Regex blanks("\\s+");
    std::string t = semicolons.sub(text_of(value), "，");
    // Runs after the semicolons have become commas, because that step can create new runs:
    // "石墙；，青苔" turns into "石墙，，青苔" and only here into "石墙，青苔".
    t = commas.sub(t, "，");
    t = blanks.sub(t, " ");
    t = text::strip_chars(t, "，,。；;", true);
    if (t.empty()) {
        return {};
    }
    for (const auto& prefix : own_prefixes) {
        if (text::starts_with(t, prefix)) {
            return t;
        }
    }
    return label + t;
}

// Works by dropping whole fragments, never by rewriting them: with the marker "站在", "石桌，少年站在门口，青苔"
// keeps only 石桌 and 青苔. A null `presence` skips the pattern test. `joiner` only sets the mark
// between the surviving fragments.
std::string sanitize(const Json& value, const std::vector<std::string>& character_names,
                     const std::vector<std::string>& markers, const text::Regex* presence,
                     std::string_view joiner) {
    std::string t = AssetPromptText::_clean_asset_prompt_text(value);
    if (t.empty()) {
        return {};
    }
    std::vector<std::string> kept;
    for (const auto& raw : FRAGMENT_CUT().split(t)) {
        std::string fragment = text::strip_chars(raw, "。；;\r\n", true);
        if (fragment.empty() || mentions_any(fragment, character_names) || mentions_any(fragment, markers) ||
            (presence && presence->contains_in(fragment))) {
            continue;
        }
        if (std::find(kept.begin(), kept.end(), fragment) == kept.end()) {
            kept.push_back(std::move(fragment));
        }
    }
    return text::join(kept, joiner);
}

} // namespace

const std::string& AssetPrompts::LOCATION_SHEET_TEMPLATE() {
    // The opening "无人纯场景参考图" is also one of STILL_SHEET_MARKERS, by which a finished sheet is
    // recognised, so both must change together. The echo filter of the location prompts compares
    // fragments with this text as well.
    static const std::string sheet = "无人纯场景参考图，横向构图，只画当前空间。必须看清出入口、主光方向、可"
                                     "供站立观察的行动区，以及已经存在的固定地标"
                                     "和空间结构。压痕、磨损、碎石、藤蔓、积灰、缝隙等内部线索画进场景结构，"
                                     "不要画成可拿走的道具。无人物、无动物、"
                                     "无手持道具、无系统界面、无字幕、无文字、无水印。只表现当前已允许看见的"
                                     "状态，不提前揭露后续才出现的内容。";
    return sheet;
}

const std::string& AssetPrompts::PROP_SHEET_TEMPLATE() {
    // Its opening "单件道具参考图" is a still-sheet marker too. The prohibitions at the end matter
    // because compose_final_generation_prompt adds no negative line to a sheet.
    static const std::string sheet = "单件道具参考图，居中、纯浅灰或纯白底、统一棚拍光。只画这一件物体的外形"
                                     "轮廓、材质、颜色和相对尺寸。无人物、"
                                     "无手部、无持握、无飞行、无攻击、无具体使用动作、无具体场景、无文字、无"
                                     "水印、无LOGO。持握、位置和运动留给分镜。";
    return sheet;
}

// Goes only on state sheets, where the uploaded master image can show another colour, brightness
// or opening than the state; this text tells the image model which of the two wins.
const std::string& AssetPrompts::PROP_STATE_LOCK() {
    static const std::string lock =
        "必须以上传的道具基础母版作为外形、材质和尺寸参考；该状态优先于基础母版中与之冲突的"
        "颜色、明暗、开合或屏幕描述。";
    return lock;
}

const std::string& AssetPrompts::PROP_SCREEN_LINE() {
    static const std::string line = "若包含屏幕或界面，只表现布局、明暗和图标状态，不出现可辨认文字";
    return line;
}

// The type picks the composer, and the role then separates master from state. A type that none of
// the branches knows keeps the binding's own prompt, without its identity lock text.
std::string AssetPrompts::_compose_binding_image_prompt(const Json& binding, const Json& dossier,
                                                        const Json& unit) {
    std::string type = upper_field(binding, "asset_type");
    std::string role = upper_field(binding, "asset_role");
    std::string style = VisualStyle::_asset_style_text(dossier);
    // Every type other than CHARACTER and LOCATION searches the props; for an unknown type the
    // descriptor found there has no effect on the result.
    const char* list_key = type == "CHARACTER" ? "characters" : type == "LOCATION" ? "locations" : "props";
    const Json* found = DossierRecords::_find_descriptor(Readers::_member(dossier, list_key),
                                                         Readers::_member(binding, "asset_id"),
                                                         Readers::_member(binding, "name"));
    // Stands in when the dossier has no entry, so the composers can take a reference in either
    // case. It is a const lvalue like *found, so the conditional binds without copying, and static
    // storage keeps it alive.
    static const Json no_descriptor;
    const Json& descriptor = found ? *found : no_descriptor;
    std::string name = text::trim(field_text(binding, "name"));
    if (name.empty()) {
        name = text::trim(field_text(descriptor, "name"));
    }
    if (type == "CHARACTER" && role == "CHARACTER_MASTER") {
        // The dossier entry wins over the binding's prompt; the stored prompt is cleaned and used
        // only when no entry was found.
        std::string description =
            found
                ? CharacterIdentity::_character_master_appearance_facts(descriptor)
                : CharacterPrompts::_clean_character_master_prompt(Readers::_member(binding, "image_prompt"));
        Json kind = Readers::_member(binding, "character_kind");
        if (text_of(kind).empty() && found) {
            kind = CharacterIdentity::_character_kind(descriptor);
        }
        // The age is looked for in three steps: the settled descriptor, the raw descriptor, and at
        // last the description text, from which the age clause then has to be derived.
        std::string age;
        if (found) {
            age = field_text(CharacterIdentity::_settle_character_for_master(descriptor), "base_age");
            if (age.empty()) {
                age = field_text(descriptor, "base_age");
            }
        }
        if (age.empty()) {
            age = description;
        }
        // The style argument is empty on purpose: an identity master is the same sheet whatever
        // look the project has, and only the state sheets carry the style line.
        return CharacterPrompts::_character_sheet_prompt(description, "", false, kind, age);
    }
    // Any other role of a character counts as a state. The closing false puts the dossier's state
    // facts ahead of the binding's own prompt.
    if (type == "CHARACTER") {
        std::string facts = CharacterPrompts::_character_state_visual_facts(
            descriptor, Readers::_member(binding, "state_name"), Readers::_member(binding, "image_prompt"),
            unit, name, false);
        return CharacterPrompts::_character_sheet_prompt(facts, style, true);
    }
    if (type == "LOCATION") {
        return _location_sheet_prompt(
            _location_visual_facts(descriptor, binding, unit, dossier_character_names(dossier), style),
            style);
    }
    if (type == "PROP") {
        std::string state =
            DossierRecords::_intrinsic_prop_state_name(Readers::_member(binding, "state_name"));
        // The role alone makes it a state sheet. Otherwise the state name must be non-empty, not
        // the base state, and visible. The negated flag goes to the facts method as
        // include_master, so a state sheet does not take over a master appearance that may
        // contradict the state.
        bool is_state = role == "PROP_STATE" || (!state.empty() && !DossierRecords::_is_base_state(state) &&
                                                 DossierRecords::_prop_state_is_visual(state));
        return _prop_sheet_prompt(
            _prop_visual_facts(descriptor, binding, unit, style, !is_state, dossier_character_names(dossier)),
            style, is_state);
    }
    return AssetPromptText::_strip_identity_lock_text(
        text::trim(Readers::_as_text(Readers::_member(binding, "image_prompt"))));
}

// Changes the unit in place and returns the same reference. A unit that is no object, or has no
// array of bindings, comes back untouched.
Json& AssetPrompts::_fill_asset_prompts_from_dossier(Json& unit, const Json& dossier) {
    if (!unit.is_object()) {
        return unit;
    }
    auto bindings = unit.find("asset_bindings");
    if (bindings == unit.end() || !bindings->is_array()) {
        return unit;
    }
    std::string style = VisualStyle::_asset_style_text(dossier);
    // Another name for the same unit, not a snapshot: when a binding is composed, the ones before
    // it already hold their new prompts.
    const Json& as_read = unit;
    for (std::size_t i = 0; i < bindings->size(); ++i) {
        const Json& binding = (*bindings)[i];
        // Bindings marked NO_ASSET keep whatever image_prompt they have.
        if (!binding.is_object() || upper_field(binding, "decision") == "NO_ASSET") {
            continue;
        }
        std::string composed = _compose_binding_image_prompt(binding, dossier, as_read);
        if (composed.empty() && field_text(binding, "image_prompt").empty()) {
            composed = Readers::_join_prompt({style, Readers::_member(binding, "name")});
        }
        (*bindings)[i]["image_prompt"] = composed;
    }
    return unit;
}

// Reads the stored image_prompt and does not compose it anew, so _fill_asset_prompts_from_dossier
// has to run first if the dossier has changed.
std::string AssetPrompts::compose_final_generation_prompt(const Json& binding) {
    std::string positive = AssetPromptText::_strip_identity_lock_text(
        text::trim(Readers::_as_text(Readers::_member(binding, "image_prompt"))));
    // Sheets carry their consistency rules and prohibitions in the template, so they go out
    // without the two extra lines.
    if (CharacterPrompts::_is_still_sheet_prompt(binding, positive)) {
        return positive;
    }
    // The anchor is composed against the positive prompt, with a limit of 120 instead of the 220
    // that _asset_anchor uses.
    std::string anchor = AssetPromptText::_compose_consistency_anchor(
        {Readers::_member(binding, "consistency_anchor")}, positive, 120);
    // The stored negative may already carry a label, for instance from
    // _compact_asset_negative_prompt. It comes off before the new one goes on, so "避免出现：手部、文字"
    // ends as "禁止出现：手部、文字" and not with two labels.
    std::string negative = text::trim(NEGATIVE_LABELS().sub(
        text::trim(Readers::_as_text(Readers::_member(binding, "negative_prompt"))), ""));
    return join_lines({positive, anchor.empty() ? "" : "必须保持一致：" + anchor,
                       negative.empty() ? "" : "禁止出现：" + negative});
}

// The order of the sources is their rank, as the collector keeps the first wording: layout and
// landmarks, view prompts, state facts, the binding's prompt, and last the images of the unit.
std::string AssetPrompts::_location_visual_facts(const Json& descriptor, const Json& binding,
                                                 const Json& unit,
                                                 const std::vector<std::string>& character_names,
                                                 std::string_view style) {
    std::vector<std::string> sources;
    if (descriptor.is_object()) {
        std::string layout = Readers::_join_prompt(
            {Readers::_member(descriptor, "spatial_layout"),
             text::join(Readers::_string_list(Readers::_member(descriptor, "fixed_landmarks")), "、")});
        // std::string counts bytes and "。" takes three in UTF-8, so its full size comes off;
        // popping a single char would leave a broken character.
        while (text::ends_with(layout, "。")) {
            layout.resize(layout.size() - std::string_view("。").size());
        }
        sources.push_back(std::move(layout));
        // A view may be an object with a "prompt" or a plain text; both forms are read.
        const Json& views = Readers::_member(descriptor, "view_prompts");
        if (views.is_array()) {
            for (const auto& view : views) {
                sources.push_back(view.is_object() ? field_text(view, "prompt") : text_of(view));
            }
        }
        sources.push_back(
            CharacterPrompts::_descriptor_state_facts(descriptor, Readers::_member(binding, "state_name")));
    }
    sources.push_back(field_text(binding, "image_prompt"));
    std::string name = text::trim(field_text(binding, "name"));
    if (name.empty()) {
        name = text::trim(field_text(descriptor, "name"));
    }
    sources.push_back(_location_unit_context(unit, name));

    FactCollector facts;
    for (const auto& source : sources) {
        if (source.empty()) {
            continue;
        }
        // People and actions go first, then template and style wording, then whatever is no
        // visible fact. The helpers join with different marks, which does not matter because the
        // collector cuts at all of them again.
        facts.add(CharacterPrompts::_state_fact_text(
            _drop_location_template_echo(_sanitize_location_prompt(source, character_names), style),
            "LOCATION"));
    }
    // Only a fragment equal to the name counts as naming the place. With the name "山洞", the facts
    // "山洞入口，潮湿石壁" still become "山洞，山洞入口，潮湿石壁".
    if (!name.empty() && !facts.has_key(text::whitespace_free_key(name))) {
        facts.put_first(name);
    }
    return facts.joined();
}

// Filters once more although _location_visual_facts has done so per source, so a description from
// elsewhere can be passed in directly.
std::string AssetPrompts::_location_sheet_prompt(const Json& description, std::string_view style) {
    std::string facts = _drop_location_template_echo(description, style);
    return join_lines({CharacterPrompts::_sheet_style_line(style), _present_location_facts(facts),
                       LOCATION_SHEET_TEMPLATE()});
}

std::string AssetPrompts::_drop_location_template_echo(const Json& value, std::string_view style) {
    // A pattern has to cover the whole fragment: "磨损" alone is template wording and goes, while
    // "木桌磨损" is a fact about this place and stays.
    static const text::Regex fragments(
        "无人纯场景参考图|横向构图|只画当前空间|必须看清出入口|主光方向|可供站立观察的行动区|"
        "(?:以及)?已经存在的固定地标和空间结构|压痕|磨损|碎石|藤蔓|积灰|缝隙|缝隙等内部线索画进场景结构|"
        "内部线索画进场景结构|不要画成可拿走的道具|无人物|无动物|无手持道具|无系统界面|无字幕|无文字|无水印|"
        "只表现当前已允许看见的状态|不提前揭露后续才出现的内容|空场景(?:，无人物)?");
    return drop_template_echo(value, style, LOCATION_SHEET_TEMPLATE(), fragments, true);
}

// Collects the image texts of the segments that play at this place. An empty name is turned away
// first, since it would match every segment.
std::string AssetPrompts::_location_unit_context(const Json& unit, std::string_view name) {
    const Json& segments = Readers::_member(unit, "segments");
    if (name.empty() || !segments.is_array()) {
        return {};
    }
    std::vector<std::string> images;
    for (const auto& segment : segments) {
        std::string scene = text::trim(field_text(segment, "scene_name"));
        if (scene.empty()) {
            scene = text::trim(field_text(segment, "scene_id"));
        }
        std::string image = field_text(segment, "image");
        if (image.empty()) {
            continue;
        }
        // Scene and name are compared in both directions: the name "山洞" finds the scene "山洞入口",
        // and the name "山洞入口" finds the scene "山洞". The scene must not be empty in the second
        // case, because every name contains "".
        if (text::contains(scene, name) || text::contains(image, name) ||
            (!scene.empty() && text::contains(name, scene))) {
            images.push_back(std::move(image));
        }
    }
    return text::join(images, "；");
}

std::string AssetPrompts::_present_location_facts(const Json& value) {
    return present_facts(value, {"当前空间"}, "当前空间：");
}

// With `include_master` the facts start from the master appearance and the binding's prompt.
// Without it they come from the state and the unit alone, and the prop's name is a last resort.
std::string AssetPrompts::_prop_visual_facts(const Json& descriptor, const Json& binding, const Json& unit,
                                             std::string_view style, bool include_master,
                                             const std::vector<std::string>& character_names) {
    std::string name = text::trim(field_text(binding, "name"));
    if (name.empty()) {
        name = text::trim(field_text(descriptor, "name"));
    }
    std::vector<std::string> aliases = Readers::_string_list(Readers::_member(descriptor, "visual_aliases"));
    // The name joins the aliases, so that segments are found by the plain name even when the
    // dossier lists no alias.
    if (!name.empty()) {
        aliases.push_back(name);
    }
    std::vector<std::string> sources;
    if (include_master && descriptor.is_object()) {
        sources.push_back(
            AssetPromptText::_clean_asset_prompt_text(Readers::_member(descriptor, "master_prompt")));
        sources.push_back(
            AssetPromptText::_clean_asset_prompt_text(Readers::_member(descriptor, "base_appearance")));
        // A bare measure does not say what it measures: "20厘米" becomes "尺寸约20厘米", while a text
        // that already contains "尺寸" stays as it is.
        std::string size = text::trim(field_text(descriptor, "size_reference"));
        if (!size.empty()) {
            sources.push_back(text::contains(size, "尺寸") ? size : "尺寸约" + size);
        }
    }
    sources.push_back(
        CharacterPrompts::_descriptor_state_facts(descriptor, Readers::_member(binding, "state_name")));
    if (!include_master) {
        std::string state =
            DossierRecords::_intrinsic_prop_state_name(Readers::_member(binding, "state_name"));
        // The state name is a fact of its own, but is left out when the descriptor has already
        // supplied exactly the same text.
        if (!state.empty() && !DossierRecords::_is_base_state(state) &&
            std::find(sources.begin(), sources.end(), state) == sources.end()) {
            sources.push_back(state);
        }
    } else {
        sources.push_back(field_text(binding, "image_prompt"));
    }
    sources.push_back(_prop_unit_context(unit, aliases));

    FactCollector facts;
    for (const auto& source : sources) {
        if (source.empty()) {
            continue;
        }
        facts.add(CharacterPrompts::_state_fact_text(
            _drop_prop_template_echo(_sanitize_prop_prompt(source, character_names), style), "PROP"));
    }
    // A state sheet names the prop only when nothing else describes the state.
    if (!name.empty() && !facts.has_key(text::whitespace_free_key(name)) &&
        (include_master || facts.empty())) {
        facts.put_first(name);
    }
    return facts.joined();
}

// Expects facts without a label. `state` chooses the label and adds the lock text, and the screen
// line can only appear on state sheets.
std::string AssetPrompts::_prop_sheet_prompt(const Json& description, std::string_view style, bool state) {
    std::string facts = _drop_prop_template_echo(description, style);
    static const text::Regex screen("屏幕|界面|头像|在线|离线|暗屏|亮屏");
    std::vector<std::string> lines = {CharacterPrompts::_sheet_style_line(style),
                                      _present_prop_facts(facts, state), PROP_SHEET_TEMPLATE()};
    if (state) {
        lines.push_back(PROP_STATE_LOCK());
        // Tests the facts and not the finished lines, because PROP_STATE_LOCK itself contains "屏幕"
        // and would match every time.
        if (screen.contains_in(facts)) {
            lines.push_back(PROP_SCREEN_LINE());
        }
    }
    return join_lines(lines);
}

std::string AssetPrompts::_drop_prop_template_echo(const Json& value, std::string_view style) {
    static const text::Regex fragments(
        "单件道具参考图|单个道具居中|纯浅灰背景|纯白底|统一棚拍光|清晰展示固定轮廓和材质|"
        "只画这一件物体的外形轮廓|"
        "不得加入持握、飞行或攻击动作|动作由分镜执行|必须以上传的道具基础母版作为外形、材质和尺寸参考|"
        "单独展示道具本体|"
        "无人物|无手部|无持握|无飞行|无攻击|无具体使用动作|无具体场景|无文字|无水印|无LOGO|"
        "持握、位置和运动留给分镜|"
        "该状态优先于基础母版中与之冲突的颜色、明暗、开合或屏幕描述|若包含屏幕或界面.*可辨认文字");
    // Both texts serve as the template here, so fragments of an earlier state sheet are recognised
    // as well as those of a master sheet.
    return drop_template_echo(value, style, PROP_SHEET_TEMPLATE() + PROP_STATE_LOCK(), fragments, false);
}

// A segment counts when its image text contains one of the aliases; unlike for locations, the
// scene name plays no part. Without aliases nothing matches and the result is empty.
std::string AssetPrompts::_prop_unit_context(const Json& unit, const std::vector<std::string>& aliases) {
    const Json& segments = Readers::_member(unit, "segments");
    if (!segments.is_array()) {
        return {};
    }
    std::vector<std::string> images;
    for (const auto& segment : segments) {
        std::string image = field_text(segment, "image");
        if (!image.empty() && mentions_any(image, aliases)) {
            images.push_back(std::move(image));
        }
    }
    return text::join(images, "；");
}

std::string AssetPrompts::_present_prop_facts(const Json& value, bool state) {
    // Both labels are recognised whatever `state` says, so "当前可见状态：亮屏" is not given "当前道具：" on
    // top.
    return present_facts(value, {"当前道具", "当前可见状态"}, state ? "当前可见状态：" : "当前道具：");
}

std::string AssetPrompts::_sanitize_prop_prompt(const Json& value,
                                                const std::vector<std::string>& character_names) {
    // These words describe someone handling the prop or a place for it. A fragment with one of
    // them goes whole: "银色外壳" stays, "手持手机" goes.
    static const std::vector<std::string> handling = {"拿着", "手持", "握着", "递给", "放在",
                                                      "摆在", "贴近", "靠在", "拨打", "接听",
                                                      "挥动", "扔出", "坐在", "站在", "走向"};
    return sanitize(value, character_names, handling, nullptr, "，");
}

std::string AssetPrompts::_sanitize_location_prompt(const Json& value,
                                                    const std::vector<std::string>& character_names) {
    static const std::vector<std::string> actions = {"坐在", "站在", "走向", "走出", "回头", "递",
                                                     "拿着", "手持", "看向", "注视", "开口", "说：",
                                                     "喊",   "奔跑", "进入", "离开"};
    // Needs an introducing word and a person word at most 8 characters apart. "场景中有一位老人" goes,
    // while "老人雕像" has no introducing word and may stay as part of the set.
    static const text::Regex presence("(?:画面中|镜头中|场景中|有|出现|包含|人物在|角色在).{0,8}(?:人物|角色|"
                                      "男生|女生|老人|少年|少女|演员)");
    return sanitize(value, character_names, actions, &presence, "；");
}

std::string AssetPrompts::_asset_anchor(const std::vector<Json>& parts) {
    return AssetPromptText::_compose_consistency_anchor(parts, "", 220);
}

// The limit counts clauses over all values together, so the earlier values have priority.
// "禁止出现：手部；文字" and "文字、水印" give "避免出现：手部、文字、水印"; with a limit of 2 the last clause is gone. Commas
// do not cut here, so a phrase joined by commas counts as one clause.
std::string AssetPrompts::_compact_asset_negative_prompt(const std::vector<Json>& values, std::size_t limit) {
    static const text::Regex cut("[；;。、\\r\\n]+");
    std::vector<std::string> clauses;
    for (const auto& value : values) {
        // Also covers a limit of 0, since the test in the inner loop comes only after a clause has
        // been added.
        if (clauses.size() >= limit) {
            break;
        }
        for (const auto& raw : cut.split(NEGATIVE_LABELS().sub(text_of(value), ""))) {
            std::string clause = text::strip_chars(raw, "，,：:", true);
            if (clause.empty() || std::find(clauses.begin(), clauses.end(), clause) != clauses.end()) {
                continue;
            }
            clauses.push_back(std::move(clause));
            if (clauses.size() >= limit) {
                break;
            }
        }
    }
    return clauses.empty() ? std::string() : "避免出现：" + text::join(clauses, "、");
}

// Rewrites "audio" in every segment that is an object; running it again gives the same text.
Json& AssetPrompts::_enforce_unit_audio_constraints(Json& unit) {
    if (!unit.is_object()) {
        return unit;
    }
    auto segments = unit.find("segments");
    if (segments == unit.end() || !segments->is_array()) {
        return unit;
    }
    // Commas do not cut, so a music cue takes its whole clause along: "雨声，钢琴渐入；脚步声" becomes
    // "脚步声；无背景音乐".
    static const text::Regex cut("[；;\\r\\n]+");
    // Exported video prompts forbid music, so every clause that mentions it goes, a negation included.
    static const text::Regex music("背景音乐|配乐|音乐|钢琴|乐器|(?i:BGM)");
    for (auto& segment : *segments) {
        if (!segment.is_object()) {
            continue;
        }
        std::vector<std::string> clauses;
        for (const auto& raw : cut.split(field_text(segment, "audio"))) {
            std::string clause = text::strip_chars(raw, "，,；;", true);
            if (clause.empty() || music.contains_in(clause)) {
                continue;
            }
            if (std::find(clauses.begin(), clauses.end(), clause) == clauses.end()) {
                clauses.push_back(std::move(clause));
            }
        }
        // An older "无背景音乐" has already gone with the music filter above, so the closing clause
        // appears once and at the end. A segment with nothing else left gets just this clause.
        if (std::find(clauses.begin(), clauses.end(), "无背景音乐") == clauses.end()) {
            clauses.emplace_back("无背景音乐");
        }
        segment["audio"] = text::join(clauses, "；");
    }
    return unit;
}

} // namespace zorvan::storyboard
