/*
 * Turns an episode's plan into an ordered list of beats, and filters must-keep events by the years
 * that the source text names. The beat plan inside the planning notes is used when it yields at
 * least one beat; otherwise the source text is cut into at most eight runs of consecutive
 * sentences. The filter is a separate entry point that collects the source's years once, then
 * tests whole events and, where needed, their clauses against that set.
 */
#include "services/scripts/episode_beat_sheet.h"

#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/scripts/episode_script_constants.h"
#include "services/scripts/script_text_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <tuple>

namespace zorvan {

using script_rules::member;
using script_rules::stripped;

namespace {

// Blank text, text that fails to parse and JSON that is not an object all give an empty object, so
// broken notes lead to the fallback sheet instead of an exception.
Json parse_notes(const std::string& text) {
    if (text::is_blank(text)) {
        return Json::object();
    }
    try {
        Json notes = json_text::loads(text);
        return notes.is_object() ? notes : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

std::string beat_id(int beat_no) {
    return fmt::format("B{:02d}", beat_no);
}

std::string guidance_rule(const Json& blueprint, const char* key) {
    return stripped(member(member(blueprint, "episode_guidance"), key));
}

// Case and outer blanks are ignored, so " drop " counts as dropped. A blank treatment does not,
// which leaves its beat REQUIRED.
bool is_dropped_treatment(const std::string& treatment) {
    static const std::vector<std::string> dropped = {"删除", "省略", "DROP", "OMIT", "DELETE", "REMOVE"};
    return script_rules::contains(dropped, text::to_upper(text::trim(treatment)));
}

Json planned_sheet(const Json& plan_entries, const Json& blueprint) {
    Json beats = Json::array();
    const std::size_t count = plan_entries.size();
    std::size_t position = 0;
    for (const auto& entry : plan_entries) {
        ++position;
        if (!entry.is_object()) {
            continue;
        }
        const std::string anchor = stripped(member(entry, "source_anchor"));
        if (anchor.empty()) {
            continue;
        }
        // position counts skipped entries too, while beat_no counts only kept beats. If entry 2 of
        // 4 has a blank anchor, entries 1, 3 and 4 become B01, B02 and B03, and entry 4 is still
        // the last.
        const bool first = position == 1;
        const bool last = position == count;
        const int beat_no = static_cast<int>(beats.size()) + 1;
        // Shown as planned; only a blank value takes the default.
        const std::string treatment = script_rules::text_form(member(entry, "recommended_treatment"));
        const std::string instruction = script_rules::text_form(member(entry, "instruction"));
        beats.push_back(Json{
            {"beat_no", beat_no},
            {"beat_id", beat_id(beat_no)},
            {"coverage_requirement", is_dropped_treatment(treatment) ? "OPTIONAL" : "REQUIRED"},
            {"purpose", first ? "开场钩子" : (last ? "结尾悬念" : "改编推进")},
            {"event", anchor},
            {"characters", Json::array()},
            {"source_anchor", text::left(anchor, 100)},
            {"source_units", script_rules::text_form(member(entry, "source_unit_start")) + "-" +
                                 script_rules::text_form(member(entry, "source_unit_end"))},
            {"adaptation_treatment", text::is_blank(treatment) ? "DRAMATIZE" : treatment},
            {"adaptation_instruction", text::is_blank(instruction)
                                           ? "保留关键因果并转换为可表演内容，不得逐句转写原文。"
                                           : instruction},
            {"estimated_performance_seconds",
             py::read_int(member(entry, "estimated_performance_seconds")).value_or(0)},
            {"must_keep", first || last},
            {"visual_action", "按建议处理方式转成可见动作、有效对白或压缩过渡。"},
            {"transition", first ? "直接建立本集冲突" : "把当前结果自然交给下一节拍"},
        });
    }
    // With a single beat, front and back are the same object and the ending rule replaces the
    // opening rule.
    if (!beats.empty()) {
        beats.front()["guidance"] = guidance_rule(blueprint, "opening_rule");
        beats.back()["guidance"] = guidance_rule(blueprint, "ending_rule");
    }
    return beats;
}

Json fallback_sheet(const std::string& source_text, const Json& blueprint) {
    Json beats = Json::array();
    const std::vector<std::string> sentences = script_rules::split_sentences(text::trim(source_text));
    const std::size_t n = sentences.size();
    const std::size_t k = std::min<std::size_t>(n, 8);
    for (std::size_t i = 0; i < k; ++i) {
        std::string joined;
        // The integer bounds put each sentence in exactly one beat, in order, and leave no beat
        // without a sentence because k never exceeds n. With n = 10 and k = 8, beat 4 takes
        // sentences 3 to 4 (30 + 10 over 8 is 5, the end) and beat 8 takes 8 to 9, counted from 0.
        // Without sentences k is 0, so the loop and its divisions never run.
        for (std::size_t s = i * n / k; s < (i + 1) * n / k; ++s) {
            joined += sentences[s];
        }
        const std::string event = text::left(text::trim(joined), 220);
        const bool first = i == 0;
        const bool last = i + 1 == k;
        const int beat_no = static_cast<int>(i) + 1;
        beats.push_back(Json{
            {"beat_no", beat_no},
            {"beat_id", beat_id(beat_no)},
            {"coverage_requirement", "REQUIRED"},
            {"purpose", first ? "开场钩子" : (last ? "结尾悬念" : "推进与转折")},
            {"event", event},
            {"characters", Json::array()},
            {"source_anchor", text::left(event, 100)},
            {"must_keep", first || last},
            {"visual_action", "优先把本节拍中的可见动作、反应或环境变化写出来。"},
            {"transition", first ? "直接建立本集冲突" : "把本节拍的结果交给下一节拍"},
        });
    }
    const Json& guidance = member(blueprint, "episode_guidance");
    // Without episode guidance the beats get no "guidance" key here, whereas planned_sheet sets it
    // in any case.
    if (!beats.empty() && !py::is_falsy(guidance)) {
        beats.front()["guidance"] = guidance_rule(blueprint, "opening_rule");
        beats.back()["guidance"] = guidance_rule(blueprint, "ending_rule");
    }
    return beats;
}

std::vector<std::string> split_clauses(const std::string& event) {
    static const text::Regex separators("[，,；;。]+");
    std::vector<std::string> out;
    for (const auto& part : separators.split(event)) {
        std::string t = text::trim(part);
        if (!t.empty()) {
            out.push_back(t);
        }
    }
    return out;
}

// One year missing from the source is enough, even beside a year that the source does name. Text
// without a year is never foreign.
bool names_foreign_year(const std::string& s, const std::set<std::string>& source_years) {
    for (const auto& year : EpisodeBeatSheet::_year_anchors(s)) {
        if (!source_years.count(year)) {
            return true;
        }
    }
    return false;
}

} // namespace

Json EpisodeBeatSheet::_build_episode_beat_sheet(const db::EpisodePlan& plan, const std::string& source_text,
                                                 const Json& blueprint) {
    const Json notes = parse_notes(plan.planning_notes_json);
    const Json& plan_entries = member(notes, "adaptation_beat_plan");
    if (plan_entries.is_array() && !plan_entries.empty()) {
        Json beats = planned_sheet(plan_entries, blueprint);
        if (!beats.empty()) {
            return beats;
        }
    }
    return fallback_sheet(source_text, blueprint);
}

std::set<std::string> EpisodeBeatSheet::_year_anchors(const std::string& s) {
    // The lookbehind stops a match from starting inside a longer number: "11998" gives no year.
    // Chinese numerals count only when 年 follows.
    static const text::Regex digits("(?<![0-9])((?:19|20)[0-9]{2})");
    static const text::Regex numerals("([〇零一二三四五六七八九]{4})年");
    std::set<std::string> years;
    for (const auto& m : digits.find_all(s)) {
        years.insert(m.str(1));
    }
    for (const auto& m : numerals.find_all(s)) {
        std::string year;
        for (char32_t c : text::to_u32(m.str(1))) {
            static const std::u32string order = U"一二三四五六七八九";
            // The index in order gives the digit, and both zero signs are absent from it, so they
            // fall to '0': 二〇〇八年 becomes "2008".
            std::size_t at = order.find(c);
            year.push_back(at == std::u32string::npos ? '0' : static_cast<char>('1' + at));
        }
        // Comparing as text works because both sides are four ASCII digits.
        if (year >= "1900" && year <= "2099") {
            years.insert(year);
        }
    }
    return years;
}

std::set<std::string> EpisodeBeatSheet::_year_anchors(const Json& value) {
    return _year_anchors(script_rules::text_form(value));
}

SanitizedPlanningNotes
EpisodeBeatSheet::_sanitize_planning_notes_for_authorized_source(const Json& planning_notes,
                                                                 const std::string& source_text) {
    SanitizedPlanningNotes out;
    out.notes = planning_notes.is_object() ? planning_notes : Json::object();
    const Json& events = member(out.notes, "must_keep_events");
    if (!events.is_array()) {
        return out;
    }
    const std::set<std::string> source_years = _year_anchors(source_text);
    // A source that names no year offers nothing to compare with; going on would treat every dated
    // event as foreign. The notes are returned unchanged.
    if (source_years.empty()) {
        return out;
    }
    std::vector<std::string> kept;
    for (const auto& raw : events) {
        const std::string event = stripped(raw);
        if (event.empty()) {
            continue;
        }
        if (!names_foreign_year(event, source_years)) {
            script_rules::append_unique(kept, event);
            continue;
        }
        // Only the offending clauses are cut out. If the source names just 1998,
        // "1998年相遇，2005年重逢，分手" is kept as "1998年相遇，分手" and "2005年重逢" is quarantined. When no
        // clause stays, the whole event is quarantined as well.
        std::vector<std::string> staying;
        for (const auto& clause : split_clauses(event)) {
            if (names_foreign_year(clause, source_years)) {
                script_rules::append_unique(out.quarantined, clause);
            } else {
                staying.push_back(clause);
            }
        }
        if (!staying.empty()) {
            script_rules::append_unique(kept, text::join(staying, "，"));
        } else {
            script_rules::append_unique(out.quarantined, event);
        }
    }
    // The list is replaced only after the loop, since events may still refer into out.notes.
    out.notes["must_keep_events"] = kept;
    return out;
}

} // namespace zorvan
