#pragma once

#include "core/json.h"
#include "services/storyboard/workspace/episode_asset_index.h"
#include "services/storyboard/workspace/workspace_tree.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {
class StoryDossierService;
struct DossierLayerSnapshot;
struct DossierTree;
struct ProjectContext;
} // namespace zorvan

namespace zorvan::storyboard {

// Opening step 7 and reading the storyboard workspace and the approved scripts back through the dossier
// service. What a read works out for a revision (its shaped tree, its asset index, its episode list) is
// kept for that revision, so that the next read of the same revision costs little.
class WorkspaceReader {
public:
    explicit WorkspaceReader(std::shared_ptr<StoryDossierService> dossier_service);

    StoryDossierService& dossier_service() const { return *dossier_service_; }

    void begin(const ProjectContext& ctx) const;
    DossierLayerSnapshot approved_adaptation(const ProjectContext& ctx) const;
    std::shared_ptr<const Json> approved_scripts(const ProjectContext& ctx) const;
    std::size_t approved_script_count(const ProjectContext& ctx) const;
    std::optional<Json> get_current(const ProjectContext& ctx) const;
    std::shared_ptr<const Json> current_shared(const ProjectContext& ctx) const;
    std::shared_ptr<const DossierTree> workspace_tree(const ProjectContext& ctx) const;
    std::shared_ptr<const DossierTree> shaped_workspace(const ProjectContext& ctx) const;
    std::shared_ptr<const EpisodeAssetIndex> episode_asset_index(const ProjectContext& ctx,
                                                                 const DossierTree& workspace) const;
    void prepare_workspace_edits(const ProjectContext& ctx) const;
    void prepare_asset_edit(const ProjectContext& ctx, const std::string& asset_id) const;
    Json get_visual_world_dossier(const ProjectContext& ctx) const;
    Json latest_asset_records(const ProjectContext& ctx,
                              const std::vector<std::pair<std::string, std::string>>& keys) const;
    Json list_episodes(const ProjectContext& ctx) const;
    std::optional<Json> get_episode(const ProjectContext& ctx, int episode_index) const;

    // A listed episode's "status" and "unit_count" as its stored episode (absent: not started) shows them.
    static void set_listed_progress(Json& row, const Ref& episode);

private:
    std::shared_ptr<StoryDossierService> dossier_service_;
};

} // namespace zorvan::storyboard
