/*
 * Connects the project task runner, whose callbacks arrive off the GUI thread, to Qt signals that
 * pages can follow. start() records an entry under the project key, hangs observers on the job and
 * hands it to the runner; the observers post back through the relay, and on_finished removes the
 * entry before it emits the outcome. Every posted report carries the key and a serial, and is
 * dropped when the entry is gone or belongs to a later job. The entries are read and changed on
 * the GUI thread, so they need no lock.
 */
#include "ui/planning/episode_balance_task_manager.h"

#include "services/planning/episode_plan_service.h"
#include "services/tasks/project_task_runner.h"
#include "ui/shell/background_call.h"

#include <QCoreApplication>
#include <QPointer>

#include <optional>

namespace zorvan {

namespace {

// The manager is a child of the application object and dies with it; the QPointer then turns null,
// so existing_episode_balance_task_manager() returns nothing instead of a dangling pointer.
QPointer<EpisodeBalanceTaskManager>& instance_pointer() {
    static QPointer<EpisodeBalanceTaskManager> manager;
    return manager;
}

} // namespace

EpisodeBalanceTaskManager& episode_balance_task_manager() {
    QPointer<EpisodeBalanceTaskManager>& manager = instance_pointer();
    if (manager.isNull()) {
        manager = new EpisodeBalanceTaskManager(QCoreApplication::instance());
    }
    return *manager;
}

EpisodeBalanceTaskManager* existing_episode_balance_task_manager() {
    return instance_pointer().data();
}

// How a job ended; kept on the runner's thread until the runner has let go of the job, so that a page
// hearing the end may start the next job at once.
struct EpisodeBalanceTaskManager::Outcome {
    std::optional<Json> result;
    std::optional<QString> failure;
    bool cancelled = false;
};

EpisodeBalanceTaskManager::EpisodeBalanceTaskManager(QObject* parent) : QObject(parent), relay_(this) {
    setObjectName(QStringLiteral("episodeBalanceTaskManager"));
    // The result crosses threads in a queued signal.
    static const int json_type = qRegisterMetaType<Json>("zorvan::Json");
    (void)json_type;
}

// Detached first, so that observers still held by a running job do not post to a manager that is
// being destroyed.
EpisodeBalanceTaskManager::~EpisodeBalanceTaskManager() {
    relay_.detach();
}

QString EpisodeBalanceTaskManager::project_key(const ProjectContext& project) {
    return QString::fromStdString(ProjectTaskRunner::project_key(project));
}

bool EpisodeBalanceTaskManager::is_active(const ProjectContext& project) const {
    return entries_.count(project_key(project)) > 0;
}

const EpisodeBalanceTaskManager::RunView*
EpisodeBalanceTaskManager::run(const ProjectContext& project) const {
    const auto found = entries_.find(project_key(project));
    return found == entries_.end() ? nullptr : &found->second;
}

QString EpisodeBalanceTaskManager::latest_status(const ProjectContext& project) const {
    const RunView* view = run(project);
    return view == nullptr ? QString() : view->latest_status;
}

// The key alone is not enough: if job 3 was let go by shutdown() and job 4 now runs for the same
// project, a late report of job 3 finds the entry but fails the serial test.
EpisodeBalanceTaskManager::RunView* EpisodeBalanceTaskManager::entry(const QString& key,
                                                                     std::uint64_t serial) {
    const auto found = entries_.find(key);
    return found == entries_.end() || found->second.serial != serial ? nullptr : &found->second;
}

bool EpisodeBalanceTaskManager::start(const ProjectContext& project,
                                      std::shared_ptr<EpisodePlanService> service,
                                      std::vector<int> candidate_episode_indices) {
    const QString key = project_key(project);
    if (entries_.count(key) > 0) {
        return false;
    }
    const std::uint64_t serial = ++serial_;
    RunView view;
    view.serial = serial;
    // Copied here because the vector itself is moved into the job below.
    view.candidate_episode_indices = candidate_episode_indices;
    view.latest_status = QString::fromUtf8(episode_balance::PREPARING);

    ProjectTaskJob job = episode_balance::job(std::move(service), std::move(candidate_episode_indices));
    const GuiRelay relay = relay_;
    const auto outcome = std::make_shared<Outcome>();
    job.observer.status = [relay, this, key, serial](const std::string& line) {
        relay.post([this, key, serial, text = QString::fromStdString(line)] {
            if (RunView* view = entry(key, serial)) {
                view->latest_status = text;
                emit status_changed(key, text);
            }
        });
    };
    // These three observers only fill the shared outcome; nothing reaches the pages until
    // `finished` posts it, which gives a job one end signal.
    job.observer.succeeded = [outcome](const Json& result) { outcome->result = result; };
    job.observer.failed = [outcome](const std::string& message) {
        outcome->failure = QString::fromStdString(message);
    };
    job.observer.cancelled = [outcome] { outcome->cancelled = true; };
    job.observer.finished = [relay, this, key, serial, outcome] {
        relay.post([this, key, serial, outcome] { on_finished(key, serial, *outcome); });
    };

    // Recorded before the runner is asked, so that even the earliest status report finds its
    // entry. A refusal or an exception takes the entry out again, otherwise is_active() would stay
    // true for a job that does not exist.
    entries_.emplace(key, std::move(view));
    bool accepted = false;
    try {
        accepted = ProjectTaskRunner::instance().start(project, std::move(job));
    } catch (...) {
        entries_.erase(key);
        throw;
    }
    if (!accepted) {
        entries_.erase(key);
    }
    return accepted;
}

bool EpisodeBalanceTaskManager::cancel(const ProjectContext& project) {
    const auto found = entries_.find(project_key(project));
    if (found == entries_.end()) {
        return false;
    }
    found->second.latest_status = QString::fromUtf8(STOPPING);
    ProjectTaskRunner::instance().stop(project, TASK_TYPE);
    return true;
}

void EpisodeBalanceTaskManager::shutdown(int wait_ms) {
    // The rows stay unfinished; opening the project next marks them recoverable. Later reports of these
    // jobs find no entry and are dropped.
    entries_.clear();
    ProjectTaskRunner::instance().quit_runs(TASK_TYPE, wait_ms);
}

void EpisodeBalanceTaskManager::on_finished(const QString& key, std::uint64_t serial,
                                            const Outcome& outcome) {
    if (entry(key, serial) != nullptr) {
        // Removed before the signal, because a slot may call start() for the same project at once
        // and would be refused while the entry exists.
        entries_.erase(key);
        if (outcome.cancelled) {
            emit cancelled(key);
        } else if (outcome.result) {
            emit succeeded(key, *outcome.result);
        } else {
            // Reached also when the job reported neither a result nor a message; the fixed text
            // then stands in.
            emit failed(key, outcome.failure.value_or(QStringLiteral("AI智能分集失败。")));
        }
    }
    // After the pages have taken the outcome: the trim holds the allocator while it runs.
    release_freed_memory(this);
}

} // namespace zorvan
