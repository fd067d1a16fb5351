/*
 * Shows on a planning page how far the project's story archive build has come, and starts that
 * build again on request. Each refresh hands the runner a read of the archive row and the latest
 * archive task; the function that read returns then paints the label or hides it. Refreshes come
 * from the timer, from the shared archive task manager's signals and from start_build. The
 * reading_ and read_again_ flags keep a single read in flight, so rows are not read or painted out
 * of turn. Progress is taken from the stored rows, not from the text the signals carry.
 */
#include "ui/planning/episode_archive_badge.h"

#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/widgets/page_support.h"
#include "ui/source/archive_build_panel.h"
#include "ui/source/story_archive_task_manager.h"

#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace zorvan {

using planning_ui::q;
using planning_ui::set_look;

namespace {

bool is_pending_or_running(const std::string& status) {
    return status == "PENDING" || status == "RUNNING";
}

} // namespace

// Each tone sheet ends with a semicolon because BADGE_COMMON is appended to it directly to form
// the full style sheet.
const QString EpisodeArchiveBadge::BADGE_DONE =
    QStringLiteral("background:#ecfdf3;color:#137333;border:1px solid #abefc6;");
const QString EpisodeArchiveBadge::BADGE_NOT_DONE =
    QStringLiteral("background:#fef3f2;color:#b42318;border:1px solid #fecdca;");
const QString EpisodeArchiveBadge::BADGE_BUILDING =
    QStringLiteral("background:#eff8ff;color:#175cd3;border:1px solid #b2ddff;");
const QString EpisodeArchiveBadge::BADGE_COMMON =
    QStringLiteral("border-radius:4px;padding:4px 8px;font-weight:700;");

EpisodeArchiveBadge::EpisodeArchiveBadge(const ProjectContext& ctx,
                                         std::shared_ptr<StoryContextService> stories,
                                         std::shared_ptr<WorkflowTaskService> tasks, Runner run,
                                         QWidget* parent)
    : QLabel(parent), ctx_(ctx), stories_(std::move(stories)), tasks_(std::move(tasks)), run_(std::move(run)),
      page_(parent) {
    setObjectName(QStringLiteral("archiveBadge"));
    setTextFormat(Qt::PlainText);
    setStyleSheet(BADGE_BUILDING + BADGE_COMMON);
    // Stays hidden until show_state gets a readable archive; a project without one never shows an
    // empty badge.
    hide();

    // The constructor only configures the timer, so ticks come once something starts it.
    timer_ = new QTimer(this);
    timer_->setObjectName(QStringLiteral("archiveBadgeTimer"));
    timer_->setInterval(INTERVAL_MS);
    connect(timer_, &QTimer::timeout, this, [this] {
        // One read at a time: a tick that meets one still running is skipped.
        if (!reading_) {
            refresh();
        }
    });

    // The archive build belongs to the step-1 manager; every step-4 page of the project hears it,
    // whichever page started it.
    StoryArchiveTaskManager& archives = StoryArchiveTaskManager::instance();
    // The manager is shared by all projects and its signals carry a key, so each handler compares
    // it with this one and ignores builds of other projects.
    const QString key = StoryArchiveTaskManager::key_of(ctx_);
    connect(&archives, &StoryArchiveTaskManager::status_changed, this,
            [this, key](const QString& k, const QString& /*text*/) {
                if (k == key) {
                    on_status();
                }
            });
    connect(&archives, &StoryArchiveTaskManager::completed, this,
            [this, key](const QString& k, int /*version*/) {
                if (k == key) {
                    on_completed();
                }
            });
    connect(&archives, &StoryArchiveTaskManager::failed, this,
            [this, key](const QString& k, const QString& text) {
                if (k == key) {
                    on_failed(text);
                }
            });
    connect(&archives, &StoryArchiveTaskManager::finished, this, [this, key](const QString& k) {
        if (k == key) {
            // The manager deletes its worker; the badge shows what the build left.
            refresh();
        }
    });
}

EpisodeArchiveBadge::~EpisodeArchiveBadge() = default;

// A failed read gives the same empty result as a missing archive, so callers cannot tell the two
// apart.
std::optional<db::StorySourceArchive> EpisodeArchiveBadge::read_archive() const {
    try {
        return stories_->get_original_archive(ctx_, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<db::WorkflowTask> EpisodeArchiveBadge::latest_task() const {
    try {
        return tasks_->latest(ctx_, std::string(workflow_task::STORY_SOURCE_ARCHIVE));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An archive left PENDING or RUNNING without an active row is one the program left behind when it ended.
bool EpisodeArchiveBadge::build_live(const std::optional<db::StorySourceArchive>& archive,
                                     const std::optional<db::WorkflowTask>& task) {
    // Both rows must agree: a RUNNING archive whose latest task has ended is not live, and neither
    // is an active task beside a finished archive.
    return archive && is_pending_or_running(archive->status) && task &&
           workflow_task::ACTIVE_STATUSES.count(task->status) > 0;
}

// Works through its checks in order: a build already running, then a readable source plan, then
// the outcome of the panel's start. A failure on the way is reported over the page and ends the
// call.
void EpisodeArchiveBadge::start_build() {
    // The project's build already runs (started here, on another step-4 page or on step 1).
    if (StoryArchiveTaskManager::instance().running(ctx_) != nullptr) {
        refresh();
        return;
    }
    Json reading_plan;
    try {
        reading_plan = stories_->inspect_authorized_source(ctx_);
    } catch (const std::exception& error) {
        prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("无法重新建立原著档案"),
                           failure_text(error));
        return;
    }
    // Stays 0 when the plan has no numeric segment count; a fractional number loses its fraction,
    // so 12.7 becomes 12.
    long long segments = 0;
    if (const auto found = reading_plan.find("segment_count");
        found != reading_plan.end() && found->is_number()) {
        segments = found->is_number_integer() ? found->get<long long>()
                                              : static_cast<long long>(found->get<double>());
    }
    // Clamping before the cast keeps the value within int: a missing count (0) becomes 1, and
    // 2500000 becomes 1000000.
    const int segment_count = static_cast<int>(std::clamp<long long>(segments, 1, 1'000'000));
    const ArchiveBuildPanel::Start start = ArchiveBuildPanel::start(ctx_, stories_, *tasks_, segment_count);
    switch (start.outcome) {
    case ArchiveBuildPanel::Start::Outcome::Running:
    case ArchiveBuildPanel::Start::Outcome::Following:
    case ArchiveBuildPanel::Start::Outcome::Ready:
        break; // the badge shows the build or the archive
    // This outcome and Failed return before the final refresh, so the badge keeps what it last
    // showed.
    case ArchiveBuildPanel::Start::Outcome::NoRoute:
        prompter().message(page_, Prompter::Icon::Information, QStringLiteral("需要配置智能引擎服务"),
                           start.route_failure.value_or(QStringLiteral(
                               "当前固定线路尚未配置API密钥。请点击窗口顶部的“软件设置”按钮，在“API设置”"
                               "页配置密钥后再重新建立原著档案。")));
        return;
    case ArchiveBuildPanel::Start::Outcome::Failed:
        prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("无法重新建立原著档案"),
                           start.error);
        return;
    case ArchiveBuildPanel::Start::Outcome::Started:
        emit summary(
            QStringLiteral("已开始恢复原著基础档案；本次不会同时启动AI平衡分集，档案完成后可再次点击平衡。"),
            Tone::Running);
        break;
    }
    refresh();
}

void EpisodeArchiveBadge::on_status() {
    // The manager has mirrored the text into the task row; the badge reads it from there.
    refresh();
}

void EpisodeArchiveBadge::on_completed() {
    refresh();
    emit summary(QStringLiteral("原著建档流程已完成；请留意上方事实质量提示。现在可以再次点击AI平衡分集。"),
                 Tone::Notice);
}

void EpisodeArchiveBadge::on_failed(const QString& message) {
    refresh();
    emit summary(QStringLiteral("原著基础档案本次未完成；已成功的分段会保留，下次只重试未完成分段。原因：") +
                     message,
                 Tone::Failure);
}

// Requests made while a read runs are merged: three calls during one read lead to one further
// read, which sees the newest rows.
void EpisodeArchiveBadge::refresh() {
    if (reading_) {
        read_again_ = true;
        return;
    }
    reading_ = true;
    // The read works on its own copies of the context and the service pointers; only the returned
    // function touches the badge's members.
    run_([this, ctx = ctx_, stories = stories_, tasks = tasks_]() -> std::function<void()> {
        State state = read_state(*stories, *tasks, ctx);
        return [this, state = std::move(state)] {
            reading_ = false;
            show_state(state);
            // reading_ must already be false here, otherwise this refresh would only set
            // read_again_ once more and no read would follow.
            if (read_again_) {
                read_again_ = false;
                refresh();
            }
        };
    });
}

EpisodeArchiveBadge::State EpisodeArchiveBadge::read_state(const StoryContextService& stories,
                                                           const WorkflowTaskService& tasks,
                                                           const ProjectContext& ctx) {
    State state;
    try {
        state.archive = stories.get_original_archive(ctx, true);
        state.task = tasks.latest(ctx, std::string(workflow_task::STORY_SOURCE_ARCHIVE));
        state.readable = true;
    } catch (const std::exception&) {
        // If the task read throws after the archive was read, the half-filled state is dropped and
        // readable stays false. Catching here also lets the caller return its second function,
        // which clears reading_.
        state = State();
    }
    return state;
}

void EpisodeArchiveBadge::show_state(const State& state) {
    if (!state.readable || !state.archive) {
        hide();
        return;
    }
    const std::optional<db::StorySourceArchive>& archive = state.archive;
    const std::optional<db::WorkflowTask>& task = state.task;
    int completed = std::max(0, archive->completed_segment_count);
    int total = std::max(1, archive->segment_count);
    QString stage_label;
    const bool task_active = task && workflow_task::ACTIVE_STATUSES.count(task->status) > 0;
    // An active task can be ahead of the archive row, so the larger numbers win: archive 3 of 10
    // with task 5 of 12 gives 5 of 12. A task that is no longer active adds neither counts nor a
    // stage label.
    if (task_active) {
        stage_label = q(task->stage_label);
        completed = std::max(completed, task->current_count);
        total = std::max({total, task->total_count, 1});
    }
    // Matches a stage label holding "档案分段进度 3/12" or "档案分段3 / 12" and captures 3 and 12. The
    // Unicode option lets \d and \s accept full-width digits and spaces too.
    static const QRegularExpression segment_line(QStringLiteral("档案分段(?:进度)?\\s*(\\d+)\\s*/\\s*(\\d+)"),
                                                 QRegularExpression::UseUnicodePropertiesOption);
    QString text;
    QString tone;
    // The order decides: a ready or FAILED archive wins over an active task, and the stage label
    // is consulted only while a task is active.
    if (StoryContextService::READY_STATUSES.count(archive->status) > 0) {
        text = QStringLiteral("原著档案已完成");
        tone = BADGE_DONE;
    } else if (archive->status == "FAILED") {
        text = QStringLiteral("建档未完成，可返回第1步重试");
        tone = BADGE_NOT_DONE;
    } else if (!task_active) {
        text = QStringLiteral("建档未完成，可重新建档");
        tone = BADGE_NOT_DONE;
    } else if (stage_label.contains(QStringLiteral("一致性复核"))) {
        text = QStringLiteral("建档中：全书一致性复核");
        tone = BADGE_BUILDING;
    } else if (stage_label.contains(QStringLiteral("本地合并"))) {
        text = QStringLiteral("建档中：正在合并档案");
        tone = BADGE_BUILDING;
    } else if (const QRegularExpressionMatch match = segment_line.match(stage_label); match.hasMatch()) {
        text = QStringLiteral("建档中：第%1/%2段正在分析").arg(match.captured(1), match.captured(2));
        tone = BADGE_BUILDING;
    } else {
        // Fallback for an active task whose label names no known stage; it shows the merged
        // counts, with a total of at least 1.
        text = QStringLiteral("建档中：已完成%1/%2段").arg(completed).arg(total);
        tone = BADGE_BUILDING;
    }
    setText(text);
    setToolTip(stage_label.isEmpty() ? text : stage_label);
    // The light sheet as set (the dark theme replaces the widget's own); re-set only on a change of tone.
    const QString look = tone + BADGE_COMMON;
    // The property remembers the sheet last applied; it is empty at first, so the first shown
    // state always sets the look.
    if (property("badgeLook").toString() != look) {
        setProperty("badgeLook", look);
        set_look(this, look);
    }
    show();
}

} // namespace zorvan
