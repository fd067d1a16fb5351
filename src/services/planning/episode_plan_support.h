#pragma once

// Small readers shared by the candidate, planning-run and re-plan sources of EpisodePlanService. The
// candidate document comes from a file that may be old, hand-edited or from another program, so every
// member is read defensively: a value of the wrong shape reads as missing.

#include "core/json.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "core/utc_time.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>

namespace zorvan::plan_support {

// The hand-off note of the last episode.
inline constexpr const char* LAST_HANDOFF = "全剧结束，无下一集承接";

// The structure fields of an episode plan's notes.
inline constexpr std::array<const char*, 10> STRUCTURE_KEYS = {
    "episode_goal",  "core_conflict", "must_keep_events", "character_state_change", "mid_escalation",
    "turning_point", "stage_result",  "handoff_to_next",  "boundary_reason",        "boundary_risk"};

// A closing quotation mark or bracket that stays with the sentence it ends.
inline bool is_closing_quote(char32_t c) {
    switch (c) {
    case U'”':
    case U'’':
    case U'」':
    case U'』':
    case U'》':
    case U'〉':
    case U'】':
    case U'"':
    case U'\'':
        return true;
    default:
        return false;
    }
}

using json_text::find_member;
using py::text_form;

// A whole number as a document holds it: an integer, or a float without a fraction. Anything else
// (text, flags, fractions, huge values) is no number.
inline std::optional<long long> whole_number(const Json* value) {
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number_integer()) {
        if (value->is_number_unsigned() && value->get<unsigned long long>() > 9000000000000000ULL) {
            return std::nullopt;
        }
        return value->get<long long>();
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9e15) {
            return static_cast<long long>(d);
        }
    }
    return std::nullopt;
}

inline std::optional<long long> whole_number(const Json& obj, const char* key) {
    return whole_number(find_member(obj, key));
}

// The episode's number; missing or malformed counts 0.
inline long long episode_number(const Json& episode) {
    return whole_number(episode, "episode_index").value_or(0);
}

// A number the loose way the advisories read them (text digits and truncated floats too); 0 otherwise.
inline long long loose_int(const Json& obj, const char* key) {
    return py::read_int(obj, key).value_or(0);
}

inline Json& notes_of(Json& draft) {
    auto it = draft.find("planning_notes");
    if (it == draft.end() || !it->is_object()) {
        draft["planning_notes"] = Json::object();
        return draft["planning_notes"];
    }
    return *it;
}

inline const Json& notes_view(const Json& draft) {
    static const Json empty = Json::object();
    const Json* notes = find_member(draft, "planning_notes");
    return notes && notes->is_object() ? *notes : empty;
}

inline std::string now_text() {
    return iso_utc(utcnow());
}

// Appends an entry to the document's audit log, starting a new log when the member is not a list.
inline void append_audit_log(Json& candidate, Json entry) {
    auto it = candidate.find("audit_log");
    if (it == candidate.end() || !it->is_array()) {
        candidate["audit_log"] = Json::array();
        it = candidate.find("audit_log");
    }
    it->push_back(std::move(entry));
}

// The first `limit` characters of a text.
inline std::string clipped(const std::string& value, std::size_t limit) {
    return text::left(value, limit);
}

} // namespace zorvan::plan_support
