/*
 * Starts step-1 archive builds on the project task runner and keeps one record per project
 * database while a build runs. Runner reports become closures posted through the relay, which
 * update the record and go out as signals. A record is made before the runner gets the job and
 * removed at the finished report, on a refusal or exception, or at shutdown. The map has no lock,
 * so calls belong on the GUI thread, where the reports arrive.
 */
#include "ui/source/story_archive_task_manager.h"

#include "services/project/workflow_task_service.h"
#include "services/source/story_archive_build.h"
#include "services/tasks/project_task_runner.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <functional>

namespace zorvan {

namespace {

constexpr const char* RUN_KIND = workflow_task::STORY_SOURCE_ARCHIVE;
// How long the program's exit waits for each build to end after asking it to stop.
constexpr int EXIT_WAIT_MS = 5000;

} // namespace

std::optional<std::pair<int, int>> archive_progress_counts(const QString& text) {
    return story_archive_progress_counts(text.toStdString());
}

// The QPointer turns null when the application deletes its child, so a later call builds a new
// manager instead of returning a dangling one.
StoryArchiveTaskManager& StoryArchiveTaskManager::instance() {
    static QPointer<StoryArchiveTaskManager> manager;
    if (manager.isNull()) {
        manager = new StoryArchiveTaskManager(QCoreApplication::instance());
    }
    return *manager;
}

QString StoryArchiveTaskManager::key_of(const ProjectContext& ctx) {
    // Normalising is purely textual: "a/./b.db" and "a/b.db" give one key, but two links to the
    // same file stay two keys.
    return QString::fromStdString(ctx.db_path.lexically_normal().string());
}

StoryArchiveTaskManager::StoryArchiveTaskManager(QObject* parent) : QObject(parent), relay_(this) {
    setObjectName(QStringLiteral("storyArchiveTaskManager"));
    if (auto* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { shutdown(EXIT_WAIT_MS); });
    }
}

StoryArchiveTaskManager::~StoryArchiveTaskManager() {
    shutdown(EXIT_WAIT_MS);
    relay_.detach();
}

bool StoryArchiveTaskManager::start(const ProjectContext& ctx, std::shared_ptr<StoryContextService> service,
                                    int segment_count, int already_done, const std::string& task_id) {
    const QString key = key_of(ctx);
    if (runs_.count(key) > 0) {
        return false;
    }
    // The runner reports on its own thread; each report comes here queued, in order, and is dropped once
    // this manager is gone.
    // A build quit at a shutdown leaves its slot at once; its late reports must not reach a newer build.
    const std::uint64_t serial = ++serial_;
    auto relay = [relay = relay_, this, key, serial](std::function<void(StoryArchiveTaskManager*)> report) {
        relay.post([this, key, serial, report = std::move(report)] {
            // If build 1 was quit and build 2 holds the key, a report with serial 1 is dropped.
            // The report may erase the record, so `found` must not be used after it.
            if (const auto found = runs_.find(key); found != runs_.end() && found->second.serial == serial) {
                report(this);
            }
        });
    };
    ProjectTaskJob job = story_archive_build(std::move(service), segment_count, task_id);
    job.observer.status = [relay, key](const std::string& line) {
        relay([key, text = QString::fromStdString(line)](StoryArchiveTaskManager* m) {
            m->on_status(key, text);
        });
    };
    job.observer.succeeded = [relay, key](const Json& result) {
        const int version = static_cast<int>(result.value("version_no", 0LL));
        relay([key, version](StoryArchiveTaskManager* m) {
            RunView& view = m->runs_.at(key).view;
            // 12 segments end as 12 of 12 and 0 segments as 1 of 1, so the total is not left at 0.
            view.done = view.total = std::max(1, view.segment_count);
            emit m->completed(key, version);
        });
    };
    job.observer.failed = [relay, key](const std::string& message) {
        relay([key, text = QString::fromStdString(message)](StoryArchiveTaskManager* m) {
            emit m->failed(key, text);
        });
    };
    job.observer.finished = [relay, key] {
        relay([key](StoryArchiveTaskManager* m) { m->on_finished(key); });
    };

    Run run;
    run.serial = serial;
    run.ctx = ctx;
    run.view.task_id = task_id;
    run.view.segment_count = segment_count;
    run.view.done = already_done;
    run.view.total = segment_count;
    // Recorded before the runner can report, since a report without a record is dropped; a refusal
    // or exception below takes it out again, leaving the project free to start.
    runs_.emplace(key, std::move(run));
    bool accepted = false;
    try {
        accepted = ProjectTaskRunner::instance().start(ctx, std::move(job));
    } catch (...) {
        runs_.erase(key);
        throw;
    }
    if (!accepted) {
        runs_.erase(key);
        return false;
    }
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

const StoryArchiveTaskManager::RunView* StoryArchiveTaskManager::running(const ProjectContext& ctx) const {
    const auto found = runs_.find(key_of(ctx));
    // Map nodes do not move, so the pointer survives other projects' builds coming and going; it
    // dangles once on_finished or shutdown removes this record.
    return found == runs_.end() ? nullptr : &found->second.view;
}

bool StoryArchiveTaskManager::wait(const ProjectContext& ctx, int ms) const {
    // Asks the runner, not the records: after true, running() can still return the build until its
    // queued finished report is handled.
    return ProjectTaskRunner::instance().wait(ctx, RUN_KIND, ms);
}

void StoryArchiveTaskManager::shutdown(int wait_ms) {
    // The rows stay as they are; the next opening of each project recovers them.
    ProjectTaskRunner::instance().quit_runs(RUN_KIND, wait_ms);
    // Reports of these builds that are still queued now fail the relay's lookup and emit nothing.
    runs_.clear();
}

void StoryArchiveTaskManager::on_status(const QString& key, const QString& text) {
    const auto found = runs_.find(key);
    if (found == runs_.end()) {
        return;
    }
    RunView& view = found->second.view;
    view.last_status = text;
    // A line without counts keeps the previous ones; one with 3 and 12 makes the view 3 of 12.
    if (const auto counts = archive_progress_counts(text)) {
        view.done = counts->first;
        view.total = counts->second;
    }
    emit status_changed(key, text);
}

void StoryArchiveTaskManager::on_finished(const QString& key) {
    const auto found = runs_.find(key);
    if (found == runs_.end()) {
        return;
    }
    // Removed before the signal, so a slot already gets null from running() and may start a new
    // build of the project.
    runs_.erase(found);
    emit finished(key);
}

} // namespace zorvan
