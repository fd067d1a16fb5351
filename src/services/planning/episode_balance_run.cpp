/*
 * Builds the task-runner job: its row data plus a work function that makes one of two calls on the
 * plan service, a boundary re-plan when episode indices were given and a whole balanced plan
 * otherwise, with API key, provider and model read from the control's route when the work runs.
 */
#include "services/planning/episode_balance_run.h"

#include "services/ai/ai_provider_catalogue.h"

#include <utility>

namespace zorvan::episode_balance {

ProjectTaskJob job(std::shared_ptr<EpisodePlanService> service, std::vector<int> candidate_episode_indices) {
    if (!service) {
        service = std::make_shared<EpisodePlanService>();
    }
    ProjectTaskJob job;
    job.kind = TASK_TYPE;
    job.route_task = task::CORE_ADAPTATION;
    job.unknown_failure = "AI智能分集失败。";
    job.row.task_type = TASK_TYPE;
    job.row.task_name = TASK_NAME;
    job.row.payload = Json{{"restart_required", true}};
    job.row.stage_code = STAGE_CODE;
    job.row.start_label = PREPARING;
    // The lambda holds a share of the service and the moved index list, so both outlive this
    // function and last as long as the job's work.
    job.work = [service, indices = std::move(candidate_episode_indices)](const ProjectTaskControl& control) {
        const TextApiRoute& route = control.route();
        // Captures `control` by reference, so this callback must not be called after that control
        // is gone.
        auto status = [&control](const std::string& line) { control.report(line); };
        if (!indices.empty()) {
            return service->adjust_candidate_boundaries(control.ctx(), indices, route.api_key, route.provider,
                                                        route.model, nullptr, status, control.cancel_flag());
        }
        AiBalanceOptions options;
        options.status_callback = status;
        options.cancel_event = control.cancel_flag();
        options.request_timeout = REQUEST_TIMEOUT_SECONDS;
        options.network_attempts = NETWORK_ATTEMPTS;
        options.structure_attempts = STRUCTURE_ATTEMPTS;
        options.max_completion_tokens = MAX_COMPLETION_TOKENS;
        return service->generate_ai_balanced(control.ctx(), route.api_key, route.model, route.provider,
                                             nullptr, options);
    };
    return job;
}

} // namespace zorvan::episode_balance
