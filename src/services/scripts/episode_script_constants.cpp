// The answer schemas and the fixed lists of step 5.

#include "services/scripts/episode_script_constants.h"

#include "core/json_schema.h"

namespace zorvan {

namespace {

// Builds two JSON schemas for a script answer from small helpers, and defines the fixed issue
// texts, marker words and risk ranks. The schemas grow from the inside out: beats go into scenes,
// and scenes into both final schemas, which also share the shapes for adaptation changes and the
// continuity ledger. A change to one of these shared builders therefore alters both answers at
// once.
Json closed(std::initializer_list<std::pair<const char*, Json>> props) {
    return json_schema::closed_object(props);
}

Json t(const char* type) {
    return json_schema::typed(type);
}

Json strings() {
    return Json{{"type", "array"}, {"items", t("string")}};
}
// A negative bound means no limit and leaves the keyword out, while 0 is written to the schema.
// array_of(beat_schema(), 1) thus asks for at least one beat and sets no maximum.
Json array_of(const Json& items, int min_items = -1, int max_items = -1) {
    Json a = Json{{"type", "array"}, {"items", items}};
    if (min_items >= 0) {
        a["minItems"] = min_items;
    }
    if (max_items >= 0) {
        a["maxItems"] = max_items;
    }
    return a;
}
Json one_of(std::initializer_list<const char*> values) {
    Json e = Json::array();
    for (const char* v : values) {
        e.push_back(v);
    }
    return Json{{"type", "string"}, {"enum", e}};
}

Json beat_schema() {
    return closed({{"type", one_of({"ACTION", "DIALOGUE", "NARRATION", "SYSTEM"})},
                   {"speaker", t("string")},
                   {"content", t("string")}});
}

Json scene_schema() {
    return closed({{"scene_no", t("integer")},
                   {"location", t("string")},
                   {"time", t("string")},
                   {"characters", strings()},
                   {"offscreen_characters", strings()},
                   {"props", strings()},
                   {"purpose", t("string")},
                   {"beats", array_of(beat_schema(), 1)}});
}

Json change_schema() {
    return closed({{"type", t("string")},
                   {"source", t("string")},
                   {"adaptation", t("string")},
                   {"reason", t("string")}});
}

Json ledger_schema() {
    return closed({{"time", t("string")},
                   {"location", t("string")},
                   {"character_states", strings()},
                   {"abilities", strings()},
                   {"props", strings()},
                   {"foreshadowing", strings()}});
}

Json self_check_schema() {
    return closed({{"risk_level", one_of({"GREEN", "YELLOW", "RED"})},
                   {"issues", strings()},
                   {"auto_fixes", strings()},
                   {"decision_question", t("string")}});
}

Json script_schema() {
    return closed({{"title", t("string")},
                   {"opening_hook", t("string")},
                   {"scenes", array_of(scene_schema(), 1, 8)},
                   {"ending_cliffhanger", t("string")},
                   {"source_evidence", array_of(t("string"), 1, 5)},
                   {"adaptation_changes", array_of(change_schema())},
                   {"continuity_ledger", ledger_schema()},
                   {"self_check", self_check_schema()}});
}

// Differs from script_schema in its bookkeeping: coverage, fact checks, changes and the outgoing
// ledger sit under director_report, and there is no self_check. Coverage and fact checks need at
// least one row each, but adaptation_changes may be empty. A beat_id is only typed as a string, so
// the schema cannot tell whether that beat exists.
Json creative_schema() {
    Json coverage =
        closed({{"beat_id", t("string")}, {"scene_no", t("integer")}, {"realization", t("string")}});
    Json fact = closed({{"beat_id", t("string")},
                        {"subject", t("string")},
                        {"claim", t("string")},
                        {"source_evidence", t("string")},
                        {"verdict", one_of({"SUPPORTED", "ADAPTATION", "CONFLICT"})}});
    Json report = closed({{"beat_coverage", array_of(coverage, 1)},
                          {"fact_checks", array_of(fact, 1)},
                          {"adaptation_changes", array_of(change_schema())},
                          {"state_out", ledger_schema()}});
    return closed({{"title", t("string")},
                   {"opening_hook", t("string")},
                   {"scenes", array_of(scene_schema(), 1, 8)},
                   {"ending_cliffhanger", t("string")},
                   {"director_report", report}});
}

} // namespace

const std::vector<std::string> EpisodeScriptConstants::LOCAL_ADVISORY_ISSUES = {
    "主要场景超过2个，后续制作成本和转场压力较高。",
    "口播内容偏少，可能撑不起目标时长。",
    "口播内容偏多，成片可能语速过快。",
    EpisodeScriptConstants::MIXED_PHYSICAL_LOCATION_ISSUE,
};

const std::vector<std::string> EpisodeScriptConstants::MAJOR_ISSUE_SUBJECTS = {
    "核心事件", "关键事件", "因果关系", "因果链",   "时间顺序", "人物关系",
    "人物事实", "关键节拍", "原文事实", "授权原文", "证据",     "结构",
};

const std::vector<std::string> EpisodeScriptConstants::MAJOR_ISSUE_ACTIONS = {
    "错误", "缺失", "破坏", "改变", "违背", "冲突", "编造", "无法", "不符合", "擅自新增", "遗漏", "归属冲突",
};

// Some entries are fragments that several messages share: "口播内容偏" occurs in both the 偏少 and the 偏多
// text of LOCAL_ADVISORY_ISSUES. Rewording those texts can break that overlap.
const std::vector<std::string> EpisodeScriptConstants::DURATION_MARKERS = {
    "时长",     "口播内容偏", "口播字数", "语速过快",
    "语速太快", "撑不起目标", "表演容量", "对白、动作和转场略显拥挤",
};

// A higher number is a graver risk, so levels can be compared as integers. The keys match the
// risk_level values in self_check_schema; a new level has to be added in both places.
const std::map<std::string, int> EpisodeScriptConstants::RISK_RANK = {
    {"GREEN", 0}, {"YELLOW", 1}, {"RED", 2}};

// Both schemas are built by function calls during static initialisation, so static initialisers in
// other source files must not rely on them being ready.
const Json EpisodeScriptConstants::SCRIPT_SCHEMA = script_schema();
const Json EpisodeScriptConstants::CREATIVE_SCRIPT_SCHEMA = creative_schema();

} // namespace zorvan
