/*
 * Builds one small story for script tests: a source passage, the episode plan and customer
 * requirement that go with it, and a model answer in JSON. The answer is assembled from nested
 * helpers, with scenes made of lines plus a ledger, so a test can swap one piece and keep the rest
 * valid. An answer is first normalised against the default plan and then checked against the
 * source and the duration limits. A failed check surfaces as a ValueError, whose text can be
 * captured for comparison.
 */
#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "db/models.h"
#include "services/scripts/episode_script_service.h"

#include <string>

namespace zorvan::test_scripts {

using S = EpisodeScriptService;

// The evidence quoted in answer() is a word-for-word piece of this passage, so the two have to be
// edited together.
inline const std::string SOURCE =
    "夜里，林舟推开仓库的门。他举起手电，照见墙上的暗格。暗格里传出三下敲击声。";

inline db::EpisodePlan plan(int index = 1, int planned = 60, const std::string& notes = "{}") {
    db::EpisodePlan p;
    p.id = "EP_000000000001";
    p.episode_index = index;
    p.episode_title = "夜探仓库";
    p.source_start_chapter_index = 3;
    p.source_end_chapter_index = 5;
    p.planned_duration_seconds = planned;
    p.core_event = "林舟夜探仓库发现暗格";
    p.opening_hook = "仓库门被推开";
    p.ending_suspense = "暗格里的敲击声";
    p.planning_notes_json = notes;
    return p;
}

// The defaults of 60, 45 and 75 seconds are the same numbers that read_and_check() passes to the
// checker, and 60 is also the planned length in plan().
inline db::Requirement requirement(const std::string& mode = "SMART", int preferred = 60, int low = 45,
                                   int high = 75) {
    db::Requirement r;
    r.raw_request = "节奏要快";
    r.episode_duration_seconds = preferred;
    r.duration_mode = mode;
    r.min_episode_seconds = low;
    r.max_episode_seconds = high;
    r.adaptation_type = "COMPRESSION";
    r.plot_retention = "HIGH";
    r.pacing = "FAST";
    r.dialogue_level = "MEDIUM";
    r.narration_level = "LOW";
    return r;
}

inline Json line(const std::string& type, const std::string& speaker, const std::string& content) {
    return Json{{"type", type}, {"speaker", speaker}, {"content", content}};
}

// The scene number is fixed at 1, so a document with several scenes needs its own numbers set
// afterwards.
inline Json scene(const std::string& location, Json beats, Json characters = Json::array({"林舟"})) {
    return Json{{"scene_no", 1},
                {"location", location},
                {"time", "夜"},
                {"characters", characters},
                {"offscreen_characters", Json::array()},
                {"props", Json::array({"手电"})},
                {"purpose", "林舟找到暗格"},
                {"beats", beats}};
}

inline Json ledger() {
    return Json{{"time", "夜"},
                {"location", "仓库"},
                {"character_states", Json::array({"林舟：警觉"})},
                {"abilities", Json::array()},
                {"props", Json::array({"手电"})},
                {"foreshadowing", Json::array()}};
}

// A canonical answer that passes every check.
inline Json answer() {
    return Json{
        {"title", "第1集：夜探"},
        {"opening_hook", "林舟推开仓库的门。"},
        {"scenes", Json::array({scene("仓库", Json::array({line("ACTION", "", "林舟推开门，举起手电。"),
                                                           line("DIALOGUE", "林舟", "有人吗？")}))})},
        {"ending_cliffhanger", "暗格里传出敲击声。"},
        {"source_evidence", Json::array({"林舟推开仓库的门"})},
        {"adaptation_changes", Json::array()},
        {"continuity_ledger", ledger()},
        {"self_check", Json{{"risk_level", "GREEN"},
                            {"issues", Json::array()},
                            {"auto_fixes", Json::array()},
                            {"decision_question", ""}}},
    };
}

// The answer read and checked as the pipeline does.
inline Json read_and_check(const Json& raw, bool allow_narration = true, const std::string& source = SOURCE) {
    Json doc = S::_normalize_result_shape(raw, plan());
    S::_validate_and_check(doc, source, 60, 45, 75, allow_narration);
    return doc;
}

// Only ValueError and its subclasses are caught; another exception escapes and fails the test. The
// fixed text for a normal return makes a missing error visible in the comparison.
template <class F> std::string error_of(F&& fn) {
    try {
        fn();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace zorvan::test_scripts
