#pragma once

// The rule packs, file names, fixed texts and answer schemas of step 5's scripts.

#include "core/json.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zorvan {

struct EpisodeScriptConstants {
    // ---- constants ----------------------------------------------------------------------------
    static constexpr const char* RULE_PACK_ID = "novel_to_manga_self_check";
    static constexpr const char* MANUAL_IMPORT_RULE_PACK_ID = "manual_script_import";
    static constexpr const char* MANUAL_IMPORT_ISSUE =
        "客户导入剧本尚未经过AI智能引擎深度自检，可直接人工确认或按需智能优化。";
    static constexpr const char* PIPELINE_ENV = "PELMORA_SCRIPT_PIPELINE";
    static constexpr const char* GENERATION_TIMING_FILE = "script_generation_timing.jsonl";
    static constexpr const char* OPTIMIZATION_TIMING_FILE = "script_optimization_timing.jsonl";
    // The largest script file the import reads.
    static constexpr std::uintmax_t MAX_IMPORT_FILE_BYTES = 20ull * 1024 * 1024;
    static constexpr const char* EVIDENCE_ISSUE = "原文证据无法在本集授权原文中追溯。";
    static constexpr const char* MIXED_PHYSICAL_LOCATION_ISSUE =
        "单个剧本场景包含多个物理地点，建议拆成独立场景后再制作。";
    static constexpr const char* DEFAULT_EVIDENCE_QUESTION =
        "本集存在重大改编或证据问题，是否重新生成并收紧原文约束？";
    // Whitespace-free text ending in a word that introduces speech or writing, then a colon.
    static constexpr const char* DANGLING_INTRO_PATTERN =
        "(?:说|问|回答|写|写着|写道|显示|内容|消息|短信|信上|屏幕上|只有)[^。！？!?；;]{0,18}[：:]$";
    static constexpr const char* OPTIMIZATION_NOTE =
        "你现在执行的是剧本定向优化，不是从零改写。必须保留核心事件、人物关系、原文事实和结尾衔接，只修正明确"
        "列"
        "出的问题。优化后仍须输出完整JSON剧本以及director_report，供本地程序重新核对节拍覆盖和事实。";

    static const std::vector<std::string> LOCAL_ADVISORY_ISSUES;
    static const std::vector<std::string> MAJOR_ISSUE_SUBJECTS;
    static const std::vector<std::string> MAJOR_ISSUE_ACTIONS;
    static const std::vector<std::string> DURATION_MARKERS;
    static const std::map<std::string, int> RISK_RANK;
    // Answer schemas: the saved script shape and the creative answer with its director report.
    static const Json SCRIPT_SCHEMA;
    static const Json CREATIVE_SCRIPT_SCHEMA;
};

} // namespace zorvan
