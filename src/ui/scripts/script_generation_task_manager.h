#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "services/scripts/script_batch_run.h"
#include "ui/shell/gui_relay.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

class ProjectTaskRunner;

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

// The GUI's view of the step-5 batches, one per project, which run on the project task runner of the
// services (it keeps their "SCRIPT_GENERATION" task rows, off the window's thread, and resolves their
// route and key). The manager keeps each batch's state for the pages and relays its reports, tagged with
// the project key, to every step-5 page on the GUI thread.
class ScriptGenerationTaskManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char* TASK_TYPE = script_batch::TASK_TYPE;

    // The batches run on `runner`; the process's runner when none is given.
    explicit ScriptGenerationTaskManager(QObject* parent = nullptr, ProjectTaskRunner* runner = nullptr);
    ~ScriptGenerationTaskManager() override;

    // "project id|canonical absolute project folder".
    static std::string project_key(const ProjectContext& ctx);
    static std::string eta_text(int seconds) { return script_batch::eta_text(seconds); }
    static std::string failure_summary(const std::vector<std::pair<int, std::string>>& failures) {
        return script_batch::failure_summary(failures);
    }

    bool is_active(const ProjectContext& ctx) const;
    std::optional<ScriptTaskState> state(const ProjectContext& ctx) const;
    // The operation ("generate" or "optimize") of every batch going on, one per project.
    std::vector<std::string> active_operations() const;

    // False, and nothing happens, when the project already has a batch. Otherwise the project counts as
    // busy at once; the task row is recorded off the window's thread, and the batch starts once it is
    // there (`started`). When the row cannot be recorded, the project is free again (`start_failed`).
    bool start(const ProjectContext& ctx, script_batch::Request request);
    // True while a batch accepted by start waits for its task row.
    bool is_starting(const ProjectContext& ctx) const;
    // Pause, resume and stop take effect on the batch at once (also before it has started); their row
    // writes follow the writes asked for before them.
    bool pause(const ProjectContext& ctx);
    bool resume(const ProjectContext& ctx);
    bool cancel(const ProjectContext& ctx);
    // At window close: stops every batch, waits up to wait_ms for them and forgets them; the rows are
    // left for recovery at the next opening. A batch still running afterwards ends on its own, unheard.
    void shutdown(int wait_ms = 5000);
    // Waits, at most wait_ms, until the row writes asked for so far are stored; true when they are.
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

private:
    struct Entry {
        ProjectContext ctx;
        ScriptTaskState state;
        bool stopping = false;
        // Waiting for its task row; the batch has not started.
        bool starting = false;
        std::uint64_t serial = 0; // tells this batch from the project's earlier and later ones
    };
    struct Outcome;
    // The entry of `key` when it is still the batch `serial`, else nothing (a batch let go at a shutdown).
    Entry* entry(const std::string& key, std::uint64_t serial);
    Entry* find(const ProjectContext& ctx);
    script_batch::Events events(const std::string& key, std::uint64_t serial);
    void on_progress(Entry& entry, const script_batch::Progress& progress);
    void on_finished(const std::string& key, std::uint64_t serial, const Outcome& outcome);

    ProjectTaskRunner& runner_;
    std::map<std::string, Entry> entries_;
    std::uint64_t serial_ = 0;
    GuiRelay relay_;
};

// The one manager of the process, created on the GUI thread at the first call.
ScriptGenerationTaskManager& script_generation_task_manager();

} // namespace zorvan
