#include "ui/source/story_archive_task_manager.h"

#include "services/project/workflow_task_service.h"
#include "services/source/story_context_service.h"
#include "ui/source/story_archive_worker.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRegularExpression>

#include <algorithm>

namespace zorvan {

namespace {

constexpr const char* STAGE_CODE = "READING_SOURCE";
// How long the program's exit waits for each build to end after asking it to stop.
constexpr int EXIT_WAIT_MS = 5000;

} // namespace

std::optional<std::pair<int, int>> archive_progress_counts(const QString& text) {
    static const QRegularExpression progress_line(QStringLiteral("档案分段进度\\s+(\\d+)/(\\d+)"),
                                                  QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = progress_line.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    bool ok_done = false;
    bool ok_total = false;
    const int done = match.captured(1).toInt(&ok_done);
    const int total = match.captured(2).toInt(&ok_total);
    if (!ok_done || !ok_total) {
        return std::nullopt;
    }
    return std::make_pair(done, total);
}

StoryArchiveTaskManager& StoryArchiveTaskManager::instance() {
    static QPointer<StoryArchiveTaskManager> manager;
    if (manager.isNull()) {
        manager = new StoryArchiveTaskManager(QCoreApplication::instance());
    }
    return *manager;
}

QString StoryArchiveTaskManager::key_of(const ProjectContext& ctx) {
    return QString::fromStdString(ctx.db_path.lexically_normal().string());
}

StoryArchiveTaskManager::StoryArchiveTaskManager(QObject* parent)
    : QObject(parent), tasks_(std::make_unique<WorkflowTaskService>()) {
    setObjectName(QStringLiteral("storyArchiveTaskManager"));
    if (auto* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { shutdown(EXIT_WAIT_MS); });
    }
}

StoryArchiveTaskManager::~StoryArchiveTaskManager() {
    shutdown(EXIT_WAIT_MS);
}

bool StoryArchiveTaskManager::start(const ProjectContext& ctx, const std::string& provider,
                                    const std::string& model, std::string api_key,
                                    std::shared_ptr<StoryContextService> service, int segment_count,
                                    int already_done, const std::string& task_id) {
    const QString key = key_of(ctx);
    if (runs_.count(key) > 0) {
        std::fill(api_key.begin(), api_key.end(), '\0');
        return false;
    }
    Run run;
    run.ctx = ctx;
    run.view.task_id = task_id;
    run.view.segment_count = segment_count;
    run.view.done = already_done;
    run.view.total = segment_count;
    run.worker = new StoryArchiveWorker(ctx, provider, model, api_key, std::move(service));
    std::fill(api_key.begin(), api_key.end(), '\0');
    StoryArchiveWorker* worker = run.worker;
    runs_.emplace(key, std::move(run));
    // The worker's reports arrive queued on this (the GUI) thread.
    connect(worker, &StoryArchiveWorker::status_changed, this,
            [this, key](const QString& text) { on_status(key, text); });
    connect(worker, &StoryArchiveWorker::completed, this,
            [this, key](int version) { on_completed(key, version); });
    connect(worker, &StoryArchiveWorker::failed, this,
            [this, key](const QString& message) { on_failed(key, message); });
    connect(worker, &StoryArchiveWorker::finished, this, [this, key] { on_finished(key); });
    worker->start();
    emit started(key);
    return true;
}

std::optional<StoryArchiveTaskManager::RunView>
StoryArchiveTaskManager::run_of(const ProjectContext& ctx) const {
    const auto found = runs_.find(key_of(ctx));
    if (found == runs_.end()) {
        return std::nullopt;
    }
    return found->second.view;
}

StoryArchiveWorker* StoryArchiveTaskManager::worker_of(const ProjectContext& ctx) const {
    const auto found = runs_.find(key_of(ctx));
    return found == runs_.end() ? nullptr : found->second.worker;
}

bool StoryArchiveTaskManager::wait(const ProjectContext& ctx, int ms) const {
    StoryArchiveWorker* worker = worker_of(ctx);
    return worker == nullptr || worker->wait(ms);
}

void StoryArchiveTaskManager::shutdown(int wait_ms) {
    for (auto& [key, run] : runs_) {
        run.worker->stop();
    }
    for (auto it = runs_.begin(); it != runs_.end();) {
        StoryArchiveWorker* worker = it->second.worker;
        if (worker->wait(wait_ms)) {
            delete worker;
            it = runs_.erase(it);
        } else {
            ++it; // still running: never destroy a running thread
        }
    }
}

void StoryArchiveTaskManager::on_status(const QString& key, const QString& text) {
    const auto found = runs_.find(key);
    if (found == runs_.end()) {
        return;
    }
    Run& run = found->second;
    run.view.last_status = text;
    WorkflowTaskProgress progress;
    progress.stage_code = STAGE_CODE;
    progress.stage_label = text.toStdString();
    if (const auto counts = archive_progress_counts(text)) {
        run.view.done = counts->first;
        run.view.total = counts->second;
        progress.current_count = counts->first;
        progress.succeeded_count = counts->first;
        progress.total_count = counts->second;
    }
    try {
        tasks_->update(run.ctx, run.view.task_id, progress);
    } catch (const std::exception&) {
        // Bookkeeping only: a failed mirror write must not stop the build.
    }
    emit status_changed(key, text);
}

void StoryArchiveTaskManager::on_completed(const QString& key, int version_no) {
    const auto found = runs_.find(key);
    if (found == runs_.end()) {
        return;
    }
    Run& run = found->second;
    run.view.done = run.view.total = std::max(1, run.view.segment_count);
    try {
        tasks_->finish(run.ctx, run.view.task_id, WorkflowTaskFinish{run.view.segment_count, 0});
    } catch (const std::exception&) {
    }
    emit completed(key, version_no);
}

void StoryArchiveTaskManager::on_failed(const QString& key, const QString& message) {
    const auto found = runs_.find(key);
    if (found == runs_.end()) {
        return;
    }
    try {
        tasks_->fail(found->second.ctx, found->second.view.task_id, message.toStdString());
    } catch (const std::exception&) {
    }
    emit failed(key, message);
}

void StoryArchiveTaskManager::on_finished(const QString& key) {
    const auto found = runs_.find(key);
    if (found == runs_.end()) {
        return;
    }
    found->second.worker->deleteLater();
    runs_.erase(found);
    emit finished(key);
}

} // namespace zorvan
