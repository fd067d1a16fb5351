#pragma once

// Step 5's line about the story context the scripts are written from: the customer's imported scripts,
// the original's archive as it is being built, or the light fact index, in the words and colour the
// page shows.

#include "services/project/project_context.h"
#include "services/scripts/episode_script_service.h"

#include <QString>

#include <optional>
#include <vector>

namespace zorvan {

struct ScriptContextLine {
    QString text;
    QString colour;
    bool bold = false;
};

// Reads what the line says (blocking: a background call's work). `version` is the story context's
// version when known; `items` the script list when read already.
ScriptContextLine compose_script_context_line(const ProjectContext& ctx, const EpisodeScriptService& service,
                                              std::optional<int> version,
                                              const std::vector<ScriptWorkspaceItem>* items = nullptr);

} // namespace zorvan
