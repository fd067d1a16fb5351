#pragma once

// Step 7's list of episodes (index, title, length, status, number of shots) as last worked out, kept in
// the project's cache folder under the two revisions it was worked out from: the approved scripts and
// the storyboard workspace. Working it out reads every episode of the workspace and every script; a
// series opened again with neither changed reads the list back instead. A revision's document never
// changes, so a list kept for both ids is the list those revisions give.

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvan::storyboard {

struct EpisodeListKey {
    std::string workspace_revision_id;
    std::string scripts_revision_id;
};

// Where a project keeps the list.
std::filesystem::path episode_list_memo_path(const std::filesystem::path& project_root);

// The list kept for exactly `key`; nothing when none is kept, it was kept for other revisions or by a
// program that worked it out differently, or the file cannot be read.
std::optional<Json> read_episode_list_memo(const std::filesystem::path& project_root,
                                           const EpisodeListKey& key);

// Keeps `rows` for `key`, written on a thread of its own in the order handed in; a list that cannot be
// written is worked out again at the next reading.
void keep_episode_list_memo(const std::filesystem::path& project_root, const EpisodeListKey& key, Json rows);

// Returns once every list handed in so far is written (or could not be).
void wait_for_episode_list_memos();

} // namespace zorvan::storyboard
