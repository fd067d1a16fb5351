/*
 * Runs project jobs on a bounded set of worker threads and keeps a task row for each in step with
 * its start, progress, pauses and end. A start takes a slot keyed by project and kind, so a second
 * run of that key is refused; the run is then queued at once, or by the row writer after its row
 * is recorded. A worker executes it, and release ends it. runs_ holds the slots and live_ the runs
 * whose observer has yet to hear the end; the runner's lock_ guards both, the queue and the
 * quitting marks. Stop and pause reach the work through state shared with its control.
 */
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
    // Overwritten before clear(), which by itself resets the length and leaves the characters in
    // the buffer.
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

// Fills what `newer` sets over `older`: the row ends as if both had been written in turn.
void merge(WorkflowTaskProgress& older, const WorkflowTaskProgress& newer) {
    // A field the newer progress leaves unset keeps the older value: a waiting count of 3 with a
    // label, merged with a bare count of 5, becomes 5 with that same label.
    const auto take = [](auto& field, const auto& value) {
        if (value) {
            field = value;
        }
    };
    take(older.current_count, newer.current_count);
    take(older.total_count, newer.total_count);
    take(older.succeeded_count, newer.succeeded_count);
    take(older.failed_count, newer.failed_count);
    take(older.progress_percent, newer.progress_percent);
    take(older.stage_code, newer.stage_code);
    take(older.stage_label, newer.stage_label);
}

} // namespace

// One thread storing the rows handed to it, in the order they were handed over.
class ProjectTaskRunner::RowWriter {
public:
    // The loop returns only on an empty queue, so rows still waiting at this point are stored
    // before the join returns. The thread is not joinable if nothing was ever posted.
    ~RowWriter() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            closing_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void post(std::function<void()> write) {
        std::lock_guard<std::mutex> guard(lock_);
        // The thread starts with the first row, so a runner whose jobs all write their rows on the
        // calling thread never has one.
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { loop(); });
        }
        queue_.push_back(std::move(write));
        changed_.notify_all();
    }

    bool wait_idle(int ms) {
        std::unique_lock<std::mutex> guard(lock_);
        // An empty queue is not enough: a write already taken from it may still be running, which
        // busy_ shows. A negative time counts as zero and just tells the present state.
        return changed_.wait_for(guard, std::chrono::milliseconds(std::max(0, ms)),
                                 [this] { return queue_.empty() && !busy_; });
    }

private:
    void loop() {
        pthread_setname_np(pthread_self(), "task-rows");
        std::unique_lock<std::mutex> guard(lock_);
        while (true) {
            changed_.wait(guard, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) {
                return; // closing with nothing left
            }
            std::function<void()> write = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            // Writes run without the lock. record_row takes the runner's lock, and start() posts
            // while holding that lock; keeping this one during the write would let the two threads
            // block each other. A write must not throw, as nothing here catches it and the process
            // would end.
            guard.unlock();
            write();
            guard.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool closing_ = false;
    std::thread thread_;
};

// What the runner and the work's control have in common. `lock` guards `paused` and goes with
// `changed`; the cancel flag is atomic and is read without it. The two functions are set by
// execute() for the length of the run.
struct ProjectTaskControl::Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool paused = false;
    CancelFlag cancel = make_cancel_flag();
    std::function<void(const std::string&)> report;
    std::function<void(const WorkflowTaskProgress&)> record;

    void wake() {
        // The cancel flag is set outside the lock, so taking it here matters: a waiter that has
        // just found the flag unset is either asleep by now, and gets the notice, or has yet to
        // check and sees the flag.
        std::lock_guard<std::mutex> guard(lock);
        changed.notify_all();
    }
};

bool ProjectTaskControl::wait_while_paused() const {
    std::unique_lock<std::mutex> guard(shared_->lock);
    // A stop ends the wait even while the run is still paused; the result is then false, and the
    // work should leave instead of going on.
    shared_->changed.wait(guard, [this] { return !shared_->paused || is_set(cancel_); });
    return !is_set(cancel_);
}

bool ProjectTaskControl::paused() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->paused;
}

bool ProjectTaskControl::wait_until(const std::function<bool(bool paused)>& ready) const {
    std::unique_lock<std::mutex> guard(shared_->lock);
    // `ready` is called with the shared lock held, so it must not call paused(), wake() or another
    // method that takes that lock. It is asked again after each wake(), so whoever changes what it
    // looks at has to call wake() afterwards.
    shared_->changed.wait(guard, [&] { return is_set(cancel_) || ready(shared_->paused); });
    return !is_set(cancel_);
}

void ProjectTaskControl::wake() const {
    shared_->wake();
}

void ProjectTaskControl::record(const WorkflowTaskProgress& progress) const {
    // Empty outside the run: execute() sets it before the work and clears it after, so a later
    // call does nothing.
    if (shared_->record) {
        shared_->record(progress);
    }
}

void ProjectTaskControl::report(const std::string& status) const {
    if (shared_->report) {
        shared_->report(status);
    }
}

// One started job, from its slot to the end of release(). Workers, the row writer and callers hold
// it by shared pointer, so it outlives its removal from runs_ and live_ while one of them still
// uses it.
struct ProjectTaskRunner::Run {
    ProjectContext ctx;
    std::pair<std::string, std::string> key;
    ProjectTaskJob job;
    std::string task_id;   // set on the row writer (under the runner's lock) for a row written off the thread
    bool quitting = false; // under the runner's lock
    bool starting = false; // under the runner's lock
    // A progress handed to the row writer and not yet taken there.
    std::mutex progress_lock;
    std::optional<WorkflowTaskProgress> pending_progress;
    std::shared_ptr<ProjectTaskControl::Shared> shared = std::make_shared<ProjectTaskControl::Shared>();
};

ProjectTaskRunner::ProjectTaskRunner(int threads, RouteSource routes)
    : thread_limit_(std::max(1, threads)), routes_(std::move(routes)),
      writer_(std::make_unique<RowWriter>()) {}

ProjectTaskRunner::~ProjectTaskRunner() {
    shutdown(EXIT_WAIT_MS);
    // The writer may still hand a run to the threads; it ends before they are joined.
    writer_.reset();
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
    // Resolves links and dots in the part of the path that exists, so that two spellings of one
    // folder give one key: /a/b/../c and /a/c are the same project. If that fails, the dots are
    // removed from the text of the path alone.
    std::filesystem::path folder = std::filesystem::weakly_canonical(std::filesystem::absolute(ctx.root), ec);
    if (ec) {
        folder = std::filesystem::absolute(ctx.root).lexically_normal();
    }
    return ctx.project_id + "|" + folder.string();
}

std::optional<TextApiRoute> ProjectTaskRunner::resolve(const std::string& task) const {
    // A source given to the constructor takes the place of the stored credentials and the
    // preferred provider.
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
        // The slot is taken and the writer's job posted under one lock, so the caller gets its
        // answer without waiting for the database. Until record_row() has run, the run counts as
        // starting, has an empty task id and is in no thread's queue.
        if (job.row.written_off_thread) {
            run->job = std::move(job);
            run->starting = true;
            runs_.emplace(run->key, run);
            live_.push_back(run);
            writer_->post([this, run] { record_row(run); });
            return true;
        }
    }
    // Recorded before the run counts as started; the GUI thread is the only starter, so no second start
    // of the same key can slip in between.
    run->task_id = job.row.task_id;
    // A job that brings a task id continues an existing row; that row is neither created nor
    // started again here.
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
    enqueue(run);
    return true;
}

void ProjectTaskRunner::enqueue(const std::shared_ptr<Run>& run) {
    // The caller holds lock_. With one idle thread, a first run waits for that thread; a second
    // one queued before the first is taken makes two waiting against one idle, so another thread
    // is added if the limit allows.
    queue_.push_back(run);
    // Another thread while the idle ones cannot take every waiting run (an idle thread woken for an
    // earlier run has not taken it yet).
    if (static_cast<int>(queue_.size()) > idle_threads_ &&
        static_cast<int>(threads_.size()) < thread_limit_) {
        threads_.emplace_back([this] { work_loop(); });
    }
    queued_.notify_one();
}

void ProjectTaskRunner::record_row(const std::shared_ptr<Run>& run) {
    // Runs on the row writer's thread, ahead of any other write of this run, since start() posts
    // it first.
    const ProjectTaskRow& row = run->job.row;
    std::string id = row.task_id;
    std::string failure;
    if (id.empty()) {
        try {
            const db::WorkflowTask task =
                tasks_.create(run->ctx, row.task_type, row.task_name, row.total_count, row.payload);
            tasks_.start(run->ctx, task.id, row.stage_code, row.start_label);
            id = task.id;
        } catch (const std::exception& error) {
            failure = user_message(error);
        }
    }
    {
        // Both change together, so nobody sees a run that is no longer starting but lacks the id
        // it was given. After a failure the id stays empty, and write_row() skips later writes for
        // it.
        std::lock_guard<std::mutex> guard(lock_);
        run->task_id = id;
        run->starting = false;
    }
    if (!failure.empty()) {
        if (run->job.observer.start_failed) {
            run->job.observer.start_failed(failure);
        }
        release(run);
        return;
    }
    // Told before the run is queued, so the observer hears of the start before anything the work
    // reports.
    if (run->job.observer.started) {
        run->job.observer.started();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Checked under the same lock as the queueing: a quit either is seen here or finds the run
        // queued already, in which case execute() sees the mark and skips the work.
        if (!run->quitting) {
            enqueue(run);
            return;
        }
    }
    // Quit meanwhile: it never starts its work, and its row is left for the recovery.
    if (run->job.observer.cancelled) {
        run->job.observer.cancelled();
    }
    release(run);
}

void ProjectTaskRunner::release(const std::shared_ptr<Run>& run) {
    {
        // The slot is freed before finished() is called, outside the lock, so that the observer
        // may start the same kind again from there. Each run comes here once, from record_row() or
        // from work_loop(), which the erase from live_ relies on.
        std::lock_guard<std::mutex> guard(lock_);
        // A run that was quit has left its slot already; a newer run may hold it.
        if (const auto slot = runs_.find(run->key); slot != runs_.end() && slot->second == run) {
            runs_.erase(slot);
        }
    }
    if (run->job.observer.finished) {
        run->job.observer.finished();
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Live until its observer has heard the end: whoever waits for it may count on that.
    live_.erase(std::find(live_.begin(), live_.end(), run));
    changed_.notify_all();
}

void ProjectTaskRunner::write_row(const std::shared_ptr<Run>& run, const char* what,
                                  std::function<void(const std::string& task_id)> write) {
    // `what` is kept as a bare pointer by a write that runs later, so it has to be a string
    // literal or live as long.
    if (!run->job.row.written_off_thread) {
        keep_row(what, [&] { write(run->task_id); });
        return;
    }
    // The id is read there: a write handed over while the row is being recorded follows its creation.
    writer_->post([run, what, write = std::move(write)] {
        if (!run->task_id.empty()) { // empty: the row could not be recorded
            keep_row(what, [&] { write(run->task_id); });
        }
    });
}

void ProjectTaskRunner::write_progress(const std::shared_ptr<Run>& run,
                                       const WorkflowTaskProgress& progress) {
    if (!run->job.row.written_off_thread) {
        keep_row("progress", [&] { tasks_.update(run->ctx, run->task_id, progress); });
        return;
    }
    {
        // At most one progress write per run waits in the writer. If three reports arrive while it
        // is busy, the first posts a write and the other two merge into it, so the row is updated
        // once with the combined values.
        std::lock_guard<std::mutex> guard(run->progress_lock);
        if (run->pending_progress) {
            merge(*run->pending_progress, progress);
            return;
        }
        run->pending_progress = progress;
    }
    write_row(run, "progress", [this, run](const std::string& id) {
        WorkflowTaskProgress pending;
        {
            // Taken and reset in one step: a report arriving during the update below finds nothing
            // pending and posts a write of its own, so it is not lost.
            std::lock_guard<std::mutex> guard(run->progress_lock);
            pending = std::move(*run->pending_progress);
            run->pending_progress.reset();
        }
        tasks_.update(run->ctx, id, pending);
    });
}

void ProjectTaskRunner::work_loop() {
    pthread_setname_np(pthread_self(), "project-task");
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
        ++idle_threads_;
        queued_.wait(guard, [this] { return shutting_down_ || !queue_.empty(); });
        --idle_threads_;
        // Runs still queued at a shutdown are taken all the same: execute() skips their work but
        // tells their observers, and release() removes them from live_, which shutdown() waits
        // for.
        if (queue_.empty()) {
            return; // shutting down with nothing left
        }
        std::shared_ptr<Run> run = queue_.front();
        queue_.pop_front();
        guard.unlock();
        execute(run);
        release(run);
        guard.lock();
    }
}

void ProjectTaskRunner::execute(const std::shared_ptr<Run>& run) {
    const ProjectTaskJob& job = run->job;
    const ProjectTaskRow& row = job.row;
    // Takes the runner's lock, so neither this nor the two functions below may be called with it
    // held.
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
        // A run that is quitting leaves its row alone from here on, while its observer still hears
        // the status.
        if (!stopping()) {
            write_progress(run, progress);
        }
        if (run->job.observer.status) {
            run->job.observer.status(status);
        }
    };
    run->shared->record = [this, run, stopping](const WorkflowTaskProgress& progress) {
        if (!stopping()) {
            write_progress(run, progress);
        }
    };

    ProjectTaskControl control;
    control.ctx_ = run->ctx;
    control.cancel_ = run->shared->cancel;
    control.shared_ = run->shared;
    std::optional<Json> result;
    std::string failure;
    bool ran = false;
    // A run that the shutdown or a quit reached while it waited for a thread never starts its work, even
    // before its cancel flag is set.
    if (!is_set(control.cancel_) && !stopping()) {
        ran = true;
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
    // Covers work that returned no result without throwing, and an error whose message came out
    // empty, so that the row and the observer have a text.
    if (failure.empty() && !result) {
        failure = job.unknown_failure;
    }

    // A stop wins over whatever the work reached, also a completed one, unless the work decides its end.
    // At shutdown the row stays as it is, for the recovery at the next opening.
    const bool quitting = stopping();
    // If the stop arrives just after the work returned a result, the run still ends as cancelled.
    // With work_decides_end that result counts, but only if the work ran: a run stopped before its
    // start is cancelled either way.
    if (quitting || (is_set(control.cancel_) && !(job.work_decides_end && ran))) {
        if (!quitting) {
            write_row(run, "end", [this, run](const std::string& id) {
                WorkflowTaskFinish finish;
                finish.cancelled = true;
                tasks_.finish(run->ctx, id, finish);
            });
        }
        if (job.observer.cancelled) {
            job.observer.cancelled();
        }
    } else if (result) {
        if (!quitting) {
            const WorkflowTaskFinish finish =
                row.finish_of ? row.finish_of(*result) : WorkflowTaskFinish{1, 0};
            write_row(run, "end",
                      [this, run, finish](const std::string& id) { tasks_.finish(run->ctx, id, finish); });
        }
        if (job.observer.succeeded) {
            job.observer.succeeded(*result);
        }
    } else {
        if (!quitting) {
            write_row(run, "end",
                      [this, run, failure](const std::string& id) { tasks_.fail(run->ctx, id, failure); });
        }
        if (job.observer.failed) {
            job.observer.failed(failure);
        }
    }
    // Both functions hold the run, and the run holds them through `shared`; without clearing them
    // this circle would keep the run in memory for good.
    run->shared->report = nullptr;
    run->shared->record = nullptr;
}

bool ProjectTaskRunner::is_active(const ProjectContext& ctx, const std::string& kind) const {
    std::lock_guard<std::mutex> guard(lock_);
    // Asks for the slot, not for a live run: a run that quit_runs() has put out no longer counts
    // here, though it may still be winding down.
    return runs_.count({project_key(ctx), kind}) > 0;
}

int ProjectTaskRunner::live_count(const ProjectContext& ctx, const std::string& kind) const {
    const std::pair<std::string, std::string> key{project_key(ctx), kind};
    std::lock_guard<std::mutex> guard(lock_);
    // Can exceed one: a run that was quit stays live until its observer has heard the end, while a
    // newer one may already hold the slot.
    return static_cast<int>(
        std::count_if(live_.begin(), live_.end(), [&](const auto& run) { return run->key == key; }));
}

std::string ProjectTaskRunner::task_id(const ProjectContext& ctx, const std::string& kind) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = runs_.find({project_key(ctx), kind});
    // Empty both when there is no run and while its row is still being recorded; is_starting()
    // tells the two apart.
    return found == runs_.end() ? std::string() : found->second->task_id;
}

bool ProjectTaskRunner::is_starting(const ProjectContext& ctx, const std::string& kind) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = runs_.find({project_key(ctx), kind});
    return found != runs_.end() && found->second->starting;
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
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(run->shared->lock);
        changed = !run->shared->paused;
        run->shared->paused = true;
    }
    // Only a real change is written, so a second pause leaves the row as it is. Without a resume
    // label the row never shows the pause, as resume() would have no label to restart it with.
    if (changed && run->job.row.resume_label && !is_set(run->shared->cancel)) {
        write_row(run, "pause", [this, run](const std::string& id) { tasks_.pause(run->ctx, id); });
    }
    return true;
}

bool ProjectTaskRunner::resume(const ProjectContext& ctx, const std::string& kind) {
    const std::shared_ptr<Run> run = find(ctx, kind);
    if (!run) {
        return false;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(run->shared->lock);
        // Read before it is reset: resuming a run that was not paused still returns true but
        // writes nothing to the row.
        changed = run->shared->paused;
        run->shared->paused = false;
        run->shared->changed.notify_all();
    }
    if (changed && run->job.row.resume_label && !is_set(run->shared->cancel)) {
        write_row(run, "resume", [this, run](const std::string& id) {
            tasks_.start(run->ctx, id, run->job.row.stage_code, *run->job.row.resume_label);
        });
    }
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
    // Handed over before the flag is set. The other way round, the work could end at once and its
    // final row write could come ahead of this stop request.
    write_row(run, "stop", [this, run](const std::string& id) {
        try {
            tasks_.request_stop(run->ctx, id);
        } catch (const std::exception&) {
            // A row that is stopping already refuses a second request; the run's flag is what counts.
        }
    });
    run->shared->cancel->store(true, std::memory_order_release);
    run->shared->wake();
    return true;
}

bool ProjectTaskRunner::wait(const ProjectContext& ctx, const std::string& kind, int ms) const {
    const std::pair<std::string, std::string> key{project_key(ctx), kind};
    std::unique_lock<std::mutex> guard(lock_);
    // Looks at live_ rather than the slots, so it also waits for runs that were quit, and returns
    // only after their observers have heard the end. False means the time ran out.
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
    // Here the flag may come first, unlike in stop(): execute() writes no end for a run marked as
    // quitting, so no final write can overtake this one.
    for (const auto& run : runs) {
        if (run->job.row.marked_stopping_at_exit) {
            write_row(run, "stop", [this, run](const std::string& id) { tasks_.request_stop(run->ctx, id); });
        }
    }
}

bool ProjectTaskRunner::quit_runs(const std::string& kind, int wait_ms) {
    std::vector<std::shared_ptr<Run>> current;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Takes in every project's runs of this kind. The slots are erased in a second loop, since
        // erasing inside this one would invalidate the iterator it stands on; once they are free,
        // the same key can be started again without waiting for the old run.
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
        // Waits for exactly the runs collected above, so a newer run of the same kind does not
        // prolong it.
        return std::none_of(current.begin(), current.end(), [this](const auto& run) {
            return std::find(live_.begin(), live_.end(), run) != live_.end();
        });
    });
}

bool ProjectTaskRunner::wait_for_row_writes(int ms) const {
    return writer_->wait_idle(ms);
}

void ProjectTaskRunner::shutdown(int wait_ms) {
    // One deadline covers both waits: with 1000 ms and runs that take 700, the row writer gets the
    // remaining 300. If nothing is left, wait_idle() treats the negative rest as zero.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, wait_ms));
    std::vector<std::shared_ptr<Run>> current;
    {
        std::lock_guard<std::mutex> guard(lock_);
        shutting_down_ = true;
        // The runs keep their slots here, unlike in quit_runs(); start() refuses new ones through
        // shutting_down_ anyway.
        for (const auto& [key, run] : runs_) {
            run->quitting = true;
            current.push_back(run);
        }
        queued_.notify_all();
    }
    quit(current);
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_until(guard, deadline, [this] { return live_.empty(); });
    guard.unlock();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    writer_->wait_idle(static_cast<int>(left.count()));
}

} // namespace zorvan
