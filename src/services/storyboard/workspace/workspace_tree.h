#pragma once

// The storyboard workspace as the edits hold it: a tree of shared, immutable parts (the dossier's
// dossier_pieces::Node) in which every episode, every unit, every binding and every library entry is a
// part of its own. An edit replaces the parts it changes and their ancestors and shares the rest with the
// revision it read, so that it copies, refreshes, hashes and stores only what it touches; readers that
// show one episode read only that episode's pieces.

#include "core/json.h"
#include "services/project/dossier_pieces.h"
#include "services/storyboard/units/unit_checks.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

using dossier_pieces::Node;
using dossier_pieces::NodePtr;
using dossier_pieces::Ref;

// Marks on workspace parts (facts about their content, which never changes).
// A root in the edits' shape (shape_workspace).
inline constexpr unsigned SHAPED_WORKSPACE = 1u << 0;
// An episode that the episode refresh leaves as it is.
inline constexpr unsigned REFRESHED_EPISODE = 1u << 1;
// An episode in the edits' shape (shape_episode).
inline constexpr unsigned SHAPED_EPISODE = 1u << 2;

// Runs fn() inside one read transaction of the project database through which the tree's pieces are
// read when first used.
template <class F> auto read_pieces(const std::filesystem::path& db_path, F&& fn);

// Position of the first mapping of `list` whose `key` reads as the whole number `index` (as
// find_indexed finds it).
std::optional<std::size_t> position_of_indexed(const Ref& list, std::string_view key, long long index);

// The same workspace in the edits' shape: the root, "episodes" and "asset_library" as nodes, each binding
// and library entry a value; every other member of the root read. Each episode stays as it is (unread
// until used) until an edit replaces it in the shape below: an edit reads only the episodes it touches.
NodePtr shape_workspace(const NodePtr& root);
// One episode or unit in the edits' shape: the episode's "units" and each unit as nodes, each unit's
// "asset_bindings" a node of values; every other part stays as it is, read when first used (an edit of
// the bindings leaves a unit's prompts unread). One in that shape already is returned as it is.
NodePtr shape_episode(const NodePtr& episode);
// Reads every stored piece below `node` (the parts stay as they are).
void read_every_part(const NodePtr& node);
NodePtr shape_unit(const NodePtr& unit);
// A node for `value` that shares with `old` (an earlier version of the same part) every part that is
// written the same.
NodePtr node_like(Json value, const NodePtr& old);
// The shaped episode with each binding of its units that reads the same as an earlier one of the episode
// replaced by that one, every binding measured and its facts read: an edit of an asset then finds the
// copies of one binding the same part, marks it once and measures nothing it replaces.
NodePtr share_equal_bindings(const NodePtr& episode);
// The members of a binding that tell how far its picture has come.
bool is_progress_member(const std::string& key);
// The two bindings differ in those members only.
bool differ_in_progress_only(const Json& before, const Json& after);
// What the edits read of a binding (a value), read once per part and kept with it: the bindings an edit
// leaves as they are are the same parts in every later revision.
struct BindingFacts {
    // It is a mapping.
    bool mapping = false;
    // Its asset state (as WorkspaceRecords::_asset_state_key reads it).
    std::pair<std::string, std::string> key;
    UnitChecks::PictureFacts picture;
    // Done as the asset progress counts it; depends on other states.
    bool done = false;
    bool depends = false;
};
const BindingFacts& binding_facts(const Node& binding);
// Runs job(i) for i in [0, count) on a few threads, each reading the pieces of `db_path` through a
// connection of its own (job may throw; the first error is raised).
void parallel_for(std::size_t count, const std::filesystem::path& db_path,
                  const std::function<void(std::size_t)>& job);
// Runs fn() on a thread of its own at a lower priority, whose parallel work takes at most half the cores:
// for work done ahead of the user (it may throw; the error is raised here).
void run_in_background(const std::function<void()>& fn);
// Drops `part` on a thread kept for this: freeing the parts an edit replaced (thousands of records at
// times) need not hold up its answer.
void release_in_background(std::shared_ptr<const void> part);
// Runs fn(position, episode node) for each episode on a few threads, each reading the pieces of `db_path`
// through a connection of its own (fn may throw; the first error is raised).
void for_each_episode_parallel(const NodePtr& root, const std::filesystem::path& db_path,
                               const std::function<void(std::size_t, const NodePtr&)>& fn);

} // namespace zorvan::storyboard

#include "db/session.h"

namespace zorvan::storyboard {

template <class F> auto read_pieces(const std::filesystem::path& db_path, F&& fn) {
    return db::make_session_factory(db_path).read([&](db::Connection& c) {
        const dossier_pieces::ReadScope scope(c, db_path);
        return fn();
    });
}

} // namespace zorvan::storyboard
