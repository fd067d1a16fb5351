// The step-7 page: its label tables, its layout, the header collapse, the tool menus and the episode
// chooser. The mode controls, the generation run and the shot list live in sources of their own.
#include "ui/storyboard/storyboard_workspace_page.h"

#include "services/storyboard/workspace/storyboard_layout_preference.h"

#include "core/background_work.h"

#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/project/storage_settings_service.h"
#include "services/storyboard/assets/visual_style_preference_service.h"
#include "ui/shell/adaptive_page_shell.h"
#include "ui/shell/background_call.h"
#include "ui/shell/check_item_delegate.h"
#include "ui/shell/eliding_combo_box.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/flow_layout.h"
#include "ui/shell/popup_placement.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"
#include "ui/storyboard/infinite_canvas_bridge_worker.h"
#include "ui/storyboard/reference_drop_zone.h"
#include "ui/storyboard/storyboard_edit_worker.h"
#include "ui/storyboard/storyboard_episode_worker.h"
#include "ui/storyboard/storyboard_page_support.h"

#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QComboBox>
#include <QFontMetricsF>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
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

using storyboard_ui::member;
using storyboard_ui::q;
using storyboard_ui::scalar_form;
using storyboard_ui::set_look;
using storyboard_ui::unit_list;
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
const QString EMPTY_STATE_LOOK = QStringLiteral("QLabel { border: 1px dashed #c8d1dc; background: #f8fafc; "
                                                "color: #667085; padding: 20px; font-size: 13px;"
                                                " border-radius: 8px; }");
const QString TOOL_MENU_LOOK = QStringLiteral(
    "QPushButton { background: #f7f9fc; color: #475467; border: 1px solid #cbd3de; border-radius: 7px;"
    " padding: 0px 24px 0px 12px; font-weight: 600; }"
    "QPushButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: center right; right: "
    "8px; }"
    "QPushButton:hover { background: #eef3f8; border: 1px solid #9eabb9; }");
const QString COLLAPSE_LOOK =
    QStringLiteral("QPushButton { min-height: 26px; max-height: 26px; padding: 0px 12px; border-radius: 7px;"
                   " background: #f7f9fc; color: #475467; border: 1px solid #d5dde7; font-size: 12px; }"
                   "QPushButton:hover { background: #eef3f8; border: 1px solid #9eabb9; }");

QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton* tool_button(const QString& text, const QString& tooltip, bool enabled, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    if (!tooltip.isEmpty()) {
        button->setToolTip(tooltip);
    }
    button->setEnabled(enabled);
    style_secondary_button(button);
    return button;
}

QLabel* empty_state(const QString& text, QWidget* parent) {
    QLabel* label = plain_label(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setMinimumHeight(210);
    label->setStyleSheet(EMPTY_STATE_LOOK);
    return label;
}

QTableWidget* read_only_table(const QStringList& headers, QWidget* parent) {
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setHorizontalHeaderLabels(headers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->setMinimumHeight(38);
    for (int column = 0; column < headers.size(); ++column) {
        table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    return table;
}

// The episode each project showed last in this session: the page is built anew on every visit and
// opens where the user left it.
std::map<std::string, int>& last_shown_episodes() {
    static std::map<std::string, int> shown;
    return shown;
}

// The height at which a text pane shows `lines` whole lines: its frame and padding (from the style sheet,
// hence polished first), the document's margins and the lines as the pane lays them out. A line of Chinese
// text takes the height of the fallback font that draws it, taller than the pane's own font may say.
int whole_lines_height(QPlainTextEdit* pane, int lines) {
    pane->ensurePolished();
    QTextDocument sample;
    sample.setDocumentLayout(new QPlainTextDocumentLayout(&sample));
    sample.setDefaultFont(pane->font());
    sample.setPlainText(QStringLiteral("写实电影感 已跳过（本镜不生成）Ag"));
    const double line = std::max(sample.documentLayout()->blockBoundingRect(sample.firstBlock()).height(),
                                 QFontMetricsF(pane->font()).lineSpacing());
    const QMargins margins = pane->contentsMargins();
    const double text = lines * line + 2 * pane->document()->documentMargin();
    return static_cast<int>(std::ceil(text)) + margins.top() + margins.bottom();
}

// The height at which `table` shows its header and `rows` rows of one line.
int list_minimum_height(QTableWidget* table, int rows) {
    return table->horizontalHeader()->sizeHint().height() +
           rows * table->verticalHeader()->defaultSectionSize() + 2 * table->frameWidth();
}

// A list above its text in a vertical splitter: the list takes the height the page has to spare and keeps
// room for three rows; the text below starts at two whole lines and never shows less (the user drags it
// taller, and the page keeps that). Both are made inside the splitter (it is their parent).
void fill_two_pane_splitter(QSplitter* splitter, QTableWidget* top, QPlainTextEdit* bottom) {
    splitter->addWidget(top);
    splitter->addWidget(bottom);
    splitter->setChildrenCollapsible(false);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    top->setMinimumHeight(list_minimum_height(top, 3));
    const int two_lines = whole_lines_height(bottom, 2);
    bottom->setMinimumHeight(two_lines);
    splitter->setSizes({1000, two_lines});
}

} // namespace

// ---- label tables ----

const StoryboardWorkspacePage::LabelTable& StoryboardWorkspacePage::TYPE_LABELS() {
    static const LabelTable table{{"CHARACTER", QStringLiteral("人物")},
                                  {"LOCATION", QStringLiteral("场景")},
                                  {"PROP", QStringLiteral("道具")}};
    return table;
}

const StoryboardWorkspacePage::LabelTable& StoryboardWorkspacePage::DECISION_LABELS() {
    static const LabelTable table{{"NEW", QStringLiteral("新建参考图")},
                                  {"REUSE", QStringLiteral("复用已有图")},
                                  {"STATE", QStringLiteral("生成状态版本")},
                                  {"NO_ASSET", QStringLiteral("无需独立资产")}};
    return table;
}

const StoryboardWorkspacePage::LabelTable& StoryboardWorkspacePage::PREPARATION_LABELS() {
    static const LabelTable table{{"PENDING_IMAGE", QStringLiteral("待生图")},
                                  {"MISSING_REFERENCE", QStringLiteral("待上传原图")},
                                  {"WAITING_MASTER", QStringLiteral("先准备母版")},
                                  {"BOUND", QStringLiteral("已上传并绑定")},
                                  {"SKIPPED", QStringLiteral("已跳过（本镜不生成）")},
                                  {"NOT_REQUIRED", QStringLiteral("无需准备")}};
    return table;
}

const StoryboardWorkspacePage::LabelTable& StoryboardWorkspacePage::ROLE_LABELS() {
    static const LabelTable table{{"CHARACTER_MASTER", QStringLiteral("人物五官母版")},
                                  {"CHARACTER_STATE", QStringLiteral("当前人物状态")},
                                  {"CHARACTER_TEMPLATE", QStringLiteral("临时人物模板")},
                                  {"SCENE_MASTER_VIEW", QStringLiteral("场景空间模板")},
                                  {"SCENE_STATE", QStringLiteral("场景当前状态")},
                                  {"TEMPORARY_SCENE", QStringLiteral("一次性场景（不入库）")},
                                  {"PROP_MASTER", QStringLiteral("道具基础母版")},
                                  {"PROP_STATE", QStringLiteral("当前道具状态")},
                                  {"ORDINARY_PROP", QStringLiteral("普通道具")}};
    return table;
}

const StoryboardWorkspacePage::LabelTable& StoryboardWorkspacePage::EPISODE_STATUS_LABELS() {
    static const LabelTable table{
        {"NOT_STARTED", QStringLiteral("待生成")},         {"PARTIAL", QStringLiteral("可继续生成")},
        {"AWAITING_ASSETS", QStringLiteral("待准备资产")}, {"READY_FOR_REVIEW", QStringLiteral("待确认")},
        {"DRAFT", QStringLiteral("旧版待检查")},           {"APPROVED", QStringLiteral("已确认")}};
    return table;
}

QString StoryboardWorkspacePage::label_for(const LabelTable& table, const std::string& key) {
    for (const auto& [code, label] : table) {
        if (code == key) {
            return label;
        }
    }
    return q(key);
}

// ---- construction and layout ----

StoryboardWorkspacePage::StoryboardWorkspacePage(const ProjectContext& ctx, std::function<void()> on_back,
                                                 std::function<void()> on_dossier_changed,
                                                 StoryboardEngineFactory engine_factory, QWidget* parent)
    : StoryboardPageBase(parent), ctx_(ctx), on_back_(std::move(on_back)),
      on_dossier_changed_(std::move(on_dossier_changed)),
      engine_factory_(engine_factory ? std::move(engine_factory)
                                     : StoryboardEngineFactory(make_storyboard_engine)),
      engine_(engine_factory_()), credential_service_(std::make_shared<AiCredentialService>()),
      route_preferences_(std::make_shared<AiRoutePreferenceService>()),
      storage_settings_(std::make_shared<StorageSettingsService>()) {
    setObjectName(QStringLiteral("storyboardWorkspacePage"));
    edits_ = new StoryboardEditQueue(ctx_, engine_factory_, this);
    edits_->setObjectName(QStringLiteral("storyboardEditQueue"));
    exporter_ = new StoryboardExporter(
        ctx_, [this](const Json& unit) { return _unit_prompt_text(unit); }, this);
    exporter_->setObjectName(QStringLiteral("storyboardExporter"));
    connect(exporter_, &StoryboardExporter::status, this,
            [this](const QString& text) { progress_label_->setText(text); });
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
    connect_controls();
    show_loading_look();
    _apply_busy_look();
}

// A running worker is not destroyed here: it deletes itself when its thread has ended. The image and
// theme-song windows are children that go after this body: nothing they emit then may reach the page.
StoryboardWorkspacePage::~StoryboardWorkspacePage() {
    for (const auto& [window, job] : image_plugin_dialogs_) {
        if (window) {
            disconnect(window, nullptr, this, nullptr);
        }
    }
    if (theme_song_dialog_) {
        disconnect(theme_song_dialog_, nullptr, this, nullptr);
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
    workspace_splitter_->addWidget(build_asset_panel(workspace_splitter_));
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
    return {
        {"workspace", workspace_splitter_}, {"storyboard", storyboard_splitter_}, {"asset", asset_splitter_}};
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

    title_label_ = plain_label(QStringLiteral("第7步｜分镜与专属资产"), panel);
    title_label_->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));

    intro_label_ = plain_label(
        QStringLiteral(
            "系统会按定稿剧本逐集生成。左边是可直接使用的分镜词，右边是当前镜头真正需要的人物、场景和道具；"
            "原文核对、状态变化和前后镜连续性由后台自动完成。"),
        panel);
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

    status_card_ = plain_label(QString(), panel);
    status_card_->setObjectName(QStringLiteral("storyboardStatusCard"));
    status_card_->setWordWrap(true);
    layout->addWidget(status_card_);

    layout->addWidget(build_setup_card(panel));
    layout->addWidget(build_progress_row(panel));

    check_line_ = plain_label(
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

QFrame* StoryboardWorkspacePage::build_setup_card(QWidget* parent) {
    setup_card_ = new QFrame(parent);
    setup_card_->setObjectName(QStringLiteral("storyboardSetupCard"));
    setup_card_->setStyleSheet(QStringLiteral(
        "QFrame#storyboardSetupCard { background: #fbfcfe; border: 1px solid #d7dee8; border-radius: 9px; }"
        // Narrower choosers than elsewhere (their texts end in "…"): on a 1024-pixel screen the card fits
        // beside the page's scroll bar while the upper panel is open.
        "QComboBox { min-width: 90px; }"
        // Choosers locked by a run look locked, as the buttons beside them do.
        "QComboBox:disabled, QLineEdit:disabled { color: #98a2b3; background: #f3f5f8;"
        " border: 1px solid #d8dee7; }"));
    auto* layout = new QVBoxLayout(setup_card_);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(8);

    start_guide_ = plain_label(QString(), setup_card_);
    start_guide_->setObjectName(QStringLiteral("storyboardStartGuide"));
    start_guide_->setWordWrap(true);
    layout->addWidget(start_guide_);

    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    grid->addWidget(plain_label(QStringLiteral("当前分集"), setup_card_), 0, 0);
    // Long episode titles end in "…" in a narrow window.
    episode_combo_ = style_combo(new ElidingComboBox(setup_card_), 140);
    episode_combo_->setObjectName(QStringLiteral("storyboardEpisodeCombo"));
    grid->addWidget(episode_combo_, 0, 1);

    auto* mode_label = plain_label(QStringLiteral("分镜模式（必选）"), setup_card_);
    mode_label->setStyleSheet(QStringLiteral("font-weight: 700; color: #344054;"));
    grid->addWidget(mode_label, 0, 2);
    duration_combo_ = style_combo(new ElidingComboBox(setup_card_), 160);
    duration_combo_->setObjectName(QStringLiteral("storyboardModeCombo"));
    duration_combo_->setToolTip(QStringLiteral("选择本集使用的分镜时长与规则模式"));
    duration_combo_->addItem(QStringLiteral("请选择分镜模式"));
    for (int i = 0; i < static_cast<int>(STORYBOARD_MODES().size()); ++i) {
        duration_combo_->addItem(STORYBOARD_MODES()[static_cast<std::size_t>(i)].text, i);
    }
    grid->addWidget(duration_combo_, 0, 3);

    generate_button_ =
        style_primary_button(new QPushButton(QStringLiteral("AI智能引擎｜开始制作本集"), setup_card_));
    generate_button_->setToolTip(QStringLiteral("选择分镜模式后，开始生成当前分集的分镜与专属资产"));
    grid->addWidget(generate_button_, 0, 4);

    auto* extra = new QHBoxLayout();
    extra->setSpacing(8);
    style_options_button_ =
        tool_button(QStringLiteral("画面风格（可选）"), QStringLiteral("展开或收起画面风格与运镜风格设置"),
                    true, setup_card_);
    style_options_button_->setCheckable(true);
    extra->addWidget(style_options_button_);
    rebuild_dossier_button_ = tool_button(
        QStringLiteral("重新建立视觉档案"),
        QStringLiteral("重新读取本剧已确认内容，建立新的全剧人物、场景和道具视觉档案"), true, setup_card_);
    extra->addWidget(rebuild_dossier_button_);
    grid->addLayout(extra, 0, 5);
    grid->setColumnStretch(1, 2);
    grid->setColumnStretch(3, 2);
    layout->addLayout(grid);

    layout->addWidget(build_style_row());
    _restore_visual_style();
    return setup_card_;
}

QWidget* StoryboardWorkspacePage::build_style_row() {
    style_wrap_ = new QWidget(setup_card_);
    style_wrap_->setObjectName(QStringLiteral("storyboardStyleRow"));
    auto* row = new QHBoxLayout(style_wrap_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    visual_style_combo_ = style_combo(new QComboBox(style_wrap_), 100);
    visual_style_combo_->addItem(QStringLiteral("系统自动"),
                                 QString::fromLatin1(VisualStylePreferenceService::AUTO));
    visual_style_combo_->addItem(QStringLiteral("用户自定义"),
                                 QString::fromLatin1(VisualStylePreferenceService::CUSTOM));
    visual_style_combo_->setToolTip(
        QStringLiteral("默认按当前作品自动提取；也可以为全剧保存统一的视觉风格。"));
    visual_style_combo_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->addWidget(visual_style_combo_);

    visual_style_edit_ = new QLineEdit(style_wrap_);
    visual_style_edit_->setPlaceholderText(QStringLiteral("输入本剧统一视觉风格"));
    visual_style_edit_->setMaxLength(static_cast<int>(VisualStylePreferenceService::MAX_STYLE_LENGTH));
    visual_style_edit_->setMinimumWidth(120);
    visual_style_edit_->setToolTip(QStringLiteral("只描述艺术表现方向，不覆盖剧本事实、时代和资产身份。"));
    row->addWidget(visual_style_edit_, 1);

    visual_style_preset_ = style_combo(new QComboBox(style_wrap_), 140);
    visual_style_preset_->addItem(QStringLiteral("选择渲染风格预设"), QString());
    for (const auto& [label, value] : VisualStylePreferenceService::CUSTOM_PRESETS()) {
        visual_style_preset_->addItem(q(label), q(value));
    }
    visual_style_preset_->setToolTip(QStringLiteral("快捷填充渲染风格；也可以直接编辑左侧文本。"));
    row->addWidget(visual_style_preset_, 1);

    row->addWidget(plain_label(QStringLiteral("运镜风格"), style_wrap_));
    camera_style_combo_ = style_combo(new QComboBox(style_wrap_), 120);
    for (const auto& [label, value] : VisualStylePreferenceService::CAMERA_STYLE_PRESETS()) {
        camera_style_combo_->addItem(q(label), q(value));
    }
    camera_style_combo_->setToolTip(QStringLiteral(
        "全局最多选一个运镜风格，写入全剧分镜画面风格；不写入人物、场景、道具参考图。不选则不加。"));
    row->addWidget(camera_style_combo_, 1);

    visual_style_save_button_ =
        tool_button(QStringLiteral("保存"), QStringLiteral("保存当前自定义视觉风格"), true, style_wrap_);
    row->addWidget(visual_style_save_button_);
    style_wrap_->setVisible(false);
    return style_wrap_;
}

QWidget* StoryboardWorkspacePage::build_progress_row(QWidget* parent) {
    auto* row_widget = new QWidget(parent);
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

    progress_label_ = plain_label(QStringLiteral("准备就绪"), row_widget);
    progress_label_->setMinimumWidth(90);
    progress_label_->setWordWrap(true);
    progress_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(progress_label_, 3);

    approve_button_ =
        style_primary_button(new QPushButton(QStringLiteral("确认本集并进入下一集"), row_widget));
    approve_button_->setToolTip(QStringLiteral("确认当前分镜与资产准备结果，继续制作下一集"));
    approve_button_->setEnabled(false);
    row->addWidget(approve_button_);

    image_plugin_button_ = tool_button(
        storyboard_ui::IMAGE_BUTTON_IDLE_TEXT,
        QStringLiteral("选择右侧人物、场景或道具后，使用其完整提示词生成并绑定参考图"), false, row_widget);
    image_plugin_button_->setMinimumSize(174, 34);
    row->addWidget(image_plugin_button_);
    _update_progress(0);
    return row_widget;
}

QGroupBox* StoryboardWorkspacePage::build_storyboard_panel(QWidget* parent) {
    storyboard_group_ = new QGroupBox(QStringLiteral("左侧｜当前分集的分镜词"), parent);
    auto* layout = new QVBoxLayout(storyboard_group_);

    storyboard_empty_state_ = empty_state(STORYBOARD_EMPTY_TEXT, storyboard_group_);
    storyboard_empty_state_->setObjectName(QStringLiteral("storyboardEmptyState"));
    layout->addWidget(storyboard_empty_state_, 1);

    storyboard_splitter_ = new QSplitter(Qt::Vertical, storyboard_group_);
    shot_table_ = read_only_table(
        {QStringLiteral("镜头"), QStringLiteral("核心事件"), QStringLiteral("时长"), QStringLiteral("状态")},
        storyboard_splitter_);
    shot_table_->setObjectName(QStringLiteral("storyboardShotTable"));
    // The units' check boxes (batch push and export) take clicks where they are drawn.
    shot_table_->setItemDelegateForColumn(0, new CheckItemDelegate(shot_table_));
    shot_table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    // The other columns are measured once per fill (a series' episode has many shots): not again for
    // every cell that is set.
    for (const int column : {0, 2, 3}) {
        shot_table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Interactive);
    }
    video_prompt_ = new QPlainTextEdit(storyboard_splitter_);
    video_prompt_->setObjectName(QStringLiteral("storyboardVideoPrompt"));
    video_prompt_->setPlaceholderText(
        QStringLiteral("选择一个镜头后，这里会显示可直接复制到视频模型的完整分镜词。"));
    video_prompt_->setReadOnly(true);
    fill_two_pane_splitter(storyboard_splitter_, shot_table_, video_prompt_);
    layout->addWidget(storyboard_splitter_, 1);

    storyboard_action_area_ = new QWidget(storyboard_group_);
    auto* area = new QVBoxLayout(storyboard_action_area_);
    area->setContentsMargins(0, 0, 0, 0);
    // The row wraps instead of widening the panel beyond the window's default width.
    auto* view_row_widget = new QWidget(storyboard_action_area_);
    // Narrower paddings than elsewhere: in a laptop's maximized window the row stays one line.
    view_row_widget->setStyleSheet(QStringLiteral("QPushButton { padding-left: 6px; padding-right: 6px; }"));
    auto* view_row = new FlowLayout(view_row_widget, 6);
    QLabel* view_label = plain_label(QStringLiteral("提示词视图"), view_row_widget);
    view_label->setMinimumHeight(36); // level with the buttons of the wrapping row
    view_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view_row->addWidget(view_label);
    prompt_view_combo_ = new QComboBox(view_row_widget);
    prompt_view_combo_->addItem(QStringLiteral("完整提示词"), QStringLiteral("compiled"));
    prompt_view_combo_->addItem(QStringLiteral("结构化镜头字段"), QStringLiteral("blocks"));
    // The chooser is sized to its text; the sheet's general minimum must not widen it.
    prompt_view_combo_->setStyleSheet(QStringLiteral(
        "QComboBox { min-width: 40px; padding: 0px 6px; } QComboBox::drop-down { width: 20px; }"));
    view_row->addWidget(prompt_view_combo_);
    copy_video_button_ =
        tool_button(QStringLiteral("复制当前镜头的完整分镜词"), QString(), false, view_row_widget);
    view_row->addWidget(copy_video_button_);
    save_prompt_button_ =
        tool_button(QStringLiteral("保存所修改"),
                    QStringLiteral("保存当前分镜词的手动修改，后续复制、导出和推送画布都会使用修改版"), false,
                    view_row_widget);
    view_row->addWidget(save_prompt_button_);
    restore_prompt_button_ =
        tool_button(QStringLiteral("恢复原版"),
                    QStringLiteral("恢复最近一次 AI 生成的分镜词，不会重新调用 API"), false, view_row_widget);
    view_row->addWidget(restore_prompt_button_);
    storyboard_more_button_ = new QPushButton(QStringLiteral("更多分镜工具"), view_row_widget);
    view_row->addWidget(storyboard_more_button_);
    area->addWidget(view_row_widget);

    storyboard_tools_panel_ = new QWidget(storyboard_action_area_);
    auto* tools = new FlowLayout(storyboard_tools_panel_, 7);
    regenerate_unit_button_ =
        tool_button(QStringLiteral("重新生成本单元分镜词"), QString(), false, storyboard_tools_panel_);
    optimize_unit_button_ = tool_button(
        QStringLiteral("AI智能优化本单元"),
        QStringLiteral("自动修正当前单元检出的镜头、声音和资产关系问题，保持定稿剧本、时长和生成次数不变"),
        false, storyboard_tools_panel_);
    export_unit_button_ =
        tool_button(QStringLiteral("导出所选分镜单元"), QStringLiteral("导出当前分镜提示词和对应资产图"),
                    false, storyboard_tools_panel_);
    theme_song_button_ = tool_button(QStringLiteral("制作专属主题曲/BGM"),
                                     QStringLiteral("打开天谱乐网页，制作本剧专属主题曲或 BGM"), true,
                                     storyboard_tools_panel_);
    push_canvas_button_ = tool_button(
        QStringLiteral("送到智能画布"),
        QStringLiteral(
            "勾选多个单元后，会把它们的参考图和分镜词推到本集同一张智能画布。在那边生图或生视频后，"
            "可下载或点「从画布拉回结果」。"),
        false, storyboard_tools_panel_);
    canvas_select_all_button_ =
        tool_button(QStringLiteral("全选本集"), QStringLiteral("勾选本集全部分镜单元用于批量推送"), true,
                    storyboard_tools_panel_);
    canvas_clear_selection_button_ =
        tool_button(QStringLiteral("清空勾选"), QString(), true, storyboard_tools_panel_);
    pull_canvas_button_ = tool_button(QStringLiteral("从画布拉回结果"),
                                      QStringLiteral("把这张画布上新生成的图或视频保存到本项目。"), false,
                                      storyboard_tools_panel_);
    canvas_settings_button_ =
        tool_button(QStringLiteral("画布地址"), QStringLiteral("设置vuda的本机地址，默认 127.0.0.1:3000"),
                    true, storyboard_tools_panel_);
    const std::vector<QPushButton*> storyboard_tools{regenerate_unit_button_,
                                                     optimize_unit_button_,
                                                     export_unit_button_,
                                                     theme_song_button_,
                                                     push_canvas_button_,
                                                     canvas_select_all_button_,
                                                     canvas_clear_selection_button_,
                                                     pull_canvas_button_,
                                                     canvas_settings_button_};
    for (QPushButton* button : storyboard_tools) {
        tools->addWidget(button);
    }
    area->addWidget(storyboard_tools_panel_);
    _bind_tool_menu(storyboard_more_button_, storyboard_tools_panel_, storyboard_tools);
    storyboard_more_button_->setStyleSheet(TOOL_MENU_LOOK +
                                           QStringLiteral("QPushButton { padding: 0px 20px 0px 6px; }"));
    layout->addWidget(storyboard_action_area_);
    return storyboard_group_;
}

QGroupBox* StoryboardWorkspacePage::build_asset_panel(QWidget* parent) {
    asset_group_ = new QGroupBox(QStringLiteral("右侧｜当前镜头对应的专属资产"), parent);
    auto* layout = new QVBoxLayout(asset_group_);

    asset_empty_state_ = empty_state(QString(), asset_group_);
    asset_empty_state_->setObjectName(QStringLiteral("assetEmptyState"));
    layout->addWidget(asset_empty_state_, 1);

    asset_folder_combo_ = style_combo(new QComboBox(asset_group_), 160);
    layout->addWidget(asset_folder_combo_);

    asset_splitter_ = new QSplitter(Qt::Vertical, asset_group_);
    asset_table_ =
        read_only_table({QStringLiteral("参考"), QStringLiteral("类型"), QStringLiteral("名称"),
                         QStringLiteral("资产用途"), QStringLiteral("剧情状态"), QStringLiteral("准备状态")},
                        asset_splitter_);
    asset_table_->setObjectName(QStringLiteral("storyboardAssetTable"));
    // The table fits its panel: the short columns take their texts, the four text columns share the rest
    // and wrap what does not fit on one line ("已跳过（本镜不生成）" in a narrow panel), so that no column
    // hides behind a sideways scroll bar.
    for (int column = 2; column <= 5; ++column) {
        asset_table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Stretch);
    }
    asset_table_->horizontalHeader()->setMinimumSectionSize(48);
    asset_table_->setWordWrap(true);
    asset_table_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Rows of one and two lines: scrolled by pixels, a row asked for is shown whole.
    asset_table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    connect(asset_table_->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            [this] { keep_current_asset_in_view(); });
    asset_table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Where both scroll bars meet, the panel shows through (a light square in the dark theme otherwise).
    // Rows a little lower than the other lists': a third row in view in a laptop's maximized window.
    asset_table_->setStyleSheet(
        QStringLiteral("QAbstractScrollArea::corner { background: transparent; border: none; }"
                       "QTableView::item { padding: 4px 8px; }"));
    asset_prompt_ = new QPlainTextEdit(asset_splitter_);
    asset_prompt_->setPlaceholderText(
        QStringLiteral("选择人物、场景或道具后，这里会显示可直接生图的完整提示词。"));
    asset_prompt_->setReadOnly(true);
    fill_two_pane_splitter(asset_splitter_, asset_table_, asset_prompt_);
    layout->addWidget(asset_splitter_, 1);

    asset_action_area_ = new QWidget(asset_group_);
    auto* area = new QVBoxLayout(asset_action_area_);
    area->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout();
    row->setSpacing(7);
    upload_asset_button_ = new ReferenceDropZone(asset_action_area_);
    upload_asset_button_->setEnabled(false);
    row->addWidget(upload_asset_button_, 1);
    copy_asset_button_ =
        tool_button(QStringLiteral("复制当前资产的生图提示词"), QString(), false, asset_action_area_);
    row->addWidget(copy_asset_button_);
    asset_more_button_ = new QPushButton(QStringLiteral("更多资产工具"), asset_action_area_);
    row->addWidget(asset_more_button_);
    area->addLayout(row);

    asset_tools_panel_ = new QWidget(asset_action_area_);
    auto* tools = new FlowLayout(asset_tools_panel_, 7);
    skip_asset_button_ = tool_button(QStringLiteral("跳过本次上传"), QString(), false, asset_tools_panel_);
    regenerate_assets_button_ =
        tool_button(QStringLiteral("重新生成人物/场景/道具"), QString(), false, asset_tools_panel_);
    face_sculpt_button_ =
        tool_button(QStringLiteral("捏脸"),
                    QStringLiteral("仅人物五官母版可用。以母版图和五官描述为底，拉条后写回母版提示词。"),
                    false, asset_tools_panel_);
    export_episode_button_ =
        tool_button(QStringLiteral("导出本集"), QStringLiteral("导出本集全部分镜、提示词和资产图"), false,
                    asset_tools_panel_);
    const std::vector<QPushButton*> asset_tools{skip_asset_button_, regenerate_assets_button_,
                                                face_sculpt_button_, export_episode_button_};
    for (QPushButton* button : asset_tools) {
        tools->addWidget(button);
    }
    area->addWidget(asset_tools_panel_);
    _bind_tool_menu(asset_more_button_, asset_tools_panel_, asset_tools);
    layout->addWidget(asset_action_area_);
    return asset_group_;
}

void StoryboardWorkspacePage::connect_controls() {
    connect(collapse_button_, &QPushButton::clicked, this, [this] { toggle_header_panel(); });
    connect(episode_combo_, &QComboBox::currentIndexChanged, this, [this] { on_episode_changed(); });
    connect(duration_combo_, &QComboBox::currentIndexChanged, this, [this] { _on_duration_mode_changed(); });
    connect(generate_button_, &QPushButton::clicked, this, [this] { generate_episode(); });
    connect(style_options_button_, &QPushButton::toggled, this,
            [this](bool ticked) { _toggle_style_options(ticked); });
    connect(visual_style_combo_, &QComboBox::currentIndexChanged, this,
            [this] { _on_visual_style_mode_changed(); });
    connect(visual_style_edit_, &QLineEdit::editingFinished, this,
            [this] { _save_visual_style_preference(); });
    connect(visual_style_preset_, &QComboBox::currentIndexChanged, this,
            [this] { _apply_visual_style_preset(); });
    connect(camera_style_combo_, &QComboBox::currentIndexChanged, this,
            [this] { _on_camera_style_changed(); });
    connect(visual_style_save_button_, &QPushButton::clicked, this,
            [this] { _save_visual_style_preference(); });

    connect(shot_table_, &QTableWidget::itemSelectionChanged, this, [this] { show_selected_shot(); });
    connect(video_prompt_, &QPlainTextEdit::textChanged, this, [this] { _on_prompt_editor_changed(); });
    prompt_view_index_ = prompt_view_combo_->currentIndex();
    connect(prompt_view_combo_, &QComboBox::currentIndexChanged, this, [this] { _on_prompt_view_changed(); });
    connect(prompt_view_combo_, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { _fit_prompt_view_combo(text); });
    _fit_prompt_view_combo();
    connect(copy_video_button_, &QPushButton::clicked, this, [this] { copy_video_prompt(); });
    connect(save_prompt_button_, &QPushButton::clicked, this, [this] { save_prompt_override(); });
    connect(restore_prompt_button_, &QPushButton::clicked, this, [this] { restore_prompt_original(); });
    connect(approve_button_, &QPushButton::clicked, this, [this] { approve_and_next(); });

    connect(rebuild_dossier_button_, &QPushButton::clicked, this, [this] { rebuild_visual_dossier(); });
    connect(regenerate_unit_button_, &QPushButton::clicked, this, [this] { regenerate_current_unit(); });
    connect(optimize_unit_button_, &QPushButton::clicked, this, [this] { optimize_current_unit(); });
    connect(export_unit_button_, &QPushButton::clicked, this, [this] { export_selected_unit(); });
    connect(export_episode_button_, &QPushButton::clicked, this, [this] { export_current_episode(); });

    connect(asset_folder_combo_, &QComboBox::currentIndexChanged, this, [this] { _apply_asset_filter(); });
    connect(asset_table_, &QTableWidget::itemSelectionChanged, this, [this] { show_selected_asset(); });
    connect(upload_asset_button_, &ReferenceDropZone::clicked, this, [this] { _choose_reference_file(); });
    // A file dragged over the box is likely dropped: what its bind reads is read meanwhile.
    connect(upload_asset_button_, &ReferenceDropZone::drag_entered, this,
            [this] { prepare_bind_of_current_asset(); });
    connect(upload_asset_button_, &ReferenceDropZone::file_dropped, this,
            [this](const QString& path) { _bind_reference_file(path); });
    connect(copy_asset_button_, &QPushButton::clicked, this, [this] { copy_asset_prompt(); });
    connect(skip_asset_button_, &QPushButton::clicked, this, [this] { skip_asset_reference(); });
    connect(regenerate_assets_button_, &QPushButton::clicked, this, [this] { regenerate_current_assets(); });
    connect(image_plugin_button_, &QPushButton::clicked, this, [this] { open_image_plugin(); });
    connect(face_sculpt_button_, &QPushButton::clicked, this, [this] { open_face_sculpt(); });
    connect(theme_song_button_, &QPushButton::clicked, this, [this] { open_theme_song_page(); });

    connect(shot_table_, &QTableWidget::itemChanged, this,
            [this](QTableWidgetItem* item) { _on_canvas_unit_check_changed(item); });
    connect(push_canvas_button_, &QPushButton::clicked, this, [this] { push_unit_to_canvas(); });
    connect(canvas_select_all_button_, &QPushButton::clicked, this, [this] { _select_all_canvas_units(); });
    connect(canvas_clear_selection_button_, &QPushButton::clicked, this,
            [this] { _clear_canvas_unit_selection(); });
    connect(pull_canvas_button_, &QPushButton::clicked, this, [this] { pull_unit_from_canvas(); });
    connect(canvas_settings_button_, &QPushButton::clicked, this, [this] { open_canvas_settings(); });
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
    for (QTableWidget* table : {shot_table_, asset_table_}) {
        int least = list_minimum_height(table, collapsed ? 3 : 1);
        if (!collapsed && table == asset_table_) {
            // An asset's row may take two lines ("已跳过（本镜不生成）" in a narrow panel): one shows whole.
            least += table->fontMetrics().lineSpacing();
        }
        table->setMinimumHeight(least);
    }
    collapse_button_->setText(collapsed ? EXPAND_TEXT : COLLAPSE_TEXT);
    collapse_button_->setToolTip(collapsed ? EXPAND_TIP : COLLAPSE_TIP);
    emit header_collapse_changed(collapsed);
}

// ---- tool menus ----

void StoryboardWorkspacePage::_bind_tool_menu(QPushButton* menu_button, QWidget* panel,
                                              const std::vector<QPushButton*>& tools) {
    menu_button->setCursor(Qt::PointingHandCursor);
    menu_button->setStyleSheet(TOOL_MENU_LOOK);
    // The buttons stay alive in the hidden panel: other parts of the page keep enabling and relabelling
    // them, and the menu mirrors them each time it opens.
    panel->setVisible(false);
    auto* menu = new QMenu(menu_button);
    for (QPushButton* button : tools) {
        QAction* action = menu->addAction(button->text());
        action->setToolTip(button->toolTip());
        action->setEnabled(button->isEnabled());
        QPointer<QPushButton> target(button);
        QObject::connect(action, &QAction::triggered, button, [target] {
            if (target) {
                target->click();
            }
        });
        QObject::connect(menu, &QMenu::aboutToShow, action, [action, target] {
            if (target) {
                action->setText(target->text());
                action->setEnabled(target->isEnabled());
            }
        });
    }
    menu->setToolTipsVisible(true);
    menu_button->setMenu(menu);
    // Near the window's bottom edge the menu opens upwards.
    keep_menu_inside_window(menu, menu_button);
}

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
            const QString status = label_for(EPISODE_STATUS_LABELS(), scalar_form(member(summary, "status")));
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
        if (selection.unit_index && select_shot_of_unit(*selection.unit_index) && selection.asset) {
            const int row = asset_row_of(selection.asset->first, selection.asset->second);
            if (row >= 0) {
                asset_table_->selectRow(row);
            }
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
    current_unit_.reset();
    current_asset_.reset();
    _restore_episode_mode();
    _fill_shots(selection);
    // The line beside the bar speaks of the episode now shown until the next action reports; a run
    // keeps its own.
    if (!running_) {
        const std::string status = scalar_form(member(current_episode_, "status"));
        progress_label_->setText(unit_list(current_episode_).empty()
                                     ? QStringLiteral("准备就绪")
                                     : label_for(EPISODE_STATUS_LABELS(), status));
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
    if (worker_ == nullptr) {
        return {};
    }
    return worker_->run_settings().asset_only ? QStringLiteral("第7步资产提示词生成")
                                              : QStringLiteral("第7步分镜生成");
}

void StoryboardWorkspacePage::shutdown(int wait_ms) {
    shut_down_ = true;
    // Late outcomes must not open boxes over a closing window.
    for (const QPointer<StoryboardEpisodeWorker>& worker : started_workers_) {
        if (worker) {
            disconnect(worker, nullptr, this, nullptr);
        }
    }
    for (const QPointer<InfiniteCanvasBridgeWorker>& worker : started_canvas_workers_) {
        if (worker) {
            disconnect(worker, nullptr, this, nullptr);
        }
    }
    edits_->mute();
    if (canvas_job_ && canvas_job_->cancel) {
        canvas_job_->cancel();
    }
    for (auto& [window, job] : image_plugin_dialogs_) {
        if (window && job.cancel) {
            job.cancel();
        }
    }
    bool runs_ended = true;
    for (const QPointer<StoryboardEpisodeWorker>& worker : started_workers_) {
        if (worker && !worker->wait(wait_ms)) {
            runs_ended = false;
        }
    }
    // Edits clicked before the quit are kept: the running one, then those waiting behind it, and the
    // binds that waited for the run once it has ended (a run still going would overwrite them). Each
    // gets the bound; their outcomes open no box over the closing window.
    std::vector<PageEdit> binds;
    if (runs_ended) {
        for (const auto& [path, target] : edits_->take_deferred_binds()) {
            binds.push_back(bind_edit(path, target));
        }
    }
    edits_->finish_at_shutdown(wait_ms, std::move(binds));
    if (canvas_job_ && canvas_job_->wait) {
        canvas_job_->wait(wait_ms);
    }
    for (auto& [window, job] : image_plugin_dialogs_) {
        if (window && job.wait) {
            job.wait(wait_ms);
        }
    }
}

void StoryboardWorkspacePage::set_canvas_job(std::optional<PageJobHook> job) {
    canvas_job_ = std::move(job);
    _sync_navigation_lock();
}

void StoryboardWorkspacePage::add_image_window(QWidget* window, PageJobHook job) {
    image_plugin_dialogs_.emplace_back(window, std::move(job));
    PageWork::of(this)->follow(window);
    _sync_navigation_lock();
}

// ---- routing to the parts ----

void StoryboardWorkspacePage::export_selected_unit() {
    if (!running_ && current_unit_) {
        exporter_->export_unit(*current_unit_);
    }
}

void StoryboardWorkspacePage::export_current_episode() {
    if (!running_ && current_episode_) {
        exporter_->export_episode(*current_episode_);
    }
}

// ---- message boxes ----

void StoryboardWorkspacePage::warn(const QString& title, const QString& text) {
    prompter().message(this, Prompter::Icon::Warning, title, text);
}

void StoryboardWorkspacePage::inform(const QString& title, const QString& text) {
    prompter().message(this, Prompter::Icon::Information, title, text);
}

} // namespace zorvan
