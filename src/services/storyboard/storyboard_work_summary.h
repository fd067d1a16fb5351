#pragma once

#include "core/json.h"

namespace zorvan {

// How much step-7 work a storyboard workspace document holds; the step-5 page tells the user before new
// scripts set it aside.
struct StoryboardWorkSummary {
    int episodes = 0;          // storyboard episodes saved
    int units = 0;             // generated units over all episodes
    int approved_episodes = 0; // episodes the user confirmed
    int bound_pictures = 0;    // distinct asset states with a bound reference picture

    bool any() const { return units > 0 || approved_episodes > 0 || bound_pictures > 0; }
};

// Counts without copying the document; anything of the wrong shape counts as nothing.
StoryboardWorkSummary summarize_storyboard_work(const Json& workspace);

} // namespace zorvan
