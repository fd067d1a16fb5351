/*
 * Looks up an asset's descriptor in a list and reduces loosely shaped state values to short
 * Chinese labels or yes/no answers. Lookup goes by id and then by name. The label functions fall
 * back to a fixed phrase when they recognise nothing, while the prop functions separate how an
 * object looks from how it is handled, using a shared word list. Apart from constant tables built
 * on first use, results depend only on the arguments.
 */
#include "services/storyboard/records/dossier_records.h"

#include "core/text.h"
#include "services/storyboard/records/readers.h"

#include <algorithm>
#include <map>

namespace zorvan::storyboard {

namespace {

// Serves both overloads: the pointer type follows the constness of the list. The id is tried on
// the whole list before any name, so a late id match beats an early name match, and an id that
// matches nothing falls through to the name. The pointer refers into the list and is null if
// nothing fits.
template <typename Items> auto find_descriptor(Items& items, const Json& asset_id, const Json& name) {
    using Pointer = decltype(&*items.begin());
    if (!items.is_array()) {
        return Pointer{nullptr};
    }
    std::string wanted_id = text::to_upper(trimmed(asset_id));
    std::string wanted_name = trimmed(name);
    // Without this guard an empty id would equal that of the first item lacking one.
    if (!wanted_id.empty()) {
        for (auto& item : items) {
            if (item.is_object() &&
                text::to_upper(trimmed(Readers::_member(item, "asset_id"))) == wanted_id) {
                return &item;
            }
        }
    }
    if (!wanted_name.empty()) {
        for (auto& item : items) {
            if (!item.is_object()) {
                continue;
            }
            std::string item_name = trimmed(Readers::_member(item, "name"));
            // Containment counts both ways and the first hit in list order is returned, so "剑"
            // finds "长剑" if that comes first. The empty check is needed because every string
            // contains the empty one.
            if (!item_name.empty() && (item_name == wanted_name || text::contains(item_name, wanted_name) ||
                                       text::contains(wanted_name, item_name))) {
                return &item;
            }
        }
    }
    return Pointer{nullptr};
}

// Words that say how a prop is held, placed or used rather than how it looks.
const std::vector<std::string>& HANDLING_WORDS() {
    static const std::vector<std::string> words = {"贴近",   "靠近",   "拿在",   "握在",   "手持",   "持握",
                                                   "递给",   "放在",   "摆在",   "挂在",   "拨号",   "拨打",
                                                   "通话中", "接听中", "使用中", "移动中", "飞行中", "挥动"};
    return words;
}

using text::contains_any;

} // namespace

// An object entry becomes "id｜description", or just the part it has: id S1 with description "破损"
// gives "S1｜破损". Blank and null entries vanish, so the result may be shorter than the input and
// indexes need not line up.
std::vector<std::string> DossierRecords::_state_descriptions(const Json& value) {
    if (value.is_string()) {
        return Readers::_string_list(value);
    }
    std::vector<std::string> out;
    if (!value.is_array()) {
        return out;
    }
    for (const auto& entry : value) {
        if (entry.is_object()) {
            std::string state_id = trimmed(Readers::_first_value(entry, {"state_id", "id", "状态编号"}));
            std::string description =
                trimmed(Readers::_first_value(entry, {"description", "visual_details", "prompt_fragment",
                                                      "state", "状态说明", "视觉细节"}));
            std::vector<std::string> parts;
            for (auto* part : {&state_id, &description}) {
                if (!part->empty()) {
                    parts.push_back(*part);
                }
            }
            if (!parts.empty()) {
                out.push_back(text::join(parts, "｜"));
            }
        } else if (!entry.is_null()) {
            std::string t = trimmed(entry);
            if (!t.empty()) {
                out.push_back(std::move(t));
            }
        }
    }
    return out;
}

const Json* DossierRecords::_find_descriptor(const Json& items, const Json& asset_id, const Json& name) {
    return find_descriptor(items, asset_id, name);
}

// Lets the caller edit the found entry in place; the pointer must not be kept across changes to
// the list.
Json* DossierRecords::_find_descriptor(Json& items, const Json& asset_id, const Json& name) {
    return find_descriptor(items, asset_id, name);
}

std::string DossierRecords::_chinese_state(const Json& value) {
    std::string state = trimmed(value);
    if (state.empty()) {
        return "基础状态";
    }
    static const text::Regex blank_or_dash("[\\s-]");
    static const std::map<std::string, std::string> codes = {{"BASE", "基础状态"},
                                                             {"BASE_STATE", "基础状态"},
                                                             {"BASE_INJURED", "受伤恢复初期"},
                                                             {"INJURED", "受伤状态"},
                                                             {"GROUND_TO_HAND", "从地面移至手中"},
                                                             {"DAYTIME_CROWDED", "白天·人群密集"},
                                                             {"HEALTHY", "健康状态"},
                                                             {"DAMAGED", "损坏状态"},
                                                             {"BROKEN", "破损状态"},
                                                             {"ACTIVE", "启用状态"},
                                                             {"INACTIVE", "关闭状态"}};
    // Whole codes come before single tokens, because a combination can have its own meaning:
    // "base-injured" becomes BASE_INJURED and yields "受伤恢复初期", where the tokens would give
    // "基础·受伤".
    auto code = codes.find(text::to_upper(blank_or_dash.sub(state, "_")));
    if (code != codes.end()) {
        return code->second;
    }
    static const text::Regex latin_code("[A-Za-z0-9_-]+");
    // Text with any other character, such as Chinese or an inner blank, counts as readable already
    // and is returned trimmed.
    if (!latin_code.fullmatch(state)) {
        return state;
    }
    static const std::map<std::string, std::string> tokens = {
        {"base", "基础"},  {"injured", "受伤"},     {"healthy", "健康"}, {"daytime", "白天"},
        {"night", "夜晚"}, {"crowded", "人群密集"}, {"ground", "地面"},  {"hand", "手中"},
        {"drawn", "拔出"}, {"sheathed", "入鞘"},    {"broken", "破损"},  {"active", "启用"}};
    static const text::Regex separators("[_-]+");
    std::vector<std::string> names;
    for (const auto& token : separators.split(state)) {
        if (token.empty()) {
            continue;
        }
        auto known = tokens.find(text::to_lower(token));
        // Unknown tokens turn into "当前" and repeats are dropped, so no Latin code leaks into the
        // label: "foo_bar_night" gives "当前·夜晚".
        std::string name = known == tokens.end() ? "当前" : known->second;
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    // Empty only when the state consists of separators, such as "--".
    return names.empty() ? "当前剧情状态" : text::join(names, "·");
}

// Keeps just the time, weather and light cues, in order of appearance and once each; other wording
// is dropped. "雨夜的深夜街道，雨夜" gives "雨夜、深夜".
std::string DossierRecords::_scene_state_label(const Json& value) {
    static const text::Regex blanks("\\s+");
    std::string description =
        text::strip_chars(blanks.sub(Readers::_description_text(value), " "), "。；;", true);
    if (description.empty()) {
        return "当前剧情状态";
    }
    // Alternatives in list order, so that at each position the first listed word is the one taken.
    static const text::Regex cues(
        "[0-9]{4}年|春节前后|正月|腊月|春天|夏天|秋天|冬天|清晨|早晨|上午|中午|下午|傍晚|黄昏|"
        "夜里|夜晚|深夜|白天|阴天|雨天|雨夜|雪天|晴天|雷电|闪电|冷色光|暖色光|自然光|室内灯光");
    std::vector<std::string> found;
    for (const auto& match : cues.find_all(description)) {
        if (std::find(found.begin(), found.end(), match.str()) == found.end()) {
            found.push_back(match.str());
        }
    }
    if (found.empty()) {
        return "当前剧情状态";
    }
    return text::left(text::join(found, "、"), 48);
}

// An empty state counts as base. The comparison is exact after trimming, so a code such as BASE is
// not recognised until _chinese_state has translated it.
bool DossierRecords::_is_base_state(const Json& value) {
    std::string state = trimmed(value);
    for (const char* base : {"", "中性状态", "正常状态", "默认状态", "基础", "基础状态"}) {
        if (state == base) {
            return true;
        }
    }
    return false;
}

std::string DossierRecords::_intrinsic_prop_state_name(const Json& value) {
    // Works on a copy, so the four extra words do not affect _prop_state_is_visual, which judges
    // 贴到 and 靠在 by what follows them.
    static const std::vector<std::string> action_words = [] {
        std::vector<std::string> words = HANDLING_WORDS();
        words.insert(words.end(), {"鼠标停留", "指针停留", "贴到", "靠在"});
        return words;
    }();
    static const text::Regex separators("[·｜|；;]");
    std::vector<std::string> kept;
    for (const auto& part : separators.split(Readers::_description_text(value))) {
        std::string t = text::trim(part);
        // A part goes as a whole if it mentions handling: "破损·拿在手中" keeps "破损", while "破损，拿在手中" is
        // a single part and leaves an empty result.
        if (!t.empty() && !contains_any(t, action_words)) {
            kept.push_back(std::move(t));
        }
    }
    return text::join(kept, "·");
}

bool DossierRecords::_prop_state_is_visual(const Json& value) {
    if (_is_base_state(value)) {
        return false;
    }
    std::string state = Readers::_description_text(value);
    static const std::vector<std::string> intrinsic_words = {
        "打开", "开启", "关闭", "合拢", "展开", "折叠", "拔出", "入鞘", "破损", "裂开",
        "烧毁", "浸湿", "染色", "褪色", "发光", "熄灭", "灰色", "变色", "暗屏", "亮屏",
        "屏幕", "界面", "离线", "在线", "空置", "装满", "缺损", "锈蚀"};
    // Appearance words are tested before handling words, so "手持，屏幕亮起" is visual because of 屏幕.
    if (contains_any(state, intrinsic_words)) {
        return true;
    }
    // Leaning or pressing counts as handling only with an ear or face close behind: "贴到耳边" is not
    // visual, "靠在墙边" is. Text that matches no list is taken as visual.
    static const text::Regex held_to_face("(?:贴到|靠在).{0,4}[耳脸]");
    return !contains_any(state, HANDLING_WORDS()) && !held_to_face.contains_in(state);
}

} // namespace zorvan::storyboard
