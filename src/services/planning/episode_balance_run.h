#pragma once

#include "services/planning/episode_plan_service.h"
#include "services/tasks/project_task_runner.h"

#include <memory>
#include <vector>

namespace zorvan {

// The step-4 model job: a whole-plan AI-balanced planning run, or, with candidate episode numbers, the
// boundary re-plan of that window of the pending candidate. Both stage their result in the candidate
// (the job's result); the formal plans stay untouched.
namespace episode_balance {

// The run's kind on the project task runner is its task row's type.
inline constexpr const char* TASK_TYPE = "AI_EPISODE_BALANCE";
inline constexpr const char* TASK_NAME = "AI智能分集";
inline constexpr const char* STAGE_CODE = "AI_PLANNING";
inline constexpr const char* PREPARING = "正在准备AI智能分集";
inline constexpr const char* STOPPING = "正在安全停止AI分集";

inline constexpr int REQUEST_TIMEOUT_SECONDS = 45;
inline constexpr int NETWORK_ATTEMPTS = 2;
inline constexpr int STRUCTURE_ATTEMPTS = 2;
inline constexpr int MAX_COMPLETION_TOKENS = 6000;

// The job (kind, route, row and work) on the route of the core adaptation; the caller adds the observer.
// An empty `service` is made here. The exit marks the row as stopping and leaves it for the recovery.
ProjectTaskJob job(std::shared_ptr<EpisodePlanService> service,
                   std::vector<int> candidate_episode_indices = {});

} // namespace episode_balance

} // namespace zorvan
