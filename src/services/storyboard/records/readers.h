#pragma once

#include "core/json.h"
#include "core/json_text.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

using LabelTable = std::vector<std::pair<std::string, std::string>>;

// Progress of a long engine stage: (percent as a whole number, message).
using ProgressCallback = std::function<void(int, const std::string&)>;

// The tolerant readers every engine stage applies to model answers and stored records, and the small
// record helpers both halves of the engine share. Nothing here fails on an odd JSON shape.
// The first mapping of the list whose `key` reads as the whole number `index`; nullptr when none.
const Json* find_indexed(const Json& list, std::string_view key, long long index);
Json* find_indexed(Json& list, std::string_view key, long long index);

struct Readers {
    // Keys under which an answer carries its unit list, and the wrappers a model puts around it; the
    // first present key decides.
    static const std::vector<std::string>& UNIT_LIST_KEYS();
    static const std::vector<std::string>& RESULT_WRAPPER_KEYS();

    // The value under the first of `keys` that the mapping holds, even when that value is empty; null
    // for a non-mapping or when no key is present.
    static Json _first_value(const Json& value, std::initializer_list<std::string_view> keys);
    static Json _first_value(const Json& value, const std::vector<std::string>& keys);
    // The same without a copy: nullptr when nothing is present.
    static const Json* _first_present(const Json& value, std::initializer_list<std::string_view> keys);
    static const Json* _first_present(const Json& value, const std::vector<std::string>& keys);
    // The value under `key` without a copy; null when absent or when `value` is not a mapping.
    static const Json& _member(const Json& value, std::string_view key);
    // The list under `key` without a copy; an empty list when absent, not a list, or `value` is not a
    // mapping.
    static const Json& _list_member(const Json& value, std::string_view key);
    // The value of the first key whose value is not empty-like (null, false, 0, "", [], {}); null when none.
    static Json _first_non_empty(const Json& value, std::initializer_list<std::string_view> keys);

    // Text of a value where text is expected: a text itself, a number or flag as it prints, a list its
    // items' description texts joined with "；", a mapping its description text, null "".
    static std::string _as_text(const Json& value);
    // A mapping: its first non-empty description, summary, detail or 说明, else its non-empty entries as
    // "label：value" joined with "；". Anything else: its text trimmed, or the default (trimmed) when the
    // value is empty-like.
    static std::string _description_text(const Json& value, std::string_view default_text = "");
    // The mapping that holds the unit list, found through at most four wrappers; {} for a non-mapping.
    static Json _unwrap_result(const Json& answer);

    // Non-blank parts trimmed of "。" and white space, joined with "。", with a final "。" ("。" alone when
    // no part is left).
    static std::string _join_prompt(const std::vector<Json>& parts);
    // A text cut at "；", ";" and line breaks, or a list's items, as trimmed non-empty texts.
    static std::vector<std::string> _string_list(const Json& value);
    // The distinct non-empty negative rules of a unit, in order of first appearance.
    static std::vector<std::string> _normalize_negative_constraints(const Json& value);

    // False only for a NO_ASSET decision or a requires_reference that is exactly false.
    static bool _asset_requires_reference(const Json& binding);
    // The duration as a whole number (0 when missing) is 10 or 15.
    static bool _is_short_unit(const Json& seconds);
    // Calls the callback, when there is one, with the percent as a whole number.
    static void _report(const ProgressCallback& callback, double percent, const std::string& message);

    // The segments cover 0 to the duration end to end within 0.05 s, each at least its minimum long.
    static bool _segments_timeline_valid(const Json& segments, const Json& duration_seconds);
    // The prompt shown, copied, exported and pushed: the override, else the AI baseline, else the cache.
    static std::string effective_video_prompt(const Json& unit);
    // The labels a description text shows for prompt field keys, and the label of one key (else the key).
    static const LabelTable& DISPLAY_FIELDS();
    static std::string _display_field_label(std::string_view key);
};

// The readers under the short names the engine's sources call them by.
using json_text::member;
inline const Json& list_member(const Json& value, std::string_view key) {
    return Readers::_list_member(value, key);
}
// A value's description text (see `Readers::_description_text`).
inline std::string text_of(const Json& value) {
    return Readers::_description_text(value);
}
// The description text of the member under `key`.
inline std::string field_text(const Json& value, std::string_view key) {
    return Readers::_description_text(Readers::_member(value, key));
}
// A value's text (see `Readers::_as_text`) without surrounding white space, and the same in capitals.
std::string trimmed(const Json& value);
std::string upper_of(const Json& value);
// True when `record` is an object whose "asset_type" reads `type` (in capitals).
bool is_asset_type(const Json& record, std::string_view type);
// A value's text (see `Readers::_as_text`).
inline std::string readable_text(const Json& value) {
    return Readers::_as_text(value);
}
// A null value to point at where a record is missing.
inline const Json NONE;
// Appends a non-empty text that the list does not hold yet.
void add_distinct(std::vector<std::string>& list, std::string value);

} // namespace zorvan::storyboard
