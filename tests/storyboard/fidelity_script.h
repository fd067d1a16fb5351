/*
 * Supplies shared test data: a three-scene script, and builders for a timed segment, a coverage
 * entry and a location binding. Segments and coverage entries point at script beats by ledger id,
 * which the caller passes in. Each call returns a fresh value, so a test may alter its copy
 * without affecting another.
 */
#pragma once

#include "core/json.h"

#include <string>
#include <vector>

// A small approved script for the fidelity, scene and check tests, and unit builders.
//
// Ledger: S1-B1 (dialogue, 林舟: 我们走吧), S1-B2, S1-B3 (narration), S1-B4 in 教室; S2-B1, S2-B2 in 走廊;
// S3-B1, S3-B2 in 学校天台.
namespace zorvan::test {

// Beats carry no id of their own: the ledger ids follow scene number and position, so the third
// beat of scene 1 is S1-B3. Inserting or reordering beats shifts the ids that tests rely on.
inline Json fidelity_script() {
    auto beat = [](const char* type, const char* speaker, const char* content) {
        return Json{{"type", type}, {"speaker", speaker}, {"content", content}};
    };
    Json scenes = Json::array({
        Json{{"scene_no", 1},
             {"location", "教室"},
             {"beats", Json::array({beat("DIALOGUE", "林舟", "我们走吧"),
                                    beat("ACTION", "", "林舟推开教室门，砰砰两声。"),
                                    beat("NARRATION", "", "他终于明白了那封信的意思"),
                                    beat("ACTION", "", "她向老师道谢后离开")})}},
        Json{{"scene_no", 2},
             {"location", "走廊"},
             {"beats",
              Json::array({beat("ACTION", "", "林舟走出门"), beat("ACTION", "", "他回忆起那天的事")})}},
        Json{{"scene_no", 3},
             {"location", "学校天台"},
             {"beats",
              Json::array({beat("ACTION", "", "林舟站在天台边缘"), beat("ACTION", "", "风吹起他的衣角")})}},
    });
    return Json{{"episode_index", 1}, {"title", "天台"}, {"full_script", ""}, {"scenes", std::move(scenes)}};
}

// extra is applied last, so its keys win: an end_sec of 5.0 there turns the default 0 to 10 s into
// 0 to 5 s and leaves the other fields alone.
inline Json beat_segment(const std::vector<std::string>& beats, Json extra = Json::object()) {
    Json segment = {{"start_sec", 0.0},       {"end_sec", 10.0},         {"image", "画面"},
                    {"action", "动作"},       {"camera", "中景"},        {"audio", "环境声"},
                    {"performance", ""},      {"scene_id", ""},          {"scene_name", ""},
                    {"scene_transition", ""}, {"source_beat_ids", beats}};
    segment.update(extra);
    return segment;
}

// unit_index is fixed at 1, so a test that needs several units has to renumber the items.
inline Json coverage_item(const std::vector<std::string>& beats, const std::vector<int>& scenes = {}) {
    return Json{{"unit_index", 1}, {"source_beat_ids", beats}, {"source_scene_nos", scenes}};
}

// Since extra is applied over the finished binding, it can replace even the asset type or the
// decision.
inline Json location(const std::string& id, const std::string& name, Json extra = Json::object()) {
    Json binding = {{"asset_id", id},
                    {"asset_type", "LOCATION"},
                    {"name", name},
                    {"decision", "NEW"},
                    {"state_name", "基础状态"}};
    binding.update(extra);
    return binding;
}

} // namespace zorvan::test
