/*
 * Assembles the page on which a drama's episode scripts are generated, read, edited, approved and
 * published, and carries events between the objects that do that work. The batch controller,
 * review actions, episode table, reader and editor panel are created first, then laid out, then
 * joined by guards, sinks and signals. Lists are read either on a worker, whose result comes back
 * as a closure applied to the widgets, or directly by reload_table; both ways end in
 * apply_table_read, which refills the table, recounts and restores the selection. Unsaved editor
 * text and a running batch are the two shared conditions that actions check before they change
 * anything. Publishing is a chain of two background actions with a question between them.
 */
#include "ui/scripts/script_generation_page.h"

#include "core/json_text.h"
#include "core/text.h"
#include "services/ai/ai_provider_config.h"
#include "services/project/story_dossier_service.h"
#include "services/project/workflow_task_service.h"
#include "services/scripts/episode_workspace_item.h"
#include "services/source/story_context_service.h"
#include "ui/scripts/script_context_line.h"
#include "ui/scripts/script_editor_panel.h"
#include "ui/scripts/script_episode_table.h"
#include "ui/scripts/script_generation_task_manager.h"
#include "ui/scripts/script_review_actions.h"
#include "ui/shell/adaptive_page_shell.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/page_support.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace zorvan {

using planning_ui::q;
using planning_ui::set_look;

namespace {

// Rules are tied to object names, so setObjectName in the constructor and on the green button must
// keep these spellings or the style silently stops applying. The 30 px limits agree with the fixed
// heights set near the end of build_layout().
const QString PAGE_STYLE = QStringLiteral(
    "QWidget#scriptGenerationPage QPushButton, QWidget#scriptGenerationPage QComboBox"
    " { min-height: 30px; max-height: 30px; }"
    "QWidget#scriptGenerationPage QPushButton { padding-left: 12px; padding-right: 12px; border-radius: 7px; "
    "}"
    "QPushButton#softGreenButton { color: #176b32; background: #e9f7ed; border: 1px solid #a9d8b5;"
    " font-weight: 600; }"
    "QPushButton#softGreenButton:hover { background: #dff2e5; border: 1px solid #78bd8b; }"
    "QPushButton#softGreenButton:pressed { background: #d2ebda; }"
    "QPushButton#softGreenButton:disabled { color: #7f9d89; background: #f0f7f2; border: 1px solid #d2e5d7; "
    "}");

// Plain text is forced because QLabel otherwise guesses the format, and a message that happens to
// contain tags would be rendered as markup instead of being shown as written.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// "第3、7、12集": episode numbers as the user reads them, the first ten and a count of the rest.
QString episode_list_text(const std::vector<long long>& episodes) {
    constexpr std::size_t SHOWN = 10;
    QStringList numbers;
    for (std::size_t i = 0; i < episodes.size() && i < SHOWN; ++i) {
        numbers << QString::number(episodes[i]);
    }
    QString text = QStringLiteral("第%1集").arg(numbers.join(QStringLiteral("、")));
    // The number appended is the size of the whole list. Twelve episodes 1 to 12 give
    // "第1、2、3、4、5、6、7、8、9、10集等12集", while exactly ten give the plain list without a count.
    if (episodes.size() > SHOWN) {
        text += QStringLiteral("等%1集").arg(episodes.size());
    }
    return text;
}

// The question before publishing scripts that start step 7's storyboards of some episodes again: which
// restart, what they lose, and what carries over.
QString storyboard_restart_question(const StoryboardRestart& restart) {
    const QString lost = QString::fromStdString(describe_storyboard_work(restart.lost));
    // With nothing kept, the wording speaks of the whole of step 7 and of the visual dossier being
    // rebuilt; otherwise it must say which episodes restart and how many stay.
    if (restart.kept.empty()) {
        return QStringLiteral("这次确认的剧本与第7步正在使用的剧本不同。继续后，第7步将按新剧本重新开始"
                              "（%1），全剧视觉档案也会重新建立：%2不再沿用，需要重新制作。\n"
                              "原来的版本仍保留在本剧的历史档案中。\n是否继续？")
            .arg(episode_list_text(restart.restarted), lost);
    }
    // Placeholder %1 occurs twice and one arg() call fills both. With episodes 3 and 7 restarting
    // and ten kept, %1 becomes 2, %2 becomes "第3、7集", %3 the lost work and %4 becomes 10, so the
    // order of the arg() calls must follow the numbers.
    return QStringLiteral("这次确认的剧本中有%1集与第7步制作分镜时的剧本不同（%2）。继续后，这%1集的分镜将按"
                          "新剧本重新开始：%3不再沿用，需要重新制作。\n其余%4集的剧本没有改动，它们的分镜、"
                          "分镜词修改、参考图绑定和确认状态都原样保留。\n原来的版本仍保留在本剧的历史档案中。"
                          "\n是否继续？")
        .arg(restart.restarted.size())
        .arg(episode_list_text(restart.restarted), lost)
        .arg(restart.kept.size());
}

// How long an opening waits for the task row writes a batch has just queued.
constexpr int ROW_WRITES_WAIT_MS = 5000;

} // namespace

// Each text serves both as the visible entry and as the item data that _optimization_guidance()
// sends as the direction, so rewording an entry also changes what the optimisation receives.
const QStringList ScriptGenerationPage::OPTIMIZATION_DIRECTIONS = {
    QStringLiteral("减少对白"),     QStringLiteral("增加对白"),       QStringLiteral("减少旁白"),
    QStringLiteral("增加旁白"),     QStringLiteral("减少动作描述"),   QStringLiteral("增加动作描述"),
    QStringLiteral("减少心理描写"), QStringLiteral("增强人物情绪"),   QStringLiteral("加快剧情节奏"),
    QStringLiteral("放慢情绪铺垫"), QStringLiteral("提高原文忠实度"), QStringLiteral("加强漫剧化表达"),
    QStringLiteral("减少重复内容"), QStringLiteral("加强场景衔接")};

const QString ScriptGenerationPage::LOCK_TITLE = QStringLiteral("剧本仍在生成");
const QString ScriptGenerationPage::LOCK_TEXT =
    QStringLiteral("已经完成的剧本可以实时查看；请等待本批次全部完成后再修改、确认或重新生成。");

// ---- construction ------------------------------------------------------------------------------------

ScriptGenerationPage::ScriptGenerationPage(const ProjectContext& ctx, std::function<void()> on_continue,
                                           std::function<void()> on_dossier_changed,
                                           std::function<void()> on_rebalance, QWidget* parent,
                                           std::shared_ptr<EpisodeScriptService> service)
    : QWidget(parent), ctx_(ctx), on_continue_(std::move(on_continue)),
      on_dossier_changed_(std::move(on_dossier_changed)), on_rebalance_(std::move(on_rebalance)),
      service_(service ? std::move(service) : std::make_shared<EpisodeScriptService>()) {
    // PAGE_STYLE selects its buttons and combo boxes through this name.
    setObjectName(QStringLiteral("scriptGenerationPage"));
    setStyleSheet(PAGE_STYLE);
    // Made first, so that the reads started below count as the page's own work.
    PageWork::of(this)->set_refresh([this] { start_opening(); }); // a visit after the page was hidden
    // These helpers have to exist before build_layout(), which takes buttons, the progress bar and
    // the table from them. The reader also needs the episode table, so it is created after it.
    batch_ = new ScriptBatchController(ctx_, service_, this);
    review_ = new ScriptReviewActions(ctx_, service_, this);
    episodes_ = new ScriptEpisodeTable(this);
    reader_ = new ScriptEpisodeReader(ctx_, service_, this, episodes_);
    build_layout();
    // The sinks are attached before the first read is started, so that whatever the reader
    // delivers has somewhere to go.
    connect_reader();
    start_opening();
}

// Runs at construction and again through the refresh hook. A worker reads the list, the context
// line and the latest generation task into one Opening, and the closure it returns puts them on
// the page in a fixed order.
void ScriptGenerationPage::start_opening() {
    if (!reader_->may_read()) {
        return;
    }
    // The serial identifies this read. The closure hands it back to finish_read(), and a result
    // that is refused there leaves the page untouched.
    const int serial = reader_->begin_read();
    set_status(QStringLiteral("正在读取剧本列表……"));
    set_loading_look(true);
    // Everything the worker found, kept together so that the page changes in one step. A non-empty
    // failure means that table and context are not to be shown.
    struct Opening {
        TableRead table;
        ScriptContextLine context;
        std::optional<db::WorkflowTask> task;
        QString failure;
    };
    // The manager is fetched here, on the GUI thread, and the worker gets only the reference.
    ScriptGenerationTaskManager& manager = script_generation_task_manager();
    BackgroundCall::start(
        this, [this, serial, ctx = ctx_, service = service_, &manager]() -> std::function<void()> {
            // Shared because the closure is held in a std::function, which must be copyable. The
            // worker itself uses copies of the context and the service pointer rather than the
            // page's members.
            auto opening = std::make_shared<Opening>();
            try {
                // Findings saved under older rules are relabelled before anything is shown.
                service->recalibrate_saved_evidence_checks(ctx);
                service->recalibrate_saved_quality_advisories(ctx);
                opening->table = ScriptEpisodeReader::read_table(*service, ctx);
                opening->context =
                    compose_script_context_line(ctx, *service, std::nullopt, &opening->table.items);
            } catch (const std::exception& error) {
                opening->failure = failure_text(error);
            }
            // A separate try block: if the task cannot be read, only the hint about an interrupted
            // run is lost, while the list already read is still shown.
            try {
                // A batch that has just ended may still have its row's last write queued.
                manager.wait_for_row_writes(ROW_WRITES_WAIT_MS);
                opening->task =
                    WorkflowTaskService().latest(ctx, std::string(workflow_task::SCRIPT_GENERATION));
            } catch (const std::exception&) {
                opening->task.reset();
            }
            return [this, serial, opening] {
                if (!reader_->finish_read(serial)) {
                    return;
                }
                // A failed read leaves the rows already on the page as they are and changes just
                // the controls and the status line.
                if (!opening->failure.isEmpty()) {
                    set_loading_look(false);
                    set_status(QStringLiteral("暂时无法读取剧本列表：") + opening->failure);
                    return;
                }
                show_context_line(opening->context);
                // The table goes in before the hint. Rendering writes the progress text to the
                // status line, so in the other order it would overwrite the hint, and the failures
                // the hint adds need rows to be shown on.
                apply_table_read(std::move(opening->table), {});
                apply_interrupted_hint(opening->task);
                set_loading_look(false);
                // A batch still running is picked up only after the list is in place, so its
                // progress and failures meet filled rows.
                batch_->restore_shared_task();
                reader_->read_again_if_asked();
            };
        });
}

// Passing false does not enable the buttons by itself: loading() and the batch are asked as well.
// When one background action ends while a read is still under way, the buttons therefore stay
// disabled until that has finished too.
void ScriptGenerationPage::set_loading_look(bool loading) {
    const bool idle = !loading && !this->loading() && !batch_->busy();
    import_button_->setEnabled(idle);
    generate_all_button_->setEnabled(idle);
    // Needs at least one episode with advice, as counted by the last refresh_counts(), and no
    // batch being followed.
    optimize_all_button_->setEnabled(idle && local_advisory_count_ > 0 && !follows_batch());
    _refresh_review_controls();
}

// Creates the widgets from top to bottom and connects them. The helpers' parts are built just
// before they are placed in a row, and the sweep over button heights comes after all the widgets
// it should reach.
void ScriptGenerationPage::build_layout() {
    QVBoxLayout* body = bind_adaptive_body(this);
    body->setSpacing(6);

    auto* title = plain_label(QStringLiteral("第5步｜完整剧本生成与深度自检"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    title->setStyleSheet(QStringLiteral("color: #172033; font-size: 22px; font-weight: 700;"));
    body->addWidget(title);
    auto* intro =
        plain_label(QStringLiteral("点击一键生成，系统会按本剧原文并行写出完整剧本，并自动修正常见问题。"
                                   "你只需处理红色的重大问题，再确认通过。"),
                    this);
    intro->setWordWrap(true);
    intro->setStyleSheet(QStringLiteral("color: #475467;"));
    body->addWidget(intro);

    context_label_ = plain_label(QString(), this);
    context_label_->setObjectName(QStringLiteral("storyContextLine"));
    context_label_->setWordWrap(true);
    body->addWidget(context_label_);

    balance_warning_ = plain_label(QString(), this);
    balance_warning_->setObjectName(QStringLiteral("planBalanceWarning"));
    balance_warning_->setWordWrap(true);
    balance_warning_->setStyleSheet(
        QStringLiteral("QLabel { color: #8a4b08; background: #fff4df;"
                       " border: 1px solid #f5b95b; border-radius: 5px; padding: 7px; }"));
    // Stays hidden until show_balance_warning() receives at least one pair; the button below it
    // also needs a rebalance callback.
    balance_warning_->hide();
    body->addWidget(balance_warning_);
    rebalance_button_ = theme::style_secondary_button(
        new QPushButton(QStringLiteral("返回第4步｜AI智能引擎重新平衡分集"), this));
    rebalance_button_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    rebalance_button_->hide();
    connect(rebalance_button_, &QPushButton::clicked, this, [this] { go_to_rebalance(); });
    body->addWidget(rebalance_button_, 0, Qt::AlignLeft);

    auto* summary_row = new QHBoxLayout();
    summary_row->setSpacing(8);
    episodes_->build_summary(this);
    QPushButton* approve_all = review_->build_approve_all_button();
    summary_row->addWidget(episodes_->summary_label(), 1);
    summary_row->addWidget(episodes_->filter_combo());
    summary_row->addWidget(approve_all);
    body->addLayout(summary_row);

    auto* controls = new QHBoxLayout();
    controls->setSpacing(8);
    import_button_ = theme::style_secondary_button(new QPushButton(QStringLiteral("导入已有剧本 TXT"), this));
    import_button_->setToolTip(QStringLiteral("已有剧本可直接导入，不会调用AI智能引擎重写"));
    generate_selected_button_ = new QPushButton(QStringLiteral("生成选中集"), this);
    generate_selected_button_->setObjectName(QStringLiteral("scriptGenerateSelectedButton"));
    theme::style_secondary_button(generate_selected_button_);
    generate_all_button_ =
        theme::style_primary_button(new QPushButton(QStringLiteral("生成全部未完成 / 重试失败集"), this));
    generate_all_button_->setToolTip(
        QStringLiteral("只处理没有有效剧本的集；已成功保存的其他集不会重新生成"));
    optimize_all_button_ = new QPushButton(QStringLiteral("当前没有建议优化的剧本"), this);
    optimize_all_button_->setObjectName(QStringLiteral("scriptOptimizeAllButton"));
    theme::style_secondary_button(optimize_all_button_);
    batch_->build_pause_stop();
    batch_->build_progress_bar();
    for (QPushButton* b : {import_button_, generate_selected_button_, generate_all_button_,
                           optimize_all_button_, batch_->pause_button(), batch_->stop_button()}) {
        controls->addWidget(b);
    }
    controls->addWidget(batch_->progress_bar(), 1);
    body->addLayout(controls);

    auto* adjust = new QHBoxLayout();
    adjust->setSpacing(8);
    auto* adjust_caption = plain_label(QStringLiteral("定向优化设置"), this);
    adjust_caption->setStyleSheet(QStringLiteral("color: #344054; font-weight: 600;"));
    adjust->addWidget(adjust_caption);
    adjust->addWidget(plain_label(QStringLiteral("优化范围"), this));
    scope_combo_ = theme::style_combo(new QComboBox(this), 125);
    scope_combo_->setObjectName(QStringLiteral("scriptOptimizeScope"));
    scope_combo_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // optimize_selected() compares the item data, not the visible text, so the captions can be
    // reworded freely but "all_advisory" must match there.
    scope_combo_->addItem(QStringLiteral("当前选中集"), QStringLiteral("selected"));
    scope_combo_->addItem(QStringLiteral("全部建议集"), QStringLiteral("all_advisory"));
    adjust->addWidget(scope_combo_);
    adjust->addWidget(plain_label(QStringLiteral("调整方向"), this));
    direction_combo_ = theme::style_combo(new QComboBox(this), 150);
    direction_combo_->setObjectName(QStringLiteral("scriptOptimizeDirection"));
    direction_combo_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The empty item data is how "no direction" is recognised: _optimization_guidance() then
    // returns an empty object.
    direction_combo_->addItem(QStringLiteral("请选择（可选）"), QString());
    for (const QString& direction : OPTIMIZATION_DIRECTIONS) {
        direction_combo_->addItem(direction, direction);
    }
    adjust->addWidget(direction_combo_);
    adjust->addWidget(plain_label(QStringLiteral("强度"), this));
    intensity_combo_ = theme::style_combo(new QComboBox(this), 72);
    intensity_combo_->setObjectName(QStringLiteral("scriptOptimizeIntensity"));
    intensity_combo_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A combo box selects the first entry added to it, so the standard level leads the list and is
    // the default.
    for (const QString& level : {QStringLiteral("标准"), QStringLiteral("轻微"), QStringLiteral("明显")}) {
        intensity_combo_->addItem(level, level);
    }
    adjust->addWidget(intensity_combo_);
    optimize_selected_button_ = new QPushButton(QStringLiteral("AI智能优化选中集"), this);
    optimize_selected_button_->setObjectName(QStringLiteral("softGreenButton"));
    optimize_selected_button_->setCursor(Qt::PointingHandCursor);
    adjust->addWidget(optimize_selected_button_);
    adjust->addStretch(1);
    body->addLayout(adjust);

    status_label_ = plain_label(QStringLiteral("准备生成完整剧本"), this);
    status_label_->setObjectName(QStringLiteral("scriptStatusLine"));
    status_label_->setWordWrap(true);
    status_label_->setStyleSheet(QStringLiteral("color: #344054;"));
    body->addWidget(status_label_);

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    // Table and editor both get the splitter as parent, and their order in it is set by the
    // addWidget calls below.
    QTableView* table = episodes_->build_table(splitter_);
    connect(episodes_, &ScriptEpisodeTable::selection_changed, this, [this] { load_selected(); });

    editor_panel_ = new ScriptEditorPanel(ctx_, service_, splitter_);
    editor_panel_->setObjectName(QStringLiteral("scriptEditorPanel"));
    // This guard answers true when writing is blocked, the reverse of the one given to review_,
    // which answers true when the action may go on. Take care when copying one to the other.
    editor_panel_->set_write_guard([this] { return locked_box(); });
    splitter_->addWidget(table);
    splitter_->addWidget(editor_panel_);
    splitter_->setSizes({470, 630});
    body->addWidget(splitter_, 1);

    auto* continue_row = new QHBoxLayout();
    continue_row->addStretch(1);
    continue_button_ = theme::style_primary_button(
        new QPushButton(QStringLiteral("确认整部剧本并进入第6步｜预览交付"), this));
    continue_button_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    continue_row->addWidget(continue_button_);
    body->addLayout(continue_row);

    // The filter may hide the episode whose typed text is not saved: ask before it does.
    episodes_->set_filter_guard([this] { return settle_unsaved_edit(); });
    connect(episodes_, &ScriptEpisodeTable::filter_changed, this, [this] {
        try {
            // Reads on the GUI thread and may throw. The exception is turned into a status text
            // here because Qt does not support exceptions leaving a slot.
            reload_table();
        } catch (const std::exception& error) {
            set_status(failure_text(error));
        }
    });

    // The page's compact controls: the shared stylers ask for 36 px, this page for 30 px.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        // findChildren() searches recursively, so this reaches the buttons inside the editor panel
        // and those built by the helpers. A button created after this loop would keep whatever
        // height its styler gave it.
        button->setFixedHeight(30);
    }
    for (QComboBox* combo : findChildren<QComboBox*>()) {
        combo->setFixedHeight(30);
    }

    connect(import_button_, &QPushButton::clicked, this, [this] { import_existing_script(); });
    connect(generate_selected_button_, &QPushButton::clicked, this, [this] { generate_selected(); });
    connect(generate_all_button_, &QPushButton::clicked, this, [this] { generate_all(); });
    connect(optimize_all_button_, &QPushButton::clicked, this, [this] { optimize_all_advisory(); });
    connect(optimize_selected_button_, &QPushButton::clicked, this, [this] { optimize_selected(); });
    connect(editor_panel_, &ScriptEditorPanel::save_clicked, this, [this] { save_manual_edit(); });
    // Approving and sending back go straight to review_, which gets its item through the selection
    // callback and asks its write guard, both set in connect_review().
    connect(editor_panel_, &ScriptEditorPanel::approve_clicked, review_,
            &ScriptReviewActions::approve_current);
    connect(editor_panel_, &ScriptEditorPanel::redo_clicked, review_,
            &ScriptReviewActions::mark_needs_revision);
    // A stored hand edit updates its own row (and the counts it changes).
    connect(editor_panel_, &ScriptEditorPanel::saved, this,
            [this](int episode) { reader_->update_episode(episode, std::nullopt); });
    // Handled like a save: the episode's row is read again, and with no episode named to select,
    // the current selection is kept.
    connect(editor_panel_, &ScriptEditorPanel::newer_version_found, this,
            [this](int episode) { reader_->update_episode(episode, std::nullopt); });
    connect(continue_button_, &QPushButton::clicked, this, [this] { continue_to_delivery(); });
    connect_batch();
    connect_review();
}

void ScriptGenerationPage::connect_review() {
    using R = ScriptReviewActions;
    // The order matters. A running batch is reported first, a bulk action is then refused without
    // a box while something is loading, and only an action that can really proceed asks about
    // unsaved text.
    review_->set_write_guard(
        [this](bool bulk) { return !locked_box() && !(bulk && loading()) && settle_unsaved_edit(); });
    review_->set_selection([this] { return _selected_item(); });
    review_->set_runner([this](R::Work work) { run_action(std::move(work)); });
    // Has the same two-stage shape as the work given to run_action(): the read happens in the
    // call, and the returned closure touches the widgets. It catches its own failure, so a list
    // that cannot be refreshed is reported as just that and not as a failure of the review action.
    review_->set_list_reader([this, ctx = ctx_, service = service_]() -> std::function<void()> {
        auto read = std::make_shared<TableRead>();
        QString failure;
        try {
            *read = ScriptEpisodeReader::read_table(*service, ctx);
        } catch (const std::exception& error) {
            failure = failure_text(error);
        }
        return [this, read, failure] {
            if (failure.isEmpty()) {
                apply_table_read(std::move(*read), {});
            } else {
                set_status(QStringLiteral("暂时无法刷新剧本列表：") + failure);
            }
        };
    });
    connect(review_, &R::approval_refused, this, [this] { editor_panel_->show_review_tab(); });
    connect(review_, &R::approved, this, [this](int episode) {
        try {
            // The approved episode is passed as the one to move on from, so the selection goes to
            // the next visible episode instead of staying.
            reload_table(false, episode);
        } catch (const std::exception& error) {
            set_status(failure_text(error));
        }
    });
    connect(review_, &R::marked_for_redo, this, [this] { reload_quietly(); });
}

void ScriptGenerationPage::connect_batch() {
    using B = ScriptBatchController;
    // Typed text is settled before a start, since a new version of the episode could otherwise
    // appear under an edit still in the editor.
    batch_->set_start_guard([this] { return settle_unsaved_edit(); });
    batch_->set_status_reader([this] { return status_label_->text(); });
    connect(batch_, &B::status_changed, this, [this](const QString& text) { set_status(text); });
    // False here means "work it out again": set_loading_look() asks the controller whether it is
    // busy.
    connect(batch_, &B::controls_changed, this, [this] { set_loading_look(false); });
    // Old failure messages are dropped for exactly the episodes about to run, so a message from an
    // earlier attempt does not stand beside the new one. Other episodes keep theirs.
    connect(batch_, &B::batch_starting, this, [this](const std::vector<int>& episodes) {
        for (int episode : episodes) {
            episodes_->forget_failure(episode);
        }
    });
    connect(batch_, &B::failures_restored, this,
            [this](const std::vector<std::pair<int, std::string>>& failures) {
                for (const auto& [episode, message] : failures) {
                    episodes_->set_failure(episode, message);
                }
                // Skipped during a table read, because apply_table_read() will render anyway once
                // that read arrives.
                if (!failures.empty() && !reader_->reading_table()) {
                    // The failures are shown from the items in hand; nothing needs reading for them.
                    render_table(Selection{std::nullopt, std::nullopt, true}, _selected_episode_index());
                }
            });
    connect(batch_, &B::episode_succeeded, this, [this](int episode) {
        // The failure goes before the row update is queued, so that the refreshed row is not drawn
        // with a message that no longer holds.
        episodes_->forget_failure(episode);
        reader_->queue_episode_update(episode, true);
    });
    connect(batch_, &B::episode_failed, this, [this](int episode, const QString& message) {
        // The message is stored first; load_selected() looks it up when the episode has no script
        // and shows it in the editor panel.
        episodes_->set_failure(episode, message.toStdString());
        reader_->queue_episode_update(episode, false);
    });
    connect(batch_, &B::context_changed, this,
            [this](std::optional<int> version) { refresh_context_status(version); });
    connect(batch_, &B::dossier_changed, this, [this] {
        if (on_dossier_changed_) {
            on_dossier_changed_();
        }
    });
    connect(batch_, &B::completed, this, [this] {
        // Everything once more, the plan-balance check included, off the GUI thread; the status line
        // keeps the outcome the controller shows.
        reader_->reload_in_background(Selection{std::nullopt, std::nullopt, true});
        // The batch's buffers go back to the system.
        release_freed_memory(this);
    });
}

void ScriptGenerationPage::connect_reader() {
    using R = ScriptEpisodeReader;
    // The reader delivers through these two sinks: a whole list replaces the table, a single
    // episode goes through the cheaper apply_episode_item().
    reader_->set_table_sink(
        [this](TableRead read, const Selection& selection) { apply_table_read(std::move(read), selection); });
    reader_->set_episode_sink(
        [this](int episode, std::optional<ScriptWorkspaceItem> fresh, std::optional<int> select) {
            apply_episode_item(episode, std::move(fresh), select);
        });
    connect(reader_, &R::read_failed, this, [this](const QString& text) { set_status(text); });
    connect(reader_, &R::list_read_ended, this, [this] { set_loading_look(false); });
    connect(reader_, &R::episode_read_ended, this, [this] {
        // Several reads and actions can overlap, so the controls are worked out again only when
        // the last of them has ended.
        if (!loading()) {
            set_loading_look(false);
        }
    });
}

// ---- status and progress -----------------------------------------------------------------------------

void ScriptGenerationPage::set_status(const QString& text) {
    status_label_->setText(text);
}

// ---- table -------------------------------------------------------------------------------------------

void ScriptGenerationPage::reload_table(bool, std::optional<int> select_after,
                                        std::optional<int> select_episode) {
    // Synchronous: the read happens in the caller's thread, and if it throws, apply_table_read()
    // has not started and the old rows stay. Callers in this class catch the exception. The first
    // bool parameter is unnamed and has no effect.
    apply_table_read(ScriptEpisodeReader::read_table(*service_, ctx_),
                     Selection{select_after, select_episode});
}

void ScriptGenerationPage::apply_table_read(TableRead read, const Selection& selection) {
    // Taken before the items are replaced, because afterwards the table can no longer be relied on
    // to tell which episode the user was on.
    const std::optional<int> remembered = _selected_episode_index();
    episodes_->set_items(std::move(read.items));
    // The imbalance is handed to the table before rendering, so that the rows are drawn with the
    // plan check that belongs to them.
    show_balance_warning(read.imbalance);
    render_table(selection, remembered);
}

// Redraws from the items in hand without reading anything. The selection is restored last, when
// rows, counts and button rules are up to date.
void ScriptGenerationPage::render_table(const Selection& selection, std::optional<int> remembered) {
    episodes_->render();
    const ScriptEpisodeCounts counts = refresh_counts();
    // While a batch is followed, the progress bar and the status line belong to it, and the
    // overall count must not overwrite them.
    if (!follows_batch()) {
        // The maximum is at least 1 because a QProgressBar with a range of 0 to 0 shows a busy
        // animation. An empty plan is thus drawn as 0 of 1.
        batch_->set_progress(std::max(1, counts.total), counts.current);
        if (!selection.keep_status) {
            set_status(QStringLiteral("完整剧本进度：%1/%2 集").arg(counts.current).arg(counts.total));
        }
    }
    select_after_refill(selection, remembered);
}

ScriptEpisodeCounts ScriptGenerationPage::refresh_counts() {
    const ScriptEpisodeCounts counts = episodes_->refresh_counts();
    // Needs at least one episode, all of them approved, and somewhere to go: 12 of 12 approved
    // allows it, 11 of 12 and 0 of 0 do not. The result is stored, and _refresh_review_controls()
    // combines it with the lock.
    may_continue_ = counts.total > 0 && counts.approved == counts.total && static_cast<bool>(on_continue_);
    review_->set_approvable(counts.approvable);
    local_advisory_count_ = counts.local_advisory;
    optimize_all_button_->setText(
        counts.local_advisory > 0
            ? QStringLiteral("AI智能引擎一键优化单集建议（%1集）").arg(counts.local_advisory)
            : QStringLiteral("当前没有建议优化的剧本"));
    optimize_all_button_->setEnabled(counts.local_advisory > 0 && !follows_batch() && !loading());
    return counts;
}

void ScriptGenerationPage::select_after_refill(const Selection& selection, std::optional<int> remembered) {
    // An episode named outright wins over one to move on from, and both win over the earlier
    // selection. With 5 in "after" and no named episode, the target is 5 and the row wanted is the
    // one following it.
    const std::optional<int> target = selection.episode ? selection.episode
                                      : selection.after ? selection.after
                                                        : remembered;
    // After an approval the next visible episode is wanted, else the same one.
    const bool after = !selection.episode && selection.after;
    show_selected_row(episodes_->refill_row(target, after));
}

void ScriptGenerationPage::show_selected_row(int row) {
    // A negative row means that nothing can be selected, for example when no episode is visible,
    // and the detail side is then emptied.
    episodes_->select_row_quietly(row);
    // The table said nothing: fill the tabs once, here.
    if (row >= 0) {
        load_selected();
    } else {
        _clear_detail();
    }
    _refresh_review_controls();
}

// Replaces one row instead of reading the whole list, and leaves the editor alone where it can, so
// that results arriving during a batch do not disturb the script being read.
void ScriptGenerationPage::apply_episode_item(int episode, std::optional<ScriptWorkspaceItem> fresh,
                                              std::optional<int> select_episode) {
    const std::optional<int> remembered = _selected_episode_index();
    // The short circuit matters: fresh is moved from only when it holds a value. Both an episode
    // that was not found and one the table does not have lead to a full background read.
    if (!fresh || !episodes_->replace_item(episode, std::move(*fresh))) {
        // The plan itself changed under the page: the whole list is read again.
        reader_->reload_in_background(Selection{std::nullopt, select_episode});
        return;
    }
    refresh_counts();

    const std::optional<int> target = select_episode ? select_episode : remembered;
    const int target_row = episodes_->refill_row(target, false);
    // True only if the target sits on the row already current and the selection did not shift when
    // the rows were refilled.
    const bool same_row =
        target_row >= 0 && target_row == episodes_->current_row() && remembered == _selected_episode_index();
    // With episode 4 selected, a result for 9 stops here and the tabs stay. A result for 4 itself
    // goes on, because its tabs show the old version.
    if (same_row && remembered != episode) {
        // The selected episode is untouched: its tabs stay as they are.
        _refresh_review_controls();
        return;
    }
    show_selected_row(target_row);
}

// For use in slots and after finished actions: a failed refresh ends as a status text, and the
// action that came before it still counts as done.
void ScriptGenerationPage::reload_quietly(std::optional<int> select_episode) {
    try {
        reload_table(false, std::nullopt, select_episode);
    } catch (const std::exception& error) {
        set_status(QStringLiteral("暂时无法刷新剧本列表：") + failure_text(error));
    }
}

void ScriptGenerationPage::show_balance_warning(const std::vector<EpisodePlanImbalance>& pairs) {
    // Done before the early return, so that an empty result reaches the table as well and not just
    // the banner.
    episodes_->set_imbalance(pairs);
    if (pairs.empty()) {
        balance_warning_->hide();
        rebalance_button_->hide();
        return;
    }
    QStringList descriptions;
    for (const auto& pair : pairs) {
        // Each arg() fills the lowest number still open, so the values must come in this order:
        // the full episode, its characters, the thin episode, its characters.
        descriptions << QStringLiteral("第%1集内容偏满（%2字），第%3集内容偏空（%4字）")
                            .arg(pair.overloaded_episode)
                            .arg(pair.overloaded_chars)
                            .arg(pair.underfilled_episode)
                            .arg(pair.underfilled_chars);
    }
    balance_warning_->setText(QStringLiteral("检测到分集结构失衡：") +
                              descriptions.join(QStringLiteral("；")) +
                              QStringLiteral("。这是第4步的剧情边界问题，不应靠单集删减或填充解决。"));
    balance_warning_->show();
    // Without a callback the warning is still shown, but there is no button that would lead
    // nowhere.
    rebalance_button_->setVisible(static_cast<bool>(on_rebalance_));
}

void ScriptGenerationPage::_clear_detail() {
    editor_panel_->clear();
    _refresh_review_controls();
}

// ---- detail tabs -----------------------------------------------------------------------------------

void ScriptGenerationPage::load_selected() {
    // Another episode picked while the editor holds typed text: ask first; staying goes back to it.
    const std::optional<int> held = editor_panel_->held_episode();
    // Having no selection also counts as leaving the held episode. When the user chooses to stay,
    // the row is put back quietly, so no second selection signal brings control here again.
    if (held && _selected_episode_index() != held && !settle_unsaved_edit()) {
        select_editor_row();
        _refresh_review_controls();
        return;
    }
    const ScriptWorkspaceItem* item = _selected_item();
    // Without a script, the panel shows the stored failure message if there is one; an empty text
    // tells it that no failure is known.
    if (item == nullptr || !item->script) {
        QString failure;
        if (item != nullptr) {
            const auto found = episodes_->failure_messages().find(item->episode.episode_index);
            if (found != episodes_->failure_messages().end()) {
                failure = q(found->second);
            }
        }
        editor_panel_->show_missing(failure);
        _refresh_review_controls();
        return;
    }
    editor_panel_->show_script(*item, episodes_->flags_of(*item));
    _refresh_review_controls();
}

// ---- enablement and busy state ------------------------------------------------------------------------

bool ScriptGenerationPage::_review_actions_locked() const {
    // Any one of the three is enough, so the page is also locked for a batch that the manager is
    // running but this page is not itself busy with. loading() is left out on purpose of this test
    // and added where needed.
    return batch_->busy() || batch_->follows_batch() || batch_->manager_active();
}

// The one place that sets the per-selection buttons, so it must run after a change of selection,
// items, lock or loading state.
void ScriptGenerationPage::_refresh_review_controls() {
    const bool locked = _review_actions_locked() || loading();
    const ScriptWorkspaceItem* item = _selected_item();
    const bool has_script = item != nullptr && item->script.has_value();
    const auto selected = _selected_episode_indices();
    bool any_script = false;
    // One script among the selected episodes is enough for the "generate again" caption. With 3, 4
    // and 5 selected and only 4 written, the button already warns that something will be
    // regenerated.
    for (int episode : selected) {
        for (const auto& candidate : episodes_->items()) {
            if (candidate.episode.episode_index == episode && candidate.script) {
                any_script = true;
            }
        }
    }
    generate_selected_button_->setText(any_script ? QStringLiteral("重新生成选中集")
                                                  : QStringLiteral("生成选中集"));
    generate_selected_button_->setToolTip(
        QStringLiteral("支持多选：按住 Ctrl 或 Shift 选择多集后，") +
        (any_script ? QStringLiteral("一次重新生成") : QStringLiteral("一次生成")));
    generate_selected_button_->setEnabled(!locked && episodes_->has_selected_rows());
    // The panel receives two locks: the first also covers reads and actions in progress, the
    // second stands for a batch alone.
    editor_panel_->set_state(locked, _review_actions_locked(), has_script,
                             has_script && ScriptEpisodeTableModel::item_needs_regeneration(*item));
    // has_script comes first because the later terms dereference item. Episodes of an imbalanced
    // pair are left out since, as the banner says, their trouble lies in the step 4 boundaries and
    // not in the single script.
    const bool optimisable = has_script &&
                             (item->script->risk_level == "RED" || item->script->risk_level == "YELLOW") &&
                             !ScriptEpisodeTableModel::item_needs_regeneration(*item) &&
                             !episodes_->imbalanced(item->episode.episode_index);
    optimize_selected_button_->setEnabled(!locked && optimisable);
    review_->set_locked(locked);
    continue_button_->setEnabled(!locked && may_continue_);
}

// True means that the user has been told and the caller must stop. It does not look at loading(),
// so callers for which a read in progress matters test that separately.
bool ScriptGenerationPage::locked_box() {
    if (!_review_actions_locked()) {
        return false;
    }
    prompter().message(this, Prompter::Icon::Information, LOCK_TITLE, LOCK_TEXT);
    return true;
}

Json ScriptGenerationPage::_optimization_guidance() const {
    const std::string direction = text::trim(direction_combo_->currentData().toString().toStdString());
    // Intensity has no meaning without a direction, so it is dropped too. With both chosen, the
    // result is, for example, direction "减少对白" with intensity "轻微".
    if (direction.empty()) {
        return Json::object();
    }
    std::string intensity = intensity_combo_->currentData().toString().toStdString();
    if (intensity.empty()) {
        intensity = "标准";
    }
    return Json{{"direction", direction}, {"intensity", intensity}};
}

// ---- batch starts ------------------------------------------------------------------------------------

void ScriptGenerationPage::generate_selected() {
    // starting() is tested first, so a second click while a start is under way is ignored without
    // opening the lock box.
    if (starting() || locked_box()) {
        return;
    }
    const auto episodes = _selected_episode_indices();
    if (!episodes.empty()) {
        start_generation(episodes);
    }
}

void ScriptGenerationPage::generate_all() {
    if (starting() || locked_box()) {
        return;
    }
    batch_->generate_all();
}

void ScriptGenerationPage::optimize_selected() {
    if (starting() || locked_box()) {
        return;
    }
    const Json guidance = _optimization_guidance();
    // The wider scope goes through the function behind the "optimise all" button, which repeats
    // the guards and reads the same combo boxes again; that is why the guidance is not passed on.
    if (scope_combo_->currentData().toString() == QLatin1String("all_advisory")) {
        optimize_all_advisory();
        return;
    }
    if (const auto episode = _selected_episode_index()) {
        // Works on the single episode given by _selected_episode_index(), unlike
        // generate_selected(), which takes the whole selection.
        batch_->start({*episode}, "optimize", guidance);
    }
}

void ScriptGenerationPage::optimize_all_advisory() {
    if (starting() || locked_box()) {
        return;
    }
    // The episodes of imbalanced pairs go along with the request, the same group for which the
    // single optimise button is disabled.
    batch_->optimize_all_advisory(_optimization_guidance(), episodes_->plan_imbalance_indices());
}

void ScriptGenerationPage::start_generation(const std::vector<int>& episodes) {
    // Generation gets empty guidance: the direction and intensity boxes apply to optimisation
    // only.
    batch_->start(episodes, "generate", Json::object());
}

// ---- reattach, hint and story context ---------------------------------------------------------------------

std::map<int, std::string> ScriptGenerationPage::_failure_messages_from_summary(const std::string& summary) {
    std::map<int, std::string> out;
    const std::string trimmed = text::trim(summary);
    if (trimmed.empty()) {
        return out;
    }
    // "." stops at a line feed: an entry whose message spans lines finds no end and is skipped.
    static const text::Regex entry("第(\\d+)集：(.+?)(?=；第\\d+集：|$)");
    // "第3集：超时；第7集：网络错误" yields 3 with "超时" and 7 with "网络错误". The lookahead ends a message only at
    // a semicolon followed by another episode heading or at the end, so a semicolon inside a
    // message stays part of it.
    for (const auto& m : entry.find_all(trimmed)) {
        const std::string message = text::trim(m.str(2));
        if (message.empty() || message.find('\n') != std::string::npos) {
            continue;
        }
        try {
            // If an episode occurs twice, the later message replaces the earlier. The map is
            // ordered by number, which apply_interrupted_hint() uses to name the lowest failed
            // episode.
            out[std::stoi(m.str(1))] = message;
        } catch (const std::exception&) {
            // A number too large for an episode is no entry.
        }
    }
    return out;
}

// Reads the task on the calling thread, unlike the opening, which reads it on a worker. If the
// read fails, the status line is left as it is.
void ScriptGenerationPage::restore_interrupted_hint() {
    std::optional<db::WorkflowTask> task;
    try {
        task = WorkflowTaskService().latest(ctx_, std::string(workflow_task::SCRIPT_GENERATION));
    } catch (const std::exception&) {
        return;
    }
    apply_interrupted_hint(task);
}

void ScriptGenerationPage::apply_interrupted_hint(const std::optional<db::WorkflowTask>& task) {
    if (!task) {
        return;
    }
    if (task->status == workflow_task::RECOVERABLE) {
        set_status(QStringLiteral("上次生成被中断；点击“生成全部未完成 / 重试失败集”即可继续。"));
        return;
    }
    // Other states, such as a run that ended without errors, leave nothing to tell, and the
    // progress text stays.
    if (task->status != workflow_task::COMPLETED_WITH_ERRORS) {
        return;
    }
    const auto entries = _failure_messages_from_summary(task->error_summary.value_or(""));
    // Failures are known but cannot be tied to episodes, so only a general hint is given and no
    // row is marked.
    if (entries.empty()) {
        set_status(QStringLiteral("上次有剧本生成失败；点击未完成剧本重新生成。"));
        return;
    }
    episodes_->add_summary_failures(entries);
    // Rendering writes the progress text to the status line, so the failure text has to be set
    // after it.
    render_table({}, _selected_episode_index());
    // The message is filled in last, so a percent sign followed by a digit inside it cannot be
    // mistaken for one of the placeholders. For failures in 7 and 3 the text counts two and quotes
    // episode 3.
    set_status(QStringLiteral("上次有%1集生成失败；第%2集：%3。点击失败集可查看并重试。")
                   .arg(entries.size())
                   .arg(entries.begin()->first)
                   .arg(q(entries.begin()->second)));
}

void ScriptGenerationPage::refresh_context_status(std::optional<int> version) {
    // While a list is being read, the items in hand are about to be replaced, so a null pointer is
    // passed instead of them.
    show_context_line(compose_script_context_line(ctx_, *service_, version,
                                                  reader_->reading_table() ? nullptr : &episodes_->items()));
}

void ScriptGenerationPage::show_context_line(const ScriptContextLine& line) {
    // Both values go into one arg() call. A line that is not bold gets an empty second part,
    // leaving just the colour rule.
    set_look(context_label_,
             QStringLiteral("color: %1;%2")
                 .arg(line.colour, line.bold ? QStringLiteral(" font-weight: 700;") : QString()));
    context_label_->setText(line.text);
}

// ---- review actions ----------------------------------------------------------------------------------

void ScriptGenerationPage::save_manual_edit() {
    if (locked_box()) {
        return;
    }
    const ScriptWorkspaceItem* item = _selected_item();
    // Besides a script on the selected row, the editor must actually hold an episode; otherwise
    // there is no text to save.
    if (item == nullptr || !item->script || !editor_panel_->held_episode()) {
        return;
    }
    // The box appears only after a successful save. The row itself is refreshed through the
    // panel's saved signal, not here.
    if (editor_panel_->save()) {
        prompter().message(this, Prompter::Icon::Information, QStringLiteral("已保存"),
                           QStringLiteral("你的修改已保存到当前剧本版本。"));
    }
}

bool ScriptGenerationPage::has_unsaved_edit() const {
    return editor_panel_->has_unsaved_edit();
}

bool ScriptGenerationPage::confirm_leave() {
    return settle_unsaved_edit();
}

// The common gate for unsaved text, used before changing the filter, switching episodes, starting
// a batch, reviewing, importing, rebalancing and leaving. False means that the caller must give up
// its action and leave the editor as it is.
bool ScriptGenerationPage::settle_unsaved_edit() {
    return editor_panel_->settle();
}

void ScriptGenerationPage::select_editor_row() {
    if (const std::optional<int> held = editor_panel_->held_episode()) {
        episodes_->select_episode_quietly(*held);
    }
}

// Runs work on a worker and its returned closure on the GUI thread. Work must not touch widgets.
// The closure runs outside the try block, so it has to deal with its own exceptions.
void ScriptGenerationPage::run_action(std::function<std::function<void()>()> work) {
    // A count and not a flag, because actions can overlap and the first to end must not release
    // the page for the others.
    ++background_actions_;
    set_loading_look(true);
    BackgroundCall::start(this, [this, work = std::move(work)]() -> std::function<void()> {
        std::function<void()> then;
        QString failure;
        try {
            then = work();
        } catch (const std::exception& error) {
            failure = failure_text(error);
        }
        return [this, then, failure] {
            // Reached after failure as well as success, since the worker catches standard
            // exceptions. It comes before the follow-up, so a closure that starts another action,
            // as publishing does, finds the first one already accounted for.
            --background_actions_;
            set_loading_look(false);
            if (!failure.isEmpty()) {
                set_status(failure);
            } else if (then) {
                then();
            }
        };
    });
}

// Settles the editor, asks a worker what publishing would replace in step 7, puts the question to
// the user if there is something, and publishes in a second background action.
void ScriptGenerationPage::continue_to_delivery() {
    if (locked_box() || loading()) {
        return;
    }
    // Text typed on an approved episode: saving it makes the episode a hand edit that must be approved
    // again before the whole script can be confirmed, so the question says so and the step stops there.
    const std::optional<int> held = editor_panel_->held_episode();
    bool held_approved = false;
    // The held text counts as approved only if its revision is still the one in the list. If a
    // newer version has arrived, the approval seen there does not belong to the text in the
    // editor.
    for (const auto& item : episodes_->items()) {
        if (held && item.episode.episode_index == *held && item.script && editor_panel_->held() &&
            item.script->id == editor_panel_->held()->revision_id) {
            held_approved = item.script->human_review_status == "APPROVED";
        }
    }
    const QString note =
        held_approved
            ? QStringLiteral("\n第%1集已经通过确认：保存后本集会变为“已人工修改”，需要再次通过本集，"
                             "才能确认整部剧本并进入第6步。")
                  .arg(*held)
            : QString();
    if (!editor_panel_->settle(note)) {
        return;
    }
    // If the text was discarded, the approval still stands and the step goes on. Only a save ends
    // it here, because that episode then has to be approved again.
    if (held_approved && editor_panel_->settled_by_saving()) {
        set_status(
            QStringLiteral("第%1集的修改已保存；请再次通过本集，然后确认整部剧本并进入第6步。").arg(*held));
        return;
    }
    // Both the look at step 7's work and the publishing run off the GUI thread; the question between
    // them is asked here.
    auto refused = [this](const std::exception& error) -> std::function<void()> {
        // The text is taken at once, since the exception does not outlive the catch block on the
        // worker, while the message box opens later on the GUI thread.
        const QString message = failure_text(error);
        return [this, message] {
            prompter().message(this, Prompter::Icon::Warning, QStringLiteral("还不能进入交付"), message);
        };
    };
    // Must be called on the GUI thread because run_action() changes widgets. It captures by value,
    // since it runs from a closure after this function has returned.
    auto publish = [this, refused] {
        run_action([this, refused, ctx = ctx_, service = service_]() -> std::function<void()> {
            try {
                service->publish_approved_adaptation(ctx);
            } catch (const std::exception& error) {
                return refused(error);
            }
            return [this] {
                // The dossier change is announced before the move to the next step, so that its
                // listeners have been told by the time the following page opens.
                if (on_dossier_changed_) {
                    on_dossier_changed_();
                }
                if (on_continue_) {
                    on_continue_();
                }
            };
        });
    };
    run_action([this, refused, publish, ctx = ctx_, service = service_]() -> std::function<void()> {
        std::optional<StoryboardRestart> work;
        try {
            // This only looks and publishes nothing. An empty result means that no storyboard work
            // would be replaced, and publishing then follows without a question.
            work = service->storyboard_work_replaced_by_publishing(ctx);
        } catch (const std::exception& error) {
            return refused(error);
        }
        return [this, work, publish] {
            // Changed scripts set their episodes' storyboards aside: costly to make again, so ask.
            if (work && !prompter().question_default_no(this, QStringLiteral("第7步将按新剧本重新开始"),
                                                        storyboard_restart_question(*work))) {
                // "No" is the default answer, and as publishing has not begun at this point, the
                // scripts and step 7 remain as they were.
                set_status(QStringLiteral("已取消进入第6步：第7步的分镜和参考图保持不变。"));
                return;
            }
            publish();
        };
    });
}

void ScriptGenerationPage::import_existing_script() {
    // Checked before the file dialog and with its own wording, as the way forward here is to stop
    // the batch, not to wait for it.
    if (batch_->manager_active() || follows_batch()) {
        prompter().message(this, Prompter::Icon::Information, QStringLiteral("请稍候"),
                           QStringLiteral("请先停止当前生成任务，再导入已有剧本。"));
        return;
    }
    const QString path =
        prompter().open_file(this, QStringLiteral("选择已有剧本TXT"),
                             QString::fromStdString(ctx_.root.string()), QStringLiteral("文本文件 (*.txt)"));
    // An imported script becomes the episode's newest version: typed text is settled first.
    if (path.isEmpty() || !settle_unsaved_edit()) {
        // The dialog comes first, so cancelling it does not bother the user with a question about
        // unsaved text.
        return;
    }
    std::size_t count = 0;
    try {
        // Runs directly on the GUI thread. The selected episode goes along as an optional value
        // and may be absent.
        count = service_
                    ->import_existing_script_file(ctx_, std::filesystem::path(path.toStdString()),
                                                  _selected_episode_index())
                    .size();
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("剧本导入失败"),
                           failure_text(error));
        return;
    }
    // Reached only after a successful import. The rows are refreshed before the context line,
    // which is composed from the items in the table, and the box that closes the step opens over a
    // page already up to date.
    reload_quietly();
    refresh_context_status();
    prompter().message(
        this, Prompter::Icon::Information, QStringLiteral("已有剧本已导入"),
        QStringLiteral(
            "已导入%1集。系统没有重写内容；确认整部剧本后，会自动建立供人物、场景、道具和分镜使用的"
            "制作档案。")
            .arg(count));
}

void ScriptGenerationPage::go_to_rebalance() {
    if (batch_->manager_active() || follows_batch()) {
        prompter().message(this, Prompter::Icon::Information, QStringLiteral("请先停止当前任务"),
                           QStringLiteral("停止当前生成或优化后再调整分集规划。"));
        return;
    }
    // The callback is tested first, so a page without one does not ask about unsaved text for a
    // move that cannot take place.
    if (on_rebalance_ && settle_unsaved_edit()) {
        on_rebalance_();
    }
}

} // namespace zorvan
