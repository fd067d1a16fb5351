#pragma once

#include "core/json.h"
#include "services/storyboard/assets/visual_dossier.h"

#include <string>
#include <utility>

namespace zorvan {
struct DossierLayerSnapshot;
struct ProjectContext;
} // namespace zorvan

namespace zorvan::storyboard {

class EngineServices;
class WorkspaceStore;

// The project's visual world dossier: reused from the saved workspace (no request), else built by one
// ASSET_EXTRACTION core run that saves the workspace.
class VisualDossierBuild {
public:
    VisualDossierBuild(const EngineServices& services, const WorkspaceStore& store)
        : services_(services), store_(store) {}

    // Returns (workspace, dossier).
    std::pair<Json, Json> ensure(const ProjectContext& ctx, const DossierLayerSnapshot& adaptation,
                                 const std::string& api_key, const std::string& provider,
                                 const std::string& model, const VisualDossierOptions& options) const;

private:
    const EngineServices& services_;
    const WorkspaceStore& store_;
};

} // namespace zorvan::storyboard
