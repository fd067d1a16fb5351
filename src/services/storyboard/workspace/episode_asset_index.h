#pragma once

// Which episodes of a storyboard workspace hold a binding of which asset, and how long each episode's
// text is: an edit of one asset reads only the episodes that hold it, and the store of an edit measures
// the episodes it left as they were without reading them. Worked out once for a revision by reading every
// episode, then carried from revision to revision by the edits (which know the episodes they replaced),
// and kept in the project's cache folder under the revision it is of: a revision's document never
// changes, so an index kept for its id is that document's.

#include "services/storyboard/workspace/workspace_tree.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zorvan::storyboard {

struct EpisodeAssetIndex {
    struct Episode {
        // The asset ids of its bindings (as an asset state key reads them), sorted, each once.
        std::vector<std::string> asset_ids;
        // Length of json_text::dumps of the episode.
        std::size_t text_bytes = 0;
        // The episode refresh of this version of the program leaves it as it is (REFRESHED_EPISODE): an
        // edit after a restart then refreshes only its progress, as it would before.
        bool refreshed = false;
    };
    // By position in the workspace's "episodes".
    std::vector<Episode> episodes;

    // Positions of the episodes with a binding of `asset_id`, in order.
    std::vector<std::size_t> holding(const std::string& asset_id) const;
};

// The entry of one episode (reads it whole; refreshed as the node is marked).
EpisodeAssetIndex::Episode index_episode(const NodePtr& episode);

// The index kept for the workspace revision `revision_id`; nullptr when none is kept, it is of another
// revision or another format, or the file cannot be read. One written by another version of the program
// tells no episode refreshed (its refresh may read differently).
std::shared_ptr<const EpisodeAssetIndex> read_episode_asset_index(const std::filesystem::path& project_root,
                                                                  const std::string& revision_id);

// Keeps `index` for `revision_id`: at once for this process's readers, and in the project's cache folder
// (written on a thread of its own; one that cannot be written is worked out again when next needed).
void keep_episode_asset_index(const std::filesystem::path& project_root, const std::string& revision_id,
                              std::shared_ptr<const EpisodeAssetIndex> index);

// Where a project keeps it.
std::filesystem::path episode_asset_index_path(const std::filesystem::path& project_root);

// Returns once every index handed in so far is written (or could not be).
void wait_for_episode_asset_indexes();

} // namespace zorvan::storyboard
