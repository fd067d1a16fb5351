#pragma once

#include "core/json.h"
#include "services/storyboard/generation/storyboard_generate_options.h"

namespace zorvan {
struct ProjectContext;
} // namespace zorvan

namespace zorvan::storyboard {

class EngineServices;
class VisualDossierBuild;
class WorkspaceReader;
class WorkspaceStore;

// The episode pipeline of step 7: one approved script becomes a saved storyboard episode. Everything it
// decides rests on the approved scripts; the model is asked only how to shoot what the plan fixes, and
// every answer is repaired and completed locally before anything is saved.
class EpisodeGeneration {
public:
    EpisodeGeneration(const WorkspaceReader& reader, const WorkspaceStore& store,
                      const EngineServices& services, const VisualDossierBuild& dossier_build)
        : reader_(reader), store_(store), services_(services), dossier_build_(dossier_build) {}

    // Plan, missing units, local completion, assembly and one saved revision; returns the saved
    // StoryboardEpisode. Pool threads end before it returns or raises.
    Json generate_episode(const ProjectContext& ctx, int episode_index,
                          const StoryboardGenerateOptions& options) const;
    // {episode_index, title, continuity_ledger, ending_excerpt} of the approved script of that index; {}
    // when there is none.
    static Json neighbor_context(const Json& scripts, long long episode_index);

private:
    const WorkspaceReader& reader_;
    const WorkspaceStore& store_;
    const EngineServices& services_;
    const VisualDossierBuild& dossier_build_;
};

} // namespace zorvan::storyboard
