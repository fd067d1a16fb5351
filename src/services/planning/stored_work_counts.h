#pragma once

#include "services/project/project_context.h"

namespace zorvan {

// Whether the project has stored any episode plan; the step-3 page asks before a scheme change.
bool has_episode_plans(const ProjectContext& ctx);
// Whether the project has stored any script revision; the step-4 page warns with the fuller text then.
bool has_episode_scripts(const ProjectContext& ctx);

} // namespace zorvan
