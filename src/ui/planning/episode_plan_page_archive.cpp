// The step-4 page's story-source archive prerequisite: the live badge and the build started from here.
// The build itself belongs to the step-1 archive manager, which mirrors it into its task row and stops
// it when the program quits; this page starts it through the archive build panel's hand-over (with its
// own checks and texts) and follows what it reports.
#include "ui/planning/episode_plan_page.h"

#include "core/system_messages.h"
#include "services/ai/ai_provider_config.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/widgets/page_support.h"
#include "ui/source/archive_build_panel.h"
#include "ui/source/story_archive_task_manager.h"

#include <QLabel>
#include <QRegularExpression>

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

std::optional<db::StorySourceArchive> EpisodePlanPage::read_archive() const {
    try {
        return story_service_->get_original_archive(ctx_, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<db::WorkflowTask> EpisodePlanPage::latest_archive_task() const {
    try {
        return task_service_->latest(ctx_, std::string(workflow_task::STORY_SOURCE_ARCHIVE));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A build is live while the archive is unfinished and its newest task row is still active; an archive
// left PENDING or RUNNING without an active row is one the program left behind when it ended.
bool EpisodePlanPage::archive_build_live(const std::optional<db::StorySourceArchive>& archive,
                                         const std::optional<db::WorkflowTask>& task) const {
    return archive && is_pending_or_running(archive->status) && task &&
           workflow_task::ACTIVE_STATUSES.count(task->status) > 0;
}

void EpisodePlanPage::start_archive_build() {
    // The project's build already runs (started here, on another step-4 page or on step 1).
    if (StoryArchiveTaskManager::instance().running(ctx_) != nullptr) {
        refresh_archive_live_status();
        return;
    }
    Json reading_plan;
    try {
        reading_plan = story_service_->inspect_authorized_source(ctx_);
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("无法重新建立原著档案"),
                           failure_text(error));
        return;
    }
    const std::optional<db::StorySourceArchive> archive = read_archive();
    if (archive_build_live(archive, latest_archive_task())) {
        refresh_archive_live_status();
        return;
    }
    if (!has_route_for(task::STORY_CONTEXT)) {
        prompter().message(this, Prompter::Icon::Information, QStringLiteral("需要配置智能引擎服务"),
                           missing_route_text(QStringLiteral(
                               "当前固定线路尚未配置API密钥。请点击窗口顶部的“软件设置”按钮，在“API设置”"
                               "页配置密钥后再重新建立原著档案。")));
        return;
    }
    long long segments = 0;
    if (const auto found = reading_plan.find("segment_count");
        found != reading_plan.end() && found->is_number()) {
        segments = found->is_number_integer() ? found->get<long long>()
                                              : static_cast<long long>(found->get<double>());
    }
    const int segment_count = static_cast<int>(std::clamp<long long>(segments, 1, 1'000'000));
    // A resumed build shows the segments it already holds.
    const int already_done = archive ? std::max(0, archive->completed_segment_count) : 0;
    ArchiveBuildPanel::Handed handed;
    try {
        handed = ArchiveBuildPanel::hand_to_manager(ctx_, *task_service_, story_service_, segment_count,
                                                    already_done);
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("无法重新建立原著档案"),
                           failure_text(error));
        return;
    }
    set_summary(
        QStringLiteral("已开始恢复原著基础档案；本次不会同时启动AI平衡分集，档案完成后可再次点击平衡。"),
        TONE_RUNNING);
    if (!handed.started) {
        // Not reachable on the GUI thread after the check above; never leave the row active.
        try {
            task_service_->fail(ctx_, handed.task_id, "当前项目已有建档请求正在运行，未重复调用 API。");
        } catch (const std::exception& e) {
            log_failure("marking the archive task failed", e);
        }
    }
    refresh_archive_live_status();
}

void EpisodePlanPage::on_archive_status(const QString& /*text*/) {
    // The manager has mirrored the text into the task row; the badge reads it from there.
    refresh_archive_live_status();
}

void EpisodePlanPage::on_archive_completed(int /*version_no*/) {
    refresh_archive_live_status();
    set_summary(QStringLiteral("原著建档流程已完成；请留意上方事实质量提示。现在可以再次点击AI平衡分集。"),
                TONE_NOTICE);
}

void EpisodePlanPage::on_archive_failed(const QString& message) {
    refresh_archive_live_status();
    set_summary(QStringLiteral("原著基础档案本次未完成；已成功的分段会保留，下次只重试未完成分段。原因：") +
                    message,
                TONE_ARCHIVE_FAILURE);
}

void EpisodePlanPage::on_archive_worker_finished() {
    // The manager deletes its worker; the badge shows what the build left.
    refresh_archive_live_status();
}

void EpisodePlanPage::refresh_archive_live_status() {
    // One read at a time; a refresh asked for meanwhile reads once more after it.
    if (badge_reading_) {
        badge_again_ = true;
        return;
    }
    badge_reading_ = true;
    run_for_page(
        [this, ctx = ctx_, stories = story_service_, tasks = task_service_]() -> std::function<void()> {
            ArchiveState state = read_archive_state(*stories, *tasks, ctx);
            return [this, state = std::move(state)] {
                badge_reading_ = false;
                show_archive_state(state);
                if (badge_again_) {
                    badge_again_ = false;
                    refresh_archive_live_status();
                }
            };
        });
}

EpisodePlanPage::ArchiveState EpisodePlanPage::read_archive_state(const StoryContextService& stories,
                                                                  const WorkflowTaskService& tasks,
                                                                  const ProjectContext& ctx) {
    ArchiveState state;
    try {
        state.archive = stories.get_original_archive(ctx, true);
        state.task = tasks.latest(ctx, std::string(workflow_task::STORY_SOURCE_ARCHIVE));
        state.readable = true;
    } catch (const std::exception&) {
        state = ArchiveState();
    }
    return state;
}

void EpisodePlanPage::show_archive_state(const ArchiveState& state) {
    if (!state.readable || !state.archive) {
        archive_badge_->hide();
        return;
    }
    const std::optional<db::StorySourceArchive>& archive = state.archive;
    const std::optional<db::WorkflowTask>& task = state.task;
    int completed = std::max(0, archive->completed_segment_count);
    int total = std::max(1, archive->segment_count);
    QString stage_label;
    const bool task_active = task && workflow_task::ACTIVE_STATUSES.count(task->status) > 0;
    if (task_active) {
        stage_label = q(task->stage_label);
        completed = std::max(completed, task->current_count);
        total = std::max({total, task->total_count, 1});
    }
    static const QRegularExpression segment_line(QStringLiteral("档案分段(?:进度)?\\s*(\\d+)\\s*/\\s*(\\d+)"),
                                                 QRegularExpression::UseUnicodePropertiesOption);
    QString text;
    QString tone;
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
        text = QStringLiteral("建档中：已完成%1/%2段").arg(completed).arg(total);
        tone = BADGE_BUILDING;
    }
    archive_badge_->setText(text);
    archive_badge_->setToolTip(stage_label.isEmpty() ? text : stage_label);
    // The light sheet as set (the dark theme replaces the widget's own); re-set only on a change of tone.
    const QString look = tone + BADGE_COMMON;
    if (archive_badge_->property("badgeLook").toString() != look) {
        archive_badge_->setProperty("badgeLook", look);
        set_look(archive_badge_, look);
    }
    archive_badge_->show();
}

} // namespace zorvan
