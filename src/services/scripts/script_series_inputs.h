#pragma once

#include "core/json.h"
#include "db/models.h"

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace zorvan {

// What every episode of one batch shares: the story context the batch prepared before its first
// episode, and the adaptation blueprint, checked against the project once for the whole batch
// rather than re-read by each episode.
class ScriptSeriesInputs {
public:
    explicit ScriptSeriesInputs(db::StoryContextProfile story_context)
        : story_context_(std::move(story_context)) {}

    const db::StoryContextProfile& story_context() const { return story_context_; }

    // The blueprint `ensure` gives the first episode that asks; a failure is not kept, so the next
    // episode asks again and fails on its own, as it would alone.
    Json blueprint(const std::function<Json()>& ensure) const {
        std::lock_guard<std::mutex> guard(lock_);
        if (!blueprint_) {
            blueprint_ = ensure();
        }
        return *blueprint_;
    }

private:
    db::StoryContextProfile story_context_;
    mutable std::mutex lock_;
    mutable std::optional<Json> blueprint_;
};

} // namespace zorvan
