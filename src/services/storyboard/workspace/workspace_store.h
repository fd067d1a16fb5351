#pragma once

#include "core/json.h"
#include "services/storyboard/workspace/workspace_tree.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorvan {
class StoryDossierService;
struct DossierTree;
struct ProjectContext;

// Tests land a save of their own between an edit's read of the workspace and its store. Empty in the
// program.
std::function<void()>& workspace_save_hook_for_tests();
} // namespace zorvan

namespace zorvan::storyboard {

class WorkspaceReader;

// What one edit makes of the shaped workspace: the new root (null when nothing is to be stored) and its
// change summary.
struct WorkspaceChange {
    NodePtr root;
    std::string change_summary;
    // Every episode the change replaced holds bindings of the same assets as before (only how far their
    // pictures have come changed): the asset index keeps their entries.
    bool same_assets = false;
};

// The active PRODUCTION revision's id ("" for none) and its document when that is a workspace.
struct SavedWorkspace {
    std::string revision_id;
    std::optional<Json> document;
};

// Saves of the storyboard workspace as new activated PRODUCTION revisions. Saves by this process go one
// at a time: each writer reads, changes and stores while holding the lock, so that they never refuse each
// other; the store's check is for whatever writes beside them.
class WorkspaceStore {
public:
    static constexpr int EDIT_TRIES = 5;

    WorkspaceStore(std::shared_ptr<StoryDossierService> dossier_service, const WorkspaceReader& reader);

    // Applies `change` to the newest shaped workspace (null when there is none) and stores the result as a
    // new activated PRODUCTION revision built on it. A save that landed in between makes the store refuse
    // it; the change is then applied again to the newer workspace, at most EDIT_TRIES times in all.
    // `change` is called once per try: what it reports must come from its last call.
    void edit(const ProjectContext& ctx,
              const std::function<WorkspaceChange(const std::shared_ptr<const DossierTree>&)>& change) const;
    SavedWorkspace saved_workspace(const ProjectContext& ctx) const;
    // Stores a workspace built on one read in an earlier transaction (a run's, read when it began):
    // save(nullptr) builds on what was read; when the store refuses that because another save landed
    // meanwhile, save(&newest) builds on the newest workspace instead, at most EDIT_TRIES times in all.
    // Holds the lock of workspace saves throughout.
    void save_on_newest(const ProjectContext& ctx,
                        const std::function<void(const SavedWorkspace* newest)>& save) const;
    // Stores the workspace built on `base_revision_id`; the stored document is what readers get afterwards
    // (pass it over with std::move when it is not needed any more).
    void save_workspace(const ProjectContext& ctx, Json workspace, const std::string& change_summary,
                        const std::optional<std::vector<std::string>>& sources,
                        const std::string& base_revision_id) const;

private:
    static std::unique_lock<std::mutex> lock_saves();
    // Stores the workspace tree (in the edits' shape) built on `base_revision_id`; returns the id of the
    // active revision after the save.
    std::string save_tree(const ProjectContext& ctx, const NodePtr& workspace,
                          const std::string& change_summary, const std::string& base_revision_id) const;
    // After an edit stored `after` (revision `revision_id`) over `before`: the episode list kept for
    // `before` with the rows of the episodes the edit replaced worked out again, kept for the new
    // revision, so that listing after an edit reads only what it changed. Nothing when no list is kept for
    // `before` or the edit changed which episodes there are.
    void carry_episode_list(const ProjectContext& ctx, const DossierTree& before, const NodePtr& after,
                            const std::string& revision_id) const;
    // The same for the asset index of `before`, when one is at hand; with `same_assets` the replaced
    // episodes keep their asset ids and only their lengths are taken anew.
    void carry_episode_asset_index(const ProjectContext& ctx, const DossierTree& before, const NodePtr& after,
                                   const std::string& revision_id, bool same_assets) const;

    std::shared_ptr<StoryDossierService> dossier_service_;
    const WorkspaceReader& reader_;
};

} // namespace zorvan::storyboard
