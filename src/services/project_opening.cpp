#include "services/project_opening.h"

#include "core/system_messages.h"
#include "services/project/story_dossier_service.h"
#include "services/rules/rule_pack_service.h"
#include "services/rules/tri_core_orchestrator.h"
#include "services/source/source_service.h"

namespace zorvan {

ProjectService make_project_service() {
    return ProjectService({
        // Tidying, not a condition of opening: a copy that cannot be settled now is settled next time.
        [](const ProjectContext& ctx) {
            try {
                SourceService().settle_interrupted_imports(ctx);
            } catch (const std::exception& e) {
                log_failure("settling interrupted imports", e);
            }
        },
        // The manifest only mirrors the pins for people who read it; the pins decide.
        [](const ProjectContext& ctx) {
            try {
                RulePackService::settle_manifest_locks(ctx);
            } catch (const std::exception& e) {
                log_failure("settling the manifest's rule locks", e);
            }
        },
        [](const ProjectContext& ctx) { TriCoreOrchestrator().recover_interrupted(ctx); },
        // A revision stored just before the program stopped may still lack its digest.
        [](const ProjectContext& ctx) {
            try {
                StoryDossierService().settle_pending_digests(ctx);
            } catch (const std::exception& e) {
                log_failure("settling pending dossier digests", e);
            }
        },
    });
}

} // namespace zorvan
