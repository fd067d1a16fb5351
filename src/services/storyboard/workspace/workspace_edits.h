#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <string>

namespace zorvan {
class TextModelClient;
struct ProjectContext;
} // namespace zorvan

namespace zorvan::storyboard {

class WorkspaceReader;
class WorkspaceStore;

// The user's edits between storyboard runs: approving an episode, binding or skipping a reference image,
// sculpting a face and recomposing one asset prompt. Each reads the active workspace (as a tree of shared
// parts), makes new parts for what it changes, rebuilds the records of the episodes it changed and stores
// the result as a new activated revision; none asks a model.
class WorkspaceEdits {
public:
    WorkspaceEdits(const WorkspaceReader& reader, const WorkspaceStore& store)
        : reader_(reader), store_(store) {}

    Json approve_episode(const ProjectContext& ctx, int episode_index) const;
    Json bind_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                              const std::string& asset_id, const std::string& state_name,
                              const std::filesystem::path& source_path) const;
    Json skip_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                              const std::string& asset_id, const std::string& state_name) const;
    Json apply_face_sculpt(const ProjectContext& ctx, int episode_index, int unit_index,
                           const std::string& asset_id, const std::string& state_name,
                           const Json& sliders) const;
    Json regenerate_asset_prompt(const ProjectContext& ctx, int episode_index, int unit_index,
                                 const std::string& asset_id, const std::string& state_name,
                                 const std::string& provider, const std::string& model,
                                 const std::string& api_key, TextModelClient* client,
                                 const std::function<void(const std::string&)>& status_callback) const;

private:
    const WorkspaceReader& reader_;
    const WorkspaceStore& store_;
};

} // namespace zorvan::storyboard
