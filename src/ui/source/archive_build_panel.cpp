/*
 * Starts the build of a project's basic story archive and shows its progress in a bar and a status
 * line. A build runs either in this program, where the task manager's signals drive the panel
 * while attached_ is true, or in another copy of the program, where a timer polls the task row
 * named by task_id_. The static start procedure makes every check before a row is opened, and
 * start_build turns its outcome into a status line. When no build runs, the stored archive
 * supplies the line. archive_read_ is shared by the readers and set_status, so that a slow
 * background read cannot overwrite a newer line.
 */
#include "ui/source/archive_build_panel.h"

#include "core/errors.h"
#include "core/system_messages.h"
#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/project/workflow_task_service.h"
#include "services/source/story_context_service.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/status_line_area.h"
#include "ui/source/archive_quality_line.h"
#include "ui/source/story_archive_task_manager.h"

#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace zorvan {

namespace {

// Rows are created, looked up as active and polled under this one type, so all those calls have to
// use the same string or a running build would not be found.
const QString ARCHIVE_BUILD_TASK_TYPE = QStringLiteral("STORY_SOURCE_ARCHIVE");
// A prefix: the reason for the failure is appended directly after it.
const QString ARCHIVE_NOT_FINISHED =
    QStringLiteral("原著基础档案本次未完成；已成功的分段均已保存。下次会从失败段继续。原因：");

} // namespace

// Style sheets handed to set_status as its look. In this panel blue goes with a running build,
// amber with a ready archive, red with a failure and grey with a missing key.
const QString ArchiveBuildPanel::STATUS_BLUE = QStringLiteral("color: #2459a9;");
const QString ArchiveBuildPanel::STATUS_GREY = QStringLiteral("color: #667085;");
const QString ArchiveBuildPanel::STATUS_GREEN = QStringLiteral("color: #137333; font-weight: 700;");
const QString ArchiveBuildPanel::STATUS_AMBER = QStringLiteral("color: #9a6700; font-weight: 700;");
const QString ArchiveBuildPanel::STATUS_RED = QStringLiteral("color: #b42318;");

// The panel is a child of the page, and because it is a QObject and not a widget, the bar, label
// and area are parented to the page instead. Nothing is read or connected here: the page still has
// to call place and connect_to_builds.
ArchiveBuildPanel::ArchiveBuildPanel(const ProjectContext& ctx, std::shared_ptr<StoryContextService> stories,
                                     std::shared_ptr<WorkflowTaskService> tasks, QWidget* page)
    : QObject(page), ctx_(ctx), stories_(std::move(stories)), tasks_(std::move(tasks)) {
    setObjectName(QStringLiteral("archiveBuildPanel"));
    progress_ = theme::style_progress_bar(new QProgressBar(page));
    progress_->setObjectName(QStringLiteral("archiveProgress"));
    progress_->setRange(0, 1);
    progress_->setValue(0);
    // Qt fills in value, maximum and percentage: 3 of 8 segments shows 3/8 and 37%.
    progress_->setFormat(QStringLiteral("建档进度：%v/%m段（%p%）"));
    progress_->hide();

    status_label_ = new QLabel(page);
    status_label_->setObjectName(QStringLiteral("archiveStatus"));
    // Status texts carry error messages, so anything that looks like markup must appear literally
    // and not be rendered.
    status_label_->setTextFormat(Qt::PlainText);
    status_label_->setWordWrap(true);
    status_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status_area_ = new StatusLineArea(status_label_, QStringLiteral("archiveStatusArea"), page);
    // Label and area are hidden separately, and show_status_text shows both again; showing only
    // one would leave the line invisible.
    status_label_->hide();
    status_area_->hide();
}

void ArchiveBuildPanel::place(QVBoxLayout* body) {
    body->addWidget(progress_);
    body->addWidget(status_area_);
}

// One interval for all panels, returned by reference so that it can be changed. A timer already
// running keeps its old interval until follow_task_row or resume_following starts it again.
int& ArchiveBuildPanel::follow_interval_ms() {
    static int interval = 1000;
    return interval;
}

QWidget* ArchiveBuildPanel::status_line() const {
    return status_area_;
}

// Null until the panel has attached, even if the manager already runs a build of this project. The
// pointer belongs to the manager, so ask again instead of keeping it.
const StoryArchiveTaskManager::RunView* ArchiveBuildPanel::run() const {
    return attached_ ? StoryArchiveTaskManager::instance().running(ctx_) : nullptr;
}

void ArchiveBuildPanel::show_progress(int done, int total) {
    // A range of 0 to 0 would turn the bar into Qt's busy animation, so a total of 0 becomes 0 to
    // 1. The range goes first because QProgressBar ignores a value outside its range: 12 of 40 set
    // on the initial 0 to 1 bar would be lost.
    progress_->setRange(0, std::max(1, total));
    progress_->setValue(done);
    progress_->show();
}

// For lines that report a new state. Progress ticks use show_status_text instead, which keeps the
// colour, leaves archive_read_ alone and emits no status_set, so the page is not asked to bring
// the line into view at each tick.
void ArchiveBuildPanel::set_status(const QString& text, const QString& look) {
    // Newer than any stored state still being read.
    ++archive_read_;
    status_pending_ = false;
    status_label_->setStyleSheet(look);
    // The line is often visible already: take the new colour through the theme now, not at the next show.
    if (const theme::ThemeRuntime* runtime = theme::theme_runtime()) {
        runtime->apply_widget(status_label_);
    }
    show_status_text(text);
    emit status_set();
}

void ArchiveBuildPanel::show_status_text(const QString& text) {
    status_label_->setText(text);
    status_label_->show();
    status_area_->show();
    status_area_->refit();
}

// Mirrors progress into the task row, if there is one. Failures are swallowed, so a caller cannot
// tell whether the row was written.
void ArchiveBuildPanel::update_task(const WorkflowTaskProgress& progress) {
    if (!task_id_) {
        return;
    }
    try {
        tasks_->update(ctx_, *task_id_, progress);
    } catch (const std::exception&) {
        // Bookkeeping only: a failed mirror write must not stop the job the user is watching.
    }
}

void ArchiveBuildPanel::connect_to_builds() {
    // The manager is shared by all projects, so each handler compares the key before it acts. The
    // connections have the panel as context and end with it. A second call of this method would
    // connect the lambdas again and handle every signal twice.
    StoryArchiveTaskManager& manager = StoryArchiveTaskManager::instance();
    const QString key = StoryArchiveTaskManager::key_of(ctx_);
    // Every page of the project hears the project's build, whichever page started it and whenever this
    // page was built.
    connect(&manager, &StoryArchiveTaskManager::started, this, [this, key](const QString& k) {
        // Not tied to attached_, unlike the other four signals, because this is the one that sets
        // it.
        if (k == key) {
            attach_to_build();
        }
    });
    connect(&manager, &StoryArchiveTaskManager::status_changed, this,
            [this, key](const QString& k, const QString& t) {
                if (k == key && attached_) {
                    on_status(t);
                }
            });
    connect(&manager, &StoryArchiveTaskManager::completed, this, [this, key](const QString& k, int version) {
        // Needs attached_ still set, so completed and failed have to arrive before finished, which
        // clears it.
        if (k == key && attached_) {
            on_completed(version);
        }
    });
    connect(&manager, &StoryArchiveTaskManager::failed, this,
            [this, key](const QString& k, const QString& m) {
                if (k == key && attached_) {
                    on_failed(m);
                }
            });
    connect(&manager, &StoryArchiveTaskManager::finished, this, [this, key](const QString& k) {
        if (k == key && attached_) {
            on_finished();
        }
    });
    // A build already under way sent its started signal before this panel was connected, so it is
    // attached by hand. The task row is then not looked at, as the manager reports the build
    // itself.
    if (manager.run_of(ctx_)) {
        attach_to_build();
        return;
    }
    // A build of another copy of the program writes only the task row: follow that.
    try {
        if (const auto active = tasks_->active(ctx_, ARCHIVE_BUILD_TASK_TYPE.toStdString())) {
            follow_task_row(*active);
            set_status(QStringLiteral("原著基础档案正在后台建立：%1/%2段")
                           .arg(active->current_count)
                           .arg(active->total_count),
                       STATUS_BLUE);
        }
    } catch (const std::exception&) {
        // The stored archive state shown at construction stays.
    }
}

// Takes over the state of the manager's run. It may be called again for the same run, since it
// only copies the current values, and it does nothing when the manager has no run for the project.
void ArchiveBuildPanel::attach_to_build() {
    const auto run = StoryArchiveTaskManager::instance().run_of(ctx_);
    if (!run) {
        return;
    }
    // The manager's signals replace the poll; two sources must not write the same bar and line.
    stop_following();
    attached_ = true;
    task_id_ = run->task_id;
    segment_count_ = run->segment_count;
    show_progress(run->done, run->total);
    emit build_running(true);
    // A page opened in the middle of a build shows the last reported line at once; before the
    // first report a line is made from the counts.
    set_status(
        run->last_status.isEmpty()
            ? QStringLiteral("原著基础档案正在后台建立：%1/%2段").arg(run->done).arg(run->segment_count)
            : run->last_status,
        STATUS_BLUE);
}

// Leaves attached_ false, which is what keeps the poll going. The timer is made on first use and
// reused, so its timeout is connected only once; starting it while it runs just restarts the
// interval.
void ArchiveBuildPanel::follow_task_row(const db::WorkflowTask& task) {
    task_id_ = task.id;
    show_progress(task.current_count, task.total_count);
    if (follow_timer_ == nullptr) {
        follow_timer_ = new QTimer(this);
        connect(follow_timer_, &QTimer::timeout, this, [this] { poll_followed_task(); });
    }
    follow_timer_->start(follow_interval_ms());
}

void ArchiveBuildPanel::stop_following() {
    if (follow_timer_ != nullptr) {
        follow_timer_->stop();
    }
}

// task_id_ is kept, so resume_following can pick up the same row.
void ArchiveBuildPanel::pause_following() {
    stop_following();
}

void ArchiveBuildPanel::resume_following() {
    // Polls again only if a row was being followed and has not ended: poll_followed_task clears
    // task_id_ at the end, and an attached panel hears the manager instead.
    if (follow_timer_ != nullptr && task_id_ && !attached_) {
        follow_timer_->start(follow_interval_ms());
    }
}

// One tick of following. While the row is active it updates the bar and line; otherwise it stops
// the timer, forgets the row and shows the result. Following emits no build_running, so its end
// emits none either.
void ArchiveBuildPanel::poll_followed_task() {
    if (attached_ || !task_id_) {
        stop_following();
        return;
    }
    std::optional<db::WorkflowTask> row;
    try {
        // Asks for the latest row and not the active one, because a row that has ended must still
        // be readable for its status and error.
        row = tasks_->latest(ctx_, ARCHIVE_BUILD_TASK_TYPE.toStdString());
    } catch (const std::exception&) {
        return; // a busy database is asked again at the next tick
    }
    if (row && row->id == *task_id_ && workflow_task::ACTIVE_STATUSES.count(row->status) > 0) {
        progress_->setRange(0, std::max(1, row->total_count));
        progress_->setValue(row->current_count);
        const QString stage = QString::fromStdString(row->stage_label);
        // A stage label without counts leaves the line shown as it is, while the bar still follows
        // the row's own numbers.
        if (archive_progress_counts(stage)) {
            show_status_text(stage);
        }
        return;
    }
    // The followed build has ended (or a newer one replaced it): show what it left.
    stop_following();
    task_id_.reset();
    if (row && row->status == workflow_task::FAILED) {
        set_status(ARCHIVE_NOT_FINISHED + QString::fromStdString(row->error_summary.value_or("")),
                   STATUS_RED);
        return;
    }
    // Any end other than a failure, a missing row included, is shown from the stored archive. Only
    // a completed row also tells the page that the dossier changed.
    refresh_status();
    if (row && row->status == workflow_task::COMPLETED) {
        emit archive_completed();
    }
}

// Creates the row, marks it started and then starts the build, in that order, because the manager
// is given the row's id. A refusal by the manager is not an exception: it comes back as started
// false, and the caller closes the row.
ArchiveBuildPanel::Handed ArchiveBuildPanel::hand_to_manager(const ProjectContext& ctx,
                                                             WorkflowTaskService& tasks,
                                                             std::shared_ptr<StoryContextService> stories,
                                                             int segment_count, int already_done) {
    Handed handed;
    try {
        const db::WorkflowTask task =
            tasks.create(ctx, ARCHIVE_BUILD_TASK_TYPE.toStdString(), "建立原著基础档案", segment_count,
                         Json{{"segment_count", segment_count}});
        // Stored at once, so that the handler below knows which row to close if a later step
        // throws.
        handed.task_id = task.id;
        tasks.start(ctx, task.id, "READING_SOURCE", "正在按完整原文建立基础档案");
        // The manager owns the build (it outlives the page); its start signal attaches the pages.
        handed.started = StoryArchiveTaskManager::instance().start(ctx, std::move(stories), segment_count,
                                                                   already_done, task.id);
    } catch (const std::exception& error) {
        // Nothing was started: never leave the row active.
        if (!handed.task_id.empty()) {
            try {
                tasks.fail(ctx, handed.task_id, user_message(error));
            } catch (const std::exception&) {
                // The caller reports the first failure, which says more than this one.
            }
        }
        // Rethrows the first error, even if closing the row threw as well, since that inner
        // exception has been dealt with by now.
        throw;
    }
    return handed;
}

// Touches no panel, so it can be used without one. The checks run in order and the first that
// applies returns before any row is opened or before_hand_over is called. Exceptions derived from
// std::exception do not leave it but become the outcome Failed with its text.
ArchiveBuildPanel::Start ArchiveBuildPanel::start(const ProjectContext& ctx,
                                                  std::shared_ptr<StoryContextService> stories,
                                                  WorkflowTaskService& tasks, int segment_count,
                                                  const std::function<void(int)>& before_hand_over) {
    Start start;
    try {
        if (StoryArchiveTaskManager::instance().running(ctx) != nullptr) {
            start.outcome = Start::Outcome::Running;
            return start;
        }
        if (auto active = tasks.active(ctx, ARCHIVE_BUILD_TASK_TYPE.toStdString())) {
            start.outcome = Start::Outcome::Following;
            start.active = std::move(active);
            return start;
        }
        start.archive = stories->get_original_archive(ctx, true);
        if (start.archive && StoryContextService::READY_STATUSES.count(start.archive->status) > 0) {
            start.outcome = Start::Outcome::Ready;
            return start;
        }
        AiCredentialService credentials;
        const std::string provider = AiRoutePreferenceService().get_provider();
        if (!has_preferred_route(credentials, "story_context", provider)) {
            start.outcome = Start::Outcome::NoRoute;
            // The key may well be saved: the keyring could not be read. Never call that "no key".
            if (const auto& failure = credentials.last_vault_failure()) {
                start.route_failure =
                    QString::fromStdString(AiCredentialService::vault_failure_text(*failure, provider));
            }
            return start;
        }
        // An unfinished build of the same text resumes from its saved segments.
        start.already_done = start.archive ? std::max(0, start.archive->completed_segment_count) : 0;
        // The callback is optional, and calling an empty std::function would throw.
        if (before_hand_over) {
            before_hand_over(start.already_done);
        }
        // stories is given away here, so it must not be used after this call.
        const Handed handed =
            hand_to_manager(ctx, tasks, std::move(stories), segment_count, start.already_done);
        start.task_id = handed.task_id;
        if (!handed.started) {
            // Not reachable on the GUI thread after the check above; never leave the row active.
            try {
                tasks.fail(ctx, handed.task_id, "当前项目已有建档请求正在运行，未重复调用 API。");
            } catch (const std::exception& e) {
                log_failure("marking the archive task failed", e);
            }
        }
        start.outcome = Start::Outcome::Started;
    } catch (const std::exception& error) {
        // Nothing was started (hand_to_manager closed any row it opened).
        start.outcome = Start::Outcome::Failed;
        start.error = failure_text(error);
    }
    return start;
}

// Runs the shared start procedure with the panel's services and reports each outcome on the status
// line. Only the callback emits build_running(true), so the outcomes that return before it have no
// save to release.
void ArchiveBuildPanel::start_build(int segment_count) {
    // Stays true until on_finished, so a click between the end of a build and its release is
    // turned away too.
    if (attached_) {
        set_status(QStringLiteral("原著基础档案正在后台建立，请勿重复点击。"), STATUS_BLUE);
        return;
    }
    // The class name is required: the variable being declared is also called start and hides the
    // method in its own initializer.
    const Start start =
        ArchiveBuildPanel::start(ctx_, stories_, *tasks_, segment_count, [&](int already_done) {
            // Shown before the hand-over: the task manager's start attaches the panel with the run's own
            // line.
            segment_count_ = segment_count;
            show_progress(already_done, segment_count);
            emit build_running(true);
            set_status(
                QStringLiteral("原著基础档案正在后台建立：%1/%2段").arg(already_done).arg(segment_count),
                STATUS_BLUE);
        });
    switch (start.outcome) {
    case Start::Outcome::Running:
        set_status(QStringLiteral("原著基础档案正在后台建立，请勿重复点击。"), STATUS_BLUE);
        return;
    case Start::Outcome::Following:
        // The row belongs to another copy of the program, so it is polled, and the line says that
        // this click makes no further API calls.
        follow_task_row(*start.active);
        set_status(QStringLiteral("原著基础档案正在后台建立：%1/%2段；本次不会重复调用 API。")
                       .arg(start.active->current_count)
                       .arg(start.active->total_count),
                   STATUS_BLUE);
        return;
    case Start::Outcome::Ready:
        refresh_status();
        return;
    case Start::Outcome::NoRoute:
        if (start.route_failure) {
            set_status(QStringLiteral("授权范围已保存，但无法读取系统密钥环中保存的API密钥，本次没有建档。") +
                           *start.route_failure,
                       STATUS_RED);
        } else {
            set_status(
                QStringLiteral("授权范围已保存。当前固定线路尚未配置密钥；请点击窗口顶部的“软件设置”按钮，"
                               "在“API设置”页配置密钥后即可建档。"),
                STATUS_GREY);
        }
        return;
    case Start::Outcome::Started:
        task_id_ = start.task_id;
        return;
    case Start::Outcome::Failed:
        // Nothing was started: release the save.
        if (!attached_) {
            emit build_running(false);
        }
        set_status(ARCHIVE_NOT_FINISHED + start.error, STATUS_RED);
        return;
    }
}

// The text is both the line shown and the stage label. When it yields counts, say 12 and 40, the
// bar goes to 12 of 40 and the same numbers fill the progress record; without counts the bar stays
// put.
void ArchiveBuildPanel::on_status(const QString& text) {
    show_status_text(text);
    WorkflowTaskProgress progress;
    progress.stage_code = "READING_SOURCE";
    progress.stage_label = text.toStdString();
    if (const auto counts = archive_progress_counts(text)) {
        progress_->setRange(0, std::max(1, counts->second));
        progress_->setValue(counts->first);
        progress.current_count = counts->first;
        progress.succeeded_count = counts->first;
        progress.total_count = counts->second;
    }
    // The task manager keeps the row of a build it owns; a panel writes only a row it follows alone.
    if (!attached_) {
        update_task(progress);
    }
}

// Fills the bar first, then lets refresh_status replace it with the stored counts; if that read
// fails, the bar remains full. A segment count of 0 is raised to 1, which still shows 100%.
// attached_ stays set until on_finished.
void ArchiveBuildPanel::on_completed(int /*version_no*/) {
    const int segments = std::max(1, segment_count_);
    progress_->setRange(0, segments);
    progress_->setValue(segments);
    refresh_status();
    if (task_id_) {
        if (!attached_) {
            try {
                tasks_->finish(ctx_, *task_id_, WorkflowTaskFinish{segment_count_, 0});
            } catch (const std::exception&) {
                // The archive is stored; the row only mirrors it.
            }
        }
        // Cleared whether or not the row was written here, so that resume_following does not poll
        // a build that has ended.
        task_id_.reset();
    }
    emit build_running(false);
    emit archive_completed();
}

void ArchiveBuildPanel::on_failed(const QString& message) {
    set_status(ARCHIVE_NOT_FINISHED + message, STATUS_RED);
    if (task_id_) {
        if (!attached_) {
            try {
                tasks_->fail(ctx_, *task_id_, message.toStdString());
            } catch (const std::exception&) {
                // The failure is on the status line; the row only mirrors it.
            }
        }
        task_id_.reset();
    }
    emit build_running(false);
}

void ArchiveBuildPanel::on_finished() {
    // The manager has released the worker (it deletes it); the panel lets go of the build.
    attached_ = false;
    // Repeats the false already sent by on_completed or on_failed, so listeners must accept it
    // twice. It also releases the page if neither of them came.
    emit build_running(false);
}

// Reads on the calling thread and so blocks it for the length of the read.
// read_status_in_background does the same work on a worker.
void ArchiveBuildPanel::refresh_status() {
    std::optional<db::StorySourceArchive> archive;
    try {
        archive = stories_->get_original_archive(ctx_, true);
    } catch (const std::exception&) {
        return; // the line shown stays; the next refresh reads again
    }
    show_archive(archive);
}

void ArchiveBuildPanel::read_status_in_background() {
    // Which archive is current takes the whole authorised text (its hash): read on a worker so that the
    // page opens at once. A line set meanwhile (a build it follows, an outcome) wins.
    const int request = ++archive_read_;
    status_pending_ = true;
    // The worker part uses copies of the context and the service pointer and touches no member.
    // Members and widgets are used only in the function it returns, as Qt widgets belong to the
    // GUI thread.
    BackgroundCall::start(this, [this, request, ctx = ctx_, service = stories_]() -> std::function<void()> {
        std::optional<db::StorySourceArchive> archive;
        bool read = true;
        try {
            archive = service->get_original_archive(ctx, true);
        } catch (const std::exception&) {
            read = false;
        }
        return [this, request, archive, read] {
            if (request != archive_read_) {
                // status_pending_ is left alone here: set_status has already cleared it, or a
                // newer read has set it for itself.
                return;
            }
            // Cleared after a failed read as well, so nobody waits for a state that will not come.
            status_pending_ = false;
            if (read) {
                show_archive(archive);
            }
        };
    });
}

// Without an archive the bar and line stay as they are. Otherwise the outcome goes through
// set_status, which also makes any background read still under way stale.
void ArchiveBuildPanel::show_archive(const std::optional<db::StorySourceArchive>& archive) {
    if (!archive) {
        return;
    }
    show_progress(archive->completed_segment_count, archive->segment_count);
    if (StoryContextService::READY_STATUSES.count(archive->status) > 0) {
        set_status(archive_quality_line(archive->version_no, archive->source_char_count,
                                        archive->segment_count, archive->review_json),
                   STATUS_AMBER);
    } else if (archive->status == "FAILED") {
        set_status(QStringLiteral("原著基础档案已完成%1/%2段；未完成部分可继续重试。")
                       .arg(archive->completed_segment_count)
                       .arg(archive->segment_count),
                   STATUS_RED);
    } else {
        // Any status that is neither ready nor FAILED is shown as a build in progress.
        set_status(QStringLiteral("原著基础档案正在建立：%1/%2段")
                       .arg(archive->completed_segment_count)
                       .arg(archive->segment_count),
                   STATUS_BLUE);
    }
}

} // namespace zorvan
