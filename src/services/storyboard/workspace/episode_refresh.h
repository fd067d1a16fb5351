#pragma once

#include "core/json.h"

namespace zorvan::storyboard {

// Every episode of the document rebuilt after an asset edit: dependency statuses, unit checks and the
// episode record, keeping APPROVED, PARTIAL and the generation settings.
void refresh_workspace_episodes(Json& workspace);
// One episode rebuilt so. An episode's derived fields come from its own record only, so an edit rebuilds
// just the episodes it changed.
void refresh_episode(Json& episode);

} // namespace zorvan::storyboard
