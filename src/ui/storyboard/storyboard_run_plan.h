#pragma once

// What a step-7 run asks of the user and does, decided from the click, the chosen mode and the episode
// shown; and what the page says when a run fails. Plain values: the page asks the questions and shows the
// texts.

#include "core/json.h"
#include "ui/storyboard/storyboard_edit_queue.h"
#include "ui/storyboard/storyboard_mode_bar.h"

#include <QString>

#include <string>

namespace zorvan {

struct StoryboardRunPlan {
    int duration = 10;
    std::string rule_pack_id;
    std::string prompt_variant;
    // A question the user must answer Yes to before the run; none when the title is empty. A No to a
    // change of mode puts the mode chooser back to the episode's mode.
    QString question_title;
    QString question_text;
    bool no_restores_mode = false;

    // A run of one unit keeps the episode's pack, variant and (unless an optimisation sets one) duration;
    // a whole-episode run in another mode, or in the same mode with another style, asks first, since it
    // replaces every finished unit. `custom_style` is the user's own style text, "" for the automatic one.
    static StoryboardRunPlan of(const StoryboardRunRequest& request, const StoryboardModeBar::Mode& mode,
                                const Json& episode, const std::string& custom_style);
    // The progress line while the run prepares.
    static QString status_text(const StoryboardRunRequest& request, int duration);
};

// What the page shows of a failed run: the progress line, and the box.
struct StoryboardRunFailure {
    QString line;
    // The episode is partial and may be continued: the bar starts again from nothing.
    bool clears_progress = false;
    // A warning box, or else an information box.
    bool warns = true;
    QString title;
    QString text;

    // `route` names the run's route ("" when unknown).
    static StoryboardRunFailure of(const QString& message, const QString& route);
};

} // namespace zorvan
