/*
 * Runs the episode planning step: it shows the stored plans in a table, drafts them when there are
 * none, and starts, follows and stops the AI run that rebalances episode boundaries. Slow reads
 * and drafts go through run_for_page, whose work runs on a background call and hands back a
 * closure that updates the widgets. An action that takes over the table or summary first claims a
 * display serial, and a late result is shown only if that serial is still current. The AI run
 * lives in a task manager outside the page, whose signals are matched by project key and lead to
 * end_of_run. plan_ready_ decides whether the user may go on to step 5, whatever the button looks
 * like.
 */
#include "ui/planning/episode_plan_page.h"

#include "core/system_messages.h"
#include "services/planning/stored_work_counts.h"
#include "services/project/project_service.h"
#include "ui/planning/episode_archive_badge.h"
#include "ui/planning/episode_balance_task_manager.h"
#include "ui/planning/episode_candidate_review.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/light_modal_dialog.h"
#include "ui/shell/prompter.h"
#include "ui/shell/rounded_table_frame.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/page_support.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace zorvan {

using planning_ui::EN_DASH;
using planning_ui::q;
using planning_ui::set_look;
using theme::style_primary_button;
using theme::style_secondary_button;

namespace {

// A reason set inside a sentence of this page loses its own closing full stop, which would double the
// sentence's.
QString inner_sentence(const QString& text) {
    // Trims first, so that a stop followed by spaces or a line break is still found at the end.
    // The loop takes off a whole run of stops: "Timeout..." becomes "Timeout". Text made only of
    // stops comes back empty.
    QString reason = text.trimmed();
    while (reason.endsWith(QChar(0x3002)) || reason.endsWith(QLatin1Char('.'))) {
        reason.chop(1);
    }
    return reason;
}

constexpr int TABLE_MIN_HEIGHT = 240;

// Stands in the summary from the launch of a whole-plan run until the first relayed status text
// replaces it.
const QString RUNNING_TEXT =
    QStringLiteral("AI智能引擎正在通读连续剧情；当前固定线路开始输出后会持续显示接收进度……");
const QString NO_KEY_BALANCE_TEXT =
    QStringLiteral("当前固定线路尚未配置API密钥。请点击窗口顶部的“软件设置”按钮，在“API设置”页配置密钥"
                   "后再执行AI分集；线路失败时不会自动切换。");

} // namespace

const QString EpisodePlanPage::TONE_RUNNING = QStringLiteral("font-weight:700;color:#175cd3;");
const QString EpisodePlanPage::TONE_NOTICE = QStringLiteral("font-weight:700;color:#9a6700;");
const QString EpisodePlanPage::TONE_ARCHIVE_FAILURE = QStringLiteral("font-weight:700;color:#b42318;");
const QString EpisodePlanPage::TONE_PLAN_ERROR = QStringLiteral("color: #c62828;");
// build_layout addresses these columns by position when it sets their widths, so inserting or
// moving a header means changing the index lists there as well.
const QStringList EpisodePlanPage::COLUMN_HEADERS = {
    QStringLiteral("集数"),     QStringLiteral("标题"),     QStringLiteral("参考时长"),
    QStringLiteral("原文章节"), QStringLiteral("字数"),     QStringLiteral("核心事件"),
    QStringLiteral("开场钩子"), QStringLiteral("结尾悬念"), QStringLiteral("优化提醒")};

// The order of the calls matters. work_ must exist before anything reaches run_for_page, which
// asks it whether the page has left, and build_layout must come before connect_parts, which
// connects the badge and the review created there. The services are held by shared_ptr so that
// background work can keep its own reference instead of reaching through the page.
EpisodePlanPage::EpisodePlanPage(const ProjectContext& ctx, std::function<void()> on_continue,
                                 QWidget* parent)
    : QWidget(parent), ctx_(ctx), on_continue_(std::move(on_continue)),
      plan_service_(std::make_shared<EpisodePlanService>()),
      story_service_(std::make_shared<StoryContextService>()),
      credential_service_(std::make_shared<AiCredentialService>()),
      route_preferences_(std::make_shared<AiRoutePreferenceService>()),
      task_service_(std::make_shared<WorkflowTaskService>()) {
    setObjectName(QStringLiteral("episodePlanPage"));
    manager_ = &episode_balance_task_manager();
    // The manager's signals carry a project key; the on_relay slots compare it with this one and
    // drop events that belong to another project.
    project_key_ = EpisodeBalanceTaskManager::project_key(ctx_);
    const EpisodeBalanceTaskManager::RunView* running = manager_->run(ctx_);
    // A run for this project may already be going when the page is made. Serial 0 together with
    // following_ false means that no run is followed.
    followed_run_ = running != nullptr ? running->serial : 0;
    following_ = running != nullptr;
    // Made first: the opening's read is the page's own work.
    work_ = PageWork::of(this);
    connect_managers();
    build_layout();
    connect_parts();
    QTimer* badge_timer = archive_badge_->timer();
    // A page the window has replaced is hidden for good: its badge needs no more reads.
    connect(work_, &PageWork::left, badge_timer, &QTimer::stop);
    // The plans, the candidate report, the badge and, last, a running or interrupted run's text (which
    // wins over the plan summary) come with the opening's read.
    load_or_generate();
    badge_timer->start();
    // A visit after the page was hidden wakes the badge, and reads again when anything was stored.
    connect(work_, &PageWork::returned, badge_timer, qOverload<>(&QTimer::start));
    work_->set_refresh([this] { load_or_generate(); });
}

EpisodePlanPage::~EpisodePlanPage() = default;

void EpisodePlanPage::connect_managers() {
    connect(manager_, &EpisodeBalanceTaskManager::status_changed, this, &EpisodePlanPage::on_relay_status);
    connect(manager_, &EpisodeBalanceTaskManager::succeeded, this, &EpisodePlanPage::on_relay_succeeded);
    connect(manager_, &EpisodeBalanceTaskManager::failed, this, &EpisodePlanPage::on_relay_failed);
    connect(manager_, &EpisodeBalanceTaskManager::cancelled, this, &EpisodePlanPage::on_relay_cancelled);
}

void EpisodePlanPage::connect_parts() {
    connect(archive_badge_, &EpisodeArchiveBadge::summary, this,
            [this](const QString& text, EpisodeArchiveBadge::Tone tone) {
                // Any tone other than Running or Notice falls through to the archive failure look.
                set_summary(text, tone == EpisodeArchiveBadge::Tone::Running  ? TONE_RUNNING
                                  : tone == EpisodeArchiveBadge::Tone::Notice ? TONE_NOTICE
                                                                              : TONE_ARCHIVE_FAILURE);
            });
    connect(review_, &EpisodeCandidateReview::candidate_shown, this, &EpisodePlanPage::show_candidate_rows);
    connect(review_, &EpisodeCandidateReview::formal_plans_requested, this,
            &EpisodePlanPage::show_current_plan);
    connect(review_, &EpisodeCandidateReview::rule_draft_requested, this,
            &EpisodePlanPage::confirm_regenerate);
    connect(review_, &EpisodeCandidateReview::boundary_adjustment_requested, this,
            &EpisodePlanPage::ask_window_adjustment);
    // The claim is made when saving begins, so reads started earlier can no longer overwrite the
    // table. show_adopted later checks this same serial, and the adopted plans are shown only if
    // nothing else took the display while the save ran.
    connect(review_, &EpisodeCandidateReview::adoption_saving, this,
            [this] { adoption_serial_ = claim_display(); });
    connect(review_, &EpisodeCandidateReview::adopted, this, &EpisodePlanPage::show_adopted);
}

// Builds the widgets and sets their order on screen. Order of creation and order in the layout
// differ on purpose: the first decides the focus chain, the second the position, so moving a
// constructor call can change keyboard navigation without any visible change.
void EpisodePlanPage::build_layout() {
    QVBoxLayout* body = planning_ui::bind_scrolling_body(this, 10);

    title_label_ = new QLabel(QStringLiteral("第4步｜分集规划"), this);
    title_label_->setObjectName(QStringLiteral("pageTitle"));
    title_label_->setTextFormat(Qt::PlainText);
    title_label_->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    body->addWidget(title_label_);

    description_label_ = new QLabel(QStringLiteral("系统先按客户已确认集数和完整剧情小弧线规划边界，再根据高"
                                                   "保留/均衡压缩/强压缩模式粗估后续剧本能否落入参考"
                                                   "时长。原文范围只用于归属与追溯，不等于口播字数。时长差异"
                                                   "不会自动改变剧情边界；只有事件切断、因果断裂、"
                                                   "人物状态错位、核心事件归属错误、重复或遗漏等剧情结构问题"
                                                   "才建议调整分界。容量差距由用户调整时长、集数或"
                                                   "保留程度，精确时长在第5步按真实剧本复核。"),
                                    this);
    description_label_->setObjectName(QStringLiteral("pageDescription"));
    description_label_->setTextFormat(Qt::PlainText);
    description_label_->setWordWrap(true);
    description_label_->setStyleSheet(QStringLiteral("color: #475467;"));
    body->addWidget(description_label_);

    auto* summary_row = new QHBoxLayout();
    summary_row->setSpacing(10);
    summary_label_ = new QLabel(this);
    summary_label_->setObjectName(QStringLiteral("planSummary"));
    // Summaries can contain error text from elsewhere; the plain format shows any markup in it
    // literally instead of rendering it.
    summary_label_->setTextFormat(Qt::PlainText);
    summary_label_->setWordWrap(true);
    summary_row->addWidget(summary_label_, 1);
    // The badge and the review both get this runner, so their background work is counted in
    // pending_reads_ and refused once the page has left, just like the page's own.
    const EpisodeArchiveBadge::Runner run = [this](std::function<std::function<void()>()> work) {
        run_for_page(std::move(work));
    };
    archive_badge_ = new EpisodeArchiveBadge(ctx_, story_service_, task_service_, run, this);
    summary_row->addWidget(archive_badge_, 0, Qt::AlignTop);
    body->addLayout(summary_row);

    progress_bar_ = theme::style_progress_bar(new QProgressBar(this));
    progress_bar_->setObjectName(QStringLiteral("balanceProgress"));
    progress_bar_->setRange(0, 1);
    progress_bar_->setValue(0);
    progress_bar_->hide();

    table_ = new FittedTextTable(0, static_cast<int>(COLUMN_HEADERS.size()), this);
    table_->setObjectName(QStringLiteral("episodePlanTable"));
    table_->setHorizontalHeaderLabels(COLUMN_HEADERS);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setAlternatingRowColors(true);
    table_->verticalHeader()->setVisible(false);
    QHeaderView* header = table_->horizontalHeader();
    // Short columns take the width of their contents, while the three long texts at 5, 6 and 7
    // (core event, opening hook, closing suspense) share what is left.
    for (int column : {0, 1, 2, 3, 4, COLUMN_REVIEW}) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    for (int column : {5, 6, 7}) {
        header->setSectionResizeMode(column, QHeaderView::Stretch);
    }
    table_->setMinimumHeight(TABLE_MIN_HEIGHT);
    auto* table_frame = new RoundedTableFrame(table_, this);

    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    balance_button_ =
        style_primary_button(new QPushButton(QStringLiteral("AI智能引擎按剧情重新平衡分集"), this));
    stop_button_ = style_secondary_button(new QPushButton(QStringLiteral("停止AI平衡"), this));
    balance_button_->setObjectName(QStringLiteral("balanceButton"));
    stop_button_->setObjectName(QStringLiteral("stopBalanceButton"));
    stop_button_->setEnabled(false);
    stop_button_->hide();
    // Made after the run's buttons, which come first in the focus chain.
    review_ = new EpisodeCandidateReview(ctx_, plan_service_, table_, run, this);
    // From here on the calls fix the order from top to bottom: candidate report, progress bar,
    // table, row of actions, then the review's own actions. Only the table frame has a stretch
    // factor here, so it takes the spare height.
    review_->place_report(body);
    body->addWidget(progress_bar_);
    body->addWidget(table_frame, 1);
    actions->addWidget(balance_button_);
    actions->addWidget(stop_button_);
    // Placed before the stretch, so the marking controls sit beside the run's buttons at the left
    // of the same row.
    review_->place_marking(actions);
    actions->addStretch(1);
    body->addLayout(actions);
    review_->place_actions(body);

    auto* continue_row = new QHBoxLayout();
    continue_row->addStretch(1);
    continue_button_ =
        style_primary_button(new QPushButton(QStringLiteral("进入第5步｜完整剧本生成与深度自检"), this));
    continue_button_->setObjectName(QStringLiteral("continueButton"));
    continue_row->addWidget(continue_button_);
    body->addLayout(continue_row);

    connect(balance_button_, &QPushButton::clicked, this, [this] { start_ai_balance(); });
    connect(stop_button_, &QPushButton::clicked, this, [this] { stop_ai_balance(); });
    connect(continue_button_, &QPushButton::clicked, this, [this] { continue_to_analysis(); });
}

// A null tone leaves the current look alone. Status updates of a run rely on this: they change the
// words and keep the colour set when the run was taken up.
void EpisodePlanPage::set_summary(const QString& text, const QString& tone) {
    if (!tone.isNull()) {
        set_look(summary_label_, tone);
    }
    summary_label_->setText(text);
}

void EpisodePlanPage::set_continue_enabled(bool enabled) {
    continue_button_->setEnabled(enabled);
}

// A failure while looking for the route counts as no route, so callers need to handle just one
// negative answer.
bool EpisodePlanPage::has_route_for(const char* task) {
    try {
        return has_preferred_route(*credential_service_, task, route_preferences_->get_provider());
    } catch (const std::exception&) {
        return false; // the page then says how to configure a route
    }
}

// Both callers use this right after has_route_for has said no on the same credential service, so a
// keyring failure met in that lookup can be told apart from a key that was never entered.
QString EpisodePlanPage::missing_route_text(const QString& no_key_text) const {
    // A keyring that could not be read may well hold the key: never call that "no key".
    if (const auto& failure = credential_service_->last_vault_failure()) {
        return q(AiCredentialService::vault_failure_text(*failure, route_preferences_->get_provider()));
    }
    return no_key_text;
}

// ---- loading and showing the formal plans --------------------------------------------------------

void EpisodePlanPage::run_for_page(std::function<std::function<void()>()> work) {
    // The work runs off the page's thread and must not touch widgets; it returns a closure, and
    // only that closure may update the page. After the page has left, the work is dropped without
    // being started and nothing is reported to the caller.
    if (work_->has_left()) {
        return;
    }
    // Raised here and lowered in the returned closure, which is handed back even when the work
    // threw or had nothing to show. An early return between the two would leave the count too
    // high.
    ++pending_reads_;
    BackgroundCall::start(this, [this, work = std::move(work)]() -> std::function<void()> {
        std::function<void()> show;
        try {
            show = work();
        } catch (...) {
            // Each read turns its own failures into what it shows; anything else shows nothing.
        }
        return [this, show = std::move(show)] {
            --pending_reads_;
            if (show) {
                show();
            }
        };
    });
}

// What the opening reads, on the worker.
struct EpisodePlanPage::Opening {
    // Each part has its own success flag because the reads fail independently: unreadable plans
    // must not hide the archive state, and a balance row that could not be read is different from
    // one that does not exist.
    bool plans_read = false;
    QString plans_error;
    bool drafted = false;
    PlanView plans;
    EpisodeArchiveBadge::State archive;
    bool balance_row_read = false;
    std::optional<db::WorkflowTask> balance_row;
};

// Runs at the opening and again as the refresh given to work_. Drafting happens only when no plans
// are stored, so a refresh leaves existing plans as they are.
void EpisodePlanPage::load_or_generate() {
    const int serial = claim_display();
    set_summary(QStringLiteral("正在读取分集规划……"));
    // Continuing stays blocked until the read has decided whether the plans are ready; otherwise a
    // click could act on the state from before the refresh.
    set_continue_enabled(false);
    // The context is copied and the services are shared into the closure, so the worker does not
    // read the page's members. The page pointer is captured for the returned closure alone.
    run_for_page([this, serial, ctx = ctx_, plans = plan_service_, stories = story_service_,
                  tasks = task_service_]() -> std::function<void()> {
        auto opening = std::make_shared<Opening>();
        try {
            std::vector<db::EpisodePlan> rows = plans->list_episodes(ctx);
            if (rows.empty()) {
                rows = plans->generate(ctx);
                opening->drafted = true;
            }
            opening->plans = PlanView::of(rows);
            opening->plans_read = true;
        } catch (const std::exception& error) {
            opening->plans_error = failure_text(error);
        }
        opening->archive = EpisodeArchiveBadge::read_state(*stories, *tasks, ctx);
        try {
            opening->balance_row = tasks->latest(ctx, std::string(EpisodeBalanceTaskManager::TASK_TYPE));
            opening->balance_row_read = true;
        } catch (const std::exception& e) {
            // balance_row_read stays false: no balance row is shown.
            log_failure("reading the latest balance task", e);
        }
        // The results sit behind a shared_ptr, so copying the std::function that carries them does
        // not copy the plan rows.
        return [this, serial, opening] {
            if (still_shown(serial)) {
                show_opening(*opening);
            } else {
                // A run's result was shown meanwhile: only the badge is the opening's to show.
                archive_badge_->show_state(opening->archive);
            }
        };
    });
}

// Called only while the opening's serial is current. Each later step may overwrite the summary of
// an earlier one: plan summary first, then the badge, then the running or interrupted run.
void EpisodePlanPage::show_opening(const Opening& opening) {
    if (!opening.plans_read) {
        // Continuing stays possible; it then says that there is no plan.
        set_continue_enabled(true);
        set_summary(QStringLiteral("暂时无法生成分集规划：") + opening.plans_error, TONE_PLAN_ERROR);
    } else {
        show_plan_view(opening.plans);
        // The candidate's review reads the source: the table does not wait for it.
        read_candidate_report(display_serial_);
        if (opening.drafted && has_route_for(task::CORE_ADAPTATION)) {
            // Appends to the label directly, so that the plan summary and its colour both stay.
            // The hint appears only for a fresh draft and when a usable route was found, since
            // otherwise the button it points to could not start a run.
            summary_label_->setText(summary_label_->text() +
                                    QStringLiteral("｜AI智能平衡可手动启动，AI校验通过后才能进入第5步"));
        }
    }
    archive_badge_->show_state(opening.archive);
    // Last, so that a running or interrupted run's text wins over the plan summary.
    if (!show_running_balance() && opening.balance_row_read) {
        show_balance_row(opening.balance_row);
    }
}

// Takes the caller's serial instead of claiming a new one. A claim here would make the caller's
// own display stale, although the report only adds to it.
void EpisodePlanPage::read_candidate_report(int serial) {
    run_for_page([this, serial, ctx = ctx_, plans = plan_service_]() -> std::function<void()> {
        std::optional<Json> candidate;
        try {
            candidate = plans->get_pending_candidate(ctx);
        } catch (const std::exception&) {
            // An unreadable candidate counts as none.
        }
        return [this, serial, candidate = std::move(candidate)] {
            // A run's result or an action shown meanwhile has shown its own report.
            if (still_shown(serial)) {
                review_->show_report(candidate);
            }
        };
    });
}

// Puts rows, readiness, button and summary in step with one view. It claims no display itself:
// callers coming from a background read have already checked their serial, and show_episodes
// claims before calling.
void EpisodePlanPage::show_plan_view(const PlanView& view) {
    planning_ui::fill_table_rows(table_, view.rows);
    plan_ready_ = view.ready;
    set_continue_enabled(view.ready);
    set_summary(view.summary, view.tone);
}

void EpisodePlanPage::show_episodes(const std::vector<db::EpisodePlan>& plans) {
    // The returned serial is not needed, as the plans are shown at once. The claim still matters,
    // because it turns away reads that are under way and would otherwise replace these plans with
    // older ones.
    claim_display();
    show_plan_view(PlanView::of(plans));
    archive_badge_->refresh();
}

// ---- what the table shows ------------------------------------------------------------------------

void EpisodePlanPage::show_current_plan() {
    // Goes back from a candidate to the stored plans. Unlike the opening it never drafts, so an
    // empty list is shown as empty. On failure only the summary changes, while the rows and
    // plan_ready_ stay as they were; the candidate report is read in both cases.
    const int serial = claim_display();
    run_for_page([this, serial, ctx = ctx_, plans = plan_service_]() -> std::function<void()> {
        try {
            auto view = std::make_shared<const PlanView>(PlanView::of(plans->list_episodes(ctx)));
            return [this, serial, view] {
                if (still_shown(serial)) {
                    show_plan_view(*view);
                    archive_badge_->refresh();
                    read_candidate_report(serial);
                }
            };
        } catch (const std::exception& error) {
            return [this, serial, message = failure_text(error)] {
                if (still_shown(serial)) {
                    set_summary(QStringLiteral("暂时无法生成分集规划：") + message, TONE_PLAN_ERROR);
                    read_candidate_report(serial);
                }
            };
        }
    });
}

void EpisodePlanPage::show_candidate_rows(const std::vector<QStringList>& rows) {
    claim_display();
    planning_ui::fill_table_rows(table_, rows);
    // Candidate rows are not the stored plans. Clearing plan_ready_ as well as the button matters
    // because end_of_run enables the button again, and continue_to_analysis then still refuses.
    plan_ready_ = false;
    set_continue_enabled(false);
    set_summary(QStringLiteral("当前表格显示待确认的AI候选；正式分集和旧剧本尚未改变。"), TONE_NOTICE);
}

void EpisodePlanPage::show_adopted(const PlanView& view) {
    if (still_shown(adoption_serial_)) {
        // The adopted candidate is marked applied, which no reader takes for pending.
        review_->show_report(std::nullopt);
        show_plan_view(view);
        archive_badge_->refresh();
    }
}

// Asks before replacing the plans, in two stages: a background call first finds out whether
// scripts exist, then ask_to_regenerate words the question accordingly. regenerate_counting_
// swallows further clicks during the first stage, so one request cannot open two questions.
void EpisodePlanPage::confirm_regenerate() {
    // Not while this page follows a run: its end would show a candidate over plans replaced meanwhile.
    if (following_ || regenerate_counting_) {
        return;
    }
    regenerate_counting_ = true;
    run_for_page([this, ctx = ctx_]() -> std::function<void()> {
        bool has_scripts = false;
        try {
            has_scripts = has_episode_scripts(ctx);
        } catch (const std::exception&) {
            // Unknown: ask with the fuller warning.
            has_scripts = true;
        }
        return [this, has_scripts] {
            regenerate_counting_ = false;
            ask_to_regenerate(has_scripts);
        };
    });
}

void EpisodePlanPage::ask_to_regenerate(bool has_scripts) {
    // A run followed since the click: its end would show a candidate over plans replaced meanwhile.
    if (following_) {
        return;
    }
    const QString question = has_scripts ? QStringLiteral("重新生成会替换当前全部分集规划，并删除已生成的剧本"
                                                          "；删除前会自动备份项目数据库。是否继续？")
                                         : QStringLiteral("重新生成会替换当前规则初稿，是否继续？");
    if (!prompter().question_default_no(this, QStringLiteral("重新生成分集规划"), question)) {
        return;
    }
    // The draft replaces every plan (after a backup when scripts go): on a worker.
    const int serial = claim_display();
    run_for_page([this, serial, ctx = ctx_, plans = plan_service_]() -> std::function<void()> {
        try {
            auto view = std::make_shared<const PlanView>(PlanView::of(plans->generate(ctx)));
            return [this, serial, view] {
                if (still_shown(serial)) {
                    show_plan_view(*view);
                    archive_badge_->refresh();
                }
            };
        } catch (const std::exception& error) {
            // No serial is checked here: a failed draft is reported even if something else has
            // taken the display since, because the user asked for it and would otherwise hear
            // nothing.
            return [this, message = failure_text(error)] {
                prompter().message(this, Prompter::Icon::Warning, QStringLiteral("分集规划生成失败"),
                                   message);
            };
        }
    });
}

// Rebalances only the episodes in the window. indices must not be empty and must be in ascending
// order, since the question names its first and last entry: 4, 5, 6 is shown as 4–6.
void EpisodePlanPage::ask_window_adjustment(const std::vector<int>& indices) {
    if (!has_route_for(task::CORE_ADAPTATION)) {
        prompter().message(this, Prompter::Icon::Information, QStringLiteral("需要配置智能引擎服务"),
                           missing_route_text(QStringLiteral("请先配置当前固定AI线路的API密钥。")));
        return;
    }
    if (!prompter().question_default_no(
            this, QStringLiteral("AI局部调整分集边界"),
            QStringLiteral("只重新分析第%1%2%"
                           "3集共同覆盖的原文，窗口外分集不会改变。本操作会调用一次当前AI线路，是否继续？")
                .arg(indices.front())
                .arg(EN_DASH)
                .arg(indices.back()))) {
        return;
    }
    // A refused start is not reported as an error. The page falls back to whatever the manager or
    // the stored task row says, which also picks up a run that was started elsewhere.
    if (!manager_->start(ctx_, plan_service_, indices)) {
        restore_shared_balance_state();
        return;
    }
    followed_run_ = manager_->run(ctx_)->serial;
    following_ = true;
    enter_running_look();
}

// ---- the AI balance run --------------------------------------------------------------------------

void EpisodePlanPage::start_ai_balance() {
    // The checks go from cheap to costly to undo: an active run, a start in progress, the archive,
    // the user's consent, the route, and last the database copy. Nothing has been copied or sent
    // to the AI for balancing if one of them stops the click.
    if (manager_->is_active(ctx_)) {
        restore_shared_balance_state();
        return;
    }
    if (starting_run_) {
        return; // the database copy before a run is still being made
    }
    const std::optional<db::StorySourceArchive> archive = archive_badge_->read_archive();
    const std::optional<db::WorkflowTask> archive_task = archive_badge_->latest_task();
    if (EpisodeArchiveBadge::build_live(archive, archive_task)) {
        set_summary(
            QStringLiteral(
                "原著基础档案正在后台建立：已完成%1/%2段。为避免当前固定AI线路与建档任务同时请求而互相"
                "影响，暂不能启动AI分集；档案完成后再试。规则初稿已保留，可继续查看。")
                .arg(std::max(0, archive->completed_segment_count))
                .arg(std::max(1, archive->segment_count)),
            TONE_NOTICE);
        return;
    }
    // A missing archive and one whose status is not among the ready ones are treated alike, as a
    // run needs the finished archive. The user can then start a build, but has to click again for
    // the balance run.
    if (!archive || StoryContextService::READY_STATUSES.count(archive->status) == 0) {
        const bool rebuild = prompter().question(
            this, QStringLiteral("原著基础档案未完成"),
            QStringLiteral(
                "AI平衡分集需要先读取完整的原著基础档案。当前档案尚未完成，是否按窗口顶部当前选择的固定AI线路"
                "重新建立？\n\n重新建档会调用AI并可能产生费用；已成功分析的分段会直接复用，只重试未完成分段。"
                "本次确认后只启动后台建档，不会同时启动AI平衡分集。"));
        if (rebuild) {
            archive_badge_->start_build();
        } else {
            set_summary(QStringLiteral("原著基础档案尚未完成，本次未启动AI平衡分集；规则初稿已保留。"),
                        TONE_NOTICE);
        }
        return; // one click never starts both a build and a run
    }

    LightConfirmDialog::Options options;
    options.sections = {
        {QStringLiteral("分集原则"),
         QStringLiteral("优先保持完整事件、因果关系和人物状态变化；允许跨章节合并，单集时长和字数按剧情"
                        "负载浮动。")}};
    options.warning =
        QStringLiteral("已有剧本不会被删除。若分集数量或边界发生变化，相关剧本会标记为“需要重新生成”。");
    options.confirm_text = QStringLiteral("开始AI分集");
    LightConfirmDialog dialog(this, QStringLiteral("AI智能引擎重新平衡分集"),
                              QStringLiteral("AI会重新通读连续剧情并确定分集边界"), options);
    dialog.setObjectName(QStringLiteral("aiBalanceConfirmDialog"));
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }

    // The route is checked here; the job resolves it, key included, in the services when it starts.
    if (!has_route_for(task::CORE_ADAPTATION)) {
        prompter().message(this, Prompter::Icon::Information, QStringLiteral("开发版需要配置智能引擎服务"),
                           missing_route_text(NO_KEY_BALANCE_TEXT));
        return;
    }
    // The database is copied before the run, on a background call (a long series makes a large copy);
    // the run starts once the copy is made.
    starting_run_ = true;
    // This call does not go through run_for_page, so it keeps pending_reads_ itself, raising it
    // here and lowering it in the closure.
    ++pending_reads_;
    BackgroundCall::start(this, [this, root = ctx_.root]() -> std::function<void()> {
        QString failure;
        try {
            ProjectService().backup_database(root, backup_reason::BEFORE_AI_EPISODE_REBALANCE);
        } catch (const std::exception& error) {
            failure = failure_text(error);
        }
        return [this, failure] {
            // Cleared before the outcome is looked at, so a failed copy leaves the button usable
            // for another try. The run is launched only after a copy that reported no failure.
            starting_run_ = false;
            --pending_reads_;
            if (!failure.isEmpty()) {
                prompter().message(this, Prompter::Icon::Warning, QStringLiteral("无法启动AI分集"), failure);
                return;
            }
            launch_balance_run();
        };
    });
}

void EpisodePlanPage::launch_balance_run() {
    // Asked again because the copy took time, and a window adjustment, which does not look at
    // starting_run_, may have started a run for this project meanwhile.
    if (manager_->is_active(ctx_)) {
        restore_shared_balance_state();
        return;
    }
    // Without indices the run covers the whole plan; ask_window_adjustment passes them to limit it
    // to a few episodes.
    if (!manager_->start(ctx_, plan_service_)) {
        restore_shared_balance_state();
        return;
    }
    followed_run_ = manager_->run(ctx_)->serial;
    following_ = true;
    enter_running_look();
    set_summary(RUNNING_TEXT, TONE_RUNNING);
}

void EpisodePlanPage::stop_ai_balance() {
    if (!manager_->is_active(ctx_)) {
        return;
    }
    // Only asks for the stop. The button is disabled to prevent a second request, and the rest of
    // the running look stays until the manager reports the end. The text is set before cancel(),
    // so that an end reported within that call would still have the last word.
    stop_button_->setEnabled(false);
    set_summary(QStringLiteral("正在停止AI平衡，当前规则初稿会保留……"));
    manager_->cancel(ctx_);
}

// The counterpart of end_of_run: whatever is changed here has to be put back there. It may be
// called again for a run already shown, since each step just sets a fixed state.
void EpisodePlanPage::enter_running_look() {
    balance_button_->setEnabled(false);
    stop_button_->setEnabled(true);
    stop_button_->show();
    review_->set_marking_enabled(false);
    set_continue_enabled(false);
    // A range of 0 to 0 makes QProgressBar show a moving busy indicator, which suits a run whose
    // length is unknown.
    progress_bar_->setRange(0, 0);
    progress_bar_->show();
}

// Shared by success, failure and cancellation, and must come first in each: it enables the
// continue button regardless of plan_ready_, so the failure and cancel handlers have to disable it
// after this call, not before.
void EpisodePlanPage::end_of_run() {
    followed_run_ = 0;
    following_ = false;
    balance_button_->setEnabled(true);
    stop_button_->setEnabled(false);
    stop_button_->hide();
    review_->set_marking_enabled(true);
    set_continue_enabled(true);
    progress_bar_->hide();
    progress_bar_->setRange(0, 1);
    progress_bar_->setValue(0);
}

// Brings the page into line after a start was refused or found to be running already. A live run
// wins over the stored row, and if the row cannot be read the current summary simply stays.
void EpisodePlanPage::restore_shared_balance_state() {
    if (show_running_balance()) {
        return;
    }
    std::optional<db::WorkflowTask> row;
    try {
        row = task_service_->latest(ctx_, std::string(EpisodeBalanceTaskManager::TASK_TYPE));
    } catch (const std::exception&) {
        return;
    }
    show_balance_row(row);
}

// Takes up a live run, including one this page did not start, and returns whether there was one.
// Callers use the answer to avoid covering a live status with the text of an older stored task.
bool EpisodePlanPage::show_running_balance() {
    const EpisodeBalanceTaskManager::RunView* running = manager_->run(ctx_);
    if (running == nullptr) {
        return false;
    }
    followed_run_ = running->serial;
    following_ = true;
    enter_running_look();
    const QString latest = manager_->latest_status(ctx_);
    set_summary(QStringLiteral("AI智能引擎：") +
                    (latest.isEmpty() ? QStringLiteral("正在后台执行AI智能分集……") : latest),
                TONE_RUNNING);
    return true;
}

void EpisodePlanPage::show_balance_row(const std::optional<db::WorkflowTask>& row) {
    if (!row) {
        return;
    }
    // Only an interrupted or failed task has something to tell the user; with any other status the
    // summary already on screen is kept.
    if (row->status == workflow_task::RECOVERABLE) {
        set_summary(QStringLiteral(
                        "上次AI分集因软件关闭或连接中断而停止，规则初稿仍然保留；请重新点击AI分集继续处理。"),
                    TONE_NOTICE);
    } else if (row->status == workflow_task::FAILED) {
        const std::string detail = row->error_summary.value_or("");
        // The sentence adds its own full stop after the reason, hence inner_sentence: a stored
        // summary of "超时。" gives "：超时。请重新点击" and not two stops in a row. An empty or absent
        // summary is replaced by a general phrase.
        set_summary(QStringLiteral("上次AI分集未完成，规则初稿仍然保留：%1。请重新点击AI分集。")
                        .arg(detail.empty() ? QStringLiteral("上次AI分集未完成") : inner_sentence(q(detail))),
                    TONE_NOTICE);
    }
}

// ---- relayed run events --------------------------------------------------------------------------

void EpisodePlanPage::on_relay_status(const QString& key, const QString& text) {
    if (key == project_key_) {
        on_balance_status(text);
    }
}

void EpisodePlanPage::on_relay_succeeded(const QString& key, const Json& result) {
    if (key == project_key_) {
        on_balance_succeeded(result);
    }
}

void EpisodePlanPage::on_relay_failed(const QString& key, const QString& text) {
    if (key == project_key_) {
        on_balance_failed(text);
    }
}

void EpisodePlanPage::on_relay_cancelled(const QString& key) {
    if (key == project_key_) {
        on_balance_cancelled();
    }
}

void EpisodePlanPage::on_balance_status(const QString& text) {
    // A status that arrives after end_of_run is ignored; it would otherwise overwrite the final
    // text with a progress message.
    if (following_) {
        set_summary(QStringLiteral("AI智能引擎：") + text);
    }
}

void EpisodePlanPage::on_balance_succeeded(const Json& result) {
    // Resets the running look before the candidate is shown. In the reverse order, end_of_run
    // would enable the continue button that show_candidate_rows turns off for a candidate.
    end_of_run();
    review_->refresh_pending_candidate(result);
    review_->show_candidate(result);
    QString note;
    if (const auto log = result.find("audit_log"); log != result.end() && log->is_array() && !log->empty()) {
        const Json& last = log->back();
        // Only the last entry of the log counts, so a fallback followed by a later step adds no
        // note. An entry lacking action or mode yields a null value, which equals neither text and
        // leaves the note empty.
        if (last.is_object() && last.value("action", Json()) == "AI_ADJUST_BOUNDARIES" &&
            last.value("mode", Json()) == "LOCAL_CAPACITY_FALLBACK") {
            note = QStringLiteral(
                "\n\nAI返回格式不合格，系统已改用本地表演容量算法移动合法事件切点；原文范围、顺序和连续覆盖"
                "已经重新校验。");
        }
    }
    // Only the page in front reports the end of background work.
    if (isVisible()) {
        prompter().message(
            this, Prompter::Icon::Information, QStringLiteral("本次AI分集候选已保存"),
            QStringLiteral("结果已经保存并显示。请根据中文优化提醒选择采用、标记调整或保留当前方案；系统"
                           "不会自动再次调用API。") +
                note);
    }
}

void EpisodePlanPage::on_balance_failed(const QString& text) {
    end_of_run();
    // Both lines undo what would let the user go on: the button was just enabled by end_of_run,
    // and plan_ready_ may still be true from plans shown before the run.
    plan_ready_ = false;
    set_continue_enabled(false);
    set_summary(
        QStringLiteral(
            "AI分集未完成，已保留规则初稿：%1。请修复后重新点击AI平衡，AI分集校验通过后才能进入第5步。")
            .arg(inner_sentence(text)),
        TONE_NOTICE);
}

// Ends like a failure but without a reason to quote. Readiness is withdrawn here too, so stopping
// a run does not open the way to step 5.
void EpisodePlanPage::on_balance_cancelled() {
    end_of_run();
    plan_ready_ = false;
    set_continue_enabled(false);
    set_summary(QStringLiteral("AI平衡已停止，规则初稿和已有内容均已保留；AI分集校验通过后才能进入第5步。"),
                TONE_NOTICE);
}

// ---- continuing to step 5 ------------------------------------------------------------------------

void EpisodePlanPage::continue_to_analysis() {
    // The conditions are checked again here because the button can be enabled while one of them
    // fails, for instance after the plans could not be read. Their order picks the most helpful
    // message: an active run first, then an empty table, then plans that are not ready.
    if (manager_->is_active(ctx_)) {
        prompter().message(this, Prompter::Icon::Information, QStringLiteral("AI平衡尚未完成"),
                           QStringLiteral("请等待AI平衡完成，或点击“停止AI平衡”后再进入下一步。"));
        return;
    }
    if (table_->rowCount() == 0) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("没有分集规划"),
                           QStringLiteral("请先生成分集规划。"));
        return;
    }
    if (!plan_ready_) {
        prompter().message(
            this, Prompter::Icon::Information, QStringLiteral("AI分集尚未通过"),
            QStringLiteral("当前仍是规则初稿或上一次AI校验失败结果。请先完成AI智能平衡分集，通过完整性和"
                           "必须事件校验后再进入第5步。"));
        return;
    }
    try {
        // The plan must be confirmed before the page is left. If that fails, the user gets the
        // reason and stays here, and on_continue_ is not called.
        ProjectService().confirm_episode_plan(ctx_);
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("无法确认分集"),
                           failure_text(error));
        return;
    }
    // The callback may be empty, and calling an empty std::function throws std::bad_function_call.
    if (on_continue_) {
        on_continue_();
    }
}

} // namespace zorvan
