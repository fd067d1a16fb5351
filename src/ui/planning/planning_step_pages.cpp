// Steps 2 to 4 (adaptation and episode planning) and the step-4 balance task manager.
#include "ui/planning/adaptation_plan_page.h"
#include "ui/planning/episode_balance_task_manager.h"
#include "ui/planning/episode_plan_page.h"
#include "ui/planning/requirements_page.h"
#include "ui/shell/step_pages.h"

namespace zorvan {

// RequirementsPage(ctx, on_continue).
QWidget* build_requirements_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks) {
    return new RequirementsPage(ctx, callbacks.on_continue, callbacks.parent);
}

// AdaptationPlanPage(ctx, on_continue).
QWidget* build_adaptation_plan_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks) {
    return new AdaptationPlanPage(ctx, callbacks.on_continue, callbacks.parent);
}

// EpisodePlanPage(ctx, on_continue).
QWidget* build_episode_plan_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks) {
    return new EpisodePlanPage(ctx, callbacks.on_continue, callbacks.parent);
}

// episode_balance_task_manager().shutdown(wait_ms) once the manager exists; closing a window that never
// ran a step-4 job creates nothing.
void shutdown_episode_balance_task_manager(int wait_ms) {
    if (EpisodeBalanceTaskManager* manager = existing_episode_balance_task_manager()) {
        manager->shutdown(wait_ms);
    }
}

QString running_episode_balance_run() {
    const EpisodeBalanceTaskManager* manager = existing_episode_balance_task_manager();
    return manager != nullptr && manager->has_jobs() ? QStringLiteral("第4步AI智能分集") : QString();
}

} // namespace zorvan
