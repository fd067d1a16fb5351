#pragma once

#include "core/cancel_flag.h"
#include "core/json.h"
#include "services/project/project_context.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QThread;

namespace zorvan {

class EpisodeScriptService;
class WorkflowTaskService;

// The clock and polling interval of a batch; tests shorten the poll and move the clock.
struct ScriptWorkerTimings {
    std::chrono::milliseconds poll{200};
    std::function<double()> clock; // monotonic seconds; steady_clock when absent
};

// A set-and-wait flag shared by a worker and its pool (the resume flag: cleared means paused).
class ScriptWorkerEvent {
public:
    explicit ScriptWorkerEvent(bool set = false) : set_(set) {}
    void set();
    void clear();
    bool is_set() const;
    // True when the flag is set within `timeout`.
    bool wait(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool set_;
};

// One step-5 batch: makes sure the whole-story profile exists, then generates or optimises the given
// episodes, at most three at a time. The object lives on the GUI thread; its run happens on its own
// thread and its signals reach GUI-thread receivers queued. It is started once.
class ScriptGenerationWorker : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_CONCURRENT_EPISODES = 3;
    static constexpr const char* FATAL_SKIP_NOTE =
        "前序线路发生致命错误，本集尚未执行；问题处理后可单独重试。";

    ScriptGenerationWorker(const ProjectContext& ctx, std::vector<int> episode_indices, std::string api_key,
                           std::string provider, std::string model,
                           std::shared_ptr<EpisodeScriptService> service = nullptr,
                           std::string operation = "generate", Json optimization_guidance = Json::object(),
                           QObject* parent = nullptr);
    // Waits for the thread (the owner lets it end or cancels it first).
    ~ScriptGenerationWorker() override;

    void start();
    void pause();
    void resume();
    // Stops the batch: no further episode starts, running requests give up, a paused worker wakes.
    void cancel();
    bool is_running() const;
    bool was_started() const { return thread_ != nullptr; }
    // Waits up to `ms` for the thread to end; true when it has ended (or never started).
    bool wait(int ms);
    void set_timings(ScriptWorkerTimings timings) { timings_ = std::move(timings); }

    const ProjectContext& ctx() const { return ctx_; }
    const std::vector<int>& episode_indices() const { return episode_indices_; }
    const std::string& operation() const { return operation_; }
    const std::string& provider() const { return provider_; }
    const std::string& model() const { return model_; }
    // True once the worker no longer holds the API key.
    bool key_cleared() const;

signals:
    void context_started();
    void route_status(const QString& text);
    void context_ready(int profile_version);
    void context_failed(const QString& message);
    void episode_started(int episode);
    void episode_succeeded(int episode);
    void episode_failed(int episode, const QString& message);
    void progress(int finished, int total, int episode, int succeeded, int failed, int eta_seconds);
    void completed(int succeeded, int failed, bool cancelled);
    // The thread's own finished notice, delivered on the GUI thread.
    void finished();

private:
    struct JobResult {
        int episode = 0;
        bool ok = false;
        std::string message;
        bool fatal = false;
    };
    class Pool;

    void run();
    void run_batch();
    JobResult run_episode(int episode);
    double now() const;
    void clear_key();

    ProjectContext ctx_;
    std::vector<int> episode_indices_;
    std::string api_key_;
    std::string provider_;
    std::string model_;
    std::shared_ptr<EpisodeScriptService> service_;
    std::string operation_;
    Json guidance_;
    ScriptWorkerTimings timings_;

    ScriptWorkerEvent resume_{true};
    CancelFlag cancel_;
    std::atomic<bool> fatal_{false};
    mutable std::mutex key_lock_;
    QThread* thread_ = nullptr;
};

// What a freshly built step-5 page reads to reattach to a running batch.
struct ScriptTaskState {
    std::string task_id;
    std::string operation;
    std::vector<int> episode_indices;
    std::string status;
    bool paused = false;
    int finished = 0;
    int total = 0;
    int succeeded = 0;
    int failed = 0;
    int eta = 0;
    std::set<int> finished_indices;
    std::vector<std::pair<int, std::string>> failures;
    std::string context_failure;
    bool building_context = false;
};

// The process-wide owner of step-5 batches, one per project: keeps each batch's task row and state and
// relays its worker's signals, tagged with the project key, to every step-5 page. GUI thread only; every
// write of the rows (a start's new row, pause, resume, stop, the progress as episodes finish, the end) is
// stored by a writer thread of its own, in order, so that no click and no finished episode waits on the
// disk there.
class ScriptGenerationTaskManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char* TASK_TYPE = "SCRIPT_GENERATION";

    explicit ScriptGenerationTaskManager(QObject* parent = nullptr);
    ~ScriptGenerationTaskManager() override;

    // "project id|canonical absolute project folder".
    static std::string project_key(const ProjectContext& ctx);
    // "1分15秒", "1分00秒", "5秒".
    static std::string eta_text(int seconds);
    // "第{index}集：{message}" per failure, joined by "；".
    static std::string failure_summary(const std::vector<std::pair<int, std::string>>& failures);

    bool is_active(const ProjectContext& ctx) const;
    ScriptGenerationWorker* worker(const ProjectContext& ctx) const;
    std::optional<ScriptTaskState> state(const ProjectContext& ctx) const;
    // The operation ("generate" or "optimize") of every batch going on, one per project.
    std::vector<std::string> active_operations() const;

    // False, and nothing happens, when the project already has a batch. Otherwise the manager takes the
    // worker (deleted after its thread ends) and the project counts as busy at once; the task row is
    // recorded on the row writer, and the worker starts once it is there (`started`). When the row
    // cannot be recorded, the worker is deleted unstarted and the project is free again (`start_failed`).
    bool start(const ProjectContext& ctx, ScriptGenerationWorker* worker, const std::string& operation,
               const std::vector<int>& episode_indices);
    // True while a batch accepted by start waits for its task row.
    bool is_starting(const ProjectContext& ctx) const;
    // Pause, resume and stop take effect on the worker at once (also before it has started); their row
    // writes go to the row writer, after the writes queued before them.
    bool pause(const ProjectContext& ctx);
    bool resume(const ProjectContext& ctx);
    bool cancel(const ProjectContext& ctx);
    // At window close: stops every batch, waits up to wait_ms for each and forgets them; the rows are
    // left for recovery at the next opening.
    void shutdown(int wait_ms = 5000);
    // Waits, at most wait_ms, until the progress handed to the writer thread is stored; true when it is.
    bool wait_for_row_writes(int wait_ms = 5000);

signals:
    void started(const QString& key);
    void start_failed(const QString& key, const QString& message);
    void episode_started(const QString& key, int episode);
    void route_status(const QString& key, const QString& text);
    void context_started(const QString& key);
    void context_ready(const QString& key, int profile_version);
    void context_failed(const QString& key, const QString& message);
    void episode_succeeded(const QString& key, int episode);
    void episode_failed(const QString& key, int episode, const QString& message);
    void progress(const QString& key, int finished, int total, int episode, int succeeded, int failed,
                  int eta_seconds);
    void completed(const QString& key, int succeeded, int failed, bool cancelled);

private slots:
    void on_episode_started(int episode);
    void on_route_status(const QString& text);
    void on_context_started();
    void on_context_ready(int profile_version);
    void on_context_failed(const QString& message);
    void on_episode_succeeded(int episode);
    void on_episode_failed(int episode, const QString& message);
    void on_progress(int finished, int total, int episode, int succeeded, int failed, int eta_seconds);
    void on_completed(int succeeded, int failed, bool cancelled);

private:
    struct Entry {
        ProjectContext ctx;
        ScriptGenerationWorker* worker = nullptr;
        ScriptTaskState state;
        bool stopping = false;
        // Waiting for its task row; the worker has not started.
        bool starting = false;
        std::uint64_t start_serial = 0;
        // The row's id, set on the row writer once the row exists; the writes queued behind the
        // row's creation read it there.
        std::shared_ptr<std::string> row_id = std::make_shared<std::string>();
    };
    // The entry of the signal's sender, or nothing for a worker the manager no longer owns.
    Entry* sender_entry(QString* key = nullptr);
    // The row writer's answer to a start: the worker starts, or the entry goes.
    void on_row_created(const std::string& key, std::uint64_t serial, const std::string& row_id,
                        const QString& failure);
    // Writes the entry's task row now, after the writes still queued for it.
    template <class F> void row_write(const Entry& entry, F&& write);
    // Queues a write of the entry's task row for the writer thread.
    void row_write_later(
        const Entry& entry,
        std::function<void(const WorkflowTaskService&, const ProjectContext&, const std::string&)> write);

    // Queues a finished episode's progress write; while one of the same row still waits, the newer one
    // takes its place (a row shows the latest progress only), so a quick batch leaves no backlog for the
    // writes that wait for the queue.
    void progress_write_later(
        const Entry& entry,
        std::function<void(const WorkflowTaskService&, const ProjectContext&, const std::string&)> write);

    std::map<std::string, Entry> entries_;
    // One thread, so that the queued writes land in the order they were made.
    QThreadPool row_writer_;
    struct PendingProgress {
        ProjectContext ctx;
        std::function<void(const WorkflowTaskService&, const ProjectContext&, const std::string&)> write;
    };
    std::mutex progress_lock_;
    std::map<std::string, PendingProgress> pending_progress_; // by task id
    bool shutting_down_ = false;
    std::uint64_t start_serial_ = 0;
};

// The one manager of the process, created on the GUI thread at the first call.
ScriptGenerationTaskManager& script_generation_task_manager();

} // namespace zorvan
