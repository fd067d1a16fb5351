#pragma once

#include "services/project/project_context.h"
#include "ui/shell/step_pages.h"

#include <QString>

#include <vector>

class QWidget;

namespace zorvan {

// One step of the workflow as the window, its header and the page contract know it.
struct StepDescriptor {
    int number;
    // The short name on the header's buttons ("小说与授权").
    QString name;
    // Builds the step's page (its subsystem's builder in src/ui/<capability>/*_step_pages.cpp).
    QWidget* (*build_page)(const ProjectContext& ctx, const StepPageCallbacks& callbacks);
    // The window keeps the page between visits while the project stays open (the page reads again
    // through its refresh entry); otherwise a visit builds it anew.
    bool keeps_page;
    // The page follows the StoryboardPageBase contract: it can lock navigation and collapse the header.
    bool holds_navigation;

    // "第1步 · 小说与授权".
    QString label() const;
};

// The steps in order, numbers FIRST_STEP to LAST_STEP.
const std::vector<StepDescriptor>& workflow_steps();
// The step numbered `number`; null outside the workflow.
const StepDescriptor* workflow_step(int number);

} // namespace zorvan
