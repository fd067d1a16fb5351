#pragma once

#include "core/json.h"
#include "services/planning/episode_balance_run.h"
#include "services/project/project_context.h"
#include "ui/shell/gui_relay.h"
#include "ui/shell/json_metatype.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zorvan {

class EpisodePlanService;

// The GUI's view of the step-4 model jobs, at most one per project, which run on the project task runner
// of the services (it keeps their "AI_EPISODE_BALANCE" task rows and resolves their route and key). A job
// belongs to the runner, not to the page that started it: it goes on while the user visits other steps,
// and every step-4 page built meanwhile follows it through the relayed signals (tagged with the project
// key; a page keeps only its own project's). A window close stops the jobs with a bounded wait and leaves
// their rows for the recovery at the next opening of the project.
class EpisodeBalanceTaskManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char* TASK_TYPE = episode_balance::TASK_TYPE;
    static constexpr const char* STOPPING = episode_balance::STOPPING;

    // What a page needs to follow a running job.
    struct RunView {
        std::uint64_t serial = 0; // tells this job from the project's earlier and later ones
        std::vector<int> candidate_episode_indices;
        QString latest_status;
    };

    // The project id, "|" and the project folder's absolute path with links resolved.
    static QString project_key(const ProjectContext& project);

    bool is_active(const ProjectContext& project) const;
    // True while any project has a job.
    bool has_jobs() const { return !entries_.empty(); }
    // The project's job until its outcome has been relayed, else nothing.
    const RunView* run(const ProjectContext& project) const;
    // The job's latest status text; empty without a job.
    QString latest_status(const ProjectContext& project) const;
    // Starts the job on the runner (a re-plan of the candidate window `candidate_episode_indices` when
    // given); false, with nothing started or recorded, when the project already has a job.
    bool start(const ProjectContext& project, std::shared_ptr<EpisodePlanService> service,
               std::vector<int> candidate_episode_indices = {});
    // Asks the project's job to stop; the job stays until its end is relayed.
    bool cancel(const ProjectContext& project);
    // Window close: stops every job and waits at most `wait_ms` for them; the rows stay unfinished. A job
    // still running afterwards ends on its own, unheard.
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

    struct Outcome;
    // The entry of `key` when it is still the job `serial`, else nothing (a job let go at a shutdown).
    RunView* entry(const QString& key, std::uint64_t serial);
    void on_finished(const QString& key, std::uint64_t serial, const Outcome& outcome);

    std::map<QString, RunView> entries_;
    std::uint64_t serial_ = 0;
    GuiRelay relay_;
};

// The one manager of the process, created at the first call (on the GUI thread).
EpisodeBalanceTaskManager& episode_balance_task_manager();
// The manager when one has been created, else nothing.
EpisodeBalanceTaskManager* existing_episode_balance_task_manager();

} // namespace zorvan
