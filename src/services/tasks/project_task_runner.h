#pragma once

#include "core/cancel_flag.h"
#include "core/json.h"
#include "services/ai/ai_provider_config.h"
#include "services/project/project_context.h"
#include "services/project/workflow_task_service.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zorvan {

// What a run's work sees: its project, its route (the key stays here, in the services), its stop flag,
// and the way to report a status line.
class ProjectTaskControl {
public:
    const ProjectContext& ctx() const { return ctx_; }
    const TextApiRoute& route() const { return route_; }
    const CancelFlag& cancel_flag() const { return cancel_; }
    bool stop_requested() const { return is_set(cancel_); }
    // Blocks while the run is paused; false when it was stopped meanwhile (or before).
    bool wait_while_paused() const;
    // Whether the run is paused now, for a work that keeps collecting what it has running meanwhile.
    bool paused() const;
    // Blocks until `ready(paused)` holds; false when the run was stopped meanwhile (or before). It is
    // asked again at each pause, resume and stop, and at each wake(): a thread of the work that makes it
    // true calls wake() after.
    bool wait_until(const std::function<bool(bool paused)>& ready) const;
    void wake() const;
    // Stores the line in the run's task row, then hands it to the observer.
    void report(const std::string& status) const;
    // Stores the progress in the run's task row; the observer hears nothing.
    void record(const WorkflowTaskProgress& progress) const;

private:
    friend class ProjectTaskRunner;
    struct Shared;
    ProjectContext ctx_;
    TextApiRoute route_;
    CancelFlag cancel_;
    std::shared_ptr<Shared> shared_;
};

// Where a run's task row comes from and what each report and end writes into it.
struct ProjectTaskRow {
    // A row already created and started by the caller; empty: the runner creates and starts one.
    std::string task_id;
    std::string task_type;
    std::string task_name;
    int total_count = 1;
    Json payload = Json::object();
    std::string stage_code;
    std::string start_label;
    // The row's progress for a status line; the stage code and the line as its label when absent.
    std::function<WorkflowTaskProgress(const std::string& status)> progress_of;
    // The row's end for a finished run's result; one succeeded and none failed when absent.
    std::function<WorkflowTaskFinish(const Json& result)> finish_of;
    // Whether the program's exit marks the row as stopping before it is left for the recovery.
    bool marked_stopping_at_exit = true;
    // The row is created, and every later write of it stored, by the runner's row writer, in order, so
    // that the starting thread never waits for the database; the run waits for a thread once its row is
    // there. A progress still waiting there takes in a newer one.
    bool written_off_thread = false;
    // When set, pause and resume are recorded: the row is paused, then started again with the stage
    // code and this label.
    std::optional<std::string> resume_label;
};

// What the owner of a run hears, on the run's thread: at most one of succeeded, failed and cancelled,
// then finished once the runner has let go of the run (another of its kind may start from then on).
struct ProjectTaskObserver {
    std::function<void(const std::string& status)> status;
    std::function<void(const Json& result)> succeeded;
    std::function<void(const std::string& message)> failed;
    std::function<void()> cancelled;
    std::function<void()> finished;
    // Only for a row written off the thread, on the row writer: the row is recorded and the run waits for
    // a thread; or the row could not be recorded (the error's Chinese message), the work never runs and
    // only finished follows.
    std::function<void()> started;
    std::function<void(const std::string& message)> start_failed;
};

struct ProjectTaskJob {
    // One run per project and kind.
    std::string kind;
    // The text-model task whose route the runner resolves (provider, model and key); empty: none.
    std::string route_task;
    ProjectTaskRow row;
    // The work; its value is the result, an exception its failure (the error's Chinese message).
    std::function<Json(const ProjectTaskControl&)> work;
    // The failure shown when the work ends in something that is no exception of the standard library.
    std::string unknown_failure = "后台任务失败。";
    // A stop ends the run as cancelled only when it came before the work ran; once the work ran, its
    // result (finish_of) or its failure ends the run, as without a stop. The program's exit still wins.
    bool work_decides_end = false;
    ProjectTaskObserver observer;
};

// The process's background project jobs (the archive build, the AI balance, the script batch) run here,
// on a bounded pool of its own threads, one run per project and kind. The runner keeps each run's
// WorkflowTask row: it records the start, every status line and the end (finished, failed or cancelled);
// at shutdown it stops every run, waits a bounded time and leaves their rows unfinished, for the recovery
// at the project's next opening. It resolves each run's route and key itself, so the key never leaves
// the services.
class ProjectTaskRunner {
public:
    static constexpr int DEFAULT_THREADS = 4;
    // How long the process's exit waits for the runs to end after asking them to stop.
    static constexpr int EXIT_WAIT_MS = 5000;

    // A task's route, key included, or nothing when the provider has no key.
    using RouteSource = std::function<std::optional<TextApiRoute>(const std::string& task)>;

    explicit ProjectTaskRunner(int threads = DEFAULT_THREADS, RouteSource routes = nullptr);
    // Stops and waits for every run (see shutdown).
    ~ProjectTaskRunner();
    ProjectTaskRunner(const ProjectTaskRunner&) = delete;
    ProjectTaskRunner& operator=(const ProjectTaskRunner&) = delete;

    // The process's runner, made at first use and never destroyed; the program's exit stops it
    // (background_work::stop_all).
    static ProjectTaskRunner& instance();

    // "project id|canonical absolute project folder".
    static std::string project_key(const ProjectContext& ctx);

    // False, and nothing recorded or started, when the project already has a run of this kind (or the
    // runner is shutting down). Otherwise the row is recorded (an exception of that write propagates and
    // nothing starts) and the run waits for a free thread; a row written off the thread is recorded on
    // the row writer instead, and the slot is taken at once.
    bool start(const ProjectContext& ctx, ProjectTaskJob job);
    // Whether the project's run of the kind still waits for its row to be recorded.
    bool is_starting(const ProjectContext& ctx, const std::string& kind) const;
    // Whether the project's slot of the kind is taken (a run that was quit no longer takes it).
    bool is_active(const ProjectContext& ctx, const std::string& kind) const;
    // The project's runs of the kind not yet over (their observer's `finished` has not returned), those
    // that were quit included.
    int live_count(const ProjectContext& ctx, const std::string& kind) const;
    // The run's task row id, empty without a run.
    std::string task_id(const ProjectContext& ctx, const std::string& kind) const;
    // Pause and resume take effect where the work next calls wait_while_paused or paused; a row with a
    // resume label records each change (not a pause of a run told to stop).
    bool pause(const ProjectContext& ctx, const std::string& kind);
    bool resume(const ProjectContext& ctx, const std::string& kind);
    bool is_paused(const ProjectContext& ctx, const std::string& kind) const;
    // Sets the run's stop flag (a paused run wakes) and marks its row as stopping.
    bool stop(const ProjectContext& ctx, const std::string& kind);
    // Waits up to `ms` for the project's runs of the kind (those that were quit included) to be over, as
    // live_count counts them; true when there is none any more.
    bool wait(const ProjectContext& ctx, const std::string& kind, int ms) const;
    // Stops every run of the kind as the program's exit does (a window closing): their rows stay
    // unfinished, for the recovery at the next opening. Their slots are free at once: a new run of the
    // kind may start while a quit one still ends. Waits up to `wait_ms` for them to be let go and returns
    // whether they were.
    bool quit_runs(const std::string& kind, int wait_ms);
    // Waits up to `ms` until the row writes handed to the row writer are stored; true when they are.
    bool wait_for_row_writes(int ms) const;
    // Quits every run (as quit_runs) and waits up to `wait_ms` for all of them and for the row writer; a
    // thread still busy afterwards is left to end on its own. The runner takes no run afterwards.
    void shutdown(int wait_ms);

private:
    struct Run;
    class RowWriter;
    std::shared_ptr<Run> find(const ProjectContext& ctx, const std::string& kind) const;
    void work_loop();
    // Marks the runs (under the lock) as quitting, then stops them.
    void quit(const std::vector<std::shared_ptr<Run>>& runs);
    void execute(const std::shared_ptr<Run>& run);
    // Under the lock: the run waits for a thread.
    void enqueue(const std::shared_ptr<Run>& run);
    // On the row writer: records the row of a run written off the thread, then queues the run.
    void record_row(const std::shared_ptr<Run>& run);
    // Frees the run's slot, tells its observer it is over and lets it go.
    void release(const std::shared_ptr<Run>& run);
    // Writes the run's row now, or hands the write to the row writer for a row written off the thread.
    void write_row(const std::shared_ptr<Run>& run, const char* what,
                   std::function<void(const std::string& task_id)> write);
    void write_progress(const std::shared_ptr<Run>& run, const WorkflowTaskProgress& progress);
    std::optional<TextApiRoute> resolve(const std::string& task) const;

    const int thread_limit_;
    RouteSource routes_;
    WorkflowTaskService tasks_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::condition_variable queued_;
    // The slots: the run of each project and kind.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Run>> runs_;
    // Every run not yet let go, quit ones included.
    std::vector<std::shared_ptr<Run>> live_;
    std::deque<std::shared_ptr<Run>> queue_;
    std::vector<std::thread> threads_;
    int idle_threads_ = 0;
    bool shutting_down_ = false;
    std::unique_ptr<RowWriter> writer_;
};

} // namespace zorvan
