#pragma once

// The adaptation blueprint: a compact, deterministic contract composed from the requirement, the adopted
// scheme, the authorised chapters and the newest ready story-archive profile, without any model call.
// It records the client's explicit instructions, the source quotes whose coordinates check out, the
// adaptation decisions and the fixed episode rules once, so that episode planning and script writing
// read the same interpretation of the client's wishes. Every build is stored as a DRAFT revision of the
// ADAPTATION layer (never activated); equal inputs compose an equal record and add no revision.

#include "core/json.h"
#include "db/models.h"
#include "services/project/project_context.h"

#include <optional>
#include <string>
#include <vector>

namespace zorvan {

class AdaptationBlueprintService {
public:
    static constexpr const char* RECORD_TYPE = "ADAPTATION_BLUEPRINT";
    static constexpr const char* WORKFLOW_VERSION = "ADAPTATION_V6_CUSTOMER_INSTRUCTION_LEDGER";

    // Composes a blueprint from the current inputs, stores it and returns it. ValueError when the
    // requirement, the adopted scheme, the novel or authorised chapters are missing.
    Json build(const ProjectContext& ctx) const;
    // build() over the authorised chapters (in chapter order) that the caller has just read, which
    // are the larger part of what it reads.
    Json build(const ProjectContext& ctx, const std::vector<db::SourceChapter>& authorized) const;
    // A blueprint composed ahead of its storing, for a caller that saves the adopted episodes meanwhile:
    // build(ctx, authorized) as it composes once the adopted scheme counts `episode_count` episodes.
    struct Composed {
        Json record;
        std::string summary; // the stored revision's
    };
    Composed compose_ahead(const ProjectContext& ctx, const std::vector<db::SourceChapter>& authorized,
                           int episode_count) const;
    // Stores what compose_ahead composed and returns the record.
    Json store_composed(const ProjectContext& ctx, Composed composed) const;
    // The newest stored blueprint while it still matches the current inputs, else build().
    Json ensure(const ProjectContext& ctx) const;
    // The newest stored blueprint whatever its inputs, or nothing.
    std::optional<Json> get_latest(const ProjectContext& ctx) const;
};

} // namespace zorvan
