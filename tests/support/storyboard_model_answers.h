#pragma once

// What a text model answers the storyboard engine in tests: the approved fixture script at any target
// duration, a unit answer that shows given script beats shot by shot, and the unit indices a unit or
// batch request asks for (read from its user prompt, since pooled requests arrive in any order).

#include "core/json.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "support/storyboard_script_fixture.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::test {

// The approved fixture script with another target duration (0 removes it).
inline Json engine_script(long long target_seconds, long long episode_index = 1) {
    Json script = storyboard_script();
    script["episode_index"] = episode_index;
    if (target_seconds > 0) {
        script["estimated_duration_seconds"] = target_seconds;
    } else {
        script.erase("estimated_duration_seconds");
    }
    return script;
}

// A unit answer that shows the given beats in order, `segments` shots over `seconds`.
inline Json unit_answer_for(const Json& script, const std::vector<std::string>& beat_ids, double seconds,
                            std::size_t segments = 0) {
    const Json ledger = StoryboardAssetService::_script_beat_ledger(script);
    std::vector<Json> rows;
    for (const auto& id : beat_ids) {
        for (const auto& row : ledger) {
            if (row["beat_id"] == id) {
                rows.push_back(row);
            }
        }
    }
    if (segments == 0) {
        segments = std::max<std::size_t>(1, rows.size());
    }
    Json list = Json::array();
    const double step = seconds / static_cast<double>(segments);
    for (std::size_t i = 0; i < segments; ++i) {
        const Json& row =
            rows.empty() ? Json::object() : rows[std::min(i * rows.size() / segments, rows.size() - 1)];
        const std::string content = row.value("content", std::string("画面继续"));
        const std::string type = row.value("type", std::string("ACTION"));
        const std::string speaker = row.value("speaker", std::string());
        std::string audio = "环境声";
        if (type == "DIALOGUE") {
            audio = speaker + "：" + content;
        } else if (type == "NARRATION") {
            audio = "旁白：" + content;
        }
        const double start = py::round_digits(step * static_cast<double>(i), 1);
        const double end =
            i + 1 == segments ? seconds : py::round_digits(step * static_cast<double>(i + 1), 1);
        list.push_back(Json{{"start_sec", start},
                            {"end_sec", end},
                            {"image", type == "DIALOGUE" ? speaker + "开口说话，" + content : content},
                            {"action", content},
                            {"camera", "中景稳定跟拍"},
                            {"audio", audio},
                            {"performance", "自然"},
                            {"source_beat_ids", Json::array({row.value("beat_id", std::string())})}});
    }
    return Json{{"title", "镜头"},
                {"opening_continuity", "承接上一单元"},
                {"ending_continuity", "留下稳定尾帧"},
                {"time_and_light", "夜，室内灯光"},
                {"segments", std::move(list)},
                {"asset_bindings", Json::array()},
                {"negative_constraints", Json::array()}};
}

// The unit indices of a unit or batch request, read from its user prompt.
inline std::vector<long long> requested_units(const std::string& kind, const std::string& user_prompt) {
    std::vector<long long> units;
    if (kind == "batch") {
        const std::string marker = "【分镜任务卡】";
        auto at = user_prompt.find(marker);
        if (at != std::string::npos) {
            auto end = user_prompt.find('\n', at);
            Json tasks = json_text::loads(user_prompt.substr(at + marker.size(), end - at - marker.size()));
            for (const auto& task : tasks) {
                units.push_back(task["unit_index"].get<long long>());
            }
        }
    } else {
        static const text::Regex head("【当前单元】第(\\d+)/");
        if (auto m = head.search(user_prompt)) {
            units.push_back(std::stoll(m->str(1)));
        }
    }
    return units;
}

// The local plan of a script at a rule duration, with the schedule's durations, as the engine builds it.
inline Json storyboard_local_plan(const Json& script, int duration) {
    using S = StoryboardAssetService;
    Json plan =
        S::_normalize_coverage_plan(S::_local_coverage_result(script, duration), script, duration, 1, 30);
    auto schedule = S::_unit_duration_schedule(S::_script_target_duration(script), duration);
    for (std::size_t i = 0; i < schedule.size() && i < plan["coverage_items"].size(); ++i) {
        plan["coverage_items"][i]["duration_seconds"] = schedule[i];
    }
    return plan;
}

// The answer for unit `index` of the script at `duration`, following the local plan (four shots for a
// 30-second unit).
inline Json storyboard_unit_answer(const Json& script, long long index, int duration) {
    const Json plan = storyboard_local_plan(script, duration);
    for (const auto& item : plan["coverage_items"]) {
        if (item["unit_index"] == index) {
            std::vector<std::string> beats = item["source_beat_ids"].get<std::vector<std::string>>();
            const double seconds = item["duration_seconds"].get<double>();
            return unit_answer_for(script, beats, seconds, duration == 30 && seconds >= 20 ? 4 : 0);
        }
    }
    return unit_answer_for(script, {}, duration);
}

// A batch answer for the given unit indices.
inline Json storyboard_batch_answer(const Json& script, const std::vector<long long>& units, int duration) {
    Json list = Json::array();
    for (long long index : units) {
        Json unit = storyboard_unit_answer(script, index, duration);
        unit["unit_index"] = index;
        list.push_back(std::move(unit));
    }
    return Json{{"episode_title", script.value("title", "")}, {"units", std::move(list)}};
}

// The answer to a request of the engine read from its user prompt alone (for a loopback model, where
// pooled requests arrive in any order): a batch, a single unit, else the visual dossier.
inline Json storyboard_answer_for_prompt(const Json& script, int duration, const std::string& user_prompt) {
    if (text::contains(user_prompt, "【分镜任务卡】")) {
        return storyboard_batch_answer(script, requested_units("batch", user_prompt), duration);
    }
    if (text::contains(user_prompt, "【当前单元】")) {
        const std::vector<long long> units = requested_units("unit", user_prompt);
        return Json{{"episode_title", script.value("title", "")},
                    {"units", Json::array({storyboard_unit_answer(script, units.empty() ? 1 : units.front(),
                                                                  duration)})}};
    }
    return storyboard_visual_dossier();
}

// The system and user prompts of a chat-completions request body.
inline std::pair<std::string, std::string> chat_prompts(const Json& body) {
    std::string system_prompt;
    std::string user_prompt;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
        for (const auto& message : body["messages"]) {
            const std::string content = message.value("content", std::string());
            (message.value("role", std::string()) == "system" ? system_prompt : user_prompt) = content;
        }
    }
    return {system_prompt, user_prompt};
}

} // namespace zorvan::test
