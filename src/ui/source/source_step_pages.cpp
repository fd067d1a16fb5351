// Step 1 (source intake and story context).
#include "ui/shell/step_pages.h"
#include "ui/source/source_license_page.h"

namespace zorvan {

// SourceLicensePage(ctx, on_continue, on_dossier_changed).
QWidget* build_source_license_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks) {
    return new SourceLicensePage(ctx, callbacks.on_continue, callbacks.on_dossier_changed, callbacks.parent);
}

} // namespace zorvan
