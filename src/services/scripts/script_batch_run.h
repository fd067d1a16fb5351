#pragma once

#include "core/json.h"
#include "services/scripts/episode_script_service.h"
#include "services/tasks/project_task_runner.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

// A step-5 batch: makes sure the whole-story profile exists, then generates or optimises the given
// episodes, at most three at a time, on the route of the operation (key included) that the project task
// runner resolves. A pause holds back the episodes not yet started; a stop lets the running ones give up.
namespace script_batch {

// The run's kind on the project task runner is its task row's type.
inline constexpr const char* TASK_TYPE = "SCRIPT_GENERATION";
inline constexpr int MAX_CONCURRENT_EPISODES = 3;
inline constexpr const char* FATAL_SKIP_NOTE = "前序线路发生致命错误，本集尚未执行；问题处理后可单独重试。";

struct Progress {
    int finished = 0;
    int total = 0;
    int episode = 0;
    int succeeded = 0;
    int failed = 0;
    int eta_seconds = 0;
};

// What the batch tells as it goes, on its own threads. A failure of the story-context stage is the run's
// failure (the observer's `failed`, the row FAILED) and is told no other way.
struct Events {
    std::function<void()> context_started;
    // A status line of the story context or of an episode ("第{n}集｜…").
    std::function<void(const std::string& text)> status;
    std::function<void(int profile_version)> context_ready;
    std::function<void(int episode)> episode_started;
    std::function<void(int episode)> episode_succeeded;
    std::function<void(int episode, const std::string& message)> episode_failed;
    std::function<void(const Progress& progress)> progress;
};

struct Request {
    std::vector<int> episode_indices;
    // "generate" or "optimize".
    std::string operation = "generate";
    // Directions for an optimisation; an empty object gives none.
    Json guidance = Json::object();
    // Made here when empty.
    std::shared_ptr<EpisodeScriptService> service;
    // Monotonic seconds for the remaining time; steady_clock when absent.
    std::function<double()> clock;
};

// How a batch that ran ended: its result as the job returns it.
struct Outcome {
    int succeeded = 0;
    int failed = 0;
    // Stopped before every episode was reported.
    bool cancelled = false;
};
Outcome outcome_of(const Json& result);

bool is_optimize(const std::string& operation);
// The row's first line, and what a page shows until the batch reports.
std::string start_label(const std::string& operation);
// "1分15秒", "1分00秒", "5秒".
std::string eta_text(int seconds);
// "第{index}集：{message}" per failure, joined by "；".
std::string failure_summary(const std::vector<std::pair<int, std::string>>& failures);

// The job (kind, route, row and work); the caller adds the observer. Its row is recorded off the starting
// thread; pause and resume are recorded in it; the exit marks it as stopping and leaves it for the
// recovery.
ProjectTaskJob job(Request request, Events events);

} // namespace script_batch

} // namespace zorvan
