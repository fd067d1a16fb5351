#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/storyboard/storyboard_engine.h"

#include <QString>

#include <optional>

namespace zorvan {

// What the page shows of the stored workspace: the chooser's episode summaries, the episode to show
// (prepared for display, its units annotated) and the visual dossier. It is read where the page cannot
// wait (the opening, the end of an edit) on a worker, so that the window's thread never walks or copies
// the whole workspace.
struct StoryboardPageView {
    Json summaries = Json::array();
    std::optional<int> episode_index; // the chooser's choice; nothing when the list is empty
    std::optional<Json> episode;      // nothing when none is saved
    Json dossier = Json::object();    // visual_world_dossier, {} when there is none
    bool dossier_read = true;         // false: not read (the edit left it as it was); `dossier` is empty
    QString error;                    // the engine's message when the list or the episode could not be read

    Json to_json() const;
    static StoryboardPageView from_json(const Json& packed);
};

// Which episode a view shows: `selected` when given and listed, else `last_shown` when listed, else the
// first not yet approved, else the last; nothing for an empty list. With `selected` given and not listed,
// the first.
std::optional<int> choose_shown_episode(const Json& summaries, std::optional<int> selected,
                                        std::optional<int> last_shown);

// Reads the view through `engine`: on a worker, or on the window's thread over the warm shared document.
// `with_dossier` false leaves the dossier unread (after an edit that does not change it).
StoryboardPageView read_storyboard_page_view(StoryboardEngine& engine, const ProjectContext& ctx,
                                             std::optional<int> selected, std::optional<int> last_shown,
                                             bool with_dossier = true);

} // namespace zorvan
