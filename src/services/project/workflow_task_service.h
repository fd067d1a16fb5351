/*
 * Declares the status and type names, the argument structs and the service that tracks a project's
 * long jobs. A task begins as PENDING, runs, may pause or be asked to stop, and ends in a final
 * status; an interrupted one becomes RECOVERABLE and can be started again. Tasks are handed back
 * as copies, so a caller's value goes stale once the row changes elsewhere. The class has no data
 * members: the state lives in the database the context names.
 */
#pragma once

#include "core/json.h"
#include "db/models.h"
#include "services/project/project_context.h"

#include <optional>
#include <set>
#include <string>

namespace zorvan {

namespace workflow_task {
// WorkflowTaskStatus
inline constexpr const char* PENDING = "PENDING";
inline constexpr const char* RUNNING = "RUNNING";
inline constexpr const char* PAUSED = "PAUSED";
inline constexpr const char* STOPPING = "STOPPING";
// In neither set below: active does not report such a task, and start takes it back to RUNNING.
inline constexpr const char* RECOVERABLE = "RECOVERABLE";
inline constexpr const char* COMPLETED = "COMPLETED";
inline constexpr const char* COMPLETED_WITH_ERRORS = "COMPLETED_WITH_ERRORS";
inline constexpr const char* CANCELLED = "CANCELLED";
inline constexpr const char* FAILED = "FAILED";
// The queries spell these four names out in SQL, so both places have to change together.
inline const std::set<std::string> ACTIVE_STATUSES = {"PAUSED", "PENDING", "RUNNING", "STOPPING"};
// update throws on these statuses and finish returns the task unchanged.
inline const std::set<std::string> FINAL_STATUSES = {"FAILED", "CANCELLED", "COMPLETED",
                                                     "COMPLETED_WITH_ERRORS"};

// WorkflowTaskType
inline constexpr const char* SOURCE_IMPORT = "SOURCE_IMPORT";
inline constexpr const char* STORY_SOURCE_ARCHIVE = "STORY_SOURCE_ARCHIVE";
inline constexpr const char* AI_EPISODE_BALANCE = "AI_EPISODE_BALANCE";
inline constexpr const char* SCRIPT_GENERATION = "SCRIPT_GENERATION";

// The longest error summary kept, in characters.
inline constexpr std::size_t ERROR_SUMMARY_LIMIT = 1000;
} // namespace workflow_task

// The optional progress values of WorkflowTaskService::update, given by name.
struct WorkflowTaskProgress {
    // An empty optional leaves the stored count alone, while a given 0 is written.
    std::optional<long long> current_count = std::nullopt;
    std::optional<long long> total_count = std::nullopt;
    std::optional<long long> succeeded_count = std::nullopt;
    std::optional<long long> failed_count = std::nullopt;
    // Overrides the percentage worked out from the counts.
    std::optional<double> progress_percent = std::nullopt;
    std::optional<std::string> stage_code = std::nullopt;
    std::optional<std::string> stage_label = std::nullopt;
};

struct WorkflowTaskFinish {
    int succeeded_count = 0;
    int failed_count = 0;
    bool cancelled = false;
    // Used only when failures are reported and the run was not cancelled.
    std::optional<std::string> error_summary = std::nullopt;
};

// Bookkeeping of long jobs: the workers mirror each change of their state into one row per job.
class WorkflowTaskService {
public:
    // With a total of 0, no percentage is derived from the counts until update supplies a total.
    db::WorkflowTask create(const ProjectContext& ctx, const std::string& task_type,
                            const std::string& display_name, int total = 0,
                            const std::optional<Json>& resume_payload = std::nullopt) const;
    db::WorkflowTask start(const ProjectContext& ctx, const std::string& task_id,
                           const std::string& stage_code = "STARTING",
                           const std::string& stage_label = "正在准备") const;
    db::WorkflowTask update(const ProjectContext& ctx, const std::string& task_id,
                            const WorkflowTaskProgress& progress) const;
    db::WorkflowTask pause(const ProjectContext& ctx, const std::string& task_id) const;
    db::WorkflowTask request_stop(const ProjectContext& ctx, const std::string& task_id) const;
    db::WorkflowTask finish(const ProjectContext& ctx, const std::string& task_id,
                            const WorkflowTaskFinish& result) const;
    db::WorkflowTask fail(const ProjectContext& ctx, const std::string& task_id,
                          const std::string& message) const;
    int recover_interrupted(const ProjectContext& ctx) const;
    std::optional<db::WorkflowTask> latest(const ProjectContext& ctx,
                                           const std::optional<std::string>& task_type = std::nullopt) const;
    std::optional<db::WorkflowTask> active(const ProjectContext& ctx,
                                           const std::optional<std::string>& task_type = std::nullopt) const;
};

} // namespace zorvan
