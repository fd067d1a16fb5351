/*
 * Turns a text model's loosely shaped JSON answer into episode drafts tied to exact source blocks,
 * or throws a ValueError whose text names the broken rule. _normalize_ai_drafts walks the episodes
 * in order, reading numbers through _unit_boundaries and _parse_integer and filling absent display
 * texts from the source with _fallback_story_field. Episode count, numbering and block coverage
 * are hard rules, while weak story fields become YELLOW review entries in planning_notes.
 * _validate_must_keep_event_assignment expects finished drafts, since it rewrites those notes.
 * Block numbers start at 1, so block n is at index n - 1.
 */
#include "services/planning/ai_draft_normalizer.h"

#include "core/errors.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/planning/episode_plan_support.h"
#include "services/planning/performance_capacity_analyzer.h"
#include "services/planning/planning_source_builder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <fmt/format.h>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

namespace zorvan {

namespace {

using plan_support::find_member;

// The first of the keys whose value is not empty-like.
const Json* first_truthy(const Json& obj, std::initializer_list<const char*> keys) {
    // An empty list under one alias does not hide a filled one under the next, so an empty
    // units_covered falls through to covered_units and finally to no result.
    for (const char* k : keys) {
        const Json* v = find_member(obj, k);
        if (v && !py::is_falsy(*v)) {
            return v;
        }
    }
    return nullptr;
}

// The first of the keys that holds a value at all (not missing, null or empty text).
const Json* first_given(const Json& obj, std::initializer_list<const char*> keys) {
    // Unlike first_truthy, a numeric 0 counts as given. That matters for start_unit and
    // episode_index, where 0 in the first episode signals zero-based numbering.
    for (const char* k : keys) {
        const Json* v = find_member(obj, k);
        if (v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty())) {
            return v;
        }
    }
    return nullptr;
}

// A story field as trimmed text; containers are no story text.
std::string display_text(const Json* v) {
    // Numbers are still turned into text, so a title sent as 12 is kept as "12".
    if (!v || py::is_falsy(*v) || v->is_object() || v->is_array()) {
        return "";
    }
    return text::trim(py::str(*v));
}

// Moves on to the next alias when a value trims to nothing, so a blank "title" does not hide a
// filled one under another key.
std::string first_display_text(const Json& item, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        std::string t = display_text(find_member(item, k));
        if (!t.empty()) {
            return t;
        }
    }
    return "";
}

// Whitespace-only text and an empty object do not count as empty here. The first is later reported
// as invalid instead of missing; callers that care about the second test for it themselves.
bool empty_value(const Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           (v.is_array() && v.empty());
}

const text::Regex& digit_runs() {
    static const text::Regex re(R"(\d+)");
    return re;
}

// Pads to four digits for messages: 7 becomes 0007, while 12345 stays as it is.
std::string four(long long v) {
    return fmt::format("{:04d}", v);
}

// Pieces of a text: the shortest runs ending in one or more `end` characters followed by any `trail`
// characters, or at the end of the text; trimmed, blank ones dropped.
template <class IsEnd, class IsTrail>
std::vector<std::u32string> runs_of(const std::u32string& t, IsEnd is_end, IsTrail is_trail) {
    // The search for an end mark begins one character after the start, so each run takes at least
    // one character and the loop moves forward even when a text opens with a mark. With sentence
    // ends as `end` and closing quotes as `trail`, "甲。！”乙？" gives "甲。！”" and "乙？": repeated marks
    // and the quote stay with the sentence they close.
    std::vector<std::u32string> out;
    const std::size_t n = t.size();
    std::size_t s = 0;
    while (s < n) {
        std::size_t end = n;
        for (std::size_t p = s + 1; p < n; ++p) {
            if (is_end(t[p])) {
                std::size_t q = p;
                while (q < n && is_end(t[q])) {
                    ++q;
                }
                while (q < n && is_trail(t[q])) {
                    ++q;
                }
                end = q;
                break;
            }
        }
        std::string piece = text::trim(text::to_utf8(std::u32string_view(t).substr(s, end - s)));
        if (!piece.empty()) {
            out.push_back(text::to_u32(piece));
        }
        s = end;
    }
    return out;
}

bool is_fallback_sentence_end(char32_t c) {
    return c == U'.' || c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?';
}

// These marks are used just for shortening a sentence that is longer than the excerpt limit.
bool is_clause_end(char32_t c) {
    switch (c) {
    case U'，':
    case U',':
    case U';':
    case U'；':
    case U':':
    case U'：':
        return true;
    default:
        return false;
    }
}

// Sums the span of each block from first to last, both included and counted from 1. Gaps between
// blocks are left out: spans 0-100 and 120-200 give 180, not 200. An empty range gives 0; the
// caller has to keep the range inside the list, because no bounds are checked here.
long long spans_of(const std::vector<PlanningBlock>& blocks, long long first, long long last) {
    long long sum = 0;
    for (long long i = first; i <= last; ++i) {
        const auto& b = blocks[static_cast<std::size_t>(i - 1)];
        sum += b.end_offset - b.start_offset;
    }
    return sum;
}

// Collects pointers to the blocks' own profiles instead of copies, so `blocks` must stay unchanged
// during the call.
Json aggregate_blocks(const std::vector<PlanningBlock>& blocks, long long first, long long last) {
    std::vector<const Json*> profiles;
    for (long long i = first; i <= last; ++i) {
        profiles.push_back(&blocks[static_cast<std::size_t>(i - 1)].capacity_profile);
    }
    return PerformanceCapacityAnalyzer::aggregate_profiles(profiles);
}

// Records where an episode's text came from. Index levels are listed once each in order of first
// appearance; hashes are listed per block, and blocks without one are skipped, so that list can be
// shorter than the range. A single block that is not COMPLETE_SOURCE marks the whole episode as a
// navigation sample.
Json index_ledger(const std::vector<PlanningBlock>& blocks, long long first, long long last) {
    Json levels = Json::array();
    Json hashes = Json::array();
    bool complete = true;
    for (long long i = first; i <= last; ++i) {
        const auto& b = blocks[static_cast<std::size_t>(i - 1)];
        if (std::find(levels.begin(), levels.end(), Json(b.index_level)) == levels.end()) {
            levels.push_back(b.index_level);
        }
        if (!b.source_hash.empty()) {
            hashes.push_back(b.source_hash);
        }
        complete = complete && b.source_representation == "COMPLETE_SOURCE";
    }
    Json ledger = Json::object();
    ledger["index_levels"] = std::move(levels);
    ledger["source_hashes"] = std::move(hashes);
    ledger["source_representation"] = complete ? "COMPLETE_SOURCE" : "NAVIGATION_SAMPLE_WITH_EXACT_OFFSETS";
    ledger["start_offset"] = blocks[static_cast<std::size_t>(first - 1)].start_offset;
    ledger["end_offset"] = blocks[static_cast<std::size_t>(last - 1)].end_offset;
    return ledger;
}

// Accepts meaningful text, or a non-empty object of names to meaningful texts. One bad entry
// rejects the whole object: {"A": "无"} fails because its value is a placeholder.
bool valid_state_change(const Json& v) {
    if (v.is_string()) {
        return !AiDraftNormalizer::_is_placeholder_story_value(v);
    }
    if (!v.is_object() || v.empty()) {
        return false;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (text::is_blank(it.key()) || !it.value().is_string() ||
            AiDraftNormalizer::_is_placeholder_story_value(it.value())) {
            return false;
        }
    }
    return true;
}

} // namespace

// Accepts an integer, a float with no fraction, or text that contains digits; anything else is a
// ValueError that names the field. For text holding several numbers take_last decides which one
// counts: "P0003-P0007" gives 7 with it and 3 without it.
long long AiDraftNormalizer::_parse_integer(const Json& value, const std::string& field_name,
                                            bool take_last) {
    constexpr double BOUND = 1e15; // far beyond any block or episode number
    auto not_a_number = [&](const std::string& shown) {
        return ValueError(field_name + "不是有效数字：" + shown);
    };
    // Rejected up front so that true and false are not taken for 1 and 0.
    if (value.is_boolean()) {
        throw not_a_number(py::scalar_str(value));
    }
    if (value.is_number_integer()) {
        // Unsigned values are compared in their own type, since one beyond the signed range would
        // change its value if converted first. The bound is small enough for a double to hold
        // exactly.
        if (value.is_number_unsigned()
                ? value.get<unsigned long long>() > static_cast<unsigned long long>(BOUND)
                : std::fabs(static_cast<double>(value.get<long long>())) > BOUND) {
            throw not_a_number(py::scalar_str(value));
        }
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 3.0 passes and 3.5 is refused; a NaN fails here too, because it is unequal to itself.
        // The size test has to come before the cast below, as converting a double outside the
        // range of long long is undefined.
        if (std::trunc(d) != d) {
            throw ValueError(field_name + "不是整数：" + py::scalar_str(value));
        }
        if (std::fabs(d) > BOUND) {
            throw not_a_number(py::scalar_str(value));
        }
        return static_cast<long long>(d);
    }
    const std::string t = py::str(value);
    const auto runs = digit_runs().find_all(t);
    if (runs.empty()) {
        throw not_a_number(t);
    }
    // Long digit runs are possible in free text, so both a failed read and a value above the bound
    // are reported with the full original text.
    const auto parsed = py::read_digits(take_last ? runs.back().str() : runs.front().str());
    if (!parsed || static_cast<double>(*parsed) > BOUND) {
        throw not_a_number(t);
    }
    return *parsed;
}

// Looks for the bounds in three places, the first usable one winning: a list of covered units, a
// text with digits such as "P0003-P0007", then the separate start and end keys. The values stay
// raw JSON here; the caller parses them and applies the numbering base.
UnitBoundaries AiDraftNormalizer::_unit_boundaries(const Json& item) {
    UnitBoundaries out;
    const Json* covered =
        first_truthy(item, {"units_covered", "covered_units", "unit_ids", "覆盖单元", "剧情单元"});
    // first_truthy has already passed over an empty list, which front() and back() depend on. The
    // full list is kept in this branch alone, so that the caller can look for gaps inside it.
    if (covered && covered->is_array()) {
        out.start = covered->front();
        out.end = covered->back();
        out.covered.assign(covered->begin(), covered->end());
        return out;
    }
    if (covered) {
        const auto runs = digit_runs().find_all(py::str(*covered));
        if (!runs.empty()) {
            out.start = runs.front().str();
            out.end = runs.back().str();
            return out;
        }
    }
    const Json* start = first_given(item, {"start_unit", "起始单元"});
    const Json* end = first_given(item, {"end_unit", "结束单元"});
    // A missing bound becomes 0, which spares the caller a null case. With one-based numbering, a
    // start of 5 and an absent end then fail the caller's order check.
    out.start = start ? *start : Json(0);
    out.end = end ? *end : Json(0);
    return out;
}

// Builds a stand-by text from the source's own words: the prefix plus the first sentence, or the
// last one with from_tail. A source that is empty after normalising gives a fixed "to be checked"
// text instead.
std::string AiDraftNormalizer::_fallback_story_field(const std::string& prefix, std::string_view source,
                                                     bool from_tail) {
    const std::u32string t = text::to_u32(text::normalized_key(source));
    if (t.empty()) {
        return prefix + "剧情信息待核对";
    }
    const auto sentences = runs_of(t, is_fallback_sentence_end, plan_support::is_closing_quote);
    std::u32string excerpt = sentences.empty() ? t : (from_tail ? sentences.back() : sentences.front());
    constexpr std::size_t LIMIT = 72;
    // A sentence over 72 characters is rebuilt from whole clauses while they fit. Clauses of 40,
    // 25 and 20 characters keep the first two from the front (65, since 85 is too long) and the
    // last two from the tail (45). The first clause taken is not measured, so a single long clause
    // can exceed the limit.
    if (excerpt.size() > LIMIT) {
        const auto clauses = runs_of(excerpt, is_clause_end, [](char32_t) { return false; });
        if (!clauses.empty()) {
            std::u32string kept = from_tail ? clauses.back() : clauses.front();
            if (from_tail) {
                // The test lowers i before the body runs, so with three clauses the visited
                // indexes are 1 and 0; the last clause is already in `kept`. Prepending preserves
                // the reading order.
                for (std::size_t i = clauses.size() - 1; i-- > 0;) {
                    if (clauses[i].size() + kept.size() > LIMIT) {
                        break;
                    }
                    kept = clauses[i] + kept;
                }
            } else {
                for (std::size_t i = 1; i < clauses.size(); ++i) {
                    if (kept.size() + clauses[i].size() > LIMIT) {
                        break;
                    }
                    kept += clauses[i];
                }
            }
            excerpt = std::move(kept);
        }
    }
    return prefix + text::to_utf8(excerpt);
}

// The comparison key for events: case, punctuation, spaces and underscores are dropped, so
// "Event-A!" and "event a" both become "eventa".
std::string AiDraftNormalizer::_canonical_event_text(const Json& value) {
    static const text::Regex non_word(R"([\W_]+)");
    return non_word.sub(text::casefold(py::str(value)), "");
}

// Filters instead of rejecting: each draft's must_keep_events is cut down to events the blueprint
// lists and put into the blueprint's wording. The drafts are changed in place.
void AiDraftNormalizer::_validate_must_keep_event_assignment(Json& drafts, const Json& blueprint) {
    std::vector<std::pair<std::string, Json>> required; // canonical key -> blueprint wording, later wins
    const Json* strategy = find_member(blueprint, "compression_strategy");
    const Json* events = strategy ? find_member(*strategy, "must_keep_events") : nullptr;
    if (events && events->is_array()) {
        for (const auto& e : *events) {
            const std::string key = _canonical_event_text(e);
            // An event made of punctuation alone has an empty key and would match any other such
            // text, so it is left out.
            if (key.empty()) {
                continue;
            }
            auto it =
                std::find_if(required.begin(), required.end(), [&](const auto& p) { return p.first == key; });
            if (it != required.end()) {
                it->second = e;
            } else {
                required.emplace_back(key, e);
            }
        }
    }
    if (!drafts.is_array()) {
        return;
    }
    for (auto& draft : drafts) {
        if (!draft.is_object()) {
            continue;
        }
        if (!draft.contains("planning_notes") || !draft["planning_notes"].is_object()) {
            draft["planning_notes"] = Json::object();
        }
        Json& notes = draft["planning_notes"];
        Json kept = Json::array();
        const Json* given = find_member(notes, "must_keep_events");
        if (given && given->is_array()) {
            // Repeats are tracked per draft. If the blueprint lists "A wins." and a draft holds "a
            // wins", "A wins!" and "B", the draft ends up with just "A wins.".
            std::set<std::string> seen;
            for (const auto& e : *given) {
                const std::string key = _canonical_event_text(e);
                auto it = std::find_if(required.begin(), required.end(),
                                       [&](const auto& p) { return p.first == key; });
                if (it != required.end() && seen.insert(key).second) {
                    kept.push_back(it->second);
                }
            }
        }
        // Written even when nothing matched, so later readers find an array in each object draft.
        notes["must_keep_events"] = std::move(kept);
    }
}

// Makes the value under `key` a list whatever it was before: absent or null starts a new list, a
// list grows, and a single value becomes the first of two elements. Notes that are not an object
// are replaced by an empty one, which drops their old content.
void AiDraftNormalizer::_append_review(Json& notes, const std::string& key, const Json& entry) {
    if (!notes.is_object()) {
        notes = Json::object();
    }
    auto it = notes.find(key);
    if (it == notes.end() || it->is_null()) {
        notes[key] = Json::array({entry});
    } else if (it->is_array()) {
        it->push_back(entry);
    } else {
        // Built separately because it copies the old value that the assignment then overwrites.
        Json both = Json::array({*it, entry});
        *it = std::move(both);
    }
}

// Two entries count as the same when code and message are equal; differences in severity or field
// lists do not matter. An absent code or message compares as null, so two entries that both lack a
// code match on the message alone.
void AiDraftNormalizer::_append_review_once(Json& notes, const std::string& key, const Json& entry) {
    const Json* existing = find_member(notes, key.c_str());
    if (existing && !existing->is_null()) {
        const Json list = existing->is_array() ? *existing : Json::array({*existing});
        const Json* code = find_member(entry, "code");
        const Json* message = find_member(entry, "message");
        for (const auto& e : list) {
            if (!e.is_object()) {
                continue;
            }
            const Json* c = find_member(e, "code");
            const Json* m = find_member(e, "message");
            const bool same_code = (c ? *c : Json()) == (code ? *code : Json());
            const bool same_message = (m ? *m : Json()) == (message ? *message : Json());
            if (same_code && same_message) {
                return;
            }
        }
    }
    _append_review(notes, key, entry);
}

// Compares the whole text after removing spaces and the listed punctuation and folding case: "N/A"
// becomes "na" and matches, "..." becomes empty and matches, and a longer text that merely starts
// with 无 does not. Null is a placeholder, while other non-text values are not, so callers check
// the type themselves.
bool AiDraftNormalizer::_is_placeholder_story_value(const Json& value) {
    if (!value.is_string()) {
        return value.is_null();
    }
    static const std::u32string REMOVED = U"。.!！?？/_-";
    std::u32string kept;
    for (char32_t c : text::to_u32(value.get_ref<const std::string&>())) {
        if (!text::is_space(c) && REMOVED.find(c) == std::u32string::npos) {
            kept.push_back(c);
        }
    }
    static const std::set<std::string> PLACEHOLDERS = {"无",     "待定",   "暂无", "未知", "没有", "不适用",
                                                       "待完善", "待补充", "na",   "none", "null"};
    const std::string key = text::casefold(text::to_utf8(kept));
    return key.empty() || PLACEHOLDERS.count(key) > 0;
}

// Detects hooks that are headings or labels instead of story text. An empty value returns false,
// because the caller already handles a missing hook on its own.
bool AiDraftNormalizer::_is_invalid_opening_hook(const Json& value) {
    const std::string t = value.is_null() ? std::string() : text::trim(py::str(value));
    if (!t.empty() && _is_placeholder_story_value(Json(t))) {
        return true;
    }
    static const text::Regex heading(R"(^#{1,6}\s*\S)");
    if (heading.match(t)) {
        return true;
    }
    // Both patterns must match the entire text without its spaces, so "第 3 集" is refused while a
    // sentence that merely begins with a chapter number is kept.
    static const text::Regex bare_number(R"(第?[一二三四五六七八九十百千万\d]+[集章节])");
    static const text::Regex bare_label(R"((?:标题|正文|全文|开场|开头)[:：]?)");
    const std::string compact = text::whitespace_free_key(t);
    return bare_number.fullmatch(compact).has_value() || bare_label.fullmatch(compact).has_value();
}

// Walks the episodes once, carrying the last covered block from one to the next; each must begin
// right after it. The first broken hard rule throws and discards the whole answer, so callers get
// either a complete list or none. Without allowed_count_range the number of episodes has to equal
// target_count exactly.
Json AiDraftNormalizer::_normalize_ai_drafts(const Json& answer, const std::vector<PlanningBlock>& blocks,
                                             int target_count, const db::Requirement* requirement,
                                             const db::AdaptationPlanSelection* selection,
                                             std::optional<std::pair<int, int>> allowed_count_range) {
    if (!answer.is_object()) {
        throw ValueError("AI分集结果不是JSON对象。");
    }
    const Json* listed = first_truthy(answer, {"episodes", "分集规划", "分集"});
    if (!listed || !listed->is_array()) {
        throw ValueError("AI返回的episodes不是数组，无法建立分集规划。");
    }
    const Json& items = *listed;
    const auto [lowest, highest] =
        allowed_count_range.value_or(std::pair<int, int>{target_count, target_count});
    const long long item_count = static_cast<long long>(items.size());
    if (item_count < lowest || item_count > highest) {
        const std::string allowed =
            lowest == highest ? std::to_string(lowest) : fmt::format("{}–{}", lowest, highest);
        throw ValueError(fmt::format("AI分集数量不符合要求：允许{}集，客户目标{}集，AI返回{}集。", allowed,
                                     target_count, item_count));
    }
    const long long block_count = static_cast<long long>(blocks.size());

    // Numbering base: a first episode that starts at unit 0 or is numbered 0 shifts every number by one.
    long long unit_base = 0;
    // Units and episode numbers get separate bases, as an answer may count one from 0 and the
    // other from 1. Units 0-4 in an answer that starts at 0 are read as blocks 1-5.
    long long index_base = 0;
    if (!items.empty()) {
        // A first entry that is not an object is read as an empty one here, so that the loop below
        // can reject it with its own message.
        const Json first = items.front().is_object() ? items.front() : Json::object();
        const UnitBoundaries b = _unit_boundaries(first);
        const long long first_start = _parse_integer(b.start, "第1集起始剧情单元");
        const Json* first_index = first_given(first, {"episode_index", "集数"});
        const long long first_number = _parse_integer(first_index ? *first_index : Json(1), "第1集编号");
        unit_base = first_start == 0 ? 1 : 0;
        index_base = first_number == 0 ? 1 : 0;
    }

    // The customer's reference: the model never sets an episode's duration.
    long long reference = selection ? selection->episode_duration_seconds
                                    : (requirement ? requirement->episode_duration_seconds : 60);
    // Limits the reference to 10-600 seconds: 5 becomes 10 and 900 becomes 600. The selection's
    // value comes before the requirement's, and 60 is used when there is neither.
    reference = std::clamp(reference, 10LL, 600LL);

    Json drafts = Json::array();
    // Starting from 0 makes block 1 the only start accepted for the first episode.
    long long previous_end = 0;
    for (long long position = 1; position <= item_count; ++position) {
        const Json& item = items[static_cast<std::size_t>(position - 1)];
        if (!item.is_object()) {
            throw ValueError("分集条目格式不正确。");
        }
        const UnitBoundaries b = _unit_boundaries(item);
        long long start = _parse_integer(b.start, "起始剧情单元") + unit_base;
        // The last number is taken for the end, so an end_unit written as a range "P0003-P0007"
        // closes the episode at 7.
        const long long end = _parse_integer(b.end, "结束剧情单元", true) + unit_base;
        const Json* given_index = first_given(item, {"episode_index", "集数"});
        const long long index =
            _parse_integer(given_index ? *given_index : Json(position), "集数") + index_base;

        if (end < start) {
            throw ValueError(
                fmt::format("第{}集剧情单元边界逆序：AI智能引擎返回U{}–U{}，结束单元不能小于起始单元。",
                            position, four(start), four(end)));
        }
        // Compared with the model's own start, before the overlap repair below can move it. The
        // list 3, 4, 5 passes; 3, 5 has too few entries for its bounds; 3, 4, 4, 6 has the right
        // length but fails at its third entry.
        if (!b.covered.empty()) {
            bool exact = static_cast<long long>(b.covered.size()) == end - start + 1;
            for (std::size_t k = 0; k < b.covered.size(); ++k) {
                const long long v = _parse_integer(b.covered[k], "覆盖剧情单元") + unit_base;
                exact = exact && v == start + static_cast<long long>(k);
            }
            if (!exact) {
                throw ValueError(fmt::format("第{}集units_covered内部存在跳号或重复。", position));
            }
        }
        if (index != position) {
            throw ValueError(fmt::format("第{}集编号不连续：AI智能引擎返回第{}集，应为第{}集。", position,
                                         index, position));
        }
        // Repairs a boundary block claimed by two neighbours by leaving it with the earlier
        // episode: after an end at 5, bounds 5-9 become 6-9. Bounds of 5-5 would leave nothing and
        // throw.
        if (position > 1 && start == previous_end) {
            start = previous_end + 1;
            if (end < start) {
                throw ValueError(fmt::format("第{}集边界修正后没有覆盖任何剧情单元：U{}–U{}。", position,
                                             four(start), four(end)));
            }
        }
        // Gaps and overlaps of more than one block both stop here: after an end at 5, a start at 7
        // or at 4 is refused.
        if (start != previous_end + 1) {
            throw ValueError(fmt::format("第{}集剧情单元不连续：AI智能引擎返回U{}–U{}，本集应从U{}开始。",
                                         position, four(start), four(end), four(previous_end + 1)));
        }
        // From here on 1 <= start <= end <= block_count holds, which the unchecked block lookups
        // below rely on, so this test has to stay ahead of them.
        if (end > block_count) {
            throw ValueError(fmt::format("第{}集结束单元越界：AI返回P{}，本次最大合法编号是P{}。", position,
                                         four(end), four(block_count)));
        }
        const long long chars = spans_of(blocks, start, end);
        if (chars <= 0) {
            throw ValueError(fmt::format("第{}集没有覆盖有效原文，不能生成空集。", position));
        }
        const PlanningBlock& first_block = blocks[static_cast<std::size_t>(start - 1)];
        const PlanningBlock& last_block = blocks[static_cast<std::size_t>(end - 1)];

        // Display fields, completed from the episode's own source when missing.
        std::string title = first_display_text(item, {"title", "标题", "episode_title", "episodeTitle"});
        std::string core_event = first_display_text(item, {"core_event", "核心事件"});
        std::string opening_hook = first_display_text(item, {"opening_hook", "开场钩子"});
        std::string ending = first_display_text(
            item, {"ending_suspense", "ending_hook", "endingSuspense", "结尾悬念", "结尾钩子"});
        // A refused hook is cleared so that the fallback fills it like a missing one; the flag
        // lets the review entry tell the two cases apart.
        bool hook_rejected = false;
        if (!opening_hook.empty() && _is_invalid_opening_hook(Json(opening_hook))) {
            opening_hook.clear();
            hook_rejected = true;
        }
        std::vector<std::string> completed;
        if (title.empty()) {
            // The replacement title names the first block's chapter and adds the last block's
            // chapter when the episode crosses chapters.
            std::string label = first_block.chapter_title;
            if (last_block.chapter_index != first_block.chapter_index) {
                label += "至" + last_block.chapter_title;
            }
            title = PlanningSourceBuilder::_head_tail(fmt::format("第{}集｜{}", position, label), 40);
            completed.push_back("title");
        }
        if (core_event.empty()) {
            std::string joined;
            for (long long i = start; i <= end; ++i) {
                joined += blocks[static_cast<std::size_t>(i - 1)].text;
            }
            core_event = _fallback_story_field("本集推进：", joined);
            completed.push_back("core_event");
        }
        if (opening_hook.empty()) {
            opening_hook = _fallback_story_field("开场：", first_block.text);
            completed.push_back("opening_hook");
        }
        if (ending.empty()) {
            ending = _fallback_story_field("结尾悬念：", last_block.text, true);
            completed.push_back("ending_suspense");
        }

        Json notes = Json::object();
        for (const char* key : plan_support::STRUCTURE_KEYS) {
            const Json* v = find_member(item, key);
            if (!v) {
                continue;
            }
            // An empty must_keep_events list is kept, because it is a valid answer meaning that no
            // required event falls in this episode. For the other keys an empty value is dropped
            // and shows up as missing in the review below.
            if ((std::string_view(key) == "must_keep_events" && v->is_array()) || !empty_value(*v)) {
                notes[key] = *v;
            }
        }
        notes["guidance_authority"] = "MODEL_CREATIVE_GUIDANCE";
        notes["source_authority"] = "AUTHORIZED_EPISODE_SOURCE";
        notes["capacity_profile"] = aggregate_blocks(blocks, start, end);
        // One entry covers all fields filled in for this episode. A rejected hook decides the code
        // even when other fields were completed too; the fields list names each of them.
        if (!completed.empty()) {
            Json entry = Json::object();
            entry["severity"] = "YELLOW";
            entry["code"] =
                hook_rejected ? "INVALID_OPENING_HOOK_COMPLETED_LOCALLY" : "MODEL_FIELDS_COMPLETED_LOCALLY";
            entry["fields"] = completed;
            entry["message"] =
                "本次API缺少字段，系统已使用本集授权原文建立安全回退值：" + text::join(completed, "、");
            _append_review(notes, "field_review", entry);
        }
        notes["source_index_ledger"] = index_ledger(blocks, start, end);

        // Structure review: advisories only, the draft stands.
        std::vector<std::string> missing;
        // A field is missing when it has no value and invalid when it has one that cannot be used,
        // so an episode goal of "无" lands here and an empty one in the list above.
        std::vector<std::string> invalid;
        for (const char* key : plan_support::STRUCTURE_KEYS) {
            const std::string_view k = key;
            const Json* given = find_member(item, key);
            const Json v = given ? *given : Json();
            // The last episode has no successor, so a placeholder or absent handoff is replaced
            // with the fixed closing text and noted as auto-completed instead of being reported as
            // missing.
            if (k == "handoff_to_next" && position == item_count) {
                if (_is_placeholder_story_value(v)) {
                    notes["handoff_to_next"] = plan_support::LAST_HANDOFF;
                    _append_review(notes, "auto_completed_fields", "handoff_to_next");
                }
                continue;
            }
            bool present = false;
            bool valid = false;
            if (k == "must_keep_events") {
                // Presence means just that the key exists, so null is reported as invalid. An
                // empty list is valid, since none_of holds for it.
                present = given != nullptr;
                valid = v.is_array() && std::none_of(v.begin(), v.end(), [](const Json& e) {
                            return _is_placeholder_story_value(e);
                        });
            } else if (k == "character_state_change") {
                // An empty object is tested separately because empty_value does not cover it.
                present = !empty_value(v) && !(v.is_object() && v.empty());
                valid = valid_state_change(v);
            } else if (k == "boundary_risk") {
                present = !empty_value(v);
                // Placeholder words are allowed for this field: 无 is a meaningful answer when a
                // boundary carries no risk. Blank text alone still fails.
                valid = v.is_string() && !text::is_blank(v.get_ref<const std::string&>());
            } else {
                present = !empty_value(v);
                valid = v.is_string() && !_is_placeholder_story_value(v);
            }
            if (!valid) {
                (present ? invalid : missing).push_back(key);
            }
        }
        if (!missing.empty() || !invalid.empty()) {
            std::vector<std::string> parts;
            if (!missing.empty()) {
                parts.push_back("缺少字段：" + text::join(missing, "、"));
            }
            if (!invalid.empty()) {
                parts.push_back("字段格式不正确：" + text::join(invalid, "、"));
            }
            Json entry = Json::object();
            entry["severity"] = "YELLOW";
            entry["code"] = "MODEL_STORY_FIELDS_INCOMPLETE";
            entry["missing_fields"] = missing;
            entry["invalid_fields"] = invalid;
            entry["message"] = fmt::format("第{}集剧情字段需要复核：{}。", position, text::join(parts, "；"));
            _append_review(notes, "field_review", entry);
        }

        // Keeps the first 64 characters of a returned duration for the record; the draft's planned
        // duration comes from `reference` regardless.
        const Json* model_duration = first_given(item, {"planned_duration_seconds", "计划时长秒数"});
        if (model_duration) {
            Json ignored = Json::object();
            ignored["value"] = text::left(py::str(*model_duration), 64);
            ignored["reason"] = "AI只负责剧情边界；初始参考时长由客户设置决定";
            notes["ignored_model_duration"] = std::move(ignored);
        }
        notes["duration_authority"] = "CUSTOMER_INITIAL_REFERENCE";

        Json draft = Json::object();
        draft["episode_index"] = position;
        draft["title"] = title;
        draft["start_chapter"] = first_block.chapter_index;
        draft["end_chapter"] = last_block.chapter_index;
        // The tail step below searches for this exact " 至 " separator, so both places have to
        // change together.
        draft["chapter_title"] = last_block.chapter_index == first_block.chapter_index
                                     ? first_block.chapter_title
                                     : first_block.chapter_title + " 至 " + last_block.chapter_title;
        draft["start_offset"] = first_block.start_offset;
        draft["end_offset"] = last_block.end_offset;
        // The sum of the block spans, which can be smaller than end_offset minus start_offset when
        // the blocks do not touch.
        draft["source_char_count"] = chars;
        draft["planned_duration_seconds"] = reference;
        draft["core_event"] = core_event;
        draft["opening_hook"] = opening_hook;
        draft["ending_suspense"] = ending;
        draft["planning_notes"] = std::move(notes);
        draft["used_field_fallback"] = !completed.empty();
        draft["used_boundary_fallback"] = false;
        drafts.push_back(std::move(draft));
        previous_end = end;
    }

    // Tail fallback: a slightly short last episode is extended to the end of the source.
    if (!drafts.empty() && previous_end < block_count) {
        const long long missing_blocks = block_count - previous_end;
        const long long missing_chars = spans_of(blocks, previous_end + 1, block_count);
        const long long all_chars = spans_of(blocks, 1, block_count);
        // Both allowances are rounded up and are at least 1, so a short source can still be
        // completed. With 120 blocks, a ratio of 0.02 would allow ceil(2.4) = 3 missing blocks.
        const long long max_blocks = std::max(
            1LL, static_cast<long long>(std::ceil(static_cast<double>(block_count) *
                                                  EpisodePlanConstants::AI_TAIL_FALLBACK_BLOCK_RATIO)));
        const long long max_chars = std::max(
            1LL, static_cast<long long>(std::ceil(static_cast<double>(all_chars) *
                                                  EpisodePlanConstants::AI_TAIL_FALLBACK_CHAR_RATIO)));
        // Both limits must hold: the character limit stops a few very long blocks that the block
        // limit alone would let through.
        if (missing_blocks > max_blocks || missing_chars > max_chars) {
            throw ValueError(fmt::format("最后一集遗漏内容过多，不能使用尾部兜底：缺少{}个事件块、约{}"
                                         "字；仅允许补齐不超过{}个事件块且不超过{}字的小段结尾。",
                                         missing_blocks, missing_chars, max_blocks, max_chars));
        }
        const PlanningBlock& last = blocks.back();
        Json& draft = drafts.back();
        const long long start_chapter = draft["start_chapter"].get<long long>();
        if (start_chapter == last.chapter_index) {
            draft["chapter_title"] = last.chapter_title;
        } else {
            const std::string old = draft["chapter_title"].get<std::string>();
            // Without a separator find returns npos and substr keeps the whole old title, so "X"
            // becomes "X 至 Z"; with one, "X 至 Y" is cut after X and also becomes "X 至 Z".
            const auto cut = old.find(" 至 ");
            draft["chapter_title"] = old.substr(0, cut) + " 至 " + last.chapter_title;
        }
        draft["end_chapter"] = last.chapter_index;
        draft["end_offset"] = last.end_offset;
        draft["source_char_count"] = draft["source_char_count"].get<long long>() + missing_chars;
        // The model's ending described an earlier stopping point, so it is replaced by a text from
        // the new last block.
        draft["ending_suspense"] = _fallback_story_field("结尾悬念：", last.text, true);
        draft["used_boundary_fallback"] = true;
    }

    for (auto& draft : drafts) {
        // Zero for an exact count. With a target of 60 and a range that admits 63 episodes, the
        // delta is 3 on each draft, and review is requested when its size exceeds the soft limit
        // in either direction.
        const long long delta = item_count - target_count;
        draft["count_delta"] = delta;
        draft["count_review_required"] =
            std::llabs(delta) > EpisodePlanConstants::AI_EPISODE_COUNT_SOFT_DELTA;
    }
    return drafts;
}

} // namespace zorvan
