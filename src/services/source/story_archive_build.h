#pragma once

#include "services/source/story_context_service.h"
#include "services/tasks/project_task_runner.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zorvan {

// The counts of an archive progress line ("档案分段进度 {done}/{total}..."), if it is one.
std::optional<std::pair<int, int>> story_archive_progress_counts(const std::string& line);

// The project task of a step-1 archive build (its kind, route, work and row), kept in the started task
// row `task_id` of `segment_count` segments; the caller adds the observer. An exit leaves the row as it
// is, for the recovery at the next opening.
ProjectTaskJob story_archive_build(std::shared_ptr<StoryContextService> service, int segment_count,
                                   std::string task_id);

} // namespace zorvan
