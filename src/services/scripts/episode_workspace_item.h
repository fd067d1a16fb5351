#pragma once

#include "services/project/project_context.h"
#include "services/scripts/episode_script_service.h"

#include <optional>

namespace zorvan {

// One episode's row of the script workspace, read alone: its plan, its newest script and that script's
// story-context link. Nothing when the project holds no plan or several plans of that episode.
std::optional<ScriptWorkspaceItem> read_episode_workspace_item(const ProjectContext& ctx, int episode);

} // namespace zorvan
