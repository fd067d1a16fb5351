#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/shell/json_metatype.h"

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <string>

namespace zorvan {

class EpisodeBalanceWorker;
class WorkflowTaskService;

// The process-wide owner of the step-4 model jobs, at most one per project: the job belongs to the
// manager, not to the page that started it, so it goes on while the user visits other steps, and every
// step-4 page built meanwhile follows it through the relayed signals (tagged with the project key; a page
// keeps only its own project's). Each run is mirrored into one WorkflowTask row of type
// "AI_EPISODE_BALANCE"; a window close stops the jobs with a bounded wait and leaves their rows for the
// recovery at the next opening of the project.
class EpisodeBalanceTaskManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char* TASK_TYPE = "AI_EPISODE_BALANCE";
    static constexpr const char* TASK_NAME = "AI智能分集";
    static constexpr const char* STAGE_CODE = "AI_PLANNING";
    static constexpr const char* PREPARING = "正在准备AI智能分集";
    static constexpr const char* STOPPING = "正在安全停止AI分集";
    // The property that carries a worker's project key.
    static constexpr const char* KEY_PROPERTY = "balanceProjectKey";

    // The project id, "|" and the project folder's absolute path with links resolved.
    static QString project_key(const ProjectContext& project);

    bool is_active(const ProjectContext& project) const;
    // True while any project has a job.
    bool has_jobs() const { return !entries_.empty(); }
    EpisodeBalanceWorker* worker(const ProjectContext& project) const;
    // The entry's latest status text; empty without an entry.
    QString latest_status(const ProjectContext& project) const;
    // Records the task row and starts the worker; false, with nothing started or recorded, when the
    // project already has a job (the worker is then dropped, its key wiped).
    bool start(const ProjectContext& project, std::unique_ptr<EpisodeBalanceWorker> worker);
    // Asks the project's job to stop; the entry stays until the worker reports its end.
    bool cancel(const ProjectContext& project);
    // Window close: stops every job and waits at most `wait_ms` for each; the rows stay unfinished.
    // A worker still running afterwards is let go, never destroyed while it runs.
    void shutdown(int wait_ms = 5000);

signals:
    void status_changed(const QString& key, const QString& text);
    void succeeded(const QString& key, const zorvan::Json& result);
    void failed(const QString& key, const QString& text);
    void cancelled(const QString& key);

private:
    friend EpisodeBalanceTaskManager& episode_balance_task_manager();
    explicit EpisodeBalanceTaskManager(QObject* parent);
    ~EpisodeBalanceTaskManager() override;

    struct Entry {
        ProjectContext project;
        EpisodeBalanceWorker* worker = nullptr;
        std::string task_id;
        QString latest_status;
    };

    QString sender_key() const;
    std::map<QString, Entry>::iterator sender_entry();
    void on_status(const QString& text);
    void on_succeeded(const zorvan::Json& result);
    void on_failed(const QString& text);
    void on_cancelled();

    std::map<QString, Entry> entries_;
    bool shutting_down_ = false;
    std::unique_ptr<WorkflowTaskService> tasks_;
};

// The one manager of the process, created at the first call (on the GUI thread).
EpisodeBalanceTaskManager& episode_balance_task_manager();
// The manager when one has been created, else nothing.
EpisodeBalanceTaskManager* existing_episode_balance_task_manager();

} // namespace zorvan
