#pragma once

// Publishing the approved scripts into the story dossier, and what that does to step 7's storyboards.

#include "services/project/project_context.h"
#include "services/scripts/episode_script_records.h"

#include <memory>
#include <optional>

namespace zorvan {

class StoryDossierService;

class ScriptPublisher {
public:
    explicit ScriptPublisher(std::shared_ptr<StoryDossierService> dossier);

    db::StoryDossierRevision publish_approved_adaptation(const ProjectContext& ctx) const;
    // What publish_approved_adaptation would do to step 7's storyboards if called now: set only when the
    // approved scripts differ from those the storyboard workspace was made on and starting the changed
    // episodes again sets aside some of the user's work.
    std::optional<StoryboardRestart> storyboard_work_replaced_by_publishing(const ProjectContext& ctx) const;

private:
    std::shared_ptr<StoryDossierService> dossier_;
};

} // namespace zorvan
