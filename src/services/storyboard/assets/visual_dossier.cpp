/*
 * Turns a loosely shaped answer about a drama into a dossier with fixed fields for style,
 * characters, locations and props, and keeps it in step with the scripts. The schema and the two
 * prompts state what is wanted; _normalize_visual_dossier then searches the answer for each list
 * under many English and Chinese names and rewrites each entry. Later steps read only the
 * normalised field names: one filters identity marks, one counts scene occurrences, one moves plot
 * states out of character masters. _apply_scene_reuse_policy has to run before
 * _temporary_location_index, which reads the reuse_policy it writes. After a dossier changes, the
 * asset library is rebuilt from it first and the catalog from the workspace second.
 */
#include "services/storyboard/assets/visual_dossier.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json_schema.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/project/project_context.h"
#include "services/storyboard/assets/asset_library.h"
#include "services/storyboard/knowledge/asset_prompt_text.h"
#include "services/storyboard/knowledge/character_identity.h"
#include "services/storyboard/knowledge/scene_vocabulary.h"
#include "services/storyboard/knowledge/script_ledger.h"
#include "services/storyboard/knowledge/visual_style.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "services/storyboard/prompts/asset_prompts.h"
#include "services/storyboard/prompts/character_prompts.h"
#include "services/storyboard/records/dossier_records.h"
#include "services/storyboard/records/workspace_records.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

namespace zorvan::storyboard {

namespace {

using Keys = std::initializer_list<std::string_view>;

// The key lists passed here hold the English names and Chinese aliases of one field, so a new
// spelling is supported by adding it to the list at the call. default_text is handed on for the
// case that no usable text is found.
std::string first_text(const Json& item, Keys keys, std::string_view default_text = "") {
    return Readers::_description_text(Readers::_first_value(item, keys), default_text);
}

using text::contains_any;

// ---- answer contract ----------------------------------------------------------------------------------

Json text_list() {
    return Json{{"type", "array"}, {"items", json_schema::typed("string")}};
}

// Keys in the first three groups are both declared and required; those in `optional` are declared
// as strings but may be left out. For example, the view schema is built from three texts alone and
// so demands view_id, label and prompt. additionalProperties is not set here, so extra keys inside
// such an object still validate.
Json object_of(const std::vector<std::string>& texts, const std::vector<std::string>& text_lists,
               const std::vector<std::pair<std::string, Json>>& others,
               const std::vector<std::string>& optional = {}) {
    Json properties = Json::object();
    std::vector<std::string> required;
    for (const auto& key : texts) {
        properties[key] = json_schema::typed("string");
        required.push_back(key);
    }
    for (const auto& key : text_lists) {
        properties[key] = text_list();
        required.push_back(key);
    }
    for (const auto& [key, schema] : others) {
        properties[key] = schema;
        required.push_back(key);
    }
    for (const auto& key : optional) {
        properties[key] = json_schema::typed("string");
    }
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// ---- approved scripts -------------------------------------------------------------------------------

Json script_summaries(const Json& adaptation_content) {
    Json episodes = Json::array();
    for (const auto& episode : VisualDossier::_approved_episode_scripts(adaptation_content)) {
        // A member that is absent or null takes the fallback. Index and title stay null in the
        // output, while the script becomes an empty text and the ledger an empty mapping, so each
        // summary has the same four keys.
        auto value = [&](const char* key, Json fallback) {
            const Json& v = member(episode, key);
            return v.is_null() ? fallback : v;
        };
        episodes.push_back(Json{{"episode_index", value("episode_index", Json())},
                                {"title", value("title", Json())},
                                {"full_script", value("full_script", "")},
                                {"continuity_ledger", value("continuity_ledger", Json::object())}});
    }
    return episodes;
}

// ---- importance and the asset lists ----------------------------------------------------------------

bool allowed_has(const std::vector<std::string>& allowed, std::string_view value) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Two ways to recognise a kind of asset: by the key a list stands under, or by the type written on
// each item of a mixed list.
struct Category {
    std::vector<std::string> list_names; // compared in lower case
    // Searched as substrings of an upper-cased type, so the Latin words have to be upper case.
    // CHARACTER also finds CHARACTER_MASTER.
    std::vector<std::string> type_words;
};

// The pointer refers to a function-local static, so callers need not free it and may keep it. Any
// category other than the three upper-case names gives null, which _dossier_items turns into an
// empty list.
const Category* category_of(std::string_view category) {
    // find_items lower-cases and trims a key before comparing it with the whole name, so Latin
    // entries in the list_names of all three tables must be lower case or they can never match.
    static const Category character = {{"人物列表",
                                        "人物档案",
                                        "人物设定",
                                        "人物资产",
                                        "复用人物",
                                        "新增人物",
                                        "角色列表",
                                        "角色档案",
                                        "角色设定",
                                        "cast",
                                        "roles",
                                        "people",
                                        "persons",
                                        "characters",
                                        "new_characters",
                                        "character_assets",
                                        "character_designs",
                                        "character_library",
                                        "character_masters",
                                        "reused_characters",
                                        "character_profiles",
                                        "人物",
                                        "角色"},
                                       {"CHARACTER", "PERSON", "人物", "角色"}};
    static const Category location = {
        {"环境",          "地点列表",      "场景档案",       "场景设定",        "场景资产",
         "复用场景",      "新增场景",      "环境列表",       "places",          "scenes",
         "locations",     "new_scenes",    "environments",   "scene_assets",    "reused_scenes",
         "scene_designs", "scene_library", "scene_profiles", "location_assets", "background_assets",
         "地点",          "场景",          "场景列表"},
        {"LOCATION", "SCENE", "场景", "地点"}};
    static const Category prop = {{"复用道具", "新增道具", "物品列表", "道具列表", "道具档案", "道具设定",
                                   "道具资产", "items", "props", "objects", "new_props", "item_assets",
                                   "prop_assets", "prop_designs", "prop_library", "reused_props",
                                   "prop_profiles", "物品", "道具"},
                                  {"PROP", "ITEM", "道具", "物品"}};
    if (category == "CHARACTER") {
        return &character;
    }
    if (category == "LOCATION") {
        return &location;
    }
    if (category == "PROP") {
        return &prop;
    }
    return nullptr;
}

// The entries of a name-keyed mapping as items; nullopt when there are none.
std::optional<Json> entries_as_items(const Json& mapping) {
    Json items = Json::array();
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        const Json& value = it.value();
        if (value.is_object()) {
            Json item = value;
            // An entry's own name wins over the key it stands under; the key is used only when the
            // entry has no "name" member.
            if (!item.contains("name")) {
                item["name"] = it.key();
            }
            items.push_back(std::move(item));
        } else if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
            // A plain text such as {"长剑": "青铜短柄"} becomes an item with name 长剑 and that text as
            // description_summary. The normalisers read this key as a last resort for
            // stable_identity, spatial_layout and base_appearance, so the text is not lost.
            // Numbers, nulls and empty texts give no item.
            items.push_back(Json{{"name", it.key()}, {"description_summary", value}});
        }
    }
    if (items.empty()) {
        return std::nullopt;
    }
    return items;
}

// Depth-first search that returns a copy of the first list found for the category. In an object,
// the keys are checked before any child is entered, so a list at this level beats one nested
// deeper. In an array, items that state a matching type form the list; only when there are none
// are the elements searched one by one.
std::optional<Json> find_items(const Json& node, const Category& category, int depth,
                               std::unordered_set<const Json*>& visited) {
    // The root is depth 0, so seven levels are looked at. Scalars are turned away before the
    // insert, and a node already visited ends that branch. visited holds addresses, so the answer
    // must stay alive and unchanged during the search.
    if (depth > 6 || !(node.is_object() || node.is_array()) || !visited.insert(&node).second) {
        return std::nullopt;
    }
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            std::string key = text::to_lower(text::trim(it.key()));
            // The whole key has to match: " Characters " does after trimming and lower-casing, "my
            // characters" does not.
            if (!allowed_has(category.list_names, key)) {
                continue;
            }
            const Json& value = it.value();
            // An array under a matching key ends the search even when it is empty: {"characters":
            // []} means there are no characters, and nothing deeper is tried.
            if (value.is_array()) {
                return value;
            }
            // A mapping under a list name can take two forms. If one of its values is an array,
            // the first such array is the list; otherwise its entries are read as name and
            // description pairs. If neither gives anything, the next key is tried.
            if (value.is_object()) {
                for (const auto& entry : value) {
                    if (entry.is_array()) {
                        return entry;
                    }
                }
                if (auto items = entries_as_items(value)) {
                    return items;
                }
            }
        }
        for (const auto& value : node) {
            if (auto found = find_items(value, category, depth + 1, visited)) {
                return found;
            }
        }
        return std::nullopt;
    }
    // Handles one flat array that mixes kinds. From [{"type": "场景"}, {"type": "道具"}] a search for
    // PROP keeps only the second item, and a search for LOCATION only the first.
    Json typed = Json::array();
    for (const auto& item : node) {
        if (!item.is_object()) {
            continue;
        }
        std::string type = text::to_upper(text::trim(Readers::_as_text(
            Readers::_first_value(item, {"asset_type", "type", "category", "资产类型", "类型"}))));
        if (contains_any(type, category.type_words)) {
            typed.push_back(item);
        }
    }
    if (!typed.empty()) {
        return typed;
    }
    for (const auto& item : node) {
        if (auto found = find_items(item, category, depth + 1, visited)) {
            return found;
        }
    }
    return std::nullopt;
}

// Positions start at 1: 1 gives A, 2 gives B, 26 gives Z. There is no range check here;
// normalize_location bounds the counts it passes by MAX_LOCATION_VIEWS.
std::string view_letter(int position) {
    return std::string(1, static_cast<char>('A' + position - 1));
}

// ---- one descriptor per kind --------------------------------------------------------------------------

Json identity_mapping(const Json& item) {
    const Json* found =
        Readers::_first_present(item, {"permanent_identity", "identity_profile", "永久身份", "身份母版"});
    if (!found) {
        return Json::object();
    }
    // An identity written as plain text is wrapped under stable_identity, so normalize_character
    // can look up its fields in the same way for both forms. The result is a copy, and an empty
    // mapping when no identity block is present.
    return found->is_object() ? *found : Json{{"stable_identity", text_of(*found)}};
}

// Picks how elaborate a character's master is. An exact level name is taken as it stands, then
// Chinese wording is searched, and last the importance decides: CORE gives MULTI_VIEW, EXTRA gives
// TEMPLATE, anything else THREE_VIEW. Since "type" is also read, a value like CHARACTER is normal
// here and simply falls through to the importance.
std::string character_master_level(const Json& item, const std::string& importance) {
    std::string level =
        text::to_upper(first_text(item, {"master_level", "master_type", "type", "母版等级", "类型"}));
    if (level == "TEMPLATE" || level == "MULTI_VIEW" || level == "THREE_VIEW") {
        return level;
    }
    // Tested before the wider words, so a text such as 三视图身份母版, which holds both 三视 and 身份母版,
    // gives THREE_VIEW.
    if (text::contains(level, "三视")) {
        return "THREE_VIEW";
    }
    if (contains_any(level, {"身份母版", "五官", "多视"})) {
        return "MULTI_VIEW";
    }
    if (importance == "CORE") {
        return "MULTI_VIEW";
    }
    return importance == "EXTRA" ? "TEMPLATE" : "THREE_VIEW";
}

// All three normalisers write this into source_evidence when an entry gives no evidence, so
// finding this exact text in a dossier says nothing about where the facts came from.
const char* DEFAULT_EVIDENCE = "根据定稿剧本与视觉世界档案交叉确认";

// Builds the fixed character record and then lets the identity helpers refine it in place.
// Importance has to be worked out first, because the master level may depend on it and the number
// of views depends on the level. The caller guarantees a name that is not empty.
Json normalize_character(const Json& item, const std::string& name) {
    const Json identity = identity_mapping(item);
    std::string importance = VisualDossier::_importance(
        Readers::_first_value(item, {"importance", "level", "role_type", "role_priority", "重要程度",
                                     "角色类型", "角色优先级"}),
        {"CORE", "EXTRA", "RECURRING"}, "RECURRING");
    std::string master_level = character_master_level(item, importance);
    std::string asset_id =
        VisualDossier::_stable_asset_id("CHAR", Readers::_first_value(item, {"asset_id", "id"}), name);
    Json kind_value = Readers::_first_value(item, {"character_kind", "species_type", "角色种类", "物种类型"});
    // A stated kind is classified directly. Without one, the kind is derived from the name, the
    // identity text and the master prompt joined together, so those texts affect more than their
    // own fields.
    std::string kind =
        !py::is_falsy(kind_value)
            ? CharacterIdentity::_character_kind(kind_value)
            : CharacterIdentity::_character_kind(Readers::_join_prompt(
                  {name, Readers::_first_value(item, {"stable_identity", "identity", "固定身份"}),
                   Readers::_first_value(item, {"master_prompt", "prompt", "母版提示词"})}));
    // Looks in the entry itself, then in its identity block, then in a last group of entry keys.
    // Only stable_identity uses that last group: description_summary is a general text and must
    // not hide a real identity given in the block.
    auto identity_field = [&](Keys item_keys, Keys identity_keys, Keys more_item_keys = {}) {
        std::string value = first_text(item, item_keys);
        if (value.empty()) {
            value = first_text(identity, identity_keys);
        }
        if (value.empty() && more_item_keys.size() > 0) {
            value = first_text(item, more_item_keys);
        }
        return value;
    };
    // required_views follows from the level alone: 4 for MULTI_VIEW, 3 for THREE_VIEW and 0 for
    // TEMPLATE. Fields nobody supplied are kept as keys, so later steps can rely on the same set
    // of names.
    Json character = {
        {"asset_id", asset_id},
        {"name", name},
        {"importance", importance},
        {"master_level", master_level},
        {"character_kind", kind},
        {"required_views", master_level == "MULTI_VIEW"   ? 4
                           : master_level == "THREE_VIEW" ? 3
                                                          : 0},
        {"base_age", identity_field({"base_age", "age", "基础年龄"},
                                    {"base_age", "age", "age_range", "基础年龄", "年龄范围"})},
        {"stable_identity", identity_field({"stable_identity", "identity", "固定身份"},
                                           {"stable_identity", "identity", "固定身份"},
                                           {"description_summary", "summary", "描述摘要"})},
        {"body_proportions",
         identity_field({"body_proportions", "body", "身体比例"}, {"body_proportions", "body", "身体比例"})},
        {"face_shape", identity_field({"face_shape", "脸型"}, {"face_shape", "脸型"})},
        {"brows_eyes",
         identity_field({"brows_eyes", "eyes", "眉眼", "眼睛"}, {"brows_eyes", "eyes", "眉眼"})},
        {"nose_mouth", identity_field({"nose_mouth", "鼻口", "鼻子"}, {"nose_mouth", "鼻口"})},
        {"hairstyle", identity_field({"hairstyle", "hair", "发型", "头发"}, {"hairstyle", "hair", "发型"})},
        {"skin_tone", identity_field({"skin_tone", "肤色"}, {"skin_tone", "肤色"})},
        {"permanent_features",
         identity_field({"permanent_features", "features", "永久特征"},
                        {"permanent_features", "features", "facial_features", "永久特征", "面部特征"})},
        {"source_evidence",
         first_text(item, {"source_evidence", "evidence", "evidence_source", "依据", "证据来源"},
                    DEFAULT_EVIDENCE)},
        {"master_prompt", identity_field({"master_prompt", "prompt", "母版提示词"},
                                         {"master_prompt", "base_prompt", "prompt", "母版提示词"})},
        {"consistency_anchor", first_text(item, {"consistency_anchor", "consistency", "一致性锚点"})},
        {"negative_prompt", first_text(item, {"negative_prompt", "negative", "禁止出现"})},
        {"possible_states", DossierRecords::_state_descriptions(Readers::_first_value(
                                item, {"dynamic_states", "possible_states", "states", "动态状态"}))},
    };
    // These steps build on each other. Labelled appearance is taken in while the master prompt is
    // still uncleaned, the age is locked next, and the cleaned prompt then replaces the raw one.
    // permanent_features is composed last, from the record as the others left it, and overwrites
    // the value read above.
    CharacterIdentity::_ingest_labeled_appearance(character);
    CharacterIdentity::_lock_character_master_age(character);
    character["master_prompt"] = CharacterPrompts::_clean_character_master_prompt(character["master_prompt"]);
    character["permanent_features"] = CharacterIdentity::_compose_character_face_facts(character);
    return character;
}

// The prompt of a view or a master with its rule tail cut.
std::string cut_prompt(const Json& value) {
    return text::trim(AssetPromptText::_strip_inline_negative_rules(value));
}

// Decides how many views a location needs, gathers the ones supplied, fills up with standard views
// and cuts to the final number. A CORE location gets at least 2, a RECURRING one at least 1, a
// TEMPORARY one exactly 1. Example: CORE with a requested 3 and one usable view keeps that view
// and gains two generated ones.
Json normalize_location(const Json& item, const std::string& name) {
    std::string importance = VisualDossier::_importance(
        Readers::_first_value(item, {"importance", "level", "role_priority", "重要程度", "优先级"}),
        {"CORE", "RECURRING", "TEMPORARY"}, "RECURRING");
    const bool core = importance == "CORE";
    const bool temporary = importance == "TEMPORARY";

    // A count that is neither a number nor digits cannot say how many views to draw.
    Json requested_value = Readers::_first_value(item, {"minimum_views", "view_count", "最少视角"});
    // Zero means that no count was stated. A null or blank count leaves it at 0, and the minimum
    // for the importance applies.
    long long requested = 0;
    if (!(requested_value.is_null() ||
          (requested_value.is_string() && text::is_blank(requested_value.get<std::string>())))) {
        auto whole = requested_value.is_array() || requested_value.is_object()
                         ? std::nullopt
                         : py::read_int(requested_value);
        if (!whole) {
            // Neither this function nor normalize_list catches the error, so one unreadable count
            // rejects the whole answer, not just this location. The count is checked for a
            // TEMPORARY location too, although its value is not used there.
            throw ValueError("视觉档案中场景“" + name + "”的最少视角数不是有效数字，请重新建立视觉档案。");
        }
        // View letters end at Z: a larger count could never be filled.
        requested = std::clamp<long long>(*whole, 0, VisualDossier::MAX_LOCATION_VIEWS);
    }
    // With requested 0 a CORE location gets 2 and a RECURRING one 1; with requested 5 both get 5.
    // TEMPORARY ignores the request.
    long long minimum = temporary ? 1 : std::max<long long>(requested, core ? 2 : 1);

    Json views = Json::array();
    static const Json no_views = Json::array();
    const Json* given_views = Readers::_first_present(item, {"view_prompts", "views", "视角提示词"});
    // no_views is a static object, so both sides of the choice are lvalues and answer_views is a
    // plain reference. No view list is copied, and the reference stays valid as long as `item`
    // does.
    const Json& answer_views = given_views && given_views->is_array() ? *given_views : no_views;
    int position = 0;
    for (const auto& view : answer_views) {
        if (++position > VisualDossier::MAX_LOCATION_VIEWS) {
            break;
        }
        if (!view.is_object()) {
            continue;
        }
        // The prompt alone decides whether a view counts. Camera angle and description are joined
        // in front of it below, but a view that has only those is skipped.
        std::string prompt = cut_prompt(Readers::_first_value(view, {"prompt", "image_prompt", "提示词"}));
        if (prompt.empty()) {
            continue;
        }
        std::string letter = view_letter(position);
        std::string label = first_text(view, {"label", "name", "视角名称"});
        std::string view_id = text::to_upper(first_text(view, {"view_id", "id"}));
        // Without an id or label of its own, a view is named after its position in the supplied
        // list: the third entry becomes VIEW_C with the label 视角C.
        views.push_back(Json{
            {"view_id", view_id.empty() ? "VIEW_" + letter : view_id},
            {"label", label.empty() ? "视角" + letter : label},
            {"prompt",
             Readers::_join_prompt(
                 {Readers::_first_value(view, {"camera_angle", "angle", "机位", "视角"}),
                  Readers::_first_value(view, {"description", "scene_description", "画面说明"}), prompt})}});
    }
    // Raising the minimum to the number of supplied views keeps the cut at the end from dropping
    // any of them. With minimum 2 and four usable views it becomes 4. A TEMPORARY location stays
    // at 1 and keeps only its first view.
    if (!temporary) {
        minimum = std::max<long long>(minimum, static_cast<long long>(views.size()));
    }
    std::string layout =
        first_text(item, {"spatial_layout", "layout", "description_summary", "空间布局", "描述摘要"});
    // An answer may describe the place in a single master prompt and no views. That prompt then
    // serves as the first view, seen from the entrance.
    if (views.empty()) {
        std::string master =
            cut_prompt(Readers::_first_value(item, {"master_prompt", "prompt", "母版提示词"}));
        if (!master.empty()) {
            views.push_back(Json{{"view_id", "VIEW_A"}, {"label", "入口方向全景"}, {"prompt", master}});
            minimum = temporary ? 1 : std::max<long long>(minimum, core ? 2 : 1);
        }
    }
    // Fills the remaining places with standard prompts, so the list reaches the minimum even when
    // the answer gave no view at all. The first place is the panorama from the entrance, later
    // ones the reverse panorama. The wording asks for an empty scene without people and repeats
    // the layout, if there is one, so that the views describe one space.
    while (static_cast<long long>(views.size()) < minimum) {
        int n = static_cast<int>(views.size()) + 1;
        std::string label = n == 1 ? "入口方向全景" : "反向空间全景";
        std::string prompt = name + "的" + label + "，严格依据同一空间布局" +
                             (layout.empty() ? "" : "：" + layout) +
                             "。空场景，无人物，横屏16:9，清晰展示固定出入口和主要陈设。";
        views.push_back(Json{{"view_id", "VIEW_" + view_letter(n)}, {"label", label}, {"prompt", prompt}});
    }
    // Only TEMPORARY can lose views here. For the others the minimum is no smaller than the number
    // of supplied views and the loop above has filled up to it, so both numbers are equal.
    std::size_t keep = temporary ? 1 : static_cast<std::size_t>(std::max<long long>(1, minimum));
    Json kept = Json::array();
    for (std::size_t i = 0; i < views.size() && i < keep; ++i) {
        kept.push_back(views[i]);
    }
    // minimum_views is the settled number, not the requested one, and matches the length of
    // view_prompts in each case.
    return Json{
        {"asset_id",
         VisualDossier::_stable_asset_id("SCENE", Readers::_first_value(item, {"asset_id", "id"}), name)},
        {"name", name},
        {"importance", importance},
        {"spatial_layout", layout},
        {"fixed_landmarks",
         Readers::_string_list(Readers::_first_value(item, {"fixed_landmarks", "landmarks", "固定地标"}))},
        {"possible_states",
         DossierRecords::_state_descriptions(Readers::_first_value(
             item, {"dynamic_states", "possible_states", "states", "动态状态", "可能状态"}))},
        {"source_evidence",
         first_text(item, {"source_evidence", "evidence", "evidence_source", "依据", "证据来源"},
                    DEFAULT_EVIDENCE)},
        {"minimum_views", minimum},
        {"view_prompts", std::move(kept)},
        {"consistency_anchor", first_text(item, {"consistency_anchor", "consistency", "一致性锚点"})},
        {"negative_prompt", first_text(item, {"negative_prompt", "negative", "禁止出现"})},
    };
}

// Builds the fixed prop record. Where a list is missing, a weaker source is used: a single current
// state for possible_states, and the prop's own name for visual_aliases, so the alias list is not
// empty.
Json normalize_prop(const Json& item, const std::string& name) {
    std::vector<std::string> states =
        Readers::_string_list(Readers::_first_value(item, {"possible_states", "states", "可能状态"}));
    if (states.empty()) {
        states = Readers::_string_list(Readers::_first_value(item, {"state", "current_state", "当前状态"}));
    }
    std::vector<std::string> aliases = Readers::_string_list(Readers::_first_value(
        item, {"visual_aliases", "aliases", "asset_aliases", "视觉别名", "别名", "剧本称呼"}));
    if (aliases.empty()) {
        aliases.push_back(name);
    }
    // Appearance, material and colour are added to the prompt, so a prop described only by those
    // three still gets a master prompt. Trailing rules are cut after joining and therefore also
    // from the added parts.
    std::string master = cut_prompt(Readers::_join_prompt(
        {Readers::_first_value(item, {"master_prompt", "prompt", "母版提示词"}),
         Readers::_first_value(item, {"appearance", "基础外观"}),
         Readers::_first_value(item, {"material", "材质"}), Readers::_first_value(item, {"color", "颜色"})}));
    if (text::strip_chars(master, "。", true).empty()) {
        master.clear(); // nothing was given: no prompt, not a lone full stop
    }
    return Json{
        {"asset_id",
         VisualDossier::_stable_asset_id("PROP", Readers::_first_value(item, {"asset_id", "id"}), name)},
        {"name", name},
        {"importance",
         VisualDossier::_importance(
             Readers::_first_value(item, {"importance", "level", "role_priority", "重要程度", "优先级"}),
             {"CORE", "ORDINARY", "RECURRING"}, "RECURRING")},
        {"size_reference", first_text(item, {"size_reference", "size", "尺寸比例"})},
        {"base_appearance",
         first_text(item, {"base_appearance", "appearance", "description_summary", "基础外观", "描述摘要"})},
        {"possible_states", states},
        {"source_evidence",
         first_text(item, {"source_evidence", "evidence", "evidence_source", "依据", "证据来源"},
                    DEFAULT_EVIDENCE)},
        {"visual_aliases", aliases},
        {"master_prompt", master},
        {"consistency_anchor", first_text(item, {"consistency_anchor", "consistency", "一致性锚点"})},
        {"negative_prompt", first_text(item, {"negative_prompt", "negative", "禁止出现"})},
    };
}

// Runs one normaliser over each usable entry of a category. Entries that are not mappings or have
// no name are dropped, which is why the normalisers may build ids, aliases and prompts from the
// name without checking it. Order is kept and entries with equal names are not merged.
template <typename Normalize>
Json normalize_list(const Json& source, std::string_view category, Keys name_keys, Normalize normalize) {
    Json out = Json::array();
    for (const auto& item : VisualDossier::_dossier_items(source, category)) {
        if (!item.is_object()) {
            continue;
        }
        std::string name = first_text(item, name_keys);
        if (name.empty()) {
            continue;
        }
        out.push_back(normalize(item, name));
    }
    return out;
}

// ---- state leak ---------------------------------------------------------------------------------------

const text::Regex& LEAK_PATTERN() {
    // Words showing that a master text describes a moment instead of a lasting look: life phases,
    // changes from one state to another, clothing, held objects, injuries and transformations,
    // expressions, actions and surroundings. The lookahead after 穿 keeps 穿越 and 穿过 from counting
    // as wearing something. DOTALL lets the bounded gaps, as in 从…变为, run across a line break.
    // Adding a word here makes _separate_character_master_state move more text out of the masters.
    static const text::Regex pattern(
        "出场时|登场时|初见时|早期|后期|后来|多年后|若干年后|年幼时|少年时|青年时|成年后|中年时|老年时|当前|"
        "此时|当下|"
        "现阶段|恢复后|受伤后|变身后|觉醒后|进化后"
        "|(?:从|由).{0,18}(?:变为|变成|成长为|衰老为|恢复为|到|至)"
        "|身穿|穿着|穿戴|换上|换成|改穿|披着|披上|戴着|佩戴着|脚穿|着装为|服装为|衣着为|一袭|穿(?!["
        "透越梭插行过])"
        "|手持|手握|拿着|抱着|背着|扛着|提着|端着|拖着"
        "|受伤|伤势|流血|血迹|包扎|绷带|瘀伤|烧伤|骨折|断肢|残破|破损|湿透|污渍|变身|变形|觉醒形态|进化形态|"
        "黑化|"
        "返老还童|幻化|伪装状态"
        "|表情|神情|眼神|目光|笑容|哭泣|流泪|皱眉|咬牙"
        "|正在|手臂抬起|回头|看向|注视|奔跑|行走|战斗|挥舞|坐在|站在|躺在|跪在|骑着"
        "|身处|置身于|居住于|背景为|以.{1,24}为背景",
        text::Regex::DOTALL);
    return pattern;
}

} // namespace

// ---- constants ---------------------------------------------------------------------------------------

const Json& VisualDossier::VISUAL_DOSSIER_SCHEMA() {
    // The shape asked of the answer, built once on first use. The top level allows its four keys
    // and nothing else. The normaliser is far more lenient than this: it also takes aliases,
    // nested lists and mappings, so an answer that misses the schema can still become a dossier.
    static const Json schema = [] {
        Json style = object_of({"genre", "era", "visual_style", "color_system", "architecture_system",
                                "clothing_system", "prop_system"},
                               {"forbidden_elements"}, {});
        // The five separate face fields are optional, so a character stays valid without them;
        // normalize_character also looks for them in an identity block.
        Json character = object_of(
            {"asset_id", "name", "importance", "master_level", "character_kind", "base_age",
             "stable_identity", "body_proportions", "permanent_features", "source_evidence", "master_prompt",
             "consistency_anchor", "negative_prompt"},
            {"possible_states"}, {}, {"face_shape", "brows_eyes", "nose_mouth", "hairstyle", "skin_tone"});
        Json view = object_of({"view_id", "label", "prompt"}, {}, {});
        Json location = object_of({"asset_id", "name", "importance", "spatial_layout", "source_evidence",
                                   "consistency_anchor", "negative_prompt"},
                                  {"fixed_landmarks"},
                                  {{"minimum_views", Json{{"type", "integer"}}},
                                   {"view_prompts", Json{{"type", "array"}, {"items", view}}}});
        Json prop = object_of({"asset_id", "name", "importance", "size_reference", "base_appearance",
                               "source_evidence", "master_prompt", "consistency_anchor", "negative_prompt"},
                              {"possible_states", "visual_aliases"}, {});
        auto list_of = [](Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; };
        return Json{{"type", "object"},
                    {"properties",
                     {{"style_profile", style},
                      {"characters", list_of(character)},
                      {"locations", list_of(location)},
                      {"props", list_of(prop)}}},
                    {"required", Json::array({"style_profile", "characters", "locations", "props"})},
                    {"additionalProperties", false}};
    }();
    return schema;
}

// The shared rule text, placed in the middle of the system prompt. Parts of it have a counterpart
// in code: states wrongly written into a master are moved by _separate_character_master_state, and
// invented marks are removed by _remove_unconfirmed_identity_marks. When one of those rules
// changes, the matching code needs a look too.
const std::string& VisualDossier::ASSET_EXTRACTION_RULES() {
    // The empty string on the left makes the first + join strings, since two bare literals cannot
    // be added. Neighbouring literals without a + are joined by the language itself, so a line
    // break between them adds nothing to the text.
    static const std::string rules =
        std::string() + "只从定稿全剧提取真正需要长期复用的人物、场景、道具，不要机械提取所有名词。" +
        "定稿剧本里反复出场的人物、反复出现的场景和关键道具必须全部写入对应数组；剧本有人物时 characters "
        "不得为空，有可复用空间时 locations 不得为空。" +
        "人物只写长什么样：定型年龄、脸型、眉眼、鼻口、发型、肤色、体型；有成年阶段时母版按成年定型写，少年时"
        "期只进 possible_states。" +
        "换衣服、伤势、年龄阶段写入 possible_states，禁止写动作、表情、表演和所处场景。" +
        "状态写清当前年龄、身份、发型变化、上衣、下装、鞋袜或赤脚、伤势或形态。" +
        "上衣、下装、鞋和袜必须写到能直接生图：颜色或深浅、款式剪裁（领型、袖长、裤型或裙型），鞋和袜分开写；"
        "剧本没写死颜色或款式时，按本剧时代和身份补全普通人会穿的可生图外观，禁止只写上衣、下装、鞋袜这类空类"
        "名。" +
        "不得无依据添加污渍、破损、血迹、泥水或夸张脏污。" +
        "剧本没写死五官时按定型年龄补全可生图的普通外貌，禁止用‘未确认’或‘自然外观’代替具体五官。" +
        "场景只写这个空间自己的布局、出入口、行动区和固定地标，必须是无人空景；不要抄写场景参考图模板，不要只"
        "写横向构图、主光方向、行动区这类空指令。" +
        "昼夜、天气、机位不是新场景。" +
        "已有地点里长出独立剧情功能的子空间（内外连通的房间、可继续探索或隐藏的区域）必须新建场景，不要当成原"
        "场景换角度。" +
        "道具只写这一件物体自己的外形轮廓、材质、颜色或深浅、相对尺寸，独立于人物；不要抄写道具参考图模板，不"
        "要只写物品类名。" +
        "压痕、磨损、碎石、藤蔓、积灰、缝隙、普通桌椅、门窗、路人、一次性杂物并入场景，不建道具；只有可被拿走"
        "、转交或跨场复用的物件才建道具。" +
        "场景只画到当前已允许看见的程度，不提前揭露后续才出现的内容。" +
        "同一资产只建一次，状态变化不新建。" + "禁止编造痣、疤、纹身、异色瞳。" +
        "只返回可见事实，不要抄写六画面模板或必须保持一致。";
    return rules;
}

// These words work in two directions. If the scripts contain any one of them, the mark filter is
// off for all characters; if they contain none, each text fragment with such a word is dropped.
// They are searched as substrings, so a short or common word added here could switch the filter
// off by chance.
const std::vector<std::string>& VisualDossier::IDENTITY_MARK_WORDS() {
    static const std::vector<std::string> words = {"痣",   "胎记", "疤痕",     "刀疤",     "伤疤",    "纹身",
                                                   "刺青", "烙印", "永久印记", "永久标志", "识别标志"};
    return words;
}

// ---- prompts and evidence ------------------------------------------------------------------------------

std::string VisualDossier::_visual_dossier_system_prompt(std::string_view rule_text) {
    // The order is the task, the shared rules, the output fields and then the caller's rule text
    // under its own heading. The field names and the 状态名｜外观事实 form of a state are fixed here and
    // have to agree with the schema and the normalisers.
    return "你只负责建立本剧视觉档案：从定稿全剧抽出需要长期复用的人物、场景、道具。必须按当前作品自己的时代"
           "和世界观来写，"
           "禁止套用固定题材词表。" +
           ASSET_EXTRACTION_RULES() +
           "顶层输出 style_profile、characters、locations、props。人物 master_prompt 只写定型外貌，并填写 "
           "face_shape、"
           "brows_eyes、nose_mouth、hairstyle、skin_tone、body_proportions、base_age；possible_states "
           "用‘中文状态名｜外观事实’，服装必须写到颜色或深浅与款式，不能只写上衣、下装、鞋袜这类空类名。场景 "
           "view_prompts "
           "必须是无人空景，写清该空间自己的出入口、站位区和可见地标，不要抄写场景参考图模板。道具 "
           "master_prompt "
           "必须写外形、材质、颜色和尺寸，不能只写物品类名，不要抄写道具参考图模板。只输出标准JSON。"
           "\n\n【当前生效的人物场景道具规则】\n" +
           std::string(rule_text);
}

// Joins the project name, the scripts as JSON and, if given, the user's style. The scripts are the
// only story source in the prompt, and the text says that the original work is not to be read
// again.
std::string VisualDossier::_visual_dossier_user_prompt(const ProjectContext& ctx,
                                                       const Json& adaptation_content,
                                                       std::string_view user_style) {
    std::string prompt = "【当前项目】" + ctx.name +
                         "\n【制作依据】只使用已确认的定稿剧本建立视觉档案；原著档案已在前置流程完成核验，"
                         "本步骤不重新读取、补写或改回原著内容。\n\n【整部定稿剧本】\n" +
                         json_text::dumps(script_summaries(adaptation_content), json_text::Profile::plain);
    std::string style = text::trim(user_style);
    // A blank style adds no section. A given one is framed as artistic direction only, so that it
    // cannot replace facts from the script such as the era, identities, clothing or the structure
    // of a room.
    if (!style.empty()) {
        prompt += "\n\n【用户确认的本剧统一视觉风格】\n" + style +
                  "\n该内容只覆盖画面的艺术表现、渲染媒介、色彩和质感方向；不得覆盖定稿剧本的题材事实、时代、"
                  "世界规则、"
                  "人物身份、服装依据、场景空间结构或道具事实。请将其落实到style_profile.visual_"
                  "style，并让人物、场景、"
                  "道具提示词保持同一视觉方向。";
    }
    return prompt;
}

// Filters by shape only: each mapping in `episodes` is returned as a copy, in order, with no check
// of a status. Whoever supplies the content is responsible for passing approved scripts.
std::vector<Json> VisualDossier::_approved_episode_scripts(const Json& adaptation_content) {
    std::vector<Json> episodes;
    for (const auto& episode : list_member(adaptation_content, "episodes")) {
        if (episode.is_object()) {
            episodes.push_back(episode);
        }
    }
    return episodes;
}

// The same serialised summaries as in the user prompt, so marks are checked against what was shown
// there, titles and ledgers included. The check looks for Chinese words in this text, so the JSON
// must keep those characters unescaped.
std::string VisualDossier::_visual_dossier_evidence_text(const Json& adaptation_content) {
    return json_text::dumps(script_summaries(adaptation_content), json_text::Profile::plain);
}

// ---- normalising ------------------------------------------------------------------------------------------

Json VisualDossier::_normalize_visual_dossier(const Json& answer, std::string_view evidence_text) {
    // Finds the real content in several steps: unwrap the result, step into a dossier block if it
    // carries assets, merge the style sources, then normalise the three lists. Mark filtering and
    // the test for an empty dossier come last because they work on normalised entries. Throws
    // ValueError when no asset remains.
    Json source = Readers::_unwrap_result(answer);
    if (const Json* wrapped = Readers::_first_present(
            source, {"visual_world_dossier", "visual_dossier", "world_bible", "本剧视觉世界档案"})) {
        if (wrapped->is_object()) {
            // The inner block replaces the source only if at least one of its lists holds
            // something. Given {"visual_dossier": {"style": "水墨"}, "characters": [...]}, the outer
            // level stays the source and its characters are found.
            bool any = false;
            for (const char* key : {"characters", "locations", "props", "人物", "场景", "道具"}) {
                any = any || !py::is_falsy(member(*wrapped, key));
            }
            if (any) {
                // `wrapped` points into `source`, so the block is copied before `source` is
                // replaced. The pointer must not be used after the assignment.
                Json inner = *wrapped;
                source = std::move(inner);
            }
        }
    }

    // Project metadata forms the base and the style block is laid over it key by key. With era 古代
    // in the metadata and 现代 in the style, the result is 现代, while keys found only in the metadata
    // survive.
    Json style_source = Json::object();
    if (const Json* metadata =
            Readers::_first_present(source, {"project_metadata", "metadata", "项目元数据", "作品信息"});
        metadata && metadata->is_object()) {
        style_source = *metadata;
    }
    if (const Json* style =
            Readers::_first_present(source, {"style_profile", "style", "visual_style", "visual_world_archive",
                                             "视觉风格档案", "视觉世界档案"})) {
        // A style given as plain text is treated as the visual_style alone, so the other style
        // fields still come from the metadata or their defaults.
        Json overlay = style->is_object() ? *style : Json{{"visual_style", text_of(*style)}};
        for (auto it = overlay.begin(); it != overlay.end(); ++it) {
            style_source[it.key()] = it.value();
        }
    }
    // Genre and era fall back to fixed phrases that point to the script, so these two carry text
    // even when the answer says nothing. world_rules is read here although the schema does not ask
    // for it.
    Json style_profile = {
        {"genre",
         first_text(style_source, {"genre", "story_type", "genre_identification", "题材", "类型", "题材识别"},
                    "按当前定稿剧本识别")},
        {"era", first_text(style_source, {"era", "period", "时代", "时代背景"}, "按当前作品设定")},
        {"visual_style", VisualStyle::_concrete_visual_style(style_source)},
        {"color_system", first_text(style_source, {"color_system", "palette", "color_palette", "色彩体系"})},
        {"architecture_system",
         first_text(style_source, {"architecture_system", "architecture", "建筑体系"})},
        {"clothing_system", first_text(style_source, {"clothing_system", "clothing", "服装体系"})},
        {"prop_system", first_text(style_source, {"prop_system", "props", "道具体系"})},
        {"forbidden_elements", Readers::_string_list(Readers::_first_value(
                                   style_source, {"forbidden_elements", "prohibited_elements", "禁止元素"}))},
        {"world_rules", first_text(style_source, {"world_rules", "world_setting", "世界规则"})},
    };

    Json dossier = {
        {"schema_version", DossierRecords::VISUAL_DOSSIER_SCHEMA_VERSION},
        {"style_profile", std::move(style_profile)},
        {"characters", normalize_list(source, "CHARACTER", {"name", "人物", "名称"}, normalize_character)},
        {"locations", normalize_list(source, "LOCATION", {"name", "场景", "名称"}, normalize_location)},
        {"props", normalize_list(source, "PROP", {"name", "道具", "名称"}, normalize_prop)},
    };
    // Without evidence text nothing is filtered and all marks stay as supplied. That differs from
    // evidence which holds no mark word, where they are removed.
    if (!evidence_text.empty()) {
        _enforce_character_feature_evidence(dossier, evidence_text);
    }
    // Tested on the normalised lists, so entries without a name do not count as content. One entry
    // in any of the three lists is enough to pass.
    if (dossier["characters"].empty() && dossier["locations"].empty() && dossier["props"].empty()) {
        throw ValueError(std::string(EMPTY_DOSSIER_MESSAGE));
    }
    return dossier;
}

// An unknown category and a list that was not found both give an empty array, so callers cannot
// tell them apart. The set of visited nodes is new for each call; the three searches over one
// answer do not hinder each other.
Json VisualDossier::_dossier_items(const Json& answer, std::string_view category) {
    const Category* c = category_of(category);
    if (!c) {
        return Json::array();
    }
    std::unordered_set<const Json*> visited;
    auto found = find_items(answer, *c, 0, visited);
    return found ? *found : Json::array();
}

// Narrows free wording to a level in several stages, from exact to loose: whole Chinese words,
// then grade letters, then words contained in the text. A stage runs only while the level is not
// yet in `allowed`. The result is a member of `allowed` or default_value, so callers should pass a
// default that is itself allowed.
std::string VisualDossier::_importance(const Json& value, const std::vector<std::string>& allowed,
                                       std::string_view default_value) {
    std::string level = text::to_upper(text::trim(Readers::_as_text(value)));
    static const std::vector<std::pair<std::string, std::string>> exact = {
        {"核心", "CORE"},      {"主要", "CORE"},        {"重要", "RECURRING"},
        {"重复", "RECURRING"}, {"配角", "RECURRING"},   {"路人", "EXTRA"},
        {"临时", "TEMPORARY"}, {"一次性", "TEMPORARY"}, {"普通", "ORDINARY"}};
    for (const auto& [word, target] : exact) {
        if (level == word) {
            level = target;
            break;
        }
    }
    if (!allowed_has(allowed, level)) {
        // A grade letter before 级, not part of a longer Latin word; only the first grade found counts.
        static const text::Regex grade_a("(?<![A-Z])A\\s*级");
        // The level is upper-cased before this, so "b 级" is found as well. In "AB级" the B follows
        // a Latin letter and is not taken as a grade.
        static const text::Regex grade_b("(?<![A-Z])B\\s*级");
        static const text::Regex grade_c("(?<![A-Z])C\\s*级");
        if (grade_a.contains_in(level)) {
            if (allowed_has(allowed, "CORE")) {
                level = "CORE";
            }
        } else if (grade_b.contains_in(level)) {
            if (allowed_has(allowed, "RECURRING")) {
                level = "RECURRING";
            }
        } else if (grade_c.contains_in(level)) {
            // What the lowest grade means depends on the asset: C级 becomes EXTRA for a character,
            // TEMPORARY for a location and ORDINARY for a prop, because each normaliser allows
            // exactly one of the three.
            for (const char* target : {"EXTRA", "TEMPORARY", "ORDINARY"}) {
                if (allowed_has(allowed, target)) {
                    level = target;
                    break;
                }
            }
        }
    }
    if (!allowed_has(allowed, level)) {
        static const std::vector<std::pair<std::vector<std::string>, std::string>> groups = {
            {{"核心", "主角", "第一主角", "核心主角"}, "CORE"},
            {{"常驻", "重复", "配角", "重要人物"}, "RECURRING"},
            {{"路人", "群演", "群体", "一次性人物"}, "EXTRA"},
            {{"临时", "一次性场景"}, "TEMPORARY"},
            {{"普通", "一次性道具"}, "ORDINARY"}};
        // The first group in table order that is allowed and has a word in the text wins, so 核心配角
        // gives CORE although it also contains 配角. Groups with a level outside `allowed` are
        // passed over, leaving later ones a chance.
        for (const auto& [words, target] : groups) {
            if (allowed_has(allowed, target) && contains_any(level, words)) {
                level = target;
                break;
            }
        }
    }
    return allowed_has(allowed, level) ? level : std::string(default_value);
}

// Keeps a well-formed supplied id in upper case, so char-01 becomes CHAR-01. Anything else,
// including an id of two characters or one in Chinese, is replaced by an id computed from kind and
// name.
std::string VisualDossier::_stable_asset_id(std::string_view prefix, const Json& supplied,
                                            std::string_view name) {
    std::string id = text::to_upper(text::trim(Readers::_as_text(supplied)));
    static const text::Regex valid("[A-Z0-9_-]{3,80}");
    if (valid.fullmatch(id)) {
        return id;
    }
    // The digest depends only on prefix and name, so building the dossier again gives the same id,
    // while renaming the asset changes it. The result, such as CHAR_ plus ten hex digits, matches
    // the pattern above and is kept if it is passed in again.
    std::string digest = files::sha1_hex(std::string(prefix) + "|" + std::string(name));
    return std::string(prefix) + "_" + text::to_upper(digest.substr(0, 10));
}

// ---- identity marks
// ----------------------------------------------------------------------------------------

std::string VisualDossier::_remove_unconfirmed_identity_marks(const Json& value,
                                                              std::string_view evidence_text) {
    std::string source = Readers::_as_text(value);
    // One mark word anywhere in the evidence is enough to return the text untouched. The check
    // does not ask which character the mark belongs to.
    if (contains_any(evidence_text, IDENTITY_MARK_WORDS())) {
        return source;
    }
    static const text::Regex cut("[。；;，,\\r\\n]");
    std::vector<std::string> kept;
    // Whole fragments are dropped, not just the mark word: 圆脸，左脸有痣。短发 becomes 圆脸；短发. The mark 、 is
    // not a cut point, so facts joined by it stand or fall together. Repeated fragments are kept
    // once, and the rest is joined with ；, so punctuation can change even when no mark was found.
    for (const auto& raw : cut.split(source)) {
        std::string fragment = text::strip_chars(raw, "，,。；;", true);
        if (fragment.empty() || contains_any(fragment, IDENTITY_MARK_WORDS()) ||
            std::find(kept.begin(), kept.end(), fragment) != kept.end()) {
            continue;
        }
        kept.push_back(std::move(fragment));
    }
    return text::join(kept, "；");
}

// Applies the mark filter to each character in place. The evidence is tested once up front, which
// spares all the splitting when marks are confirmed and leaves the original punctuation alone.
void VisualDossier::_enforce_character_feature_evidence(Json& dossier, std::string_view evidence_text) {
    if (!dossier.is_object() || contains_any(evidence_text, IDENTITY_MARK_WORDS())) {
        return;
    }
    auto characters = dossier.find("characters");
    if (characters == dossier.end() || !characters->is_array()) {
        return;
    }
    for (auto& character : *characters) {
        if (!character.is_object()) {
            continue;
        }
        for (const char* field : {"master_prompt", "permanent_features", "consistency_anchor"}) {
            const Json& value = member(character, field);
            std::string cleaned = _remove_unconfirmed_identity_marks(value, evidence_text);
            // Writing only on a difference keeps absent fields absent. A second run finds the
            // punctuation already in its final form and leaves the field as it is.
            if (cleaned != Readers::_as_text(value)) {
                character[field] = cleaned;
            }
        }
        std::vector<std::string> states =
            DossierRecords::_state_descriptions(member(character, "possible_states"));
        std::vector<std::string> cleaned_states;
        for (const auto& state : states) {
            std::string cleaned = _remove_unconfirmed_identity_marks(state, evidence_text);
            // A state that consisted only of marks is removed from the list instead of staying
            // behind as an empty entry.
            if (!cleaned.empty()) {
                cleaned_states.push_back(std::move(cleaned));
            }
        }
        if (cleaned_states != states) {
            character["possible_states"] = cleaned_states;
        }
    }
}

// ---- scene reuse
// ----------------------------------------------------------------------------------------------

Json VisualDossier::_location_match_record(const Json& location) {
    // Shapes a location like an asset record for SceneVocabulary: layout, landmarks and all view
    // prompts are put together as image_prompt. The record is used for matching only and is not
    // stored in the dossier.
    std::vector<std::string> view_texts;
    for (const auto& view : list_member(location, "view_prompts")) {
        if (view.is_object()) {
            view_texts.push_back(Readers::_as_text(member(view, "prompt")));
        }
    }
    return Json{
        {"asset_id", member(location, "asset_id")},
        {"name", member(location, "name")},
        {"image_prompt",
         Readers::_join_prompt({member(location, "spatial_layout"),
                                text::join(Readers::_string_list(member(location, "fixed_landmarks")), "、"),
                                text::join(view_texts, " ")})},
        {"consistency_anchor", member(location, "consistency_anchor")}};
}

// Counts in how many script scenes each location appears and labels it from that. A scene is first
// matched by location name and, only if no name occurs in it, by shared terms and a score. Works
// in place and overwrites earlier results, so it can be run again after the scripts change.
void VisualDossier::_apply_scene_reuse_policy(Json& dossier, const Json& adaptation_content) {
    auto locations_it = dossier.is_object() ? dossier.find("locations") : dossier.end();
    if (!dossier.is_object() || locations_it == dossier.end() || !locations_it->is_array()) {
        return;
    }
    Json& locations = *locations_it;
    // positions, records, names, name_terms and occurrences share one index, counted over the
    // location mappings only. positions leads back to the place in the dossier array, which
    // differs as soon as an entry there is not a mapping.
    std::vector<std::size_t> positions; // the location mappings, in dossier order
    std::vector<Json> records;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < locations.size(); ++i) {
        if (locations[i].is_object()) {
            positions.push_back(i);
            records.push_back(_location_match_record(locations[i]));
            names.push_back(text::trim(Readers::_as_text(member(locations[i], "name"))));
        }
    }
    if (positions.empty()) {
        return;
    }
    // A set of (episode, scene) pairs counts each scene once per location, however often the name
    // appears in it, and yields the occurrences in episode and scene order.
    std::vector<std::set<std::pair<long long, long long>>> occurrences(positions.size());
    std::vector<SceneTerms> name_terms;
    for (const auto& record : records) {
        name_terms.push_back(SceneVocabulary::_scene_name_terms(record));
    }

    long long script_position = 0;
    for (const auto& script : _approved_episode_scripts(adaptation_content)) {
        ++script_position;
        // An episode without a readable index takes its place in the list, counted from 1. Scenes
        // without a readable number are handled in the same way below.
        long long episode_index = py::read_int(member(script, "episode_index")).value_or(script_position);
        Json scenes = ScriptLedger::_script_scene_index(script);
        std::string full_script = Readers::_as_text(member(script, "full_script"));
        // A script that gives no separate scenes is treated as one scene with number 1. All
        // mentions in that episode then count as a single occurrence.
        if (scenes.empty() && !text::is_blank(full_script)) {
            scenes = Json::array({Json{{"scene_no", 1}, {"heading", ""}, {"text", full_script}}});
        }
        long long scene_position = 0;
        for (const auto& scene : scenes) {
            ++scene_position;
            std::string scene_text = Readers::_join_prompt({member(scene, "heading"), member(scene, "text")});
            if (text::strip_chars(scene_text, "。", true).empty()) {
                continue;
            }
            long long scene_no = py::read_int(member(scene, "scene_no")).value_or(scene_position);
            std::vector<std::size_t> matched;
            // More than one location may match. If the dossier has 客厅 and 林家客厅, a scene headed
            // 林家客厅 contains both names and counts for both.
            for (std::size_t i = 0; i < records.size(); ++i) {
                if (!names[i].empty() && text::contains(scene_text, names[i])) {
                    matched.push_back(i);
                }
            }
            if (matched.empty()) {
                SceneTerms terms = SceneVocabulary::_scene_terms(scene_text);
                std::vector<std::pair<long long, std::size_t>> candidates;
                for (std::size_t i = 0; i < records.size(); ++i) {
                    // Only locations that share at least one name term with the scene are scored,
                    // so likeness in layout or prompt text alone does not make a candidate.
                    bool shares = std::any_of(name_terms[i].begin(), name_terms[i].end(),
                                              [&](const std::string& term) { return terms.count(term) > 0; });
                    if (shares) {
                        candidates.push_back(
                            {SceneVocabulary::_scene_match_score(scene_text, records[i]), i});
                    }
                }
                std::stable_sort(candidates.begin(), candidates.end(),
                                 [](const auto& a, const auto& b) { return a.first > b.first; });
                // Prefers no match to a doubtful one. Scores of 12 and 8 select the first, 12 and
                // 12 select none because of the tie, and 9 and 4 select none because the best is
                // below 10. A sole candidate is accepted whatever its score, since nothing
                // competes with it.
                bool single_top = !candidates.empty() &&
                                  (candidates.size() == 1 || candidates[1].first < candidates[0].first);
                if (single_top && candidates[0].first >= 10) {
                    matched.push_back(candidates[0].second);
                } else if (candidates.size() == 1) {
                    matched.push_back(candidates[0].second);
                }
            }
            for (std::size_t i : matched) {
                occurrences[i].insert({episode_index, scene_no});
            }
        }
    }
    for (std::size_t i = 0; i < positions.size(); ++i) {
        Json& location = locations[positions[i]];
        Json list = Json::array();
        for (const auto& [episode_index, scene_no] : occurrences[i]) {
            list.push_back(Json{{"episode_index", episode_index}, {"scene_no", scene_no}});
        }
        // Two different scenes make a location reusable. A location found in one scene or in none
        // is ONE_OFF and will be picked up by _temporary_location_index.
        location["reuse_policy"] = occurrences[i].size() >= 2 ? "REUSABLE" : "ONE_OFF";
        location["script_occurrence_count"] = occurrences[i].size();
        location["script_occurrences"] = std::move(list);
    }
    // The version is stamped only after the labels are written. The early returns above leave it
    // out, so a dossier without any location mapping does not carry it from this function.
    dossier["scene_reuse_policy_version"] = DossierRecords::SCENE_REUSE_POLICY_VERSION;
}

// Builds asset cards for the locations labelled ONE_OFF, which serve a single storyboard scene and
// stay out of the long-term library. A location without reuse_policy is skipped, so the policy
// step must have run. The dossier itself is not changed.
Json VisualDossier::_temporary_location_index(const Json& dossier) {
    Json cards = Json::array();
    const std::string style = VisualStyle::_asset_style_text(dossier);
    for (const auto& location : list_member(dossier, "locations")) {
        if (!location.is_object() || Readers::_as_text(member(location, "reuse_policy")) != "ONE_OFF") {
            continue;
        }
        std::string view_prompt;
        // One picture is enough for a place seen once, so the first view with a prompt is used and
        // the others are ignored.
        for (const auto& view : list_member(location, "view_prompts")) {
            std::string prompt = text::trim(Readers::_as_text(member(view, "prompt")));
            if (!prompt.empty()) {
                view_prompt = prompt;
                break;
            }
        }
        std::string image_prompt =
            Readers::_join_prompt({style, AssetPrompts::_sanitize_location_prompt(view_prompt),
                                   member(location, "spatial_layout")});
        // The card is complete as it stands: preparation is not required, no reference image is
        // demanded and nothing is depended on, yet it may be used in video. The fixed landmarks
        // and the finished image prompt go into the consistency anchor.
        cards.push_back(
            Json{{"asset_id", member(location, "asset_id")},
                 {"asset_type", "LOCATION"},
                 {"asset_role", "TEMPORARY_SCENE"},
                 {"name", member(location, "name")},
                 {"state_name", "本镜一次性场景"},
                 {"decision", "NEW"},
                 {"reason", "定稿剧本中只出现一次，仅作当前分镜场景依据，不进入长期资产库。"},
                 {"image_prompt", image_prompt},
                 {"consistency_anchor",
                  AssetPromptText::_compose_consistency_anchor(
                      {text::join(Readers::_string_list(member(location, "fixed_landmarks")), "、")},
                      image_prompt)},
                 {"negative_prompt", text_of(member(location, "negative_prompt"))},
                 {"source_evidence", text_of(member(location, "source_evidence"))},
                 {"preparation_status", "NOT_REQUIRED"},
                 {"reference_image_path", ""},
                 {"requires_reference", false},
                 {"use_in_video", true},
                 {"depends_on", Json::array()}});
    }
    return cards;
}

// ---- masters and plot states ---------------------------------------------------------------------------

bool VisualDossier::_character_master_has_state_leak(const Json& character) {
    // Tells whether a master text holds something that belongs to a passing state. Besides the
    // word pattern, more than one age counts as a leak, because a master shows a character at a
    // single age. A blank master has none.
    std::string master = Readers::_as_text(member(character, "master_prompt"));
    if (text::trim(master).empty()) {
        return false;
    }
    static const text::Regex neutral("(?:自然)?中性(?:面部)?表情");
    static const text::Regex plain_background(
        "(?:纯净|干净|纯色|单色|纯白|白色|浅灰|纯浅灰|无具体场景|无场景)的?(?:浅色)?背景");
    // Standard phrases of a neutral portrait are removed before the test. Otherwise 自然中性表情 would
    // be caught by the word 表情, and the wanted wording would be moved out of the master.
    std::string subject = plain_background.sub(neutral.sub(master, ""), "");
    static const text::Regex age("(?:[0-9]{1,4}|[零〇一二三四五六七八九十百两]{1,6})\\s*岁");
    return age.find_all(subject).size() > 1 || LEAK_PATTERN().contains_in(subject);
}

// Splits a master at punctuation and tests each fragment by itself. From 圆脸，身穿青衫，手持长剑 the master
// keeps 圆脸, and 身穿青衫，手持长剑 becomes one added state behind SPLIT_STATE_PREFIX. Since the test sees
// one fragment at a time, two ages count as a leak only when they stand in the same fragment.
std::pair<std::string, std::vector<std::string>>
VisualDossier::_separate_character_master_state(std::string_view master_text,
                                                const std::vector<std::string>& states) {
    static const text::Regex cut("[，,；;。\\r\\n]");
    std::vector<std::string> kept;
    std::vector<std::string> moved;
    for (const auto& raw : cut.split(master_text)) {
        std::string fragment = text::trim(raw);
        if (fragment.empty()) {
            continue;
        }
        if (_character_master_has_state_leak(Json{{"master_prompt", fragment}})) {
            moved.push_back(std::move(fragment));
        } else {
            kept.push_back(std::move(fragment));
        }
    }
    std::vector<std::string> new_states = states;
    if (!moved.empty()) {
        std::string moved_text = text::join(moved, "，");
        // If the existing states already contain the moved text, it is not added again. A master
        // that returns with the same wording therefore does not pile up copies.
        if (!text::contains(text::join(states, "\n"), moved_text)) {
            new_states.push_back(std::string(SPLIT_STATE_PREFIX) + moved_text);
        }
    }
    return {text::join(kept, "，"), std::move(new_states)};
}

// Moves plot states out of each character's master and then brings the workspace in line with the
// result. Works on copies, so the arguments stay unchanged, and an input that is not a mapping is
// replaced by an empty one. The project context is not used.
std::pair<Json, Json> VisualDossier::_ensure_character_dossier_split(const ProjectContext&,
                                                                     const Json& workspace_in,
                                                                     const Json& dossier_in) {
    Json workspace = workspace_in.is_object() ? workspace_in : Json::object();
    Json dossier = dossier_in.is_object() ? dossier_in : Json::object();
    auto characters = dossier.find("characters");
    if (characters != dossier.end() && characters->is_array()) {
        for (auto& character : *characters) {
            // TEMPLATE characters are left exactly as they are, including any state wording in
            // their master prompt.
            if (!character.is_object() ||
                text::to_upper(Readers::_as_text(member(character, "master_level"))) == "TEMPLATE") {
                continue;
            }
            // Has to come before the split, while the master prompt still holds its full text.
            CharacterIdentity::_ingest_labeled_appearance(character);
            auto [master, states] = _separate_character_master_state(
                Readers::_description_text(member(character, "master_prompt")),
                DossierRecords::_state_descriptions(member(character, "possible_states")));
            // When every fragment was moved, the master is rebuilt from the character's other
            // appearance fields. The prompt is blanked in a copy first, so the text just judged to
            // be a state cannot come back through it.
            if (master.empty()) {
                Json without_master = character;
                without_master["master_prompt"] = "";
                master = CharacterIdentity::_character_master_appearance_facts(without_master);
            }
            // Prompt and states are stored before the settling step, which reads the character as
            // a whole and so works on the separated text.
            character["master_prompt"] = master;
            character["possible_states"] = states;
            Json settled = CharacterIdentity::_settle_character_for_master(character);
            for (const char* field : {"base_age", "stable_identity", "face_shape", "brows_eyes", "nose_mouth",
                                      "hairstyle", "skin_tone", "body_proportions", "master_prompt"}) {
                std::string value = Readers::_as_text(member(settled, field));
                // Only values with content are copied back, so settling can improve a field but
                // not empty one that was filled.
                if (!value.empty()) {
                    character[field] = value;
                }
            }
            // Composed after the copy loop, which leaves permanent_features out, so that it
            // reflects the settled face fields. The age lock follows, once base_age has its
            // settled value.
            character["permanent_features"] = CharacterIdentity::_compose_character_face_facts(character);
            CharacterIdentity::_lock_character_master_age(character);
        }
    }
    workspace["visual_world_dossier"] = dossier;
    // The library is built from the dossier and the catalog from the workspace, so the dossier
    // must be stored first and the library before the catalog. This runs even when there were no
    // characters to split.
    workspace["asset_library"] = AssetLibrary::_rebuild_master_asset_library(workspace, dossier, true);
    workspace["asset_catalog"] = WorkspaceRecords::_organize_asset_catalog(workspace);
    return {std::move(workspace), std::move(dossier)};
}

// Takes over a finished dossier without generating it again, but renews all that depends on the
// user's style and the scripts. The input workspace is copied, not changed. The returned dossier
// equals the one stored in the returned workspace.
std::pair<Json, Json> VisualDossier::_reuse_visual_world_dossier(const Json& current,
                                                                 const Json& adaptation_content,
                                                                 std::string_view user_style_in,
                                                                 const ProgressCallback& progress_callback) {
    Json workspace = current;
    Json dossier = member(current, "visual_world_dossier");
    // A reference into `dossier`, so it is read here, before the calls below rewrite that object.
    const Json& route = member(dossier, "generation_route");
    std::vector<std::string> route_parts;
    for (const char* key : {"provider", "model"}) {
        std::string part = text::trim(Readers::_as_text(member(route, key)));
        if (!part.empty()) {
            route_parts.push_back(std::move(part));
        }
    }
    std::string message = "已复用项目中已完成的全剧视觉档案，切换 API 线路不会重复生成";
    // Provider and model are named in the progress message only when known; with just one of them
    // the brackets hold that one without a slash.
    if (!route_parts.empty()) {
        message += "（" + text::join(route_parts, " / ") + "）";
    }
    Readers::_report(progress_callback, 4, message + "。");

    const std::string user_style = text::trim(user_style_in);
    // A blank style means AUTO, anything else CUSTOM. Mode and signature are both derived from the
    // trimmed text, so spaces around the style do not change either of them.
    const std::string mode =
        user_style.empty() ? VisualStylePreferenceService::AUTO : VisualStylePreferenceService::CUSTOM;
    workspace["visual_style_mode"] = mode;
    workspace["visual_style_signature"] = VisualStylePreferenceService::signature(mode, user_style);
    // A copy on purpose: the next call receives the dossier for changing and this profile for
    // reading, and a reference would point into the object being changed.
    const Json profile = member(dossier, "style_profile");
    VisualStyle::_enrich_auto_visual_style(dossier, profile);
    // Follows the automatic enrichment, so that a style chosen by the user is applied on top of
    // it.
    VisualStyle::_apply_visual_style_override(dossier, user_style);
    // Marks and scene counts are worked out again from the scripts passed in, not taken from the
    // stored dossier, so edits made to the scripts since then take effect. Both must finish before
    // the dossier is stored and the library and catalog are rebuilt from it.
    _enforce_character_feature_evidence(dossier, _visual_dossier_evidence_text(adaptation_content));
    _apply_scene_reuse_policy(dossier, adaptation_content);
    workspace["visual_world_dossier"] = dossier;
    workspace["asset_library"] = AssetLibrary::_rebuild_master_asset_library(workspace, dossier, true);
    workspace["asset_catalog"] = WorkspaceRecords::_organize_asset_catalog(workspace);
    return {std::move(workspace), std::move(dossier)};
}

} // namespace zorvan::storyboard
