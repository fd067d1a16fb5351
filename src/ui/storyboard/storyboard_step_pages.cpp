// Step 7 (storyboard workspace) and the storyboard engine's begin.
#include "ui/shell/step_pages.h"
#include "ui/storyboard/storyboard_engine.h"
#include "ui/storyboard/storyboard_workspace_page.h"

namespace zorvan {

StoryboardPageBase* build_storyboard_workspace_page(const ProjectContext& ctx,
                                                    const StepPageCallbacks& callbacks) {
    // The empty braces leave the engine factory unset, so the page's constructor falls back on
    // make_storyboard_engine.
    return new StoryboardWorkspacePage(ctx, callbacks.on_back, callbacks.on_dossier_changed, {},
                                       callbacks.parent);
}

void begin_storyboard_stage(const ProjectContext& ctx) {
    // This engine serves just this call; the page makes its own engines through its factory.
    make_storyboard_engine()->begin(ctx);
}

} // namespace zorvan
