// Step 7 (storyboard workspace) and the storyboard engine's begin.
#include "ui/shell/step_pages.h"

namespace zorvan {

// StoryboardWorkspacePage(ctx, on_back, on_dossier_changed).
StoryboardPageBase* build_storyboard_workspace_page(const ProjectContext& ctx,
                                                    const StepPageCallbacks& callbacks) {
    return new PlaceholderStoryboardPage(ctx, {{}, callbacks.on_back, callbacks.on_dossier_changed, {}});
}

// StoryboardAssetService().begin(ctx) once the storyboard engine exists.
void begin_storyboard_stage(const ProjectContext& /*ctx*/) {}

} // namespace zorvan
