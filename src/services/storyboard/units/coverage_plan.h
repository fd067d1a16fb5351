#pragma once

#include "core/json.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::storyboard {

// How one approved episode script is cut into units: the duration schedule (the script's target split
// into full rule-duration units plus a shorter tail), the local plan from the beat ledger, the model
// plan's prompts, and the strict check every plan passes before a unit is requested.
struct CoveragePlan {
    // Progress texts of the planning step (reported at 12, 12, 14, 12 and 15 percent).
    static constexpr std::string_view PLAN_REUSED_PROGRESS = "已恢复本集剧情覆盖计划，继续生成未完成单元……";
    static constexpr std::string_view PLAN_LOCAL_PROGRESS = "软件正在按第5步定稿剧本建立本集分镜顺序……";
    static constexpr std::string_view PLAN_LEGACY_PROGRESS = "正在兼容整理旧版或用户导入剧本……";
    static constexpr std::string_view PLAN_MODEL_PROGRESS = "AI智能引擎正在建立本集剧情覆盖计划……";
    static constexpr std::string_view PLAN_LOCAL_REPAIR_PROGRESS =
        "正在按定稿剧本节拍本地修正单元数量与尾段时长……";
    // Parts of the two unit-count rejections of a model plan, on which the local plan takes over.
    static constexpr std::array<std::string_view, 4> UNIT_COUNT_REJECTION_MARKERS = {
        "超过定稿剧本目标时长", "按30秒规则应生成", "按15秒规则应生成", "按10秒规则应生成"};
    static constexpr std::string_view LOCAL_PLANNING_MODE = "LOCAL_SCRIPT_LEDGER";
    static constexpr std::string_view LEGACY_PLANNING_MODE = "AI_LEGACY_COMPATIBILITY";
    static constexpr std::string_view DEFAULT_OPENING_STATE = "承接上一单元最终状态";
    static constexpr std::string_view DEFAULT_ENDING_STATE = "为下一单元保留稳定尾帧";

    // The message of a plan rejected for its unit count.
    static bool _is_unit_count_rejection(std::string_view message);

    // The script's estimated_duration_seconds, else target_duration_seconds, else 0 (never below 0).
    static long long _script_target_duration(const Json& script);
    // ceil(target / rule), at least 1; 0 without a target.
    static long long _duration_unit_limit(long long target_duration, long long rule_duration);
    // floor(T / R) entries of R and one of T mod R when that is not 0; empty when T or R is 0 or less.
    static std::vector<long long> _unit_duration_schedule(long long target_duration, long long rule_duration);

    // A raw plan that cuts the beat ledger evenly over the schedule; ValueError when the script has
    // fewer beats than units.
    static Json _local_coverage_result(const Json& script, long long rule_duration);
    static std::string _coverage_system_prompt(long long duration);
    static std::string _coverage_user_prompt(std::string_view project_name, const Json& script,
                                             const Json& previous, const Json& following, long long duration,
                                             long long requested_units);
    // The checked plan; ValueError with the reason otherwise.
    static Json _normalize_coverage_plan(const Json& result, const Json& script, long long duration,
                                         long long minimum_units, long long maximum_units);
};

} // namespace zorvan::storyboard
