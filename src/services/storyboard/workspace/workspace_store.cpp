/*
 * Stores edits of the storyboard workspace as new revisions built on the one they were read from,
 * and tries again when the store refuses a save because another landed first. An edit holds the
 * lock on saves while it reads the shaped tree, lets the caller's change build a new root and
 * stores it. The episode list and asset index kept for the old revision are then carried over to
 * the new one. Carrying compares node pointers between the two trees, so it depends on edits
 * sharing the parts they leave alone. Runs that build their own document use the same lock and
 * retry loop through save_on_newest.
 */
#include "services/storyboard/workspace/workspace_store.h"

#include "core/errors.h"
#include "core/py_values.h"
#include "services/project/project_context.h"
#include "services/project/story_dossier_service.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"
#include "services/storyboard/workspace/episode_asset_index.h"
#include "services/storyboard/workspace/episode_list_memo.h"
#include "services/storyboard/workspace/workspace_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

WorkspaceStore::WorkspaceStore(std::shared_ptr<StoryDossierService> dossier_service,
                               const WorkspaceReader& reader)
    : dossier_service_(std::move(dossier_service)), reader_(reader) {}

void WorkspaceStore::save_workspace(const ProjectContext& ctx, Json workspace,
                                    const std::string& change_summary,
                                    const std::optional<std::vector<std::string>>& sources,
                                    const std::string& base_revision_id) const {
    dossier_service_->create_revision(ctx, ::zorvan::dossier::PRODUCTION, std::move(workspace),
                                      change_summary, sources, true, base_revision_id);
}

std::string WorkspaceStore::save_tree(const ProjectContext& ctx, const storyboard::NodePtr& workspace,
                                      const std::string& change_summary,
                                      const std::string& base_revision_id) const {
    // Built from a shaped workspace by replacing parts with parts in the same shape.
    workspace->mark(storyboard::SHAPED_WORKSPACE);
    // The id returned here becomes the key under which edit() keeps the carried list and index.
    // Passing the base revision is what lets the store refuse the save when a newer one is active.
    return dossier_service_
        ->create_revision(ctx, ::zorvan::dossier::PRODUCTION, workspace, change_summary, std::nullopt, true,
                          base_revision_id)
        .id;
}

void WorkspaceStore::carry_episode_list(const ProjectContext& ctx, const DossierTree& before,
                                        const storyboard::NodePtr& after,
                                        const std::string& revision_id) const {
    // Without a new id there is no other revision to keep a list for.
    if (revision_id.empty() || revision_id == before.revision_id) {
        return;
    }
    const std::optional<std::string> scripts =
        dossier_service_->get_active_revision_id(ctx, ::zorvan::dossier::ADAPTATION);
    if (!scripts) {
        return;
    }
    // The list depends on both the workspace and the scripts, so it is looked up under the pair of
    // revisions. One kept under other scripts is not found, and nothing is carried.
    std::optional<Json> rows = storyboard::read_episode_list_memo(ctx.root, {before.revision_id, *scripts});
    const storyboard::NodePtr old_list = before.root->member("episodes");
    const storyboard::NodePtr new_list = after->member("episodes");
    if (!rows || !old_list || !new_list || old_list->kind() != Node::Kind::array ||
        new_list->kind() != Node::Kind::array || old_list->items().size() != new_list->items().size()) {
        return;
    }
    // Parts an edit did not replace are shared with the revision it read: only the others are read.
    const Node::Items& old_items = old_list->items();
    const Node::Items& new_items = new_list->items();
    for (std::size_t i = 0; i < new_items.size(); ++i) {
        // Same pointer means same content, so the row stays as it is without the episode being
        // read.
        if (old_items[i] == new_items[i]) {
            continue;
        }
        const Ref was(old_items[i].get());
        const Ref now(new_items[i].get());
        const Json index = now["episode_index"].to_json();
        if (!was.is_object() || !now.is_object() ||
            !dossier_pieces::same_text(index, was["episode_index"].to_json())) {
            return; // the list would now tell other episodes
        }
        const auto number = py::read_int(index);
        // With two episodes of index 3 at positions 2 and 5, replacing the one at 5 finds position
        // 2 and gives up. Giving up midway is harmless: the rows changed so far are a local copy
        // that has not been kept yet.
        if (!number || storyboard::position_of_indexed(Ref(new_list.get()), "episode_index", *number) != i) {
            return; // the listing reads the first episode of an index only
        }
        Json* row = storyboard::find_indexed(*rows, "episode_index", *number);
        if (!row) {
            continue; // an episode without a script is not listed
        }
        WorkspaceReader::set_listed_progress(*row, now);
    }
    storyboard::keep_episode_list_memo(ctx.root, {revision_id, *scripts}, std::move(*rows));
}

void WorkspaceStore::carry_episode_asset_index(const ProjectContext& ctx, const DossierTree& before,
                                               const storyboard::NodePtr& after,
                                               const std::string& revision_id, bool same_assets) const {
    if (revision_id.empty() || revision_id == before.revision_id) {
        return;
    }
    const std::shared_ptr<const storyboard::EpisodeAssetIndex> kept =
        storyboard::read_episode_asset_index(ctx.root, before.revision_id);
    const storyboard::NodePtr old_list = before.root->member("episodes");
    const storyboard::NodePtr new_list = after->member("episodes");
    // Entries belong to episodes by position, so the old list, the new list and the index must all
    // have the same length.
    if (!kept || !old_list || !new_list || old_list->kind() != Node::Kind::array ||
        new_list->kind() != Node::Kind::array || old_list->items().size() != kept->episodes.size() ||
        new_list->items().size() != kept->episodes.size()) {
        return;
    }
    // The episodes the edit did not replace are shared with the revision it read: their entries stay.
    auto carried = std::make_shared<storyboard::EpisodeAssetIndex>(*kept);
    const Node::Items& old_items = old_list->items();
    const Node::Items& new_items = new_list->items();
    std::vector<std::size_t> replaced;
    for (std::size_t i = 0; i < new_items.size(); ++i) {
        if (old_items[i] != new_items[i]) {
            replaced.push_back(i);
        }
    }
    if (same_assets) {
        // The asset ids in the entry still hold. The length and the refreshed mark belong to the
        // new node and are taken from it.
        for (const std::size_t i : replaced) {
            carried->episodes[i].text_bytes = new_items[i]->text_bytes();
            carried->episodes[i].refreshed = new_items[i]->marked(storyboard::REFRESHED_EPISODE);
        }
        storyboard::keep_episode_asset_index(ctx.root, revision_id, std::move(carried));
        return;
    }
    // An edit that reaches every episode (a bind of a master) indexes them beside each other.
    storyboard::parallel_for(replaced.size(), ctx.db_path, [&](std::size_t k) {
        // Each job writes the entry of its own episode, so no lock is needed: with episodes 1 and
        // 4 replaced, job 0 fills entry 1 and job 1 fills entry 4.
        carried->episodes[replaced[k]] = storyboard::index_episode(new_items[replaced[k]]);
    });
    storyboard::keep_episode_asset_index(ctx.root, revision_id, std::move(carried));
}

std::unique_lock<std::mutex> WorkspaceStore::lock_saves() {
    // One mutex for the whole process, whichever WorkspaceStore asks. It is not recursive: a
    // callback given to edit() or save_on_newest() must not call either of them on the same
    // thread.
    static std::mutex saves;
    return std::unique_lock<std::mutex>(saves);
}

void WorkspaceStore::edit(
    const ProjectContext& ctx,
    const std::function<WorkspaceChange(const std::shared_ptr<const DossierTree>&)>& change) const {
    const std::unique_lock<std::mutex> saving = lock_saves();
    for (int attempt = 1;; ++attempt) {
        std::shared_ptr<const DossierTree> workspace = reader_.shaped_workspace(ctx);
        const WorkspaceChange made = change(workspace);
        // A null root ends the edit with nothing stored. A change that is handed a null workspace
        // has to answer this way, because the save below reads the workspace's revision id.
        if (!made.root) {
            return;
        }
        // The lock is held while the hook runs, so a hook has to land its save by a way that does
        // not take it, such as save_workspace().
        if (auto& hook = workspace_save_hook_for_tests()) {
            hook();
        }
        std::string saved;
        try {
            saved = save_tree(ctx, made.root, made.change_summary, workspace->revision_id);
        } catch (const StaleRevisionError&) {
            storyboard::release_in_background(std::move(workspace));
            // The fifth refusal goes to the caller; earlier ones start over with a fresh read and
            // a fresh call of the change.
            if (attempt == EDIT_TRIES) {
                throw;
            }
            continue;
        }
        // The revision is already stored here, so a failure to carry must not look like a failed
        // edit. The two carries are caught apart so that one failing does not stop the other.
        try {
            carry_episode_list(ctx, *workspace, made.root, saved);
        } catch (const std::exception&) {
            // The list is worked out again when it is next read.
        }
        try {
            carry_episode_asset_index(ctx, *workspace, made.root, saved, made.same_assets);
        } catch (const std::exception&) {
            // The index is worked out again when it is next needed.
        }
        // What the edit replaced is freed off its path.
        storyboard::release_in_background(std::move(workspace));
        return;
    }
}

SavedWorkspace WorkspaceStore::saved_workspace(const ProjectContext& ctx) const {
    const std::shared_ptr<const DossierTree> tree =
        dossier_service_->get_active_tree(ctx, ::zorvan::dossier::PRODUCTION);
    if (!tree) {
        return {};
    }
    // The id and the document come from the same tree, so a save built on this document can name
    // the right base. A revision with another record type gives its id without a document.
    return storyboard::read_pieces(ctx.db_path, [&] {
        SavedWorkspace saved{tree->revision_id, std::nullopt};
        if (Readers::_as_text(storyboard::Ref(tree->root.get())["record_type"].to_json()) ==
            WorkspaceRecords::RECORD_TYPE) {
            saved.document = tree->root->to_json();
        }
        return saved;
    });
}

void WorkspaceStore::save_on_newest(const ProjectContext& ctx,
                                    const std::function<void(const SavedWorkspace*)>& save) const {
    const std::unique_lock<std::mutex> saving = lock_saves();
    std::optional<SavedWorkspace> newest;
    for (int attempt = 1;; ++attempt) {
        try {
            // The pointer is good for this call: a later refusal overwrites what it points to.
            // With five tries the newest workspace is read at most four times, and errors other
            // than a stale revision leave at once.
            save(newest ? &*newest : nullptr);
            return;
        } catch (const StaleRevisionError&) {
            if (attempt == EDIT_TRIES) {
                throw;
            }
        }
        newest = saved_workspace(ctx);
    }
}

} // namespace zorvan::storyboard

namespace zorvan {

std::function<void()>& workspace_save_hook_for_tests() {
    // Handed out by reference so that a test assigns the very function edit() looks at.
    static std::function<void()> hook;
    return hook;
}

} // namespace zorvan
