/*
 * Turns loosely shaped JSON from model answers and stored records into plain texts, lists and
 * yes/no checks, falling back to an empty or default result where a shape does not fit. Lookups by
 * key pick a value, and the text readers then flatten it: _as_text and _description_text call each
 * other, so nested lists and mappings end up as one string. The list readers, the prompt joiner
 * and the negative-rule cleaner build on that text form, while the timeline and index checks read
 * numbers. Nothing is kept between calls except constant tables and patterns built on first use.
 */
#include "services/storyboard/records/readers.h"

#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace zorvan::storyboard {

namespace {

// Presence alone decides: with {"units": null, "shots": [1]} and the unit list keys, the result
// points at the null and "shots" is not looked at. The pointer refers into `value` and is good
// only while that value stays unchanged.
template <typename Keys> const Json* first_present(const Json& value, const Keys& keys) {
    if (!value.is_object()) {
        return nullptr;
    }
    for (const auto& key : keys) {
        auto it = value.find(key);
        if (it != value.end()) {
            return &*it;
        }
    }
    return nullptr;
}

// A whole-number reading of a stored index; absent for anything that is not one.
std::optional<long long> whole(const Json& value) {
    return py::read_int(value);
}

// Seconds as a number rounded to 0.1 s, as round(float(x), 1) reads them.
std::optional<double> tenths(const Json& value) {
    auto v = py::read_float(value);
    if (!v) {
        return std::nullopt;
    }
    return py::round_digits(*v, 1);
}

} // namespace

const std::vector<std::string>& Readers::UNIT_LIST_KEYS() {
    static const std::vector<std::string> keys = {"units",    "storyboard_units", "storyboardUnits",
                                                  "shots",    "分镜单元",         "镜头单元",
                                                  "分镜列表", "镜头列表",         "分镜"};
    return keys;
}

const std::vector<std::string>& Readers::RESULT_WRAPPER_KEYS() {
    static const std::vector<std::string> keys = {"result",    "data", "output",   "storyboard",
                                                  "workspace", "结果", "分镜结果", "工作区"};
    return keys;
}

const Json* Readers::_first_present(const Json& value, std::initializer_list<std::string_view> keys) {
    return first_present(value, keys);
}

const Json* Readers::_first_present(const Json& value, const std::vector<std::string>& keys) {
    return first_present(value, keys);
}

// A key that holds null and a missing key both come back as null; _first_present tells them apart.
Json Readers::_first_value(const Json& value, std::initializer_list<std::string_view> keys) {
    const Json* found = first_present(value, keys);
    return found ? *found : Json();
}

Json Readers::_first_value(const Json& value, const std::vector<std::string>& keys) {
    const Json* found = first_present(value, keys);
    return found ? *found : Json();
}

const Json& Readers::_member(const Json& value, std::string_view key) {
    return json_text::member(value, key);
}

std::string trimmed(const Json& value) {
    return text::trim(Readers::_as_text(value));
}

std::string upper_of(const Json& value) {
    return text::to_upper(trimmed(value));
}

bool is_asset_type(const Json& record, std::string_view type) {
    return record.is_object() && upper_of(member(record, "asset_type")) == type;
}

// The linear search keeps the order of first appearance, which a set would lose.
void add_distinct(std::vector<std::string>& list, std::string value) {
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) {
        list.push_back(std::move(value));
    }
}

const Json& Readers::_list_member(const Json& value, std::string_view key) {
    // Static, because the function returns a reference that has to outlive the call.
    static const Json empty_list = Json::array();
    const Json& found = _member(value, key);
    return found.is_array() ? found : empty_list;
}

// Skips over empty-like values where _first_present stops at them: {"items": [], "rules": ["a"]}
// with these two keys gives ["a"].
Json Readers::_first_non_empty(const Json& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object()) {
        return Json();
    }
    for (auto key : keys) {
        auto it = value.find(key);
        if (it != value.end() && !py::is_falsy(*it)) {
            return *it;
        }
    }
    return Json();
}

std::string Readers::_as_text(const Json& value) {
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number() || value.is_boolean()) {
        return py::scalar_str(value);
    }
    if (value.is_array()) {
        std::vector<std::string> parts;
        for (const auto& item : value) {
            // Items go through _description_text, which treats 0 and false as empty, so they
            // vanish from a list although the same value read on its own prints. For example ["a",
            // "", {"summary": "b"}] gives "a；b".
            std::string part = _description_text(item);
            if (!part.empty()) {
                parts.push_back(std::move(part));
            }
        }
        return text::join(parts, "；");
    }
    if (value.is_object()) {
        return _description_text(value);
    }
    return {};
}

std::string Readers::_description_text(const Json& value, std::string_view default_text) {
    if (value.is_object()) {
        for (const char* key : {"description", "summary", "detail", "说明"}) {
            auto it = value.find(key);
            if (it == value.end() || py::is_falsy(*it)) {
                continue;
            }
            // A value such as "  " is not empty-like but trims to nothing, so the next key still
            // gets its chance.
            std::string found = text::trim(_as_text(*it));
            if (!found.empty()) {
                return found;
            }
        }
        std::vector<std::string> parts;
        for (auto it = value.begin(); it != value.end(); ++it) {
            const Json& v = it.value();
            // Narrower than is_falsy on purpose of this branch: 0 and false are kept, so
            // {"visibility": 0, "physics": ""} gives "能见度：0".
            bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                         ((v.is_array() || v.is_object()) && v.empty());
            if (empty) {
                continue;
            }
            parts.push_back(_display_field_label(it.key()) + "：" + _as_text(v));
        }
        return text::trim(text::join(parts, "；"));
    }
    // The default replaces empty-like values only; a text made of spaces is not one and comes back
    // as "".
    if (py::is_falsy(value)) {
        return text::trim(default_text);
    }
    return text::trim(_as_text(value));
}

// Steps inwards one wrapper at a time: {"result": {"data": {"units": []}}} moves to "result", then
// to "data", and stops there because its "units" is a list, even an empty one. The result is a
// copy, so changing it leaves the answer as it was.
Json Readers::_unwrap_result(const Json& answer) {
    const Json* current = &answer;
    for (int level = 0; level < 4; ++level) {
        if (!current->is_object()) {
            break;
        }
        const Json* units = _first_present(*current, UNIT_LIST_KEYS());
        if (units && units->is_array()) {
            break;
        }
        // A first present wrapper that is not a mapping ends the search at the current level;
        // later wrapper keys are not tried.
        const Json* wrapped = _first_present(*current, RESULT_WRAPPER_KEYS());
        if (!wrapped || !wrapped->is_object()) {
            break;
        }
        current = wrapped;
    }
    return current->is_object() ? *current : Json::object();
}

// Stripping each part before joining prevents doubled full stops: "甲。", "" and "乙" give "甲。乙。".
std::string Readers::_join_prompt(const std::vector<Json>& parts) {
    std::vector<std::string> kept;
    for (const auto& part : parts) {
        if (py::is_falsy(part)) {
            continue;
        }
        std::string piece = text::strip_chars(_as_text(part), "。", true);
        if (!piece.empty()) {
            kept.push_back(std::move(piece));
        }
    }
    return text::join(kept, "。") + "。";
}

namespace {

// Adds the pieces of `listed` between semicolons and line breaks, trimmed, leaving out empty ones.
void add_listed_pieces(const std::string& listed, std::vector<std::string>& out) {
    // The + makes a run of separators one cut, so "a;；b" splits into "a" and "b".
    static const text::Regex cut("[；;\\r\\n]+");
    for (const auto& piece : cut.split(listed)) {
        std::string t = text::trim(piece);
        if (!t.empty()) {
            out.push_back(std::move(t));
        }
    }
}

} // namespace

// Only a plain text is cut at separators. A list item keeps its own: ["a;b"] stays one entry,
// while "a;b" becomes two.
std::vector<std::string> Readers::_string_list(const Json& value) {
    std::vector<std::string> out;
    if (value.is_string()) {
        add_listed_pieces(value.get_ref<const std::string&>(), out);
    } else if (value.is_array()) {
        for (const auto& item : value) {
            std::string t = text::trim(_as_text(item));
            if (!t.empty()) {
                out.push_back(std::move(t));
            }
        }
    }
    return out;
}

namespace {

// Unlike _string_list this also cuts texts inside lists and goes down into nested lists and
// mappings. The depth limit ends the recursion on very deep input, whose deeper rules are dropped;
// numbers and flags add nothing.
void negative_pieces(const Json& value, std::vector<std::string>& out, int depth) {
    if (depth > 64) {
        return;
    }
    if (value.is_object()) {
        // One key is chosen per mapping, the first with a non-empty value, so "rules" is ignored
        // when "items" has content.
        Json chosen =
            Readers::_first_non_empty(value, {"items", "rules", "constraints", "description", "说明"});
        negative_pieces(chosen.is_null() ? Json("") : chosen, out, depth + 1);
    } else if (value.is_string()) {
        add_listed_pieces(value.get_ref<const std::string&>(), out);
    } else if (value.is_array()) {
        for (const auto& item : value) {
            negative_pieces(item, out, depth + 1);
        }
    }
}

} // namespace

std::vector<std::string> Readers::_normalize_negative_constraints(const Json& value) {
    std::vector<std::string> pieces;
    negative_pieces(value, pieces, 0);
    // A single rule that arrived split into characters.
    if (pieces.size() > 4 && std::all_of(pieces.begin(), pieces.end(),
                                         [](const std::string& p) { return text::length(p) <= 1; })) {
        // Five or more pieces of at most one character are glued back together: "不", "要", "有",
        // "字", "幕" become "不要有字幕". With four or fewer they stay separate rules.
        pieces = {text::join(pieces, "")};
    }
    static const text::Regex spaces("\\s+");
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& piece : pieces) {
        // Cleaning comes before the duplicate test, so "无字幕，" and "无字幕" count as the same rule and
        // the first one keeps its place.
        std::string rule = text::strip_chars(spaces.sub(piece, " "), ";；,，、", true);
        if (!rule.empty() && seen.insert(rule).second) {
            out.push_back(std::move(rule));
        }
    }
    return out;
}

// Leans towards needing a reference: a binding that is not a mapping, or has neither member, gives
// true.
bool Readers::_asset_requires_reference(const Json& binding) {
    if (!binding.is_object()) {
        return true;
    }
    // Both members are looked for in one pass (most bindings have neither, and every binding of an
    // episode is asked whenever its progress is counted).
    const Json* decision = nullptr;
    const Json* requires_reference = nullptr;
    for (const auto& [key, value] : binding.get_ref<const Json::object_t&>()) {
        // The length test spares a text comparison for most keys; 8 and 18 are the lengths of the
        // two names and must change with them.
        if (key.size() == 8 && key == "decision") {
            decision = &value;
        } else if (key.size() == 18 && key == "requires_reference") {
            requires_reference = &value;
        }
    }
    // The match is exact, so "no_asset" in small letters still asks for a reference. Decisions
    // need to be normalized before they get here.
    if (decision != nullptr && decision->is_string() &&
        decision->get_ref<const std::string&>() == "NO_ASSET") {
        return false;
    }
    // Only a real boolean false waives the reference; 0, null or the text "false" do not.
    return !(requires_reference != nullptr && requires_reference->is_boolean() &&
             !requires_reference->get<bool>());
}

bool Readers::_is_short_unit(const Json& seconds) {
    // Missing and unreadable durations both become 0 and therefore do not count as short.
    long long value = seconds.is_null() ? 0 : whole(seconds).value_or(0);
    return value == 10 || value == 15;
}

void Readers::_report(const ProgressCallback& callback, double percent, const std::string& message) {
    if (!callback) {
        return;
    }
    // Converting NaN or infinity to int is undefined in C++, so those report 0. Fractions are cut,
    // not rounded: 99.9 reports 99, and 100 appears only once it is reached.
    int whole_percent = std::isfinite(percent) ? static_cast<int>(std::trunc(percent)) : 0;
    callback(whole_percent, message);
}

bool Readers::_segments_timeline_valid(const Json& segments, const Json& duration_seconds) {
    if (!segments.is_array() || segments.empty()) {
        return false;
    }
    // An unreadable duration counts as 0, and no segment can then pass: its end must lie after its
    // start, in steps of 0.1, yet within 0.05 of 0.
    double total = tenths(duration_seconds).value_or(0.0);
    if (!std::isfinite(total)) {
        return false;
    }
    double count = static_cast<double>(segments.size());
    // A duration of 30 s asks for 2 s per segment. Others ask for 1 s, or the even share when that
    // is shorter: 6 s over 10 segments gives 0.6 s.
    double minimum = std::trunc(total) == 30.0 ? 2.0 : std::min(1.0, total / count);
    double cursor = 0.0;
    for (const auto& segment : segments) {
        if (!segment.is_object()) {
            return false;
        }
        auto start = tenths(_member(segment, "start_sec"));
        auto end = tenths(_member(segment, "end_sec"));
        if (!start || !end) {
            return false;
        }
        // The tolerance is half the 0.1 s rounding step, so it absorbs floating-point error but
        // not a real gap: after an end of 3.0, a start of 3.1 fails. The comparisons are written
        // negated so that a NaN, for which they are false, is rejected too.
        if (!(std::fabs(*start - cursor) <= 0.05) || !(*end > *start) || !(*end - *start >= minimum - 0.05) ||
            !(*end <= total + 0.05)) {
            return false;
        }
        cursor = *end;
    }
    // The loop checks only that no segment runs past the end; this check catches a timeline that
    // stops early, such as 29.9 of 30.
    return std::fabs(cursor - total) <= 0.05;
}

std::string Readers::effective_video_prompt(const Json& unit) {
    if (!unit.is_object()) {
        return {};
    }
    for (const char* key : {"manual_prompt_override", "ai_prompt_original", "copy_prompt"}) {
        auto it = unit.find(key);
        if (it == unit.end()) {
            continue;
        }
        std::string prompt = text::trim(_as_text(*it));
        // A blank override counts as none, so emptying it brings the next text in the order back.
        if (!prompt.empty()) {
            return prompt;
        }
    }
    return {};
}

const Json* find_indexed(const Json& list, std::string_view key, long long index) {
    if (!list.is_array()) {
        return nullptr;
    }
    for (const auto& record : list) {
        if (!record.is_object()) {
            continue;
        }
        const auto value = py::read_int(Readers::_member(record, key));
        // With duplicate indices the earliest record wins; records whose key does not read as a
        // whole number are passed over.
        if (value && *value == index) {
            return &record;
        }
    }
    return nullptr;
}

Json* find_indexed(Json& list, std::string_view key, long long index) {
    // The cast takes away only the const added on this same line, since the caller's list is
    // mutable. The pointer goes stale when the list grows or is reordered.
    return const_cast<Json*>(find_indexed(static_cast<const Json&>(list), key, index));
}

const LabelTable& Readers::DISPLAY_FIELDS() {
    static const LabelTable table = {{"current_time", "当前时间"},
                                     {"time_exclusion", "时间限制"},
                                     {"main_light", "主光源"},
                                     {"auxiliary_light", "辅助光源"},
                                     {"visibility", "能见度"},
                                     {"continuity_requirement", "连续性要求"},
                                     {"prop_state", "道具状态"},
                                     {"location_anchor", "场景锚点"},
                                     {"active_references", "当前参考资产"},
                                     {"scene_context", "场景上下文"},
                                     {"location_map", "空间地图"},
                                     {"first_frame_and_blocking", "首帧与站位"},
                                     {"format_mode", "画面格式"},
                                     {"optics_and_camera", "光学与运镜"},
                                     {"action_timing", "动作时间段"},
                                     {"physics", "物理约束"},
                                     {"lighting", "光线要求"},
                                     {"character_acting", "人物表演"},
                                     {"style_and_quality", "风格与质量"},
                                     {"positive_constraints", "正向约束"},
                                     {"negative_constraints", "负面约束"}};
    return table;
}

std::string Readers::_display_field_label(std::string_view key) {
    for (const auto& [code, label] : DISPLAY_FIELDS()) {
        if (code == key) {
            // A key without a row, or with an empty label, is shown as it is.
            return label.empty() ? std::string(key) : label;
        }
    }
    return std::string(key);
}

} // namespace zorvan::storyboard
