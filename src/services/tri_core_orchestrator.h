#pragma once

#include "services/project_context.h"

namespace zorvan {

// The ledger of core runs over the story dossier. Recovery needs only the project database: a ledger
// used for it builds no dossier or rule-pack service.
class TriCoreOrchestrator {
public:
    TriCoreOrchestrator() = default;

    // Closes every PREPARED or RUNNING run of the project as FAILED / RED and recoverable, in one
    // transaction; returns how many were closed.
    int recover_interrupted(const ProjectContext& ctx) const;
};

} // namespace zorvan
