/*
 * Produces the plan that divides an episode script into timed units, either locally from the
 * script's beat ledger or by writing prompts for a model and checking its answer. Both routes
 * share one duration schedule, computed from the script's target duration and the chosen rule
 * duration, which fixes how many units there must be. The check throws ValueError at the first
 * broken rule and otherwise returns a normalized plan. With a rule of 30 seconds and a ledger that
 * has beats, it also demands that the units use each beat once and in order.
 */
#include "services/storyboard/units/coverage_plan.h"

#include "core/errors.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/script_ledger.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace zorvan::storyboard {

namespace {

// The first present alias as description text (the first present decides, even when empty).
std::string alias_text(const Json& raw, std::initializer_list<std::string_view> keys) {
    return Readers::_description_text(Readers::_first_value(raw, keys));
}

// Keeps error messages short: of five items the first three are joined, and a shorter list is used
// whole.
std::string first_three(const std::vector<std::string>& items, std::string_view separator) {
    std::vector<std::string> head(items.begin(),
                                  items.begin() + static_cast<long>(std::min<std::size_t>(3, items.size())));
    return text::join(head, separator);
}

// Whole seconds of a script duration field; flags and unreadable values count as missing.
std::optional<long long> whole_seconds(const Json& value) {
    // Zero and empty text are falsy and count as missing too, so the caller moves on to its next
    // field instead of taking 0 as the duration.
    if (py::is_falsy(value) || value.is_boolean() || !(value.is_number() || value.is_string())) {
        return std::nullopt;
    }
    return py::read_int(value);
}

// The entries of an omitted_content value that name something left out.
std::vector<std::string> omitted_entries(const Json& value) {
    std::vector<std::string> entries;
    // Blank entries are dropped, so a list holding just empty strings does not count as an
    // omission.
    auto add = [&](const Json& item) {
        std::string entry = text::trim(Readers::_as_text(item));
        if (!entry.empty()) {
            entries.push_back(std::move(entry));
        }
    };
    // A lone string or object is treated as one entry; null, numbers and flags yield none.
    if (value.is_string() || value.is_object()) {
        add(value);
    } else if (value.is_array()) {
        for (const auto& item : value) {
            add(item);
        }
    }
    return entries;
}

} // namespace

// Recognition works on the message text, so rewording a unit count error in
// _normalize_coverage_plan must be matched against the markers.
bool CoveragePlan::_is_unit_count_rejection(std::string_view message) {
    return std::any_of(UNIT_COUNT_REJECTION_MARKERS.begin(), UNIT_COUNT_REJECTION_MARKERS.end(),
                       [&](std::string_view marker) { return text::contains(message, marker); });
}

// ---- durations ----------------------------------------------------------------------------------

long long CoveragePlan::_script_target_duration(const Json& script) {
    // The first readable field decides, even when it is negative; that becomes 0, which the other
    // methods take as "no target".
    for (const char* key : {"estimated_duration_seconds", "target_duration_seconds"}) {
        if (auto seconds = whole_seconds(member(script, key))) {
            return std::max<long long>(0, *seconds);
        }
    }
    return 0;
}

long long CoveragePlan::_duration_unit_limit(long long target_duration, long long rule_duration) {
    if (target_duration <= 0 || rule_duration <= 0) {
        return 0;
    }
    // Rounds up: 95 seconds at 30 per unit is (95 + 29) / 30 = 4. This equals the size of the
    // schedule built below for the same input.
    return std::max<long long>(1, (target_duration + rule_duration - 1) / rule_duration);
}

std::vector<long long> CoveragePlan::_unit_duration_schedule(long long target_duration,
                                                             long long rule_duration) {
    std::vector<long long> schedule;
    if (target_duration <= 0 || rule_duration <= 0) {
        return schedule;
    }
    // Full units come first and the remainder forms a shorter last one: 95 at 30 gives 30, 30, 30,
    // 5, while 20 gives a single unit of 20. The entries add up to the target.
    schedule.assign(static_cast<std::size_t>(target_duration / rule_duration), rule_duration);
    if (target_duration % rule_duration != 0) {
        schedule.push_back(target_duration % rule_duration);
    }
    return schedule;
}

// ---- local plan ---------------------------------------------------------------------------------

Json CoveragePlan::_local_coverage_result(const Json& script, long long rule_duration) {
    std::vector<long long> schedule = _unit_duration_schedule(_script_target_duration(script), rule_duration);
    Json ledger = ScriptLedger::_script_beat_ledger(script);
    const std::size_t k = schedule.size();
    const std::size_t b = ledger.size();
    // Each unit needs at least one beat, since front() and back() below are called on its group. A
    // script without a target duration has an empty schedule and is refused here as well.
    if (k == 0 || b == 0 || b < k) {
        throw ValueError("定稿剧本节拍不足以在本地修正分镜数量，请返回第5步补全剧本节拍。");
    }
    Json items = Json::array();
    std::size_t next = 0;
    for (std::size_t i = 0; i < k; ++i) {
        // Spreads the beats evenly and gives the surplus to the first units: 11 beats over 3 units
        // make 4, 4 and 3. The slices are contiguous and use up the ledger, so no beat is lost or
        // repeated.
        std::size_t size = b / k + (i < b % k ? 1 : 0);
        Json group(ledger.begin() + static_cast<long>(next), ledger.begin() + static_cast<long>(next + size));
        next += size;
        std::string first = Readers::_as_text(group.front()["content"]);
        std::string last = Readers::_as_text(group.back()["content"]);
        std::vector<long long> scene_nos;
        std::vector<std::string> beat_ids;
        for (const auto& row : group) {
            // Scene numbers are kept once each, in order of first appearance; an unreadable one
            // becomes 0.
            long long scene_no = py::read_int(row["scene_no"]).value_or(0);
            if (std::find(scene_nos.begin(), scene_nos.end(), scene_no) == scene_nos.end()) {
                scene_nos.push_back(scene_no);
            }
            beat_ids.push_back(Readers::_as_text(row["beat_id"]));
        }
        // For a group of one beat the first and last content are equal, so core_event holds that
        // text once instead of joining it to itself.
        items.push_back(
            Json{{"unit_index", i + 1},
                 {"core_event", first == last ? first : first + "；随后" + last},
                 {"script_evidence", ScriptLedger::_beat_evidence_text(group)},
                 {"opening_state", i == 0 ? std::string("承接本集开场") : "承接上一单元：" + first},
                 {"ending_state", "本单元结束于：" + last},
                 {"duration_seconds", schedule[i]},
                 {"source_scene_nos", scene_nos},
                 {"source_beat_ids", beat_ids}});
    }
    return Json{{"episode_title", Readers::_as_text(member(script, "title"))},
                {"script_coverage_complete", true},
                {"coverage_summary", "软件已按定稿剧本节拍和所选时长规则建立连续覆盖计划"},
                {"omitted_content", Json::array()},
                {"coverage_items", std::move(items)}};
}

// ---- model plan prompts -------------------------------------------------------------------------

std::string CoveragePlan::_coverage_system_prompt(long long duration) {
    // Exactly 30 selects the prompt that asks for beat numbers, the same value for which
    // _normalize_coverage_plan turns on its beat-by-beat checks. Other durations are formatted
    // into the general prompt, which does not list source_beat_ids among its fields.
    if (duration == 30) {
        return "你是30秒叙事分镜的剧情覆盖规划阶段。请把用户确认的单集定稿剧本拆分为连续的30秒叙事单元，"
               "最后一个单元按输入给出的真实尾段时长缩短。每个单元只承载一个叙事目标，"
               "把承载这个目标、因果连续的节拍合并在同一单元；输入给出硬性单元上限时必须遵守，"
               "做法是在单元内合并相邻的动作与对白微节拍，不得把无关事件硬凑在一起，"
               "也不得把30秒单元压缩成一个动作后接长时间静止。必须覆盖全部有效剧情、关键对白、"
               "人物状态变化和结尾钩子，不改写、不虚构。script_evidence必须准确引用剧本原文，"
               "保留生成该单元所需的动作和对白，禁止写成抽象概括。根对象字段：episode_title、"
               "script_coverage_complete、coverage_summary、omitted_content、coverage_items；"
               "coverage_items每项字段：unit_index、core_event、script_evidence、source_scene_nos、"
               "source_beat_ids、source_beat_range、opening_state、ending_state、duration_seconds，"
               "其中source_scene_nos和source_beat_ids只能使用软件提供的场景编号和节拍编号。"
               "全部必需节拍必须按原顺序覆盖且只能覆盖一次，禁止跳过、重复或倒序。只输出标准JSON对象。";
    }
    return fmt::format(
        "你是三核分镜引擎的剧情覆盖规划阶段。请按核心剧情事件把用户确认的单集定稿剧本拆分为约{}秒的"
        "分镜单元，每个单元只承载一个核心事件；必须覆盖全部有效剧情、关键对白、人物状态变化和结尾钩子，"
        "不改写剧本，不加入剧本以外的事实，不为凑满预计时长添加空镜头。预计时长只是容量参考，"
        "不是规定时长。每个覆盖项都必须给出可追溯的剧本依据以及开场状态和结尾状态。根对象字段："
        "episode_title、script_coverage_complete、coverage_summary、omitted_content、coverage_items；"
        "coverage_items每项字段：unit_index、core_event、script_evidence、opening_state、ending_state、"
        "duration_seconds。只输出标准JSON对象。",
        duration);
}

std::string CoveragePlan::_coverage_user_prompt(std::string_view project_name, const Json& script,
                                                const Json& previous, const Json& following,
                                                long long duration, long long requested_units) {
    const Json* estimated = script.is_object() && script.contains("estimated_duration_seconds")
                                ? &script.at("estimated_duration_seconds")
                                : nullptr;
    // The fallback of 60 only fills the capacity hint. The hard duration rule below uses
    // _script_target_duration and is left out when that gives 0.
    std::string estimated_text = estimated && !estimated->is_null() ? Readers::_as_text(*estimated) : "60";
    std::vector<std::string> lines = {
        "【当前项目】" + std::string(project_name),
        "【当前集】第" + Readers::_as_text(member(script, "episode_index")) + "集｜" +
            Readers::_as_text(member(script, "title")),
        fmt::format("【默认分镜单元】{}秒", duration),
        fmt::format("【容量参考】预计约{}秒，通常约{}个单元；必须按剧情密度增减，禁止凑数。", estimated_text,
                    requested_units),
    };
    Json ledger = ScriptLedger::_script_beat_ledger(script);
    long long target = _script_target_duration(script);
    // Tells the model the same count that the check enforces later, computed from the same
    // schedule, so the two must change together.
    if (target > 0) {
        std::vector<long long> schedule = _unit_duration_schedule(target, duration);
        long long limit = static_cast<long long>(schedule.size());
        long long beats = static_cast<long long>(ledger.size());
        // Average beats per unit, rounded up: 11 beats in 4 units give (11 + 3) / 4 = 3. An empty
        // ledger gives 0.
        long long per_unit =
            beats == 0 ? 0 : std::max<long long>(1, limit > 0 ? (beats + limit - 1) / limit : 1);
        std::vector<std::string> numbers;
        for (long long seconds : schedule) {
            numbers.push_back(std::to_string(seconds));
        }
        // The adjacent literals join into one format string before it is parsed, so a placeholder
        // split between two of them is still whole. Numbered placeholders let the limit appear
        // twice; in such a string every placeholder must carry its number.
        lines.push_back(
            fmt::format("【硬性时长规则】本集目标{0}秒，{1}秒模式的coverage_items不得超过{2}项，且必须恰好为{"
                        "2}项，实际时长依次为"
                        "{3}秒。当前节拍账本共{4}项，请把相邻且因果连续的微节拍平均合并，每个单元约{5}"
                        "项；必要时可在同一叙事目标"
                        "内多放连续微节拍，禁止通过增加单元突破本集时长。",
                        target, duration, limit, "[" + text::join(numbers, ", ") + "]", beats, per_unit));
    }
    lines.push_back(
        "【制作依据】用户确认的定稿剧本是本步骤的唯一依据；小说档案已在前面步骤核验完毕，禁止再次读取、补充"
        "或还原原著内容。source_scene_nos必须填写，且只能引用当前剧本中真实存在的场景编号；30秒模式下还必须"
        "逐项填写source_beat_ids，只能使用下方节拍账本中的节拍编号，每个必需节拍按原顺序出现且只出现一次；"
        "一个单元可以覆盖多个连续场景和节拍，但不得跳过它们之间的内容。");
    Json beats = Json::array();
    // Picks named fields from each ledger row, so a field added to the ledger reaches the model
    // only when it is listed here too.
    for (const auto& row : ledger) {
        beats.push_back(Json{{"beat_id", row["beat_id"]},
                             {"scene_no", row["scene_no"]},
                             {"location", row["location"]},
                             {"physical_location", row["physical_location"]},
                             {"type", row["type"]},
                             {"speaker", row["speaker"]},
                             {"content", row["content"]}});
    }
    // The leading empty string becomes a blank line between sections once the lines are joined.
    lines.insert(lines.end(),
                 {"", "【软件生成的剧本节拍账本】", json_text::dumps(beats, json_text::Profile::plain)});
    lines.insert(lines.end(),
                 {"", "【上一集连续状态】", json_text::dumps(previous, json_text::Profile::plain)});
    lines.insert(lines.end(),
                 {"", "【下一集衔接提示】", json_text::dumps(following, json_text::Profile::plain)});
    lines.insert(lines.end(), {"", "【当前定稿剧本】", Readers::_as_text(member(script, "full_script"))});
    return text::join(lines, "\n");
}

// ---- checking a plan ----------------------------------------------------------------------------

Json CoveragePlan::_normalize_coverage_plan(const Json& result, const Json& script, long long duration,
                                            long long minimum_units, long long maximum_units) {
    const Json root = Readers::_unwrap_result(result);
    const Json raw_items = Readers::_first_value(root, {"coverage_items", "coverageItems", "units", "items",
                                                        "shots", "剧情覆盖项", "覆盖计划", "分镜单元"});
    // Requires a non-empty list under one of the accepted names, so item_count below is at least
    // 1.
    if (!raw_items.is_array() || raw_items.empty()) {
        throw ValueError("AI智能引擎没有返回完整的本集剧情覆盖计划。");
    }
    // Only a JSON false stops here. True, or text such as "false", passes on to the checks below,
    // which test the coverage themselves.
    if (Readers::_first_value(root, {"script_coverage_complete", "scriptCoverageComplete",
                                     "coverage_complete", "剧情覆盖完整"}) == Json(false)) {
        throw ValueError("本集剧情覆盖检查未通过，系统不会生成不完整分镜。");
    }
    std::vector<std::string> omitted =
        omitted_entries(Readers::_first_value(root, {"omitted_content", "omittedContent", "遗漏内容"}));
    if (!omitted.empty()) {
        throw ValueError("本集仍有未覆盖剧情：" + first_three(omitted, "；"));
    }
    const long long item_count = static_cast<long long>(raw_items.size());
    // The caller's bounds are inclusive and apply even when the script has no target duration.
    if (item_count < minimum_units) {
        throw ValueError(fmt::format(
            "本集剧情覆盖计划只有{}个单元，明显不足以承载当前定稿剧本；系统已停止保存，请重新生成。",
            item_count));
    }
    if (item_count > maximum_units) {
        throw ValueError(
            fmt::format("本集剧情覆盖计划达到{}个单元，可能存在过度拆分；系统已停止保存。", item_count));
    }
    const long long target = _script_target_duration(script);
    std::vector<long long> schedule = _unit_duration_schedule(target, duration);
    // With a target the count must match the schedule exactly: 95 seconds at 30 allows neither 3
    // nor 5 units. The message for too many units multiplies by the full rule duration, so 5 units
    // are reported as 150 seconds.
    if (target > 0) {
        const long long allowed = static_cast<long long>(schedule.size());
        if (item_count > allowed) {
            throw ValueError(fmt::format("本集分镜总时长为{}秒，超过定稿剧本目标时长{}秒；系统已停止保存。",
                                         item_count * duration, target));
        }
        if (item_count < allowed) {
            throw ValueError(fmt::format(
                "本集目标时长为{}秒，按{}秒规则应生成{}个连续单元，AI只返回了{}个；系统已停止保存。", target,
                duration, allowed, item_count));
        }
    }

    const Json ledger = ScriptLedger::_script_beat_ledger(script);
    const bool beat_by_beat = duration == 30 && !ledger.empty();
    // The map points into the ledger's rows, so the ledger must stay alive and unchanged while the
    // map is in use; it is const and outlives both loops below.
    std::map<std::string, const Json*> rows;
    std::vector<std::string> ledger_ids;
    for (const auto& row : ledger) {
        std::string id = Readers::_as_text(row["beat_id"]);
        rows.emplace(id, &row);
        ledger_ids.push_back(id);
    }

    Json items = Json::array();
    std::vector<std::vector<std::string>> item_beats;
    std::set<std::string> evidences;
    for (long long p = 1; p <= item_count; ++p) {
        const Json& raw = raw_items[static_cast<std::size_t>(p - 1)];
        if (!raw.is_object()) {
            throw ValueError(fmt::format("第{}个剧情覆盖项结构不完整。", p));
        }
        std::string core_event = alias_text(raw, {"core_event", "coreEvent", "核心事件"});
        std::string evidence = alias_text(raw, {"script_evidence", "scriptEvidence", "剧本依据"});
        if (core_event.empty() || evidence.empty()) {
            throw ValueError(fmt::format("第{}个剧情覆盖项缺少核心事件或剧本依据。", p));
        }
        std::vector<std::string> beat_ids = ScriptLedger::_normalize_source_beat_ids(Readers::_first_value(
            raw, {"source_beat_ids", "sourceBeatIds", "script_beat_ids", "剧本节拍编号"}));
        // Beats are inferred from the quoted evidence only when the item names none; numbers given
        // by the model are kept and checked.
        if (beat_by_beat && beat_ids.empty()) {
            beat_ids = ScriptLedger::_infer_source_beat_ids(evidence, ledger);
        }
        // Unknown numbers must be rejected before the lookups with rows.at() further down, which
        // would otherwise throw an out_of_range error instead of this message.
        std::vector<std::string> unknown;
        for (const auto& id : beat_ids) {
            if (!rows.count(id)) {
                unknown.push_back(id);
            }
        }
        if (!unknown.empty()) {
            throw ValueError(
                fmt::format("第{}个剧情覆盖项引用了不存在的节拍编号：{}", p, first_three(unknown, "、")));
        }
        if (beat_by_beat && beat_ids.empty()) {
            throw ValueError(fmt::format("第{}个剧情覆盖项没有对应第5步剧本节拍，系统已停止生成。", p));
        }
        // Once the beats are known, the evidence is rebuilt from the ledger and the model's own
        // quotation is discarded. This holds for any duration, not just the 30-second mode.
        if (!beat_ids.empty()) {
            Json beats = Json::array();
            for (const auto& id : beat_ids) {
                beats.push_back(*rows.at(id));
            }
            evidence = ScriptLedger::_beat_evidence_text(beats);
        }
        // Compared after the rebuild, so two items naming the same beats collide even if the model
        // quoted them differently. The comparison is on exact text.
        if (!evidences.insert(evidence).second) {
            throw ValueError("剧情覆盖计划出现重复剧本依据，可能漏掉后续剧情。");
        }
        std::string opening = alias_text(raw, {"opening_state", "openingState", "start_state", "开场状态"});
        std::string ending = alias_text(raw, {"ending_state", "endingState", "end_state", "结尾状态"});
        std::size_t position = static_cast<std::size_t>(p - 1);
        // The duration comes from the schedule, not from the model: for 95 seconds at 30 the
        // fourth unit gets 5. Without a target the schedule is empty and each unit gets the rule
        // duration.
        items.push_back(Json{
            {"unit_index", p},
            {"core_event", core_event},
            {"script_evidence", evidence},
            {"source_beat_ids", beat_ids},
            {"source_scene_nos",
             ScriptLedger::_normalize_source_scene_nos(Readers::_first_value(
                 raw, {"source_scene_nos", "sourceSceneNos", "script_scene_nos", "剧本场景编号"}))},
            {"source_beat_range", ScriptLedger::_normalize_source_beat_range(Readers::_first_value(
                                      raw, {"source_beat_range", "sourceBeatRange", "剧本节拍范围"}))},
            {"opening_state", opening.empty() ? std::string(DEFAULT_OPENING_STATE) : opening},
            {"ending_state", ending.empty() ? std::string(DEFAULT_ENDING_STATE) : ending},
            {"duration_seconds", position < schedule.size() ? schedule[position] : duration},
            {"rule_duration_seconds", duration},
        });
        // Keeps item_beats parallel to items, position by position, for the scene pass below. The
        // move comes last because the item above still copies the list.
        item_beats.push_back(std::move(beat_ids));
    }

    // The order of these checks gives the most specific message: repeats first, then missing
    // beats, and only then a changed order. For a ledger of distinct ids 1, 2, 3, the sequence 1,
    // 3, 2 passes the first two and fails the last.
    if (beat_by_beat) {
        std::vector<std::string> sequence;
        for (const auto& ids : item_beats) {
            sequence.insert(sequence.end(), ids.begin(), ids.end());
        }
        std::vector<std::string> repeated;
        std::map<std::string, int> seen;
        for (const auto& id : sequence) {
            // Testing for exactly 2 records an id once, however often it recurs. The sequence A,
            // B, B, A records B before A, which is why the list is sorted afterwards.
            if (++seen[id] == 2) {
                repeated.push_back(id);
            }
        }
        // Repeats are listed in the order of their first occurrence.
        std::stable_sort(repeated.begin(), repeated.end(), [&](const std::string& a, const std::string& b) {
            return std::find(sequence.begin(), sequence.end(), a) <
                   std::find(sequence.begin(), sequence.end(), b);
        });
        if (!repeated.empty()) {
            throw ValueError("剧情覆盖计划重复使用第5步剧本节拍：" + first_three(repeated, "、"));
        }
        std::vector<std::string> missing;
        for (const auto& id : ledger_ids) {
            if (!seen.count(id)) {
                missing.push_back(id);
            }
        }
        if (!missing.empty()) {
            throw ValueError("剧情覆盖计划遗漏第5步剧本节拍：" + first_three(missing, "、"));
        }
        if (sequence != ledger_ids) {
            throw ValueError("剧情覆盖计划改变了第5步剧本节拍顺序，系统已停止生成。");
        }
    }

    // Scenes are settled in a second pass, after the beats of the whole plan have been accepted.
    const Json scene_index = ScriptLedger::_script_scene_index(script);
    for (std::size_t i = 0; i < items.size(); ++i) {
        Json& item = items[i];
        const std::vector<std::string>& beat_ids = item_beats[i];
        std::vector<long long> scene_nos = item["source_scene_nos"].get<std::vector<long long>>();
        std::string evidence = item["script_evidence"].get<std::string>();
        // Known beats outrank the scene numbers the model gave: those are dropped and read again
        // from the ledger rows, once each in beat order. The beat range is replaced by the full
        // list of ids.
        if (!beat_ids.empty()) {
            scene_nos.clear();
            for (const auto& id : beat_ids) {
                long long scene_no = py::read_int(rows.at(id)->at("scene_no")).value_or(0);
                if (std::find(scene_nos.begin(), scene_nos.end(), scene_no) == scene_nos.end()) {
                    scene_nos.push_back(scene_no);
                }
            }
            item["source_beat_range"] = beat_ids;
        } else if (!scene_nos.empty() && scene_index.size() > 1) {
            // The evidence may quote neighbouring scenes too: widen to every scene it clearly draws on.
            std::vector<long long> scores = ScriptLedger::_evidence_scene_scores(evidence, scene_index);
            long long best = scores.empty() ? 0 : *std::max_element(scores.begin(), scores.end());
            // A best score under 4 is too weak to widen anything. Otherwise the bar is 45 percent
            // of the best, rounded down but at least 4: scores 21, 10 and 8 give a bar of 9 and
            // add the first two scenes, while a best of 6 gives a bar of 4.
            if (best >= 4) {
                long long floor_score =
                    std::max<long long>(4, static_cast<long long>(std::floor(best * 0.45)));
                // Starting from the model's own numbers means widening can add scenes but not
                // remove any. The set also removes duplicates and leaves the numbers in ascending
                // order.
                std::set<long long> widened(scene_nos.begin(), scene_nos.end());
                for (std::size_t s = 0; s < scores.size(); ++s) {
                    if (scores[s] >= floor_score) {
                        if (auto number = py::read_int(scene_index[s]["scene_no"])) {
                            widened.insert(*number);
                        }
                    }
                }
                scene_nos.assign(widened.begin(), widened.end());
            }
        }
        // Last resort for an item with neither beats nor scene numbers: the scenes are inferred
        // from its evidence text.
        if (scene_nos.empty()) {
            scene_nos = ScriptLedger::_infer_source_scene_nos(evidence, scene_index);
        }
        // A unit without a scene is an error only if the script has scenes at all; with an empty
        // scene index the list simply stays empty.
        if (!scene_index.empty() && scene_nos.empty()) {
            throw ValueError(fmt::format("第{}个分镜单元无法对应第5步剧本场景，系统已停止生成。",
                                         item["unit_index"].get<long long>()));
        }
        item["source_scene_nos"] = scene_nos;
    }

    // The script's own title stands in when the model gives none; the summary below falls back to
    // a sentence with the unit count.
    std::string title = alias_text(root, {"episode_title", "episodeTitle", "episode", "本集标题"});
    if (title.empty()) {
        title = text::trim(Readers::_as_text(member(script, "title")));
    }
    std::string summary = alias_text(root, {"coverage_summary", "coverageSummary", "覆盖说明"});
    if (summary.empty()) {
        summary = fmt::format("定稿剧本已拆分为{}个连续核心事件", item_count);
    }
    // The ledger version and the required beat ids are filled only when the beat-by-beat checks
    // ran, so a plan does not claim that coverage otherwise. The omitted list can be written as
    // empty because any named omission was rejected earlier.
    return Json{{"episode_title", title},
                {"script_coverage_complete", true},
                {"beat_ledger_version",
                 beat_by_beat ? std::string(WorkspaceRecords::COVERAGE_BEAT_LEDGER_VERSION) : ""},
                {"required_beat_ids", beat_by_beat ? Json(ledger_ids) : Json::array()},
                {"coverage_summary", summary},
                {"omitted_content", Json::array()},
                {"coverage_items", std::move(items)}};
}

} // namespace zorvan::storyboard
