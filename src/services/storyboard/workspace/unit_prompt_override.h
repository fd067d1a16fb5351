#pragma once

#include "core/json.h"

#include <string>

namespace zorvan {
struct ProjectContext;
} // namespace zorvan

namespace zorvan::storyboard {

class WorkspaceStore;

// The user's own video prompt of a unit beside the engine's: what leaves the system is always
// effective_video_prompt of a unit. Each change is one edit of the workspace.
class UnitPromptOverride {
public:
    explicit UnitPromptOverride(const WorkspaceStore& store) : store_(store) {}

    Json save_unit_prompt_override(const ProjectContext& ctx, int episode_index, int unit_index,
                                   const std::string& prompt_text) const;
    Json restore_unit_prompt_original(const ProjectContext& ctx, int episode_index, int unit_index) const;

private:
    const WorkspaceStore& store_;
};

} // namespace zorvan::storyboard
