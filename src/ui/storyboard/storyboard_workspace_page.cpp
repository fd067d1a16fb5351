// The step-7 page: its label tables, its layout, the header collapse, the tool menus, the episode
// chooser, the selected shot's prompt as the page stores it (save, restore, approve, copy), and the checks
// before a generation run and what the page shows of it. The parts (shot list, prompt editor, run, canvas
// panel, asset panel, ...) are classes of their own.
#include "ui/storyboard/storyboard_workspace_page.h"

#include "services/storyboard/workspace/storyboard_layout_preference.h"

#include "core/background_work.h"
#include "core/errors.h"
#include "core/json_text.h"

#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/project/storage_settings_service.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "services/storyboard/workspace/storyboard_work_summary.h"
#include "ui/shell/adaptive_page_shell.h"
#include "ui/shell/background_call.h"
#include "ui/shell/eliding_combo_box.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/flow_layout.h"
#include "ui/shell/popup_placement.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"
#include "ui/storyboard/storyboard_asset_edits.h"
#include "ui/storyboard/storyboard_asset_panel.h"
#include "ui/storyboard/storyboard_edit_worker.h"
#include "ui/storyboard/storyboard_episode_worker.h"
#include "ui/storyboard/storyboard_generation_run.h"
#include "ui/storyboard/storyboard_media_windows.h"
#include "ui/storyboard/storyboard_mode_bar.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_panel_widgets.h"
#include "ui/storyboard/storyboard_prompt_editor.h"
#include "ui/storyboard/storyboard_prompt_edits.h"
#include "ui/storyboard/storyboard_run_plan.h"
#include "ui/storyboard/storyboard_shot_list.h"
#include "ui/storyboard/storyboard_shot_list_model.h"
#include "ui/storyboard/storyboard_unit_actions.h"

#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEventLoop>
#include <QFontMetricsF>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

namespace zorvan {

using storyboard_ui::alias_map;
using storyboard_ui::member;
using storyboard_ui::q;
using storyboard_ui::remade_work_note;
using storyboard_ui::scalar_form;
using storyboard_ui::set_look;
using storyboard_ui::unit_duration;
using storyboard_ui::unit_list;
using storyboard_ui::unit_of;
using storyboard_ui::whole;
using theme::style_combo;
using theme::style_primary_button;
using theme::style_secondary_button;

namespace {

const QString COLLAPSE_TEXT = QStringLiteral("▲ 收起上方信息");
const QString EXPAND_TEXT = QStringLiteral("▼ 展开上方信息");
const QString COLLAPSE_TIP = QStringLiteral("收起标题和说明，扩大分镜与资产操作区");
const QString EXPAND_TIP = QStringLiteral("展开第7步标题和说明");

const QString STORYBOARD_EMPTY_TEXT =
    QStringLiteral("尚未生成分镜\n\n① 选择上方分镜模式") + storyboard_ui::WIDE_SPACE +
    QStringLiteral("② 点击开始制作本集\n生成后，这里会显示镜头列表和可直接使用的完整分镜词。");
const QString COLLAPSE_LOOK =
    QStringLiteral("QPushButton { min-height: 26px; max-height: 26px; padding: 0px 12px; border-radius: 7px;"
                   " background: #f7f9fc; color: #475467; border: 1px solid #d5dde7; font-size: 12px; }"
                   "QPushButton:hover { background: #eef3f8; border: 1px solid #9eabb9; }");

// The episode each project showed last in this session: the page is built anew on every visit and
// opens where the user left it.
std::map<std::string, int>& last_shown_episodes() {
    static std::map<std::string, int> shown;
    return shown;
}

} // namespace

// ---- construction and layout ----

StoryboardWorkspacePage::StoryboardWorkspacePage(const ProjectContext& ctx, std::function<void()> on_back,
                                                 std::function<void()> on_dossier_changed,
                                                 StoryboardEngineFactory engine_factory, QWidget* parent)
    : StoryboardPageBase(parent), ctx_(ctx), on_back_(std::move(on_back)),
      on_dossier_changed_(std::move(on_dossier_changed)),
      engine_factory_(engine_factory ? std::move(engine_factory)
                                     : StoryboardEngineFactory(make_storyboard_engine)),
      engine_(engine_factory_()), credential_service_(std::make_shared<AiCredentialService>()),
      storage_settings_(std::make_shared<StorageSettingsService>()) {
    setObjectName(QStringLiteral("storyboardWorkspacePage"));
    edits_ = new StoryboardEditQueue(ctx_, engine_factory_, this);
    edits_->setObjectName(QStringLiteral("storyboardEditQueue"));
    run_ = new StoryboardGenerationRun(ctx_, engine_factory_, engine_, this);
    run_->setObjectName(QStringLiteral("storyboardGenerationRun"));
    run_->set_other_work([this] {
        return edit_active() || media_->any_request_running() || (canvas_ != nullptr && canvas_->active());
    });
    connect(run_, &StoryboardGenerationRun::lock_changed, this,
            &StoryboardWorkspacePage::navigation_lock_changed);
    connect(run_, &StoryboardGenerationRun::progress, this, &StoryboardWorkspacePage::on_progress);
    connect(run_, &StoryboardGenerationRun::route_status, this, &StoryboardWorkspacePage::on_route_status);
    connect(run_, &StoryboardGenerationRun::unit_ready, this, &StoryboardWorkspacePage::on_unit_ready);
    connect(run_, &StoryboardGenerationRun::completed, this, &StoryboardWorkspacePage::on_completed);
    connect(run_, &StoryboardGenerationRun::failed, this, &StoryboardWorkspacePage::on_failed);
    exporter_ = new StoryboardExporter(
        ctx_, [this](const Json& unit) { return prompt_edits_->prompt_text(unit); }, this);
    exporter_->setObjectName(QStringLiteral("storyboardExporter"));
    shot_list_ = new StoryboardShotList(this);
    prompt_editor_ =
        new StoryboardPromptEditor({.page_busy = [this] { return busy(); },
                                    .shown_key = [this] { return router_->current_key(); },
                                    .save_and_wait = [this] { return prompt_edits_->save_and_wait(); }},
                                   this);
    StoryboardCanvasPanel::Shown shown;
    shown.episode = [this]() -> const std::optional<Json>& { return current_episode_; };
    shown.unit = [this]() -> const std::optional<Json>& { return router_->current_unit(); };
    shown.page_busy = [this] { return busy(); };
    shown.generating = [this] { return run_->worker() != nullptr; };
    shown.prompt_text = [this](const Json& unit) { return prompt_edits_->prompt_text(unit); };
    canvas_ = new StoryboardCanvasPanel(ctx_, shot_list_, std::move(shown), exporter_, this);
    canvas_->setObjectName(QStringLiteral("storyboardCanvasPanel"));
    StoryboardUnitActions::Page unit_page;
    unit_page.episode = [this]() -> const std::optional<Json>& { return current_episode_; };
    unit_page.unit = [this]() -> const std::optional<Json>& { return router_->current_unit(); };
    unit_page.annotate_unit = [this] { router_->annotate_current_unit(); };
    unit_page.busy = [this] { return busy(); };
    unit_page.running = [this] { return run_->active(); };
    unit_page.start_run = [this](const StoryboardRunRequest& request) { generate_episode(request); };
    unit_page.queue_edit = [this](PageEdit edit) { queue_edit(std::move(edit)); };
    unit_page.show_view = [this](const StoryboardPageView& view) { apply_view(view); };
    unit_page.confirm_unsaved_prompt = [this] { return _confirm_unsaved_prompt(); };
    unit_page.next_episode = [this]() -> std::optional<int> {
        const int next_row = episode_combo_->currentIndex() + 1;
        return next_row > 0 && next_row < episode_combo_->count()
                   ? std::optional<int>(episode_combo_->itemData(next_row).toInt())
                   : std::nullopt;
    };
    unit_page.prompt_text = [this] { return prompt_editor_->text(); };
    unit_actions_ = new StoryboardUnitActions(ctx_, std::move(unit_page), exporter_, this);
    unit_actions_->setObjectName(QStringLiteral("storyboardUnitActions"));
    connect(unit_actions_, &StoryboardUnitActions::status, this, &StoryboardWorkspacePage::show_status_line);
    connect(unit_actions_, &StoryboardUnitActions::episode_approved, this,
            &StoryboardWorkspacePage::tell_dossier_changed);
    connect(canvas_, &StoryboardCanvasPanel::status, this, &StoryboardWorkspacePage::show_status_line);
    connect(canvas_, &StoryboardCanvasPanel::active_changed, this, [this] { _sync_navigation_lock(); });
    connect(exporter_, &StoryboardExporter::status, this, &StoryboardWorkspacePage::show_status_line);
    connect(edits_, &StoryboardEditQueue::edit_started, this, [this](const QString& busy_text) {
        edit_label_before_ = progress_label_->text();
        if (!busy_text.isEmpty()) {
            progress_label_->setText(busy_text);
        }
        _apply_busy_look();
    });
    connect(edits_, &StoryboardEditQueue::edit_failed, this,
            [this] { progress_label_->setText(edit_label_before_); });
    connect(edits_, &StoryboardEditQueue::drained, this, [this] {
        _apply_busy_look();
        resume_deferred_run();
    });
    // The read goes first: it touches no widget and runs while the page is built (its answer is queued
    // until the page has joined the window).
    start_loading();
    // A visit after the page was hidden reads the view again; what did not change stays as it is.
    PageWork::of(this)->set_refresh([this] { start_loading(); });
    build_layout();
    router_ = new StoryboardShotRouter(
        ctx_, engine_, {shot_list_, prompt_editor_, asset_panel_, unit_actions_, canvas_, check_line_},
        {.episode = [this]() -> std::optional<Json>& { return current_episode_; },
         .busy = [this] { return busy(); },
         .refresh_prompt = [this] { prompt_edits_->redraw(); },
         .show_view = [this](StoryboardPageView view,
                             ShotSelection selection) { apply_view(std::move(view), selection); }},
        this);
    prompt_edits_ = new StoryboardPromptEdits(
        ctx_, prompt_editor_, router_,
        {.busy = [this] { return busy(); },
         .episode = [this]() -> const std::optional<Json>& { return current_episode_; },
         .dossier = [this]() -> const Json& { return current_dossier(); },
         .queue_edit = [this](PageEdit edit) { queue_edit(std::move(edit)); }},
        this);
    prompt_edits_->setObjectName(QStringLiteral("storyboardPromptEdits"));
    connect(prompt_edits_, &StoryboardPromptEdits::status, this, &StoryboardWorkspacePage::show_status_line);
    connect(prompt_edits_, &StoryboardPromptEdits::dossier_changed, this,
            &StoryboardWorkspacePage::tell_dossier_changed);
    connect(router_, &StoryboardShotRouter::filling, this, &StoryboardWorkspacePage::lay_out_for_episode);
    connect(router_, &StoryboardShotRouter::filled, this, &StoryboardWorkspacePage::show_episode_progress);
    media_ = new StoryboardMediaWindows(ctx_, this, engine_, credential_service_, asset_panel_, exporter_,
                                        [this]() -> const Json& { return current_dossier(); });
    asset_edits_ = new StoryboardAssetEdits(
        ctx_, {asset_panel_, shot_list_, edits_, run_},
        {.busy = [this] { return busy(); },
         .shown_shot = [this]() -> std::optional<std::pair<int, int>> {
             const std::optional<Json>& unit = router_->current_unit();
             if (!current_episode_ || !unit) {
                 return std::nullopt;
             }
             return std::pair{shown_episode_index(), static_cast<int>(whole(member(*unit, "unit_index")))};
         },
         .unit = [this]() -> const std::optional<Json>& { return router_->current_unit(); },
         .start_run = [this](const StoryboardRunRequest& request) { generate_episode(request); },
         .run_ahead =
             [this](bool& running, std::function<void(StoryboardEngine&)> job) {
                 run_ahead(running, std::move(job));
             }},
        this);
    connect_controls();
    show_loading_look();
    _apply_busy_look();
}

// A running worker is not destroyed here: it deletes itself when its thread has ended. The image and
// theme-song windows are children that go after this body: nothing they emit then may reach the page.
StoryboardWorkspacePage::~StoryboardWorkspacePage() {
    if (media_ != nullptr) {
        disconnect(media_, nullptr, this, nullptr);
    }
}

void StoryboardWorkspacePage::build_layout() {
    QVBoxLayout* body = bind_adaptive_body(this);
    QWidget* body_widget = body->parentWidget();
    // The panel's rows stand closer than other pages' (see build_top_panel).
    body->setSpacing(6);
    body->addWidget(build_top_panel(body_widget));

    workspace_splitter_ = new QSplitter(Qt::Horizontal, body_widget);
    workspace_splitter_->setObjectName(QStringLiteral("storyboardWorkspaceSplitter"));
    workspace_splitter_->addWidget(build_storyboard_panel(workspace_splitter_));
    asset_panel_ = new StoryboardAssetPanel(
        q(ctx_.root.string()), [this] { return busy(); }, workspace_splitter_);
    workspace_splitter_->addWidget(asset_panel_);
    workspace_splitter_->setChildrenCollapsible(false);
    workspace_splitter_->setSizes({590, 490});
    body->addWidget(workspace_splitter_, 1);
    // The light scroll bars and choosers come from the window, once, when the page joins its stack.
    restore_splitters();
}

namespace {

// The split of the shots and the assets side by side until the user drags it: in the ratio of the
// window's first width, except that the shots take up to SHOTS_ONE_LINE from the assets while these keep
// what they have in the first width: the shot tools stay on one line in a laptop's maximized window.
class FirstSplit : public QObject {
public:
    explicit FirstSplit(QSplitter* splitter) : QObject(splitter), splitter_(splitter) {
        splitter->installEventFilter(this);
        connect(splitter, &QSplitter::splitterMoved, this, [this] {
            splitter_->removeEventFilter(this);
            deleteLater();
        });
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == splitter_ && event->type() == QEvent::Resize && splitter_->count() == 2) {
            const int total = static_cast<QResizeEvent*>(event)->size().width() - splitter_->handleWidth();
            if (total > 0) {
                constexpr int SHOTS_ONE_LINE = 700;
                constexpr int FIRST_ASSETS_WIDTH = 470;
                const int proportional = total * 490 / 1080;
                int assets = proportional;
                if (total - assets < SHOTS_ONE_LINE) {
                    assets = std::max(total - SHOTS_ONE_LINE, std::min(proportional, FIRST_ASSETS_WIDTH));
                }
                // Before the splitter's own resize: it lays its panels out from these.
                splitter_->setSizes({total - assets, assets});
            }
        }
        return false;
    }

private:
    QSplitter* splitter_;
};

} // namespace

std::vector<std::pair<std::string, QSplitter*>> StoryboardWorkspacePage::named_splitters() const {
    return {{"workspace", workspace_splitter_},
            {"storyboard", storyboard_splitter_},
            {"asset", asset_panel_->splitter()}};
}

void StoryboardWorkspacePage::restore_splitters() {
    const auto kept = StoryboardLayoutPreferenceService::get(ctx_);
    for (const auto& [name, splitter] : named_splitters()) {
        if (const auto found = kept.find(name); found != kept.end()) {
            splitter->setSizes({found->second[0], found->second[1]});
        }
    }
    if (kept.find("workspace") == kept.end()) {
        new FirstSplit(workspace_splitter_);
    }
    // What the user drags is kept once the dragging has paused, for this page and the next.
    layout_save_timer_ = new QTimer(this);
    layout_save_timer_->setSingleShot(true);
    layout_save_timer_->setInterval(400);
    connect(layout_save_timer_, &QTimer::timeout, this, [this] {
        std::map<std::string, std::vector<int>> sizes;
        for (const auto& [name, splitter] : named_splitters()) {
            if (moved_splitters_.count(name)) {
                const QList<int> now = splitter->sizes();
                sizes[name] = std::vector<int>(now.begin(), now.end());
            }
        }
        moved_splitters_.clear();
        StoryboardLayoutPreferenceService::set(ctx_, sizes);
    });
    for (const auto& [name, splitter] : named_splitters()) {
        connect(splitter, &QSplitter::splitterMoved, this, [this, name = name] {
            moved_splitters_.insert(name);
            layout_save_timer_->start();
        });
    }
}

QWidget* StoryboardWorkspacePage::build_top_panel(QWidget* parent) {
    auto* panel = new QWidget(parent);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    title_label_ = storyboard_ui::plain_label(QStringLiteral("第7步｜分镜与专属资产"), panel);
    title_label_->setObjectName(QStringLiteral("storyboardTitle"));
    title_label_->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));

    intro_label_ = storyboard_ui::plain_label(
        QStringLiteral(
            "系统会按定稿剧本逐集生成。左边是可直接使用的分镜词，右边是当前镜头真正需要的人物、场景和道具；"
            "原文核对、状态变化和前后镜连续性由后台自动完成。"),
        panel);
    intro_label_->setObjectName(QStringLiteral("storyboardIntro"));
    intro_label_->setWordWrap(true);
    intro_label_->setStyleSheet(QStringLiteral("color: #475467;"));
    // Opened, the fold button, the title and its introduction share one line (see
    // set_header_panel_collapsed): in the window's first size the panel and the step buttons above it
    // leave the lists room without the page scrolling.
    auto* title_row = new QHBoxLayout();
    title_row->setObjectName(QStringLiteral("storyboardTitleRow"));
    title_row->setSpacing(12);
    title_row->addWidget(title_label_, 0, Qt::AlignVCenter);
    title_row->addWidget(intro_label_, 1, Qt::AlignVCenter);
    layout->addLayout(title_row);

    collapse_button_ = new QPushButton(COLLAPSE_TEXT, panel);
    collapse_button_->setObjectName(QStringLiteral("storyboardHeaderToggle"));
    collapse_button_->setToolTip(COLLAPSE_TIP);
    collapse_button_->setFixedHeight(28);
    collapse_button_->setCursor(Qt::PointingHandCursor);
    collapse_button_->setStyleSheet(COLLAPSE_LOOK);

    status_card_ = storyboard_ui::plain_label(QString(), panel);
    status_card_->setObjectName(QStringLiteral("storyboardStatusCard"));
    status_card_->setWordWrap(true);
    layout->addWidget(status_card_);

    mode_bar_ = new StoryboardModeBar(
        ctx_, [this] { return _confirm_unsaved_prompt(); }, panel);
    episode_combo_ = mode_bar_->episode_chooser();
    generate_button_ = mode_bar_->generate_button();
    rebuild_dossier_button_ = mode_bar_->rebuild_button();
    layout->addWidget(mode_bar_);
    layout->addWidget(build_progress_row(panel));

    check_line_ = storyboard_ui::plain_label(
        QStringLiteral("系统将依次完成：整集剧情覆盖计划 → 分镜生成 → 人场道判断 → 连续性检查"), panel);
    check_line_->setObjectName(QStringLiteral("storyboardCheckLine"));
    check_line_->setWordWrap(true);
    check_line_->setStyleSheet(QStringLiteral("color: #137333; padding: 0px 4px;"));
    // The button that folds the panel opens the line below it, folded or not: the lists get the height of
    // a line of its own, and at the page's left edge it is in view even where a narrow window scrolls the
    // page sideways.
    auto* check_row = new QHBoxLayout();
    check_row->setObjectName(QStringLiteral("storyboardCheckRow"));
    check_row->setSpacing(8);
    check_row->addWidget(collapse_button_, 0, Qt::AlignLeft | Qt::AlignVCenter);
    check_row->addWidget(check_line_, 1);
    layout->addLayout(check_row);
    return panel;
}

QWidget* StoryboardWorkspacePage::build_progress_row(QWidget* parent) {
    auto* row_widget = new QWidget(parent);
    row_widget->setObjectName(QStringLiteral("storyboardProgressRow"));
    auto* row = new QHBoxLayout(row_widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    progress_ = theme::style_progress_bar(new QProgressBar(row_widget));
    progress_->setObjectName(QStringLiteral("storyboardProgress"));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setFormat(QStringLiteral("本集制作进度：%p%"));
    progress_->setMinimumWidth(220);
    // The bar and the status line share the row in a fixed ratio, whatever the line says: a long
    // status wraps instead of squeezing the bar.
    row->addWidget(progress_, 2);

    progress_label_ = storyboard_ui::plain_label(QStringLiteral("准备就绪"), row_widget);
    progress_label_->setObjectName(QStringLiteral("storyboardProgressLabel"));
    progress_label_->setMinimumWidth(90);
    progress_label_->setWordWrap(true);
    progress_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(progress_label_, 3);

    row->addWidget(unit_actions_->build_approve_button(row_widget));

    image_plugin_button_ = storyboard_ui::tool_button(
        storyboard_ui::IMAGE_BUTTON_IDLE_TEXT,
        QStringLiteral("选择右侧人物、场景或道具后，使用其完整提示词生成并绑定参考图"), false, row_widget);
    image_plugin_button_->setMinimumSize(174, 34);
    image_plugin_button_->setObjectName(QStringLiteral("storyboardImagePluginButton"));
    row->addWidget(image_plugin_button_);
    _update_progress(0);
    return row_widget;
}

QGroupBox* StoryboardWorkspacePage::build_storyboard_panel(QWidget* parent) {
    storyboard_group_ = new QGroupBox(QStringLiteral("左侧｜当前分集的分镜词"), parent);
    storyboard_group_->setObjectName(QStringLiteral("storyboardShotGroup"));
    auto* layout = new QVBoxLayout(storyboard_group_);

    storyboard_empty_state_ = storyboard_ui::empty_state(STORYBOARD_EMPTY_TEXT, storyboard_group_);
    storyboard_empty_state_->setObjectName(QStringLiteral("storyboardEmptyState"));
    layout->addWidget(storyboard_empty_state_, 1);

    storyboard_splitter_ = new QSplitter(Qt::Vertical, storyboard_group_);
    storyboard_splitter_->setObjectName(QStringLiteral("storyboardShotSplitter"));
    QTableView* shots = shot_list_->build_table(storyboard_splitter_);
    storyboard_ui::fill_two_pane_splitter(storyboard_splitter_, shots,
                                          prompt_editor_->build_editor(storyboard_splitter_));
    layout->addWidget(storyboard_splitter_, 1);

    storyboard_action_area_ = new QWidget(storyboard_group_);
    storyboard_action_area_->setObjectName(QStringLiteral("storyboardShotActions"));
    auto* area = new QVBoxLayout(storyboard_action_area_);
    area->setContentsMargins(0, 0, 0, 0);
    // The row wraps instead of widening the panel beyond the window's default width.
    auto* view_row_widget = new QWidget(storyboard_action_area_);
    // Narrower paddings than elsewhere: in a laptop's maximized window the row stays one line.
    view_row_widget->setStyleSheet(QStringLiteral("QPushButton { padding-left: 6px; padding-right: 6px; }"));
    auto* view_row = new FlowLayout(view_row_widget, 6);
    QLabel* view_label = storyboard_ui::plain_label(QStringLiteral("提示词视图"), view_row_widget);
    view_label->setMinimumHeight(36); // level with the buttons of the wrapping row
    view_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view_row->addWidget(view_label);
    for (QWidget* control : prompt_editor_->build_view_row(view_row_widget, storyboard_action_area_)) {
        view_row->addWidget(control);
    }
    storyboard_more_button_ = new QPushButton(QStringLiteral("更多分镜工具"), view_row_widget);
    storyboard_more_button_->setObjectName(QStringLiteral("storyboardMoreButton"));
    view_row->addWidget(storyboard_more_button_);
    area->addWidget(view_row_widget);

    storyboard_tools_panel_ = new QWidget(storyboard_action_area_);
    storyboard_tools_panel_->setObjectName(QStringLiteral("storyboardShotTools"));
    auto* tools = new FlowLayout(storyboard_tools_panel_, 7);
    theme_song_button_ = storyboard_ui::tool_button(
        QStringLiteral("制作专属主题曲/BGM"), QStringLiteral("打开天谱乐网页，制作本剧专属主题曲或 BGM"),
        true, storyboard_tools_panel_);
    theme_song_button_->setObjectName(QStringLiteral("storyboardThemeSongButton"));
    std::vector<QPushButton*> storyboard_tools = unit_actions_->build_shot_tools(storyboard_tools_panel_);
    storyboard_tools.push_back(theme_song_button_);
    for (QPushButton* canvas_tool : canvas_->build_buttons(storyboard_tools_panel_)) {
        storyboard_tools.push_back(canvas_tool);
    }
    for (QPushButton* button : storyboard_tools) {
        tools->addWidget(button);
    }
    area->addWidget(storyboard_tools_panel_);
    storyboard_ui::bind_tool_menu(storyboard_more_button_, storyboard_tools_panel_, storyboard_tools);
    storyboard_more_button_->setStyleSheet(storyboard_ui::TOOL_MENU_LOOK +
                                           QStringLiteral("QPushButton { padding: 0px 20px 0px 6px; }"));
    layout->addWidget(storyboard_action_area_);
    return storyboard_group_;
}

void StoryboardWorkspacePage::connect_controls() {
    connect(collapse_button_, &QPushButton::clicked, this, [this] { toggle_header_panel(); });
    connect(episode_combo_, &QComboBox::currentIndexChanged, this, [this] { on_episode_changed(); });
    connect(generate_button_, &QPushButton::clicked, this, [this] { generate_episode(); });
    connect(mode_bar_, &StoryboardModeBar::camera_style_changed, this, [this] {
        if (router_->current_unit()) {
            prompt_edits_->redraw();
        }
    });

    connect(shot_list_, &StoryboardShotList::selection_changed, router_,
            &StoryboardShotRouter::show_selected_shot);
    connect(prompt_editor_, &StoryboardPromptEditor::view_changed, prompt_edits_,
            &StoryboardPromptEdits::redraw);
    connect(prompt_editor_, &StoryboardPromptEditor::copy_requested, unit_actions_,
            &StoryboardUnitActions::copy_video_prompt);
    connect(prompt_editor_, &StoryboardPromptEditor::save_requested, prompt_edits_,
            [this] { prompt_edits_->save(); });
    connect(prompt_editor_, &StoryboardPromptEditor::restore_requested, prompt_edits_,
            &StoryboardPromptEdits::restore_original);

    connect(rebuild_dossier_button_, &QPushButton::clicked, this, [this] { rebuild_visual_dossier(); });

    connect(asset_panel_, &StoryboardAssetPanel::export_episode_requested, this,
            [this] { export_current_episode(); });
    connect(asset_panel_, &StoryboardAssetPanel::bind_expected, asset_edits_,
            [this] { asset_edits_->prepare_bind_of_current_asset(); });
    connect(asset_panel_, &StoryboardAssetPanel::bind_requested, asset_edits_,
            [this](const QString& path) { asset_edits_->bind_reference_file(path); });
    connect(asset_panel_, &StoryboardAssetPanel::skip_requested, asset_edits_,
            &StoryboardAssetEdits::skip_asset_reference);
    connect(asset_panel_, &StoryboardAssetPanel::regenerate_requested, asset_edits_,
            &StoryboardAssetEdits::regenerate_current_asset);
    connect(asset_panel_, &StoryboardAssetPanel::face_sculpt_requested, this, [this] { open_face_sculpt(); });
    connect(asset_panel_, &StoryboardAssetPanel::status, this, &StoryboardWorkspacePage::show_status_line);
    connect(asset_panel_, &StoryboardAssetPanel::image_button_changed, this,
            [this](const QString& text, bool enabled) {
                image_plugin_button_->setText(text);
                image_plugin_button_->setEnabled(enabled);
            });
    connect(image_plugin_button_, &QPushButton::clicked, this, [this] { open_image_plugin(); });
    // With the page as their context: the page's destructor cuts them off from the closing windows.
    connect(media_, &StoryboardMediaWindows::image_accepted, this,
            [this](const QString& path, const AssetBindTarget& target) {
                asset_edits_->bind_reference_file(path, target);
            });
    connect(
        media_, &StoryboardMediaWindows::face_sculpt_applied, this,
        [this](const AssetBindTarget& target, const Json& sliders, const QString& name, bool generate_after) {
            asset_edits_->sculpt_face(target, sliders, name, generate_after);
        });
    connect(asset_edits_, &StoryboardAssetEdits::status, this, &StoryboardWorkspacePage::show_status_line);
    connect(asset_edits_, &StoryboardAssetEdits::warning, this, &StoryboardWorkspacePage::warn);
    connect(asset_edits_, &StoryboardAssetEdits::dossier_changed, this,
            &StoryboardWorkspacePage::tell_dossier_changed);
    connect(asset_edits_, &StoryboardAssetEdits::target_read, this,
            [this](const StoryboardPageView& view, const AssetBindTarget& target) {
                ShotSelection selection;
                selection.unit_index = target.unit_index;
                selection.asset = {target.asset_id, target.state_name};
                router_->apply_view_keeping_prompt(view, selection);
            });
    connect(asset_edits_, &StoryboardAssetEdits::image_window_wanted, this, [this] { open_image_plugin(); });
    connect(asset_edits_, &StoryboardAssetEdits::face_sculpt_wanted, this,
            [this](const Json& sliders) { open_face_sculpt(sliders); });
    connect(media_, &StoryboardMediaWindows::requests_changed, this, [this] { _sync_navigation_lock(); });
    connect(theme_song_button_, &QPushButton::clicked, this, [this] { open_theme_song_page(); });
}

// ---- header ----

bool StoryboardWorkspacePage::header_panel_collapsed() const {
    return title_label_->isHidden();
}

void StoryboardWorkspacePage::toggle_header_panel() {
    set_header_panel_collapsed(!title_label_->isHidden());
}

void StoryboardWorkspacePage::set_header_panel_collapsed(bool collapsed) {
    title_label_->setVisible(!collapsed);
    intro_label_->setVisible(!collapsed);
    // Opened, the fold button leads the title's line and the lists may shrink to one row: the page
    // scrolls as a whole only once they have (closed, they keep room for three rows).
    if (auto* row = findChild<QBoxLayout*>(collapsed ? QStringLiteral("storyboardCheckRow")
                                                     : QStringLiteral("storyboardTitleRow"))) {
        if (row->indexOf(collapse_button_) < 0) {
            row->insertWidget(0, collapse_button_, 0, Qt::AlignLeft | Qt::AlignVCenter);
        }
    }
    shot_list_->fit_list(collapsed);
    asset_panel_->fit_list(collapsed);
    collapse_button_->setText(collapsed ? EXPAND_TEXT : COLLAPSE_TEXT);
    collapse_button_->setToolTip(collapsed ? EXPAND_TIP : COLLAPSE_TIP);
    emit header_collapse_changed(collapsed);
}

// ---- tool menus ----

// ---- episode choice ----

namespace {

std::optional<int> last_shown_episode(const ProjectContext& ctx) {
    const auto found = last_shown_episodes().find(ctx.root.string());
    return found == last_shown_episodes().end() ? std::nullopt : std::optional<int>(found->second);
}

} // namespace

namespace {

// How long after the opening has shown its episode the edits' preparation starts.
constexpr int PREPARE_AFTER_SHOWN_MS = 300;

} // namespace

void StoryboardWorkspacePage::start_loading() {
    loading_ = true;
    load_error_.clear();
    auto* worker = edits_->make_read_worker(
        [ctx = ctx_, last_shown = last_shown_episode(ctx_)](StoryboardEngine& engine) {
            return read_storyboard_page_view(engine, ctx, std::nullopt, last_shown).to_json();
        },
        true);
    auto loaded = [this](const StoryboardPageView& view) {
        loading_ = false;
        progress_->setRange(0, 100);
        storyboard_empty_state_->setText(STORYBOARD_EMPTY_TEXT);
        _apply_busy_look();
        apply_view(view);
        // Once the episode is on screen: the preparation's threads would otherwise slow its painting.
        QTimer::singleShot(PREPARE_AFTER_SHOWN_MS, this, [this] {
            if (!shut_down_ && !PageWork::of(this)->has_left()) {
                prepare_edits();
            }
        });
    };
    connect(worker, &StoryboardEditWorker::completed, this,
            [loaded](const Json& packed) { loaded(StoryboardPageView::from_json(packed)); });
    connect(worker, &StoryboardEditWorker::failed, this, [loaded](const QString& message) {
        StoryboardPageView view;
        view.error = message;
        loaded(view);
    });
    connect(worker, &StoryboardEditWorker::finished, worker, &QObject::deleteLater);
    worker->start();
}

void StoryboardWorkspacePage::prepare_edits() {
    // What the first edit would otherwise do before its own work, done while the user looks at the
    // episode. An edit that comes meanwhile waits for it inside the engine; nothing here is shown.
    auto* worker = edits_->make_read_worker(
        [ctx = ctx_](StoryboardEngine& engine) {
            engine.prepare_edits(ctx);
            return Json();
        },
        false);
    connect(worker, &StoryboardEditWorker::finished, worker, &QObject::deleteLater);
    worker->start();
}

void StoryboardWorkspacePage::_load_episode_choices(std::optional<int> selected_episode_index) {
    // After a run or for a caller that asks, everything is shown again (the bar and the card follow the
    // run's state, not only the stored episode).
    apply_view(read_storyboard_page_view(*engine_, ctx_, selected_episode_index, last_shown_episode(ctx_)),
               {}, true);
}

void StoryboardWorkspacePage::apply_view(StoryboardPageView view, ShotSelection selection, bool refill) {
    // A switch still being read would show an episode other than the one this view chose.
    ++switch_ticket_;
    switch_reading_ = false;
    // The card shows the dossier's counts and any read error: a change there is a change of the page.
    const bool same_frame = !refill && view.error.isEmpty() && load_error_.isEmpty() &&
                            (!view.dossier_read || dossier_ == view.dossier);
    load_error_ = view.error;
    if (view.dossier_read) {
        dossier_ = std::move(view.dossier);
        asset_panel_->set_dossier(dossier_);
    }
    bool same_episode = false;
    {
        const QSignalBlocker blocker(episode_combo_);
        std::vector<std::pair<int, QString>> rows;
        for (const Json& summary : view.summaries) {
            if (!summary.is_object()) {
                continue;
            }
            const long long index = whole(member(summary, "episode_index"));
            const QString status = StoryboardLabels::label_for(StoryboardLabels::EPISODE_STATUS_LABELS(),
                                                               scalar_form(member(summary, "status")));
            rows.emplace_back(static_cast<int>(index),
                              QStringLiteral("第%1集｜%2｜%3")
                                  .arg(index)
                                  .arg(q(scalar_form(member(summary, "title"))), status));
        }
        // The same episodes in the same order keep their rows: only a changed text is set.
        bool same_rows = episode_combo_->count() == static_cast<int>(rows.size());
        for (int row = 0; same_rows && row < episode_combo_->count(); ++row) {
            same_rows = episode_combo_->itemData(row).toInt() == rows[static_cast<std::size_t>(row)].first;
        }
        if (same_rows) {
            for (int row = 0; row < episode_combo_->count(); ++row) {
                const QString& text = rows[static_cast<std::size_t>(row)].second;
                if (episode_combo_->itemText(row) != text) {
                    episode_combo_->setItemText(row, text);
                }
            }
        } else {
            episode_combo_->clear();
            for (const auto& [index, text] : rows) {
                episode_combo_->addItem(text, index);
            }
        }
        const int current = view.episode_index ? episode_combo_->findData(*view.episode_index) : -1;
        same_episode = same_frame && same_rows && current >= 0 && current == episode_combo_->currentIndex() &&
                       current_episode_.has_value() == view.episode.has_value() &&
                       (!view.episode || *current_episode_ == *view.episode);
        episode_combo_->setCurrentIndex(current);
    }
    if (view.episode_index) {
        last_shown_episodes()[ctx_.root.string()] = *view.episode_index;
    }
    if (same_episode) {
        // Nothing the page shows of this episode changed; only the selection may move.
        if (selection.unit_index && shot_list_->select_unit(*selection.unit_index) && selection.asset) {
            asset_panel_->select_asset(*selection.asset);
        }
        return;
    }
    current_episode_ = std::move(view.episode);
    show_episode(selection);
}

std::optional<int> StoryboardWorkspacePage::chosen_episode_index() const {
    if (episode_combo_->currentIndex() < 0) {
        return std::nullopt;
    }
    const QVariant data = episode_combo_->currentData();
    return data.isValid() ? std::optional<int>(data.toInt()) : std::nullopt;
}

void StoryboardWorkspacePage::on_episode_changed() {
    // Another episode replaces the shot list: an unsaved prompt is asked about first; staying keeps the
    // chooser on the episode shown.
    if (current_episode_ && chosen_episode_index() != shown_episode_index() && !_confirm_unsaved_prompt()) {
        const QSignalBlocker blocker(episode_combo_);
        episode_combo_->setCurrentIndex(episode_combo_->findData(shown_episode_index()));
        return;
    }
    const std::uint64_t ticket = ++switch_ticket_;
    const std::optional<int> index = chosen_episode_index();
    if (!index) {
        switch_reading_ = false;
        current_episode_.reset();
        show_episode({});
        return;
    }
    last_shown_episodes()[ctx_.root.string()] = *index;
    // The episode is read and annotated on a worker; the page keeps the one it shows until the read
    // ends. Only the read of the latest switch is shown, and only while the chooser still has its episode
    // (a view shown meanwhile, after an edit or a run, has the last word).
    switch_reading_ = true;
    auto* worker = edits_->make_read_worker(
        [ctx = ctx_, episode_index = *index](StoryboardEngine& engine) {
            std::optional<Json> episode = storyboard_ui::read_display_episode(engine, ctx, episode_index);
            return episode ? Json{{"episode", std::move(*episode)}} : Json::object();
        },
        true);
    auto arrived = [this, ticket, episode_index = *index](std::optional<Json> episode, const QString& error) {
        if (ticket != switch_ticket_) {
            return;
        }
        switch_reading_ = false;
        if (chosen_episode_index() != episode_index) {
            return;
        }
        if (!error.isEmpty()) {
            load_error_ = error;
        }
        current_episode_ = std::move(episode);
        show_episode({});
        resume_deferred_run();
    };
    connect(worker, &StoryboardEditWorker::completed, this, [arrived](const Json& read) {
        const Json& episode = member(read, "episode");
        arrived(episode.is_object() ? std::optional<Json>(episode) : std::nullopt, QString());
    });
    connect(worker, &StoryboardEditWorker::failed, this,
            [arrived](const QString& message) { arrived(std::nullopt, message); });
    connect(worker, &StoryboardEditWorker::finished, worker, &QObject::deleteLater);
    worker->start();
}

void StoryboardWorkspacePage::show_episode(const ShotSelection& selection) {
    router_->forget_unit();
    mode_bar_->restore_mode();
    router_->fill_shots(selection);
    // The line beside the bar speaks of the episode now shown until the next action reports; a run
    // keeps its own.
    if (!run_->active()) {
        const std::string status = scalar_form(member(current_episode_, "status"));
        progress_label_->setText(
            unit_list(current_episode_).empty()
                ? QStringLiteral("准备就绪")
                : StoryboardLabels::label_for(StoryboardLabels::EPISODE_STATUS_LABELS(), status));
    }
    warm_next_episode();
}

void StoryboardWorkspacePage::warm_next_episode() {
    // "确认本集" and the chooser's next row show the following episode: it is made ready beside the user's
    // work, one at a time, so that showing it takes what was kept. A run or an edit goes first.
    if (warming_ || busy() || shut_down_ || !current_episode_) {
        return;
    }
    const int next_row = episode_combo_->currentIndex() + 1;
    if (next_row <= 0 || next_row >= episode_combo_->count()) {
        return;
    }
    const int next = episode_combo_->itemData(next_row).toInt();
    run_ahead(warming_, [ctx = ctx_, next](StoryboardEngine& engine) { engine.warm_episode(ctx, next); });
}

void StoryboardWorkspacePage::run_ahead(bool& running, std::function<void(StoryboardEngine&)> job) {
    running = true;
    BackgroundCall::start(
        this, [this, &running, job = std::move(job), factory = engine_factory_]() -> std::function<void()> {
            background_work::lower_this_thread();
            try {
                const std::shared_ptr<StoryboardEngine> engine =
                    factory ? factory() : make_storyboard_engine();
                job(*engine);
            } catch (const std::exception&) {
                // Only a head start: what it reads is read again when needed.
            }
            return [&running] { running = false; };
        });
}

// ---- shutdown and background jobs ----

QString StoryboardWorkspacePage::running_model_run() const {
    return run_->model_run_name();
}

void StoryboardWorkspacePage::shutdown(int wait_ms) {
    shut_down_ = true;
    asset_edits_->stop();
    // Late outcomes must not open boxes over a closing window.
    run_->mute();
    canvas_->mute();
    edits_->mute();
    media_->cancel_requests();
    const bool runs_ended = run_->wait(wait_ms);
    // Edits clicked before the quit are kept: the running one, then those waiting behind it, and the
    // binds that waited for the run once it has ended (a run still going would overwrite them). Each
    // gets the bound; their outcomes open no box over the closing window.
    std::vector<PageEdit> binds;
    if (runs_ended) {
        binds = asset_edits_->take_deferred_bind_edits();
    }
    edits_->finish_at_shutdown(wait_ms, std::move(binds));
    canvas_->wait(wait_ms);
    media_->wait_for_requests(wait_ms);
}

namespace {

QString progress_look(const QString& chunk) {
    return QStringLiteral("QProgressBar { border: 1px solid #dfe5ee; border-radius: 5px; text-align: center;"
                          " min-height: 20px; max-height: 20px; background: #f0f2f5; }"
                          "QProgressBar::chunk { border-radius: 5px; background: %1; }")
        .arg(chunk);
}

} // namespace

// ---- generation runs: the checks before a run, and what it reports ----

void StoryboardWorkspacePage::generate_episode(const StoryboardRunRequest& request) {
    if (run_->active() || run_->worker() != nullptr) {
        return;
    }
    // An edit saved during the run would be replaced by the run's final save: settle it first.
    if (!_confirm_unsaved_prompt()) {
        return;
    }
    // The run reads the workspace at its start: it waits for the edits clicked before it, and for the
    // episode just chosen to be shown. A run of one unit or asset belongs to the episode shown when it
    // was asked for: once another episode is chosen it is not started.
    if (switch_reading_ && request.unit_index) {
        return;
    }
    if (edit_active() || switch_reading_) {
        edits_->hold_run(request);
        return;
    }
    const std::optional<StoryboardModeBar::Mode> mode = mode_bar_->selected_mode();
    if (!mode) {
        inform(QStringLiteral("请先选择分镜模式"),
               QStringLiteral("生成分镜前，请先在下拉框中选择一种分镜模式。选择后会固定保存到当前项目，只有你"
                              "手动切换时才会改变。"));
        return;
    }

    std::string custom_style;
    if (mode_bar_->custom_style_chosen()) {
        const std::optional<std::string> saved = mode_bar_->save_visual_style(true);
        if (!saved) {
            return;
        }
        custom_style = *saved;
    } else {
        mode_bar_->save_visual_style(false);
    }

    const std::optional<StoryboardRunRoute> route = run_->route_for_run();
    if (!route) {
        return;
    }
    const std::optional<int> episode_index = chosen_episode_index();
    if (!episode_index) {
        return;
    }

    const Json episode = current_episode_.value_or(Json::object());
    const StoryboardRunPlan plan = StoryboardRunPlan::of(request, *mode, episode, custom_style);
    if (!plan.question_title.isEmpty() &&
        !prompter().question_default_no(this, plan.question_title, plan.question_text)) {
        if (plan.no_restores_mode) {
            mode_bar_->restore_mode();
        }
        return;
    }

    _update_progress(2);
    progress_label_->setText(StoryboardRunPlan::status_text(request, plan.duration));

    StoryboardEpisodeRun run;
    run.episode_index = *episode_index;
    run.duration = plan.duration;
    run.rule_pack_id = plan.rule_pack_id;
    run.provider = route->provider;
    run.model = route->model;
    run.force_unit_index = request.unit_index;
    run.force_asset_id = request.asset_id;
    run.force_asset_state_name = request.asset_state_name;
    run.visual_style_override = custom_style;
    run.optimize_unit = request.optimize_unit;
    run.optimize_duration_seconds = request.optimize_duration_seconds;
    run.asset_only = request.asset_only;
    run.force_rebuild_visual_dossier = request.force_rebuild_visual_dossier;
    run.prompt_variant = plan.prompt_variant;

    run_->start(std::move(run));
    _apply_busy_look();
}

// ---- what the worker reports ----

void StoryboardWorkspacePage::on_progress(int percent, const QString& text) {
    _update_progress(percent);
    progress_label_->setText(text);
}

void StoryboardWorkspacePage::on_route_status(const QString& text) {
    progress_label_->setText(text);
}

void StoryboardWorkspacePage::on_unit_ready(const Json& unit) {
    if (!current_episode_) {
        current_episode_ =
            Json{{"episode_index", chosen_episode_index().value_or(0)}, {"units", Json::array()}};
    }
    (*current_episode_)["units"] = run_->with_live_units(unit_list(*current_episode_));

    router_->fill_shots();
    router_->refresh_after_reload();
    const Json& raw_index = member(unit, "unit_index");
    const QString index_text = raw_index.is_null() ? QStringLiteral("?") : q(scalar_form(raw_index));
    progress_label_->setText(QStringLiteral("已收到第%1个完整%2秒分镜单元，正在继续生成；当前仅供预览。")
                                 .arg(index_text)
                                 .arg(unit_duration(unit)));
}

void StoryboardWorkspacePage::on_completed(const Json& result) {
    // Binds that arrived during the run are stored now, on top of what the run saved; the page stays
    // locked until they have been.
    asset_edits_->apply_deferred_binds();
    run_->finish();
    _apply_busy_look();

    if (result.is_object() && result.size() == 1 && result.contains("_asset_only_result")) {
        _load_episode_choices(chosen_episode_index());
        router_->refresh_after_reload();
        // Says where else the new prompt went, as its question did.
        const QString done = run_->take_done_text();
        progress_label_->setText(
            done.isEmpty() ? QStringLiteral("当前资产提示词已重新生成，其他分镜和资产未改变。") : done);
        tell_dossier_changed();
        return;
    }

    const Json& assets = member(result, "asset_progress");
    const long long bound = whole(member(assets, "bound"));
    const long long required = whole(member(assets, "required"));
    const int percent = required == 0
                            ? 100
                            : static_cast<int>(std::nearbyint(65.0 + 35.0 * static_cast<double>(bound) /
                                                                         static_cast<double>(required)));
    _update_progress(percent);
    run_->clear_live_units();
    _load_episode_choices(static_cast<int>(whole(member(result, "episode_index"))));
    router_->refresh_after_reload();
    progress_label_->setText(
        QStringLiteral("分镜生成：已完成｜参考图准备：%1/%2 已绑定。").arg(bound).arg(required));
    tell_dossier_changed();
}

void StoryboardWorkspacePage::on_failed(const QString& message) {
    asset_edits_->apply_deferred_binds();
    run_->finish();
    _apply_busy_look();
    run_->clear_live_units();
    if (const std::optional<int> index = chosen_episode_index()) {
        _load_episode_choices(*index);
        router_->refresh_after_reload();
    }
    const StoryboardRunFailure failure = StoryboardRunFailure::of(message, run_->route());
    if (failure.clears_progress) {
        _update_progress(0);
    }
    progress_label_->setText(failure.line);
    if (failure.warns) {
        warn(failure.title, failure.text);
    } else {
        inform(failure.title, failure.text);
    }
}

// ---- progress, running state and lock ----

void StoryboardWorkspacePage::_update_progress(int percent) {
    progress_->setValue(std::clamp(percent, 0, 100));
    if (percent <= 0) {
        set_look(progress_, progress_look(QStringLiteral("#98c8f5")));
    } else if (percent < 100) {
        set_look(progress_, progress_look(QStringLiteral("#1769e0")));
    }
}

void StoryboardWorkspacePage::_apply_busy_look() {
    const bool running = busy();
    const bool idle = !running;
    const std::initializer_list<QWidget*> run_settings{generate_button_, episode_combo_,
                                                       rebuild_dossier_button_};
    const std::vector<QWidget*> mode_controls = mode_bar_->controls();
    std::vector<QWidget*> page_tools = unit_actions_->tools();
    page_tools.push_back(image_plugin_button_);
    const std::vector<QWidget*> canvas_tools = canvas_->tools();
    const std::vector<QWidget*> prompt_tools = prompt_editor_->tools();
    const std::vector<QWidget*> asset_tools = asset_panel_->tools();
    if (running) {
        // A control disabled while it has the keyboard focus hands it on to the next one, often a table,
        // which then repaints all its rows while the edit runs. The focus waits instead, and comes back
        // when the page is idle again.
        QWidget* focused = QApplication::focusWidget();
        const auto among = [focused](const auto& controls) {
            return std::any_of(controls.begin(), controls.end(), [focused](QWidget* control) {
                return control == focused || control->isAncestorOf(focused); // a box's own button
            });
        };
        if (focused != nullptr && (among(run_settings) || among(mode_controls) || among(prompt_tools) ||
                                   among(page_tools) || among(canvas_tools) || among(asset_tools))) {
            focus_held_ = focused;
            focused->clearFocus();
        }
    }
    for (QWidget* control : run_settings) {
        control->setEnabled(idle);
    }
    mode_bar_->set_locked(running);
    if (running) {
        for (QWidget* control : page_tools) {
            control->setEnabled(false);
        }
        canvas_->apply_busy_look(true);
        asset_panel_->apply_busy_look(true);
        prompt_editor_->apply_busy_look(true, run_->active());
    } else {
        prompt_editor_->apply_busy_look(false, run_->active());
        // The shot's tools come back as the selected shot allows (a stored prompt edit changes none of
        // them, so nothing else would).
        router_->sync_shot_buttons();
        const Json& units = unit_list(current_episode_);
        asset_panel_->set_episode_exportable(units.is_array() && !units.empty());
        canvas_->apply_busy_look(false);
        asset_panel_->apply_busy_look(false);
    }
    unit_actions_->set_approvable(idle && episode_approvable() && !episode_approved());
    if (idle && focus_held_) {
        _give_back_held_focus();
    }
    _sync_navigation_lock(running);
}

void StoryboardWorkspacePage::_give_back_held_focus() {
    QWidget* held = focus_held_;
    focus_held_.clear();
    // A control the user has put the focus on meanwhile keeps it.
    if (QApplication::focusWidget() != nullptr || !isVisible()) {
        return;
    }
    if (held->isEnabled() && held->isVisible()) {
        held->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Where the held control stays disabled, the focus goes on as it would have gone: to the next control
    // that takes it by Tab.
    for (QWidget* next = held->nextInFocusChain(); next != nullptr && next != held;
         next = next->nextInFocusChain()) {
        if (next->isEnabled() && next->isVisible() && (next->focusPolicy() & Qt::TabFocus) != 0 &&
            isAncestorOf(next)) {
            next->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

// ---- edits ----

void StoryboardWorkspacePage::resume_deferred_run() {
    if (edits_->has_held_run() && !run_->active() && !edit_active() && !switch_reading_) {
        generate_episode(*edits_->take_held_run());
    }
}

void StoryboardWorkspacePage::_sync_navigation_lock(std::optional<bool> generation_forced) {
    run_->sync_lock(generation_forced);
}

// ---- routing to the parts ----

void StoryboardWorkspacePage::export_current_episode() {
    if (!run_->active() && current_episode_) {
        exporter_->export_episode(*current_episode_);
    }
}

// ---- message boxes ----

void StoryboardWorkspacePage::show_status_line(const QString& text) {
    progress_label_->setText(text);
}

void StoryboardWorkspacePage::tell_dossier_changed() {
    if (on_dossier_changed_) {
        on_dossier_changed_();
    }
}

void StoryboardWorkspacePage::warn(const QString& title, const QString& text) {
    prompter().message(this, Prompter::Icon::Warning, title, text);
}

void StoryboardWorkspacePage::inform(const QString& title, const QString& text) {
    prompter().message(this, Prompter::Icon::Information, title, text);
}

void StoryboardWorkspacePage::rebuild_visual_dossier() {
    if (busy()) {
        return;
    }
    const int episode_index = chosen_episode_index().value_or(shown_episode_index());
    // The rebuild replaces the library's prompts, pictures and sculpted faces, and the episode made next:
    // they are counted first.
    PageEdit look;
    look.busy_text = QStringLiteral("正在核对视觉档案中的已有内容……");
    look.call = [ctx = ctx_, episode_index](StoryboardEngine& engine) {
        return engine.dossier_rebuild_work(ctx, episode_index);
    };
    look.done = [this, episode_index](const Json& value) {
        const std::string work = describe_storyboard_work(StoryboardWorkSummary::from_json(value));
        QString text =
            QStringLiteral("系统将重新读取第5步定稿剧本，建立全剧人物、场景和道具视觉档案。本次会强制丢弃"
                           "旧的资产提示词、状态和参考图，不会沿用旧数据。");
        if (!work.empty()) {
            text += QStringLiteral(
                        "\n将被替换：%1。第%2集的分镜会随新档案重新生成，其他集已绑定的参考图不受影响。")
                        .arg(QString::fromStdString(work))
                        .arg(episode_index);
        }
        text += work.empty() ? QStringLiteral("是否继续？") : QStringLiteral("\n是否继续？");
        if (!prompter().question_default_no(this, QStringLiteral("重新建立视觉档案"), text)) {
            return;
        }
        StoryboardRunRequest request;
        request.force_rebuild_visual_dossier = true;
        generate_episode(request);
    };
    look.failed = [this](const QString& message) {
        warn(QStringLiteral("暂时无法重新建立视觉档案"), message);
    };
    queue_edit(std::move(look));
}

// ---- media windows ----

void StoryboardWorkspacePage::open_image_plugin() {
    media_->open_image_window();
}

void StoryboardWorkspacePage::open_face_sculpt(std::optional<Json> start) {
    // A run would store the workspace it read at its start over the sculpt.
    if (run_->active()) {
        return;
    }
    media_->open_face_sculpt(std::move(start));
}

void StoryboardWorkspacePage::open_theme_song_page() {
    media_->open_theme_song_page();
}

// ---- the shot list's rows and the selected shot's prompt ----

using storyboard_ui::non_blank;
using storyboard_ui::truthy;
using storyboard_ui::WIDE_SPACE;

namespace {

QString card_look(const QString& background, const QString& border, const QString& color) {
    return QStringLiteral("QLabel#storyboardStatusCard { background: %1; border: 1px solid %2; color: %3;"
                          " border-radius: 8px; padding: 9px 11px; font-weight: 700; }")
        .arg(background, border, color);
}

const QString CARD_NEUTRAL =
    card_look(QStringLiteral("#f7f9fc"), QStringLiteral("#d5dde7"), QStringLiteral("#344054"));
const QString CARD_GREEN =
    card_look(QStringLiteral("#eef8f2"), QStringLiteral("#b9ddc5"), QStringLiteral("#137333"));
const QString CARD_AMBER =
    card_look(QStringLiteral("#fff8e8"), QStringLiteral("#e6c77d"), QStringLiteral("#7a4a0b"));

long long list_length(const Json& value) {
    return value.is_array() ? static_cast<long long>(value.size()) : 0;
}

} // namespace

// ---- reads of the shown state ----

int StoryboardWorkspacePage::shown_episode_index() const {
    return current_episode_ ? static_cast<int>(whole(member(*current_episode_, "episode_index"))) : 0;
}

bool StoryboardWorkspacePage::episode_approvable() const {
    const Json& units = unit_list(current_episode_);
    if (!current_episode_ || !units.is_array() || units.empty()) {
        return false;
    }
    const Json& checks = member(*current_episode_, "checks");
    return truthy(member(checks, "script_coverage_complete")) && truthy(member(checks, "all_units_valid")) &&
           truthy(member(checks, "assets_bound"));
}

bool StoryboardWorkspacePage::episode_approved() const {
    return current_episode_ && scalar_form(member(*current_episode_, "status")) == "APPROVED";
}

void StoryboardWorkspacePage::set_status_card(const QString& text, const QString& look) {
    status_card_->setText(text);
    set_look(status_card_, look);
}

// ---- filling the shot list ----

void StoryboardWorkspacePage::show_loading_look() {
    // Only the two empty states and the busy bar until the read has ended: nothing to select or press.
    const QString text = QStringLiteral("正在读取本剧分镜工作区……");
    set_status_card(text, CARD_NEUTRAL);
    progress_label_->setText(QStringLiteral("正在读取分镜工作区……"));
    progress_->setRange(0, 0);
    storyboard_empty_state_->setText(text);
    storyboard_empty_state_->setVisible(true);
    storyboard_splitter_->setVisible(false);
    storyboard_action_area_->setVisible(false);
    asset_panel_->set_actions_visible(false);
    asset_panel_->reset();
    asset_panel_->set_empty_text(text);
}

void StoryboardWorkspacePage::lay_out_for_episode(bool has_units) {
    if (!initial_workspace_layout_applied_) {
        initial_workspace_layout_applied_ = true;
        if (has_units) {
            // The page opens on its work area; the window learns of it through its own collapse.
            title_label_->setVisible(false);
            intro_label_->setVisible(false);
            collapse_button_->setText(QStringLiteral("▼ 展开上方信息"));
            collapse_button_->setToolTip(QStringLiteral("展开第7步标题和说明"));
        }
    }
    storyboard_empty_state_->setVisible(!has_units);
    storyboard_splitter_->setVisible(has_units);
    storyboard_action_area_->setVisible(has_units);
    asset_panel_->set_actions_visible(has_units);
    // An episode with units hides the guide and clears the chooser's look; once hidden so, another
    // such episode changes nothing there (a restyle is not free).
    if (!has_units || !mode_bar_->guide_hidden()) {
        mode_bar_->refresh_start_guide(has_units, !current_dossier().empty());
    }
}

void StoryboardWorkspacePage::show_episode_progress(bool has_units) {
    unit_actions_->set_approvable(episode_approvable() && !episode_approved() && !busy());
    asset_panel_->set_episode_exportable(!busy() && has_units);

    const Json& dossier = current_dossier();
    if (has_units) {
        const Json& units = unit_list(current_episode_);
        const long long episode_index = shown_episode_index();
        const Json& coverage = member(*current_episode_, "coverage_progress");
        const Json& assets = member(*current_episode_, "asset_progress");
        const long long unit_count = static_cast<long long>(units.size());
        const long long covered = whole(member(coverage, "covered"), unit_count);
        const long long total = whole(member(coverage, "total"), unit_count);
        const long long bound = whole(member(assets, "bound"), 0);
        const long long required = whole(member(assets, "required"), 0);
        const bool approved = episode_approved();
        const bool approvable = episode_approvable();
        QString tail = approved     ? QStringLiteral("本集已经确认")
                       : approvable ? QStringLiteral("全部条件通过，可以确认本集")
                                    : QStringLiteral("请按右侧提示准备参考图");
        const QString text = QStringLiteral("本剧视觉档案已建立｜人物 %1｜场景 %2｜道具 %3")
                                 .arg(list_length(member(dossier, "characters")))
                                 .arg(list_length(member(dossier, "locations")))
                                 .arg(list_length(member(dossier, "props"))) +
                             WIDE_SPACE + WIDE_SPACE +
                             QStringLiteral("第%1集｜剧情覆盖 %2/%3｜分镜就绪 %4/%3｜资产绑定 %5/%6｜")
                                 .arg(episode_index)
                                 .arg(covered)
                                 .arg(total)
                                 .arg(unit_count)
                                 .arg(bound)
                                 .arg(required) +
                             tail;
        set_status_card(text, approved || approvable ? CARD_GREEN : CARD_AMBER);
        const double plan_units = static_cast<double>(total > 0 ? total : unit_count);
        const double coverage_share = static_cast<double>(covered) / std::max(plan_units, 1.0);
        const double asset_share =
            required == 0 ? 1.0 : static_cast<double>(bound) / static_cast<double>(required);
        // During a run the bar follows the run: the preview's units carry no stored progress.
        if (!run_->active()) {
            // The bar paints with the rest of the page, not at once on its own.
            progress_->setUpdatesEnabled(false);
            _update_progress(
                static_cast<int>(std::nearbyint(10.0 + 55.0 * coverage_share + 35.0 * asset_share)));
            progress_->setUpdatesEnabled(true);
        }
    } else {
        if (!load_error_.isEmpty()) {
            set_status_card(load_error_, CARD_AMBER);
            _update_progress(0);
        } else if (!dossier.empty()) {
            set_status_card(
                QStringLiteral(
                    "✓ 本剧视觉世界档案已建立｜请选择分集，系统将直接复用人物、场景和道具母版规划。"),
                CARD_NEUTRAL);
            _update_progress(10);
        } else {
            set_status_card(
                QStringLiteral("准备就绪｜首次制作会先理解全剧并建立视觉世界档案，后续分集直接复用。"),
                CARD_NEUTRAL);
            _update_progress(0);
        }
    }
}

// ---- the prompt editor ----

bool StoryboardWorkspacePage::_confirm_unsaved_prompt() {
    return prompt_editor_->confirm_unsaved();
}

bool StoryboardWorkspacePage::confirm_leave() {
    return _confirm_unsaved_prompt();
}

} // namespace zorvan
