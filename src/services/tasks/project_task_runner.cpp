#include "services/tasks/project_task_runner.h"

#include "core/background_work.h"
#include "core/errors.h"
#include "core/system_messages.h"
#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_route_preference_service.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

namespace zorvan {

namespace {

// The failure of a run whose provider has no key any more (the page checked before starting it).
constexpr const char* NO_ROUTE_TEXT = "当前固定线路尚未配置API密钥。";

void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// Row writes are bookkeeping: a failed one must not end the run, and the next opening recovers an
// unfinished row. The reason goes to the log.
template <class F> void keep_row(const char* what, F&& write) {
    try {
        write();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "task row %s not stored: %s\n", what, error.what());
    }
}

} // namespace

struct ProjectTaskControl::Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool paused = false;
    CancelFlag cancel = make_cancel_flag();
    std::function<void(const std::string&)> report;

    void wake() {
        std::lock_guard<std::mutex> guard(lock);
        changed.notify_all();
    }
};

bool ProjectTaskControl::wait_while_paused() const {
    std::unique_lock<std::mutex> guard(shared_->lock);
    shared_->changed.wait(guard, [this] { return !shared_->paused || is_set(cancel_); });
    return !is_set(cancel_);
}

void ProjectTaskControl::report(const std::string& status) const {
    if (shared_->report) {
        shared_->report(status);
    }
}

struct ProjectTaskRunner::Run {
    ProjectContext ctx;
    std::pair<std::string, std::string> key;
    ProjectTaskJob job;
    std::string task_id;
    bool quitting = false; // under the runner's lock
    std::shared_ptr<ProjectTaskControl::Shared> shared = std::make_shared<ProjectTaskControl::Shared>();
};

ProjectTaskRunner::ProjectTaskRunner(int threads, RouteSource routes)
    : thread_limit_(std::max(1, threads)), routes_(std::move(routes)) {}

ProjectTaskRunner::~ProjectTaskRunner() {
    shutdown(EXIT_WAIT_MS);
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

ProjectTaskRunner& ProjectTaskRunner::instance() {
    // Never destroyed: a run still busy after the exit's bounded wait may touch it until the process ends.
    static ProjectTaskRunner* const runner = [] {
        auto* made = new ProjectTaskRunner();
        background_work::enlist(background_work::Stage::writer, [made] { made->shutdown(EXIT_WAIT_MS); });
        return made;
    }();
    return *runner;
}

std::string ProjectTaskRunner::project_key(const ProjectContext& ctx) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::weakly_canonical(std::filesystem::absolute(ctx.root), ec);
    if (ec) {
        folder = std::filesystem::absolute(ctx.root).lexically_normal();
    }
    return ctx.project_id + "|" + folder.string();
}

std::optional<TextApiRoute> ProjectTaskRunner::resolve(const std::string& task) const {
    if (routes_) {
        return routes_(task);
    }
    AiCredentialService credentials;
    return preferred_route(credentials, task, AiRoutePreferenceService().get_provider());
}

bool ProjectTaskRunner::start(const ProjectContext& ctx, ProjectTaskJob job) {
    auto run = std::make_shared<Run>();
    run->ctx = ctx;
    run->key = {project_key(ctx), job.kind};
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (shutting_down_ || runs_.count(run->key) > 0) {
            return false;
        }
    }
    // Recorded before the run counts as started; the GUI thread is the only starter, so no second start
    // of the same key can slip in between.
    run->task_id = job.row.task_id;
    if (run->task_id.empty()) {
        const db::WorkflowTask task =
            tasks_.create(ctx, job.row.task_type, job.row.task_name, job.row.total_count, job.row.payload);
        run->task_id = task.id;
        tasks_.start(ctx, task.id, job.row.stage_code, job.row.start_label);
    }
    run->job = std::move(job);
    std::lock_guard<std::mutex> guard(lock_);
    if (shutting_down_ || runs_.count(run->key) > 0) {
        return false;
    }
    runs_.emplace(run->key, run);
    live_.push_back(run);
    queue_.push_back(run);
    // Another thread while the idle ones cannot take every waiting run (an idle thread woken for an
    // earlier run has not taken it yet).
    if (static_cast<int>(queue_.size()) > idle_threads_ &&
        static_cast<int>(threads_.size()) < thread_limit_) {
        threads_.emplace_back([this] { work_loop(); });
    }
    queued_.notify_one();
    return true;
}

void ProjectTaskRunner::work_loop() {
    pthread_setname_np(pthread_self(), "project-task");
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
        ++idle_threads_;
        queued_.wait(guard, [this] { return shutting_down_ || !queue_.empty(); });
        --idle_threads_;
        if (queue_.empty()) {
            return; // shutting down with nothing left
        }
        std::shared_ptr<Run> run = queue_.front();
        queue_.pop_front();
        guard.unlock();
        execute(run);
        guard.lock();
        // A run that was quit has left its slot already; a newer run may hold it.
        if (const auto slot = runs_.find(run->key); slot != runs_.end() && slot->second == run) {
            runs_.erase(slot);
        }
        guard.unlock();
        if (run->job.observer.finished) {
            run->job.observer.finished();
        }
        guard.lock();
        // Live until its observer has heard the end: whoever waits for it may count on that.
        live_.erase(std::find(live_.begin(), live_.end(), run));
        changed_.notify_all();
    }
}

void ProjectTaskRunner::execute(const std::shared_ptr<Run>& run) {
    const ProjectTaskJob& job = run->job;
    const ProjectTaskRow& row = job.row;
    const auto stopping = [this, run] {
        std::lock_guard<std::mutex> guard(lock_);
        return run->quitting;
    };
    run->shared->report = [this, run, stopping](const std::string& status) {
        WorkflowTaskProgress progress;
        if (run->job.row.progress_of) {
            progress = run->job.row.progress_of(status);
        } else {
            progress.stage_code = run->job.row.stage_code;
            progress.stage_label = status;
        }
        if (!stopping()) {
            keep_row("progress", [&] { tasks_.update(run->ctx, run->task_id, progress); });
        }
        if (run->job.observer.status) {
            run->job.observer.status(status);
        }
    };

    ProjectTaskControl control;
    control.ctx_ = run->ctx;
    control.cancel_ = run->shared->cancel;
    control.shared_ = run->shared;
    std::optional<Json> result;
    std::string failure;
    // A run that the shutdown or a quit reached while it waited for a thread never starts its work, even
    // before its cancel flag is set.
    if (!is_set(control.cancel_) && !stopping()) {
        try {
            if (!job.route_task.empty()) {
                std::optional<TextApiRoute> route = resolve(job.route_task);
                if (!route) {
                    throw RuntimeError(NO_ROUTE_TEXT);
                }
                control.route_ = std::move(*route);
            }
            result = job.work(control);
        } catch (const std::exception& error) {
            failure = user_message(error);
        } catch (...) {
            failure = job.unknown_failure;
        }
    }
    // The key is not needed any more; do not keep it in memory longer than the run.
    wipe(control.route_.api_key);
    if (failure.empty() && !result) {
        failure = job.unknown_failure;
    }

    // A stop wins over whatever the work reached, also a completed one. At shutdown the row stays as it
    // is, for the recovery at the next opening.
    const bool quitting = stopping();
    if (is_set(control.cancel_) || quitting) {
        if (!quitting) {
            keep_row("end", [&] {
                WorkflowTaskFinish finish;
                finish.cancelled = true;
                tasks_.finish(run->ctx, run->task_id, finish);
            });
        }
        if (job.observer.cancelled) {
            job.observer.cancelled();
        }
    } else if (result) {
        if (!quitting) {
            keep_row("end", [&] {
                tasks_.finish(run->ctx, run->task_id,
                              row.finish_of ? row.finish_of(*result) : WorkflowTaskFinish{1, 0});
            });
        }
        if (job.observer.succeeded) {
            job.observer.succeeded(*result);
        }
    } else {
        if (!quitting) {
            keep_row("end", [&] { tasks_.fail(run->ctx, run->task_id, failure); });
        }
        if (job.observer.failed) {
            job.observer.failed(failure);
        }
    }
    run->shared->report = nullptr;
}

bool ProjectTaskRunner::is_active(const ProjectContext& ctx, const std::string& kind) const {
    std::lock_guard<std::mutex> guard(lock_);
    return runs_.count({project_key(ctx), kind}) > 0;
}

int ProjectTaskRunner::live_count(const ProjectContext& ctx, const std::string& kind) const {
    const std::pair<std::string, std::string> key{project_key(ctx), kind};
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(
        std::count_if(live_.begin(), live_.end(), [&](const auto& run) { return run->key == key; }));
}

std::string ProjectTaskRunner::task_id(const ProjectContext& ctx, const std::string& kind) const {
    const std::shared_ptr<Run> run = find(ctx, kind);
    return run ? run->task_id : std::string();
}

std::shared_ptr<ProjectTaskRunner::Run> ProjectTaskRunner::find(const ProjectContext& ctx,
                                                                const std::string& kind) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = runs_.find({project_key(ctx), kind});
    return found == runs_.end() ? nullptr : found->second;
}

bool ProjectTaskRunner::pause(const ProjectContext& ctx, const std::string& kind) {
    const std::shared_ptr<Run> run = find(ctx, kind);
    if (!run) {
        return false;
    }
    std::lock_guard<std::mutex> guard(run->shared->lock);
    run->shared->paused = true;
    return true;
}

bool ProjectTaskRunner::resume(const ProjectContext& ctx, const std::string& kind) {
    const std::shared_ptr<Run> run = find(ctx, kind);
    if (!run) {
        return false;
    }
    std::lock_guard<std::mutex> guard(run->shared->lock);
    run->shared->paused = false;
    run->shared->changed.notify_all();
    return true;
}

bool ProjectTaskRunner::is_paused(const ProjectContext& ctx, const std::string& kind) const {
    const std::shared_ptr<Run> run = find(ctx, kind);
    if (!run) {
        return false;
    }
    std::lock_guard<std::mutex> guard(run->shared->lock);
    return run->shared->paused;
}

bool ProjectTaskRunner::stop(const ProjectContext& ctx, const std::string& kind) {
    const std::shared_ptr<Run> run = find(ctx, kind);
    if (!run) {
        return false;
    }
    try {
        tasks_.request_stop(run->ctx, run->task_id);
    } catch (const std::exception&) {
        // A row that is stopping already refuses a second request; the flag below is what counts.
    }
    run->shared->cancel->store(true, std::memory_order_release);
    run->shared->wake();
    return true;
}

bool ProjectTaskRunner::wait(const ProjectContext& ctx, const std::string& kind, int ms) const {
    const std::pair<std::string, std::string> key{project_key(ctx), kind};
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(std::max(0, ms)), [&] {
        return std::none_of(live_.begin(), live_.end(), [&](const auto& run) { return run->key == key; });
    });
}

void ProjectTaskRunner::quit(const std::vector<std::shared_ptr<Run>>& runs) {
    // Every run is told first, the rows are written after: a row write takes a while.
    for (const auto& run : runs) {
        run->shared->cancel->store(true, std::memory_order_release);
        run->shared->wake();
    }
    for (const auto& run : runs) {
        if (run->job.row.marked_stopping_at_exit) {
            keep_row("stop", [&] { tasks_.request_stop(run->ctx, run->task_id); });
        }
    }
}

bool ProjectTaskRunner::quit_runs(const std::string& kind, int wait_ms) {
    std::vector<std::shared_ptr<Run>> current;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [key, run] : runs_) {
            if (key.second == kind) {
                run->quitting = true;
                current.push_back(run);
            }
        }
        for (const auto& run : current) {
            runs_.erase(run->key);
        }
    }
    quit(current);
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(std::max(0, wait_ms)), [&] {
        return std::none_of(current.begin(), current.end(), [this](const auto& run) {
            return std::find(live_.begin(), live_.end(), run) != live_.end();
        });
    });
}

void ProjectTaskRunner::shutdown(int wait_ms) {
    std::vector<std::shared_ptr<Run>> current;
    {
        std::lock_guard<std::mutex> guard(lock_);
        shutting_down_ = true;
        for (const auto& [key, run] : runs_) {
            run->quitting = true;
            current.push_back(run);
        }
        queued_.notify_all();
    }
    quit(current);
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(std::max(0, wait_ms)),
                      [this] { return live_.empty(); });
}

} // namespace zorvan
