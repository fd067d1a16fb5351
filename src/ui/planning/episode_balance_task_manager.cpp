#include "ui/planning/episode_balance_task_manager.h"

#include "core/errors.h"
#include "core/system_messages.h"
#include "services/project/workflow_task_service.h"
#include "ui/planning/episode_balance_worker.h"
#include "ui/shell/background_call.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVariant>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace zorvan {

namespace {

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

EpisodeBalanceTaskManager::EpisodeBalanceTaskManager(QObject* parent)
    : QObject(parent), tasks_(std::make_unique<WorkflowTaskService>()) {
    setObjectName(QStringLiteral("episodeBalanceTaskManager"));
}

// Workers still running keep themselves alive until their threads end; nothing here may destroy them.
EpisodeBalanceTaskManager::~EpisodeBalanceTaskManager() = default;

QString EpisodeBalanceTaskManager::project_key(const ProjectContext& project) {
    std::error_code ec;
    std::filesystem::path folder =
        std::filesystem::weakly_canonical(std::filesystem::absolute(project.root), ec);
    if (ec) {
        folder = std::filesystem::absolute(project.root).lexically_normal();
    }
    return QString::fromStdString(project.project_id + "|" + folder.string());
}

bool EpisodeBalanceTaskManager::is_active(const ProjectContext& project) const {
    return entries_.count(project_key(project)) > 0;
}

EpisodeBalanceWorker* EpisodeBalanceTaskManager::worker(const ProjectContext& project) const {
    const auto found = entries_.find(project_key(project));
    return found == entries_.end() ? nullptr : found->second.worker;
}

QString EpisodeBalanceTaskManager::latest_status(const ProjectContext& project) const {
    const auto found = entries_.find(project_key(project));
    return found == entries_.end() ? QString() : found->second.latest_status;
}

bool EpisodeBalanceTaskManager::start(const ProjectContext& project,
                                      std::unique_ptr<EpisodeBalanceWorker> worker) {
    shutting_down_ = false;
    const QString key = project_key(project);
    if (!worker || entries_.count(key) > 0) {
        return false;
    }
    Json payload = Json::object();
    payload["restart_required"] = true;
    const db::WorkflowTask task = tasks_->create(project, TASK_TYPE, TASK_NAME, 1, payload);
    tasks_->start(project, task.id, STAGE_CODE, PREPARING);

    EpisodeBalanceWorker* running = worker.release();
    Entry entry;
    entry.project = project;
    entry.worker = running;
    entry.task_id = task.id;
    entry.latest_status = QString::fromUtf8(PREPARING);
    entries_.emplace(key, std::move(entry));

    running->setProperty(KEY_PROPERTY, key);
    connect(running, &EpisodeBalanceWorker::status_changed, this, &EpisodeBalanceTaskManager::on_status);
    connect(running, &EpisodeBalanceWorker::succeeded, this, &EpisodeBalanceTaskManager::on_succeeded);
    connect(running, &EpisodeBalanceWorker::failed, this, &EpisodeBalanceTaskManager::on_failed);
    connect(running, &EpisodeBalanceWorker::cancelled, this, &EpisodeBalanceTaskManager::on_cancelled);
    // The worker outlives its entry until its thread has ended, also after a shutdown.
    connect(running, &EpisodeBalanceWorker::finished, running, &QObject::deleteLater);
    connect(running, &EpisodeBalanceWorker::finished, this, [this] { release_freed_memory(this); });
    running->start();
    return true;
}

bool EpisodeBalanceTaskManager::cancel(const ProjectContext& project) {
    const auto found = entries_.find(project_key(project));
    if (found == entries_.end()) {
        return false;
    }
    Entry& entry = found->second;
    try {
        tasks_->request_stop(entry.project, entry.task_id);
    } catch (const std::exception&) {
        // A row that is stopping already refuses a second request; the flag below is what counts.
    }
    entry.latest_status = QString::fromUtf8(STOPPING);
    entry.worker->cancel();
    return true;
}

void EpisodeBalanceTaskManager::shutdown(int wait_ms) {
    shutting_down_ = true;
    std::vector<Entry> current;
    for (const auto& [key, entry] : entries_) {
        current.push_back(entry);
    }
    for (const Entry& entry : current) {
        try {
            tasks_->request_stop(entry.project, entry.task_id);
        } catch (const std::exception&) {
            // A row that is stopping already refuses a second request; the workers are stopped below.
        }
        entry.worker->cancel();
        entry.worker->request_interruption();
    }
    for (const Entry& entry : current) {
        entry.worker->wait(std::max(0, wait_ms));
    }
    // The rows stay unfinished; opening the project next marks them recoverable. Later reports of these
    // workers find no entry and are dropped.
    entries_.clear();
}

QString EpisodeBalanceTaskManager::sender_key() const {
    const QObject* from = sender();
    return from ? from->property(KEY_PROPERTY).toString() : QString();
}

std::map<QString, EpisodeBalanceTaskManager::Entry>::iterator EpisodeBalanceTaskManager::sender_entry() {
    const QObject* from = sender();
    const auto found = entries_.find(sender_key());
    // A worker let go at shutdown may still report after a new run of its project has started: only the
    // entry's own worker speaks for it.
    if (found == entries_.end() || found->second.worker != from) {
        return entries_.end();
    }
    return found;
}

void EpisodeBalanceTaskManager::on_status(const QString& text) {
    const QString key = sender_key();
    const auto found = sender_entry();
    if (found == entries_.end()) {
        return;
    }
    Entry& entry = found->second;
    entry.latest_status = text;
    WorkflowTaskProgress progress;
    progress.stage_code = STAGE_CODE;
    progress.stage_label = text.toStdString();
    try {
        tasks_->update(entry.project, entry.task_id, progress);
    } catch (const std::exception&) {
        // Bookkeeping only: the run goes on.
    }
    emit status_changed(key, text);
}

void EpisodeBalanceTaskManager::on_succeeded(const Json& result) {
    const QString key = sender_key();
    const auto found = sender_entry();
    if (found == entries_.end()) {
        return;
    }
    const Entry entry = found->second;
    entries_.erase(found);
    try {
        tasks_->finish(entry.project, entry.task_id, WorkflowTaskFinish{1, 0});
    } catch (const std::exception& e) {
        log_failure("marking the balance task finished", e);
    }
    emit succeeded(key, result);
}

void EpisodeBalanceTaskManager::on_failed(const QString& text) {
    const QString key = sender_key();
    const auto found = sender_entry();
    if (found == entries_.end()) {
        return;
    }
    const Entry entry = found->second;
    entries_.erase(found);
    try {
        tasks_->fail(entry.project, entry.task_id, text.toStdString());
    } catch (const std::exception& e) {
        log_failure("marking the balance task failed", e);
    }
    emit failed(key, text);
}

void EpisodeBalanceTaskManager::on_cancelled() {
    const QString key = sender_key();
    const auto found = sender_entry();
    if (found == entries_.end()) {
        return;
    }
    const Entry entry = found->second;
    entries_.erase(found);
    if (!shutting_down_) {
        try {
            WorkflowTaskFinish finish;
            finish.cancelled = true;
            tasks_->finish(entry.project, entry.task_id, finish);
        } catch (const std::exception& e) {
            log_failure("marking the balance task cancelled", e);
        }
    }
    emit cancelled(key);
}

} // namespace zorvan
