// Steps 5 and 6 (script generation and delivery) and the step-5 script task manager.
#include "ui/scripts/delivery_export_page.h"
#include "ui/scripts/script_generation_page.h"
#include "ui/scripts/script_generation_task_manager.h"
#include "ui/shell/step_pages.h"

namespace zorvan {

// ScriptGenerationPage(ctx, on_continue, on_dossier_changed, on_rebalance).
QWidget* build_script_generation_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks) {
    return new ScriptGenerationPage(ctx, callbacks.on_continue, callbacks.on_dossier_changed,
                                    callbacks.on_rebalance, callbacks.parent);
}

// DeliveryExportPage(ctx, on_back, on_continue).
QWidget* build_delivery_export_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks) {
    return new DeliveryExportPage(ctx, callbacks.on_back, callbacks.on_continue, callbacks.parent);
}

void shutdown_script_generation_task_manager(int wait_ms) {
    script_generation_task_manager().shutdown(wait_ms);
}

// Folds the active operations into two flags and names the combination. Two "optimize" entries
// give the optimisation text, and one "optimize" beside any other operation gives the combined
// text.
QString running_script_generation_run() {
    bool generate = false;
    bool optimize = false;
    // Only the exact name "optimize" sets the optimize flag; every other operation counts as
    // generation, so a new kind of operation would be reported as generation until it gets its own
    // case here.
    for (const std::string& operation : script_generation_task_manager().active_operations()) {
        (operation == "optimize" ? optimize : generate) = true;
    }
    if (generate && optimize) {
        return QStringLiteral("第5步剧本批量生成和优化");
    }
    if (optimize) {
        return QStringLiteral("第5步剧本批量优化");
    }
    // A null QString tells the caller that no operation is active.
    return generate ? QStringLiteral("第5步剧本批量生成") : QString();
}

} // namespace zorvan
