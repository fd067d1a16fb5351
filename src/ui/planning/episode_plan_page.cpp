// The step-4 page: construction, widgets, the formal plans, the AI balance run and continuing to step 5.
#include "ui/planning/episode_plan_page.h"

#include "core/json_text.h"
#include "core/py_values.h"
#include "core/system_messages.h"
#include "core/text.h"
#include "services/ai/ai_provider_catalogue.h"
#include "services/planning/episode_plan_support.h"
#include "services/project/project_service.h"
#include "ui/planning/episode_balance_task_manager.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/light_modal_dialog.h"
#include "ui/shell/popup_placement.h"
#include "ui/shell/prompter.h"
#include "ui/shell/rounded_table_frame.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/group_thousands.h"
#include "ui/shell/widgets/page_support.h"
#include "ui/source/story_archive_task_manager.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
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
    QString reason = text.trimmed();
    while (reason.endsWith(QChar(0x3002)) || reason.endsWith(QLatin1Char('.'))) {
        reason.chop(1);
    }
    return reason;
}

const std::set<std::string> AI_BALANCED_STATUSES = {"AI_BALANCED", "AI_BALANCED_COUNT_REVIEW",
                                                    "AI_BALANCED_WITH_FALLBACK",
                                                    "AI_BALANCED_WITH_BOUNDARY_FALLBACK"};
constexpr const char* FIELD_FALLBACK = "AI_BALANCED_WITH_FALLBACK";
constexpr const char* BOUNDARY_FALLBACK = "AI_BALANCED_WITH_BOUNDARY_FALLBACK";
constexpr const char* COUNT_REVIEW = "AI_BALANCED_COUNT_REVIEW";
constexpr int TABLE_MIN_HEIGHT = 240;

const QString RUNNING_TEXT =
    QStringLiteral("AI智能引擎正在通读连续剧情；当前固定线路开始输出后会持续显示接收进度……");
const QString NO_KEY_BALANCE_TEXT =
    QStringLiteral("当前固定线路尚未配置API密钥。请点击窗口顶部的“软件设置”按钮，在“API设置”页配置密钥"
                   "后再执行AI分集；线路失败时不会自动切换。");

// The plan notes as a mapping; anything unreadable counts as empty.
Json notes_of(const db::EpisodePlan& plan) {
    if (plan.planning_notes_json.empty()) {
        return Json::object();
    }
    try {
        Json notes = json_text::loads(plan.planning_notes_json);
        return notes.is_object() ? notes : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

std::string trimmed_text(const Json& object, const char* key) {
    return text::trim(py::text_form(object, key));
}

} // namespace

const QString EpisodePlanPage::TONE_RUNNING = QStringLiteral("font-weight:700;color:#175cd3;");
const QString EpisodePlanPage::TONE_NOTICE = QStringLiteral("font-weight:700;color:#9a6700;");
const QString EpisodePlanPage::TONE_ARCHIVE_FAILURE = QStringLiteral("font-weight:700;color:#b42318;");
const QString EpisodePlanPage::TONE_PLAN_ERROR = QStringLiteral("color: #c62828;");
const QString EpisodePlanPage::TONE_PLAN_REVIEW = QStringLiteral("font-weight: 700; color: #b36b00;");
const QString EpisodePlanPage::TONE_PLAN_GOOD = QStringLiteral("font-weight: 700; color: #167d32;");
const QString EpisodePlanPage::BADGE_DONE =
    QStringLiteral("background:#ecfdf3;color:#137333;border:1px solid #abefc6;");
const QString EpisodePlanPage::BADGE_NOT_DONE =
    QStringLiteral("background:#fef3f2;color:#b42318;border:1px solid #fecdca;");
const QString EpisodePlanPage::BADGE_BUILDING =
    QStringLiteral("background:#eff8ff;color:#175cd3;border:1px solid #b2ddff;");
const QString EpisodePlanPage::BADGE_COMMON =
    QStringLiteral("border-radius:4px;padding:4px 8px;font-weight:700;");
const QString EpisodePlanPage::REPORT_REMINDERS =
    QStringLiteral("background:#fff7ed;color:#9a3412;border:1px solid #fdba74;border-radius:6px;padding:8px;"
                   "font-weight:700;");
const QString EpisodePlanPage::REPORT_CLEAN =
    QStringLiteral("background:#ecfdf3;color:#137333;border:1px solid #abefc6;border-radius:6px;padding:8px;"
                   "font-weight:700;");
const QStringList EpisodePlanPage::COLUMN_HEADERS = {
    QStringLiteral("集数"),     QStringLiteral("标题"),     QStringLiteral("参考时长"),
    QStringLiteral("原文章节"), QStringLiteral("字数"),     QStringLiteral("核心事件"),
    QStringLiteral("开场钩子"), QStringLiteral("结尾悬念"), QStringLiteral("优化提醒")};

std::string EpisodePlanPage::_episode_quality_gate_version(const db::EpisodePlan& plan) {
    return trimmed_text(notes_of(plan), "quality_gate_version");
}

QString EpisodePlanPage::format_total_time(long long seconds) {
    const long long minutes = seconds / 60;
    const long long rest = seconds % 60;
    if (rest != 0) {
        return QStringLiteral("%1分%2秒").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1分钟").arg(minutes);
}

QString EpisodePlanPage::route_provider_label(const std::string& provider) {
    if (provider.empty()) {
        return QStringLiteral("未知线路");
    }
    const AiProvider* row = ai_provider(provider);
    return row && row->named_on_plan_page ? QString::fromUtf8(row->name) : q(provider);
}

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
    project_key_ = EpisodeBalanceTaskManager::project_key(ctx_);
    archive_key_ = StoryArchiveTaskManager::key_of(ctx_);
    const EpisodeBalanceTaskManager::RunView* running = manager_->run(ctx_);
    followed_run_ = running != nullptr ? running->serial : 0;
    following_ = running != nullptr;
    // Made first: the opening's read is the page's own work.
    work_ = PageWork::of(this);
    connect_managers();
    build_layout();
    badge_timer_ = new QTimer(this);
    badge_timer_->setInterval(BADGE_INTERVAL_MS);
    connect(badge_timer_, &QTimer::timeout, this, [this] {
        // One read at a time: a tick that meets one still running is skipped.
        if (!badge_reading_) {
            refresh_archive_live_status();
        }
    });
    // A page the window has replaced is hidden for good: its badge needs no more reads.
    connect(work_, &PageWork::left, badge_timer_, &QTimer::stop);
    // The plans, the candidate report, the badge and, last, a running or interrupted run's text (which
    // wins over the plan summary) come with the opening's read.
    load_or_generate();
    badge_timer_->start();
    // A visit after the page was hidden wakes the badge, and reads again when anything was stored.
    connect(work_, &PageWork::returned, badge_timer_, qOverload<>(&QTimer::start));
    work_->set_refresh([this] { load_or_generate(); });
}

EpisodePlanPage::~EpisodePlanPage() = default;

void EpisodePlanPage::connect_managers() {
    connect(manager_, &EpisodeBalanceTaskManager::status_changed, this, &EpisodePlanPage::on_relay_status);
    connect(manager_, &EpisodeBalanceTaskManager::succeeded, this, &EpisodePlanPage::on_relay_succeeded);
    connect(manager_, &EpisodeBalanceTaskManager::failed, this, &EpisodePlanPage::on_relay_failed);
    connect(manager_, &EpisodeBalanceTaskManager::cancelled, this, &EpisodePlanPage::on_relay_cancelled);

    // The archive build belongs to the step-1 manager; every step-4 page of the project hears it,
    // whichever page started it.
    StoryArchiveTaskManager& archives = StoryArchiveTaskManager::instance();
    connect(&archives, &StoryArchiveTaskManager::status_changed, this,
            [this](const QString& key, const QString& text) {
                if (key == archive_key_) {
                    on_archive_status(text);
                }
            });
    connect(&archives, &StoryArchiveTaskManager::completed, this, [this](const QString& key, int version) {
        if (key == archive_key_) {
            on_archive_completed(version);
        }
    });
    connect(&archives, &StoryArchiveTaskManager::failed, this,
            [this](const QString& key, const QString& text) {
                if (key == archive_key_) {
                    on_archive_failed(text);
                }
            });
    connect(&archives, &StoryArchiveTaskManager::finished, this, [this](const QString& key) {
        if (key == archive_key_) {
            on_archive_worker_finished();
        }
    });
}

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
    summary_label_->setTextFormat(Qt::PlainText);
    summary_label_->setWordWrap(true);
    summary_row->addWidget(summary_label_, 1);
    archive_badge_ = new QLabel(this);
    archive_badge_->setObjectName(QStringLiteral("archiveBadge"));
    archive_badge_->setTextFormat(Qt::PlainText);
    archive_badge_->setStyleSheet(BADGE_BUILDING + BADGE_COMMON);
    archive_badge_->hide();
    summary_row->addWidget(archive_badge_, 0, Qt::AlignTop);
    body->addLayout(summary_row);

    report_label_ = new QLabel(this);
    report_label_->setObjectName(QStringLiteral("candidateReport"));
    report_label_->setTextFormat(Qt::PlainText);
    report_label_->setWordWrap(true);
    report_label_->hide();
    body->addWidget(report_label_);

    progress_bar_ = theme::style_progress_bar(new QProgressBar(this));
    progress_bar_->setRange(0, 1);
    progress_bar_->setValue(0);
    progress_bar_->hide();
    body->addWidget(progress_bar_);

    table_ = new FittedTextTable(0, static_cast<int>(COLUMN_HEADERS.size()), this);
    table_->setObjectName(QStringLiteral("episodePlanTable"));
    table_->setHorizontalHeaderLabels(COLUMN_HEADERS);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setAlternatingRowColors(true);
    table_->verticalHeader()->setVisible(false);
    QHeaderView* header = table_->horizontalHeader();
    for (int column : {0, 1, 2, 3, 4, COLUMN_REVIEW}) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    for (int column : {5, 6, 7}) {
        header->setSectionResizeMode(column, QHeaderView::Stretch);
    }
    table_->setMinimumHeight(TABLE_MIN_HEIGHT);
    body->addWidget(new RoundedTableFrame(table_, this), 1);

    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    balance_button_ =
        style_primary_button(new QPushButton(QStringLiteral("AI智能引擎按剧情重新平衡分集"), this));
    stop_button_ = style_secondary_button(new QPushButton(QStringLiteral("停止AI平衡"), this));
    mark_button_ = style_secondary_button(new QPushButton(QStringLiteral("标记为待调整"), this));
    view_reminders_button_ = style_secondary_button(new QPushButton(QStringLiteral("查看优化提醒"), this));
    stop_button_->setEnabled(false);
    stop_button_->hide();
    for (QPushButton* button : {balance_button_, stop_button_, mark_button_, view_reminders_button_}) {
        actions->addWidget(button);
    }
    actions->addStretch(1);
    body->addLayout(actions);

    auto* candidate_row = new QHBoxLayout();
    candidate_row->setSpacing(8);
    apply_button_ = style_primary_button(new QPushButton(QStringLiteral("采用本次分集"), this));
    suggested_button_ = style_secondary_button(new QPushButton(QStringLiteral("按建议调整时长"), this));
    marked_adjust_button_ = style_secondary_button(new QPushButton(QStringLiteral("AI调整已标记分界"), this));
    keep_current_button_ = style_secondary_button(new QPushButton(QStringLiteral("保留当前方案"), this));
    more_button_ = style_secondary_button(new QPushButton(QStringLiteral("更多操作"), this));
    for (QPushButton* button :
         {apply_button_, suggested_button_, marked_adjust_button_, keep_current_button_, more_button_}) {
        candidate_row->addWidget(button);
    }
    candidate_row->addStretch(1);
    body->addLayout(candidate_row);

    more_menu_ = new QMenu(more_button_);
    more_menu_->setObjectName(QStringLiteral("candidateMoreMenu"));
    more_menu_->addAction(QStringLiteral("查看优化提醒"), this, [this] { view_pending_candidate(); });
    more_menu_->addAction(QStringLiteral("查看技术详情"), this,
                          [this] { view_candidate_technical_details(); });
    more_menu_->addSeparator();
    more_menu_->addAction(QStringLiteral("直接调整所选集时长"), this,
                          [this] { adjust_candidate_duration(); });
    more_menu_->addAction(QStringLiteral("直接调整所选相邻分界"), this,
                          [this] { adjust_candidate_boundaries(); });
    more_menu_->addSeparator();
    more_menu_->addAction(QStringLiteral("恢复规则初稿"), this, [this] { confirm_regenerate(); });
    more_menu_->addAction(QStringLiteral("放弃本次候选"), this, [this] { discard_pending_candidate(); });
    connect(more_button_, &QPushButton::clicked, this,
            [this] { more_menu_->popup(popup_position(more_button_, more_menu_->sizeHint())); });
    set_candidate_controls_visible(false);

    auto* continue_row = new QHBoxLayout();
    continue_row->addStretch(1);
    continue_button_ =
        style_primary_button(new QPushButton(QStringLiteral("进入第5步｜完整剧本生成与深度自检"), this));
    continue_row->addWidget(continue_button_);
    body->addLayout(continue_row);

    connect(balance_button_, &QPushButton::clicked, this, [this] { start_ai_balance(); });
    connect(stop_button_, &QPushButton::clicked, this, [this] { stop_ai_balance(); });
    connect(mark_button_, &QPushButton::clicked, this, [this] { mark_selected_for_adjustment(); });
    connect(view_reminders_button_, &QPushButton::clicked, this, [this] { view_pending_candidate(); });
    connect(apply_button_, &QPushButton::clicked, this, [this] { apply_pending_candidate(); });
    connect(suggested_button_, &QPushButton::clicked, this, [this] { adjust_suggested_durations(); });
    connect(marked_adjust_button_, &QPushButton::clicked, this, [this] { run_marked_adjustment(); });
    connect(keep_current_button_, &QPushButton::clicked, this, [this] { show_current_plan(); });
    connect(continue_button_, &QPushButton::clicked, this, [this] { continue_to_analysis(); });
}

std::vector<QPushButton*> EpisodePlanPage::candidate_buttons() const {
    return {mark_button_,          view_reminders_button_, apply_button_, suggested_button_,
            marked_adjust_button_, keep_current_button_,   more_button_};
}

void EpisodePlanPage::set_summary(const QString& text, const QString& tone) {
    if (!tone.isNull()) {
        set_look(summary_label_, tone);
    }
    summary_label_->setText(text);
}

void EpisodePlanPage::set_continue_enabled(bool enabled) {
    continue_button_->setEnabled(enabled);
}

bool EpisodePlanPage::has_route_for(const char* task) {
    try {
        return has_preferred_route(*credential_service_, task, route_preferences_->get_provider());
    } catch (const std::exception&) {
        return false; // the page then says how to configure a route
    }
}

QString EpisodePlanPage::missing_route_text(const QString& no_key_text) const {
    // A keyring that could not be read may well hold the key: never call that "no key".
    if (const auto& failure = credential_service_->last_vault_failure()) {
        return q(AiCredentialService::vault_failure_text(*failure, route_preferences_->get_provider()));
    }
    return no_key_text;
}

// ---- loading and showing the formal plans --------------------------------------------------------

void EpisodePlanPage::run_for_page(std::function<std::function<void()>()> work) {
    if (work_->has_left()) {
        return;
    }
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
    bool plans_read = false;
    QString plans_error;
    bool drafted = false;
    PlanView plans;
    ArchiveState archive;
    bool balance_row_read = false;
    std::optional<db::WorkflowTask> balance_row;
};

void EpisodePlanPage::load_or_generate() {
    const int serial = claim_display();
    set_summary(QStringLiteral("正在读取分集规划……"));
    set_continue_enabled(false);
    run_for_page([this, serial, ctx = ctx_, plans = plan_service_, stories = story_service_,
                  tasks = task_service_]() -> std::function<void()> {
        auto opening = std::make_shared<Opening>();
        try {
            std::vector<db::EpisodePlan> rows = plans->list_episodes(ctx);
            if (rows.empty()) {
                rows = plans->generate(ctx);
                opening->drafted = true;
            }
            opening->plans = plan_view(rows);
            opening->plans_read = true;
        } catch (const std::exception& error) {
            opening->plans_error = failure_text(error);
        }
        opening->archive = read_archive_state(*stories, *tasks, ctx);
        try {
            opening->balance_row = tasks->latest(ctx, std::string(EpisodeBalanceTaskManager::TASK_TYPE));
            opening->balance_row_read = true;
        } catch (const std::exception& e) {
            // balance_row_read stays false: no balance row is shown.
            log_failure("reading the latest balance task", e);
        }
        return [this, serial, opening] {
            if (still_shown(serial)) {
                show_opening(*opening);
            } else {
                // A run's result was shown meanwhile: only the badge is the opening's to show.
                show_archive_state(opening->archive);
            }
        };
    });
}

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
            summary_label_->setText(summary_label_->text() +
                                    QStringLiteral("｜AI智能平衡可手动启动，AI校验通过后才能进入第5步"));
        }
    }
    show_archive_state(opening.archive);
    // Last, so that a running or interrupted run's text wins over the plan summary.
    if (!show_running_balance() && opening.balance_row_read) {
        show_balance_row(opening.balance_row);
    }
}

EpisodePlanPage::PlanView EpisodePlanPage::plan_view(const std::vector<db::EpisodePlan>& plans) {
    return plan_view(plans, nullptr);
}

EpisodePlanPage::PlanView EpisodePlanPage::plan_view(const std::vector<db::EpisodePlan>& plans,
                                                     const Json* candidate) {
    std::map<long long, const Json*> given;
    if (const Json* episodes =
            candidate != nullptr ? plan_support::find_member(*candidate, "episodes") : nullptr;
        episodes != nullptr && episodes->is_array()) {
        for (const Json& episode : *episodes) {
            const Json* notes = plan_support::find_member(episode, "planning_notes");
            if (notes != nullptr && notes->is_object()) {
                given.emplace(plan_support::loose_int(episode, "episode_index"), notes);
            }
        }
    }
    PlanView view;
    view.rows.reserve(plans.size());
    long long total_seconds = 0;
    long long total_chars = 0;
    bool ai_balanced = !plans.empty();
    bool gate_current = !plans.empty();
    bool field_fallback = false;
    bool boundary_fallback = false;
    bool count_review = false;
    std::vector<std::pair<std::string, std::string>> routes;
    for (const db::EpisodePlan& plan : plans) {
        QString chapters = QString::number(plan.source_start_chapter_index);
        if (plan.source_end_chapter_index != plan.source_start_chapter_index) {
            chapters += EN_DASH + QString::number(plan.source_end_chapter_index);
        }
        view.rows.push_back({QString::number(plan.episode_index), q(plan.episode_title),
                             QStringLiteral("约%1秒").arg(plan.planned_duration_seconds),
                             QStringLiteral("第%1章｜%2").arg(chapters, q(plan.source_chapter_title)),
                             QString::number(plan.source_char_count), q(plan.core_event),
                             q(plan.opening_hook), q(plan.ending_suspense), QStringLiteral("暂无优化提醒")});
        total_seconds += plan.planned_duration_seconds;
        total_chars += plan.source_char_count;
        const auto kept = given.find(plan.episode_index);
        const Json parsed = kept == given.end() ? notes_of(plan) : Json();
        const Json& notes = kept != given.end() ? *kept->second : parsed;
        ai_balanced = ai_balanced && AI_BALANCED_STATUSES.count(plan.plan_status) > 0;
        gate_current = gate_current && trimmed_text(notes, "quality_gate_version") ==
                                           EpisodePlanService::QUALITY_GATE_VERSION;
        field_fallback = field_fallback || plan.plan_status == FIELD_FALLBACK;
        boundary_fallback = boundary_fallback || plan.plan_status == BOUNDARY_FALLBACK;
        count_review = count_review || plan.plan_status == COUNT_REVIEW;
        std::pair<std::string, std::string> route{trimmed_text(notes, "generation_provider"),
                                                  trimmed_text(notes, "generation_model")};
        if ((!route.first.empty() || !route.second.empty()) &&
            std::find(routes.begin(), routes.end(), route) == routes.end()) {
            routes.push_back(std::move(route));
        }
    }
    const bool upgrade_required = ai_balanced && !gate_current;
    view.ready = ai_balanced && gate_current;

    QString mode;
    if (upgrade_required) {
        mode = QStringLiteral("旧版AI分集结果（需按当前事实语义规则重新生成）");
    } else if (boundary_fallback && field_fallback) {
        mode = QStringLiteral("已采用AI候选（含边界和原文安全兜底，请复核提示项）");
    } else if (boundary_fallback) {
        mode = QStringLiteral("已采用AI候选（含边界安全兜底，请复核提示项）");
    } else if (field_fallback) {
        mode = QStringLiteral("已采用AI候选（含原文安全兜底，请复核提示项）");
    } else if (view.ready) {
        mode = QStringLiteral("AI智能引擎剧情平衡规划");
    } else {
        mode = QStringLiteral("规则初稿（建议智能重新平衡）");
    }
    QString route_text;
    if (routes.size() == 1) {
        const auto& [provider, model] = routes.front();
        route_text = QStringLiteral("｜本次线路：") + route_provider_label(provider) + QStringLiteral(" / ") +
                     (model.empty() ? QStringLiteral("未知模型") : q(model));
    } else if (routes.size() > 1) {
        route_text = QStringLiteral("｜本次结果包含多条生成线路，请重新生成后复核");
    }
    const QString count_text =
        count_review ? QStringLiteral("｜AI建议集数偏离客户目标，已标记为需复核") : QString();
    view.summary =
        QStringLiteral("已生成 %1 集｜参考总时长约 %2（不是硬性规定）｜%3｜覆盖原文约 %4 字｜授权检查通过")
            .arg(plans.size())
            .arg(format_total_time(total_seconds), mode, group_thousands(total_chars)) +
        route_text + count_text;
    view.tone = field_fallback || boundary_fallback || upgrade_required ? TONE_PLAN_REVIEW : TONE_PLAN_GOOD;
    return view;
}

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
                show_candidate_report(candidate);
            }
        };
    });
}

void EpisodePlanPage::show_plan_view(const PlanView& view) {
    planning_ui::fill_table_rows(table_, view.rows);
    plan_ready_ = view.ready;
    set_continue_enabled(view.ready);
    set_summary(view.summary, view.tone);
}

void EpisodePlanPage::show_episodes(const std::vector<db::EpisodePlan>& plans) {
    claim_display();
    show_plan_view(plan_view(plans));
    refresh_archive_live_status();
}

// ---- the AI balance run --------------------------------------------------------------------------

void EpisodePlanPage::start_ai_balance() {
    if (manager_->is_active(ctx_)) {
        restore_shared_balance_state();
        return;
    }
    if (starting_run_) {
        return; // the database copy before a run is still being made
    }
    const std::optional<db::StorySourceArchive> archive = read_archive();
    const std::optional<db::WorkflowTask> archive_task = latest_archive_task();
    if (archive_build_live(archive, archive_task)) {
        set_summary(
            QStringLiteral(
                "原著基础档案正在后台建立：已完成%1/%2段。为避免当前固定AI线路与建档任务同时请求而互相"
                "影响，暂不能启动AI分集；档案完成后再试。规则初稿已保留，可继续查看。")
                .arg(std::max(0, archive->completed_segment_count))
                .arg(std::max(1, archive->segment_count)),
            TONE_NOTICE);
        return;
    }
    if (!archive || StoryContextService::READY_STATUSES.count(archive->status) == 0) {
        const bool rebuild = prompter().question(
            this, QStringLiteral("原著基础档案未完成"),
            QStringLiteral(
                "AI平衡分集需要先读取完整的原著基础档案。当前档案尚未完成，是否按窗口顶部当前选择的固定AI线路"
                "重新建立？\n\n重新建档会调用AI并可能产生费用；已成功分析的分段会直接复用，只重试未完成分段。"
                "本次确认后只启动后台建档，不会同时启动AI平衡分集。"));
        if (rebuild) {
            start_archive_build();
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
    ++pending_reads_;
    BackgroundCall::start(this, [this, root = ctx_.root]() -> std::function<void()> {
        QString failure;
        try {
            ProjectService().backup_database(root, backup_reason::BEFORE_AI_EPISODE_REBALANCE);
        } catch (const std::exception& error) {
            failure = failure_text(error);
        }
        return [this, failure] {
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
    if (manager_->is_active(ctx_)) {
        restore_shared_balance_state();
        return;
    }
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
    stop_button_->setEnabled(false);
    set_summary(QStringLiteral("正在停止AI平衡，当前规则初稿会保留……"));
    manager_->cancel(ctx_);
}

void EpisodePlanPage::enter_running_look() {
    balance_button_->setEnabled(false);
    stop_button_->setEnabled(true);
    stop_button_->show();
    mark_button_->setEnabled(false);
    set_continue_enabled(false);
    progress_bar_->setRange(0, 0);
    progress_bar_->show();
}

void EpisodePlanPage::end_of_run() {
    followed_run_ = 0;
    following_ = false;
    balance_button_->setEnabled(true);
    stop_button_->setEnabled(false);
    stop_button_->hide();
    mark_button_->setEnabled(true);
    set_continue_enabled(true);
    progress_bar_->hide();
    progress_bar_->setRange(0, 1);
    progress_bar_->setValue(0);
}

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
    if (row->status == workflow_task::RECOVERABLE) {
        set_summary(QStringLiteral(
                        "上次AI分集因软件关闭或连接中断而停止，规则初稿仍然保留；请重新点击AI分集继续处理。"),
                    TONE_NOTICE);
    } else if (row->status == workflow_task::FAILED) {
        const std::string detail = row->error_summary.value_or("");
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
    if (following_) {
        set_summary(QStringLiteral("AI智能引擎：") + text);
    }
}

void EpisodePlanPage::on_balance_succeeded(const Json& result) {
    end_of_run();
    refresh_pending_candidate(result);
    show_candidate(result);
    QString note;
    if (const auto log = result.find("audit_log"); log != result.end() && log->is_array() && !log->empty()) {
        const Json& last = log->back();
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
    plan_ready_ = false;
    set_continue_enabled(false);
    set_summary(
        QStringLiteral(
            "AI分集未完成，已保留规则初稿：%1。请修复后重新点击AI平衡，AI分集校验通过后才能进入第5步。")
            .arg(inner_sentence(text)),
        TONE_NOTICE);
}

void EpisodePlanPage::on_balance_cancelled() {
    end_of_run();
    plan_ready_ = false;
    set_continue_enabled(false);
    set_summary(QStringLiteral("AI平衡已停止，规则初稿和已有内容均已保留；AI分集校验通过后才能进入第5步。"),
                TONE_NOTICE);
}

// ---- continuing to step 5 ------------------------------------------------------------------------

void EpisodePlanPage::continue_to_analysis() {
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
        ProjectService().confirm_episode_plan(ctx_);
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("无法确认分集"),
                           failure_text(error));
        return;
    }
    if (on_continue_) {
        on_continue_();
    }
}

} // namespace zorvan
