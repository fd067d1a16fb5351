/*
 * Holds the fixed table that ties a workflow step number to its caption, page builder and flags,
 * and answers look-ups by number from it. Captions and page building both go through
 * workflow_step, so a number out of range ends in an empty string or a null page.
 * StepPageSeams::defaults gathers this page look-up with the storyboard and task manager functions
 * in one object.
 */
#include "ui/shell/step_table.h"

#include "ui/shell/step_pages.h"

namespace zorvan {

namespace {

QWidget* build_storyboard_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks) {
    return build_storyboard_workspace_page(ctx, callbacks);
}

} // namespace

QString StepDescriptor::label() const {
    return QStringLiteral("第%1步 · %2").arg(number).arg(name);
}

const std::vector<StepDescriptor>& workflow_steps() {
    // Built on the first call and not changed afterwards, so the pointers that workflow_step hands
    // out stay valid.
    static const std::vector<StepDescriptor> steps = {
        {1, QStringLiteral("小说与授权"), build_source_license_page, true, false},
        {2, QStringLiteral("客户需求"), build_requirements_page, true, false},
        {3, QStringLiteral("改编方案"), build_adaptation_plan_page, true, false},
        {4, QStringLiteral("分集规划"), build_episode_plan_page, true, false},
        {5, QStringLiteral("剧本生成审核"), build_script_generation_page, true, false},
        {6, QStringLiteral("剧本结果"), build_delivery_export_page, true, false},
        {7, QStringLiteral("分镜与资产"), build_storyboard_page, true, true},
    };
    return steps;
}

QString step_caption(int step) {
    const StepDescriptor* descriptor = workflow_step(step);
    return descriptor != nullptr ? descriptor->label() : QString();
}

const StepDescriptor* workflow_step(int number) {
    if (number < FIRST_STEP || number > LAST_STEP) {
        return nullptr;
    }
    // Rows are found by position, not by their number field, so they must stay in order without
    // gaps. With FIRST_STEP at 1, step 3 reads index 2.
    return &workflow_steps()[static_cast<std::size_t>(number - FIRST_STEP)];
}

StepPageSeams StepPageSeams::defaults() {
    StepPageSeams seams;
    seams.build_page = [](int step, const ProjectContext& ctx,
                          const StepPageCallbacks& callbacks) -> QWidget* {
        const StepDescriptor* descriptor = workflow_step(step);
        return descriptor != nullptr ? descriptor->build_page(ctx, callbacks) : nullptr;
    };
    seams.begin_storyboard = begin_storyboard_stage;
    seams.shutdown_episode_balance = shutdown_episode_balance_task_manager;
    seams.shutdown_script_generation = shutdown_script_generation_task_manager;
    seams.episode_balance_run = running_episode_balance_run;
    seams.script_generation_run = running_script_generation_run;
    return seams;
}

} // namespace zorvan
