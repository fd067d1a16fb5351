/*
 * Shows a finished delivery package and saves it as files in a folder the user picks. The
 * constructor builds the widgets first and then starts a background read; its answer stores the
 * package and passes it to the state column and the two preview tables. The save and continue
 * buttons stay off until a package that reports itself ready has been shown. A serial number
 * shared by the reads lets an overtaken answer be dropped. After a successful save the written
 * paths go, in the order received, to a dialog that labels them by position.
 */
#include "ui/scripts/delivery_export_page.h"

#include "platform/settings_store.h"
#include "ui/shell/adaptive_page_shell.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/group_thousands.h"
#include "ui/shell/widgets/page_support.h"

#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>
#include <exception>
#include <filesystem>

namespace zorvan {

using planning_ui::q;
using theme::style_primary_button;
using theme::style_secondary_button;

namespace {

// An ideographic space on each side of the bar.
const QString SEPARATOR = QStringLiteral("\u3000｜\u3000");

// In pixels and independent of the font, unlike the episode rows, whose height is worked out from
// the table's font.
constexpr int PHASE_ROW_HEIGHT = 74;
// Matches the one line break that fill_tables puts between an episode's opening and ending hook;
// change the two together.
constexpr int EPISODE_ROW_LINES = 2;
// The cell's padding above and below the text, and the grid line.
constexpr int EPISODE_ROW_PADDING = 12;
// The side column's first width, and the least it keeps when the user narrows it.
constexpr int SIDE_WIDTH = 360;
// Set on the scroll area itself. Since the splitter's panes cannot collapse, the column stops here
// and does not snap shut.
constexpr int SIDE_MIN_WIDTH = 260;
// A nominal total that only serves to work out the first split: 1300 - 360 leaves 940 for the
// tables. QSplitter spreads the difference to its real width over the panes.
constexpr int SPLITTER_WIDTH = 1300;
// Where the boundary the user moved is kept (the per-user settings).
const std::string SPLITTER_SETTING = "PageLayout/DeliverySplitter";

// Plain text is set explicitly because a QLabel otherwise guesses the format, and a project name
// or script text that contains tags would be rendered as markup.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Word wrap lets the box become narrower than its text, which it needs in a side column without a
// horizontal scroll bar.
QLabel* light_box(const QString& text, QWidget* parent) {
    QLabel* label = plain_label(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(
        QStringLiteral("QLabel { background: #f8fafc; color: #344054; border: 1px solid #e4e7ec;"
                       " border-radius: 6px; padding: 8px 10px; }"));
    return label;
}

// Starts with no rows and one column per header; fill_tables sets the row count later. The user
// can select a single whole row but not edit it, so the table cannot drift from the package.
QTableWidget* make_table(const QStringList& headers, QWidget* parent) {
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setHorizontalHeaderLabels(headers);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setWordWrap(true);
    table->verticalHeader()->setVisible(false);
    return table;
}

// The item has no owner until it is passed to setItem, after which the table deletes it.
QTableWidgetItem* cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return item;
}

// Adds up the estimated seconds of the episodes and rounds the sum once, so that rounding errors
// of single episodes do not pile up. The sum is a long long, to leave room for many episodes.
int package_minutes(const DeliveryPackage& pkg) {
    long long seconds = 0;
    for (const auto& ep : pkg.episodes) {
        seconds += ep.estimated_duration_seconds;
    }
    // In the default rounding mode halves go to the even number: 450 seconds are 7.5 and give 8,
    // while 150 seconds are 2.5 and give 2.
    const long long minutes = static_cast<long long>(std::nearbyint(static_cast<double>(seconds) / 60.0));
    // Never less than 1: a package without episodes, or one of 20 seconds that rounds to 0, is
    // still announced as about one minute.
    return static_cast<int>(std::max(1LL, minutes));
}

} // namespace

// ---- completion dialog -------------------------------------------------------------------------------

ExportCompleteDialog::ExportCompleteDialog(QWidget* parent, const QStringList& paths)
    : LightModalDialog(parent, QStringLiteral("剧本保存完成"), 560, 680), paths_(paths) {
    // The style below selects the frame by its object name. Without that, the border and fill
    // would also reach the labels inside, since a QLabel is a QFrame too.
    auto* summary = new QFrame(this);
    summary->setObjectName(QStringLiteral("exportCompleteSummary"));
    summary->setStyleSheet(QStringLiteral("QFrame#exportCompleteSummary { background: #edf8f1;"
                                          " border: 1px solid #add9bd; border-radius: 8px; }"));
    auto* summary_row = new QHBoxLayout(summary);
    summary_row->setContentsMargins(12, 10, 12, 10);
    summary_row->setSpacing(10);
    auto* mark = plain_label(QStringLiteral("✓"), summary);
    mark->setObjectName(QStringLiteral("exportCompleteMark"));
    mark->setFixedSize(30, 30);
    mark->setAlignment(Qt::AlignCenter);
    // The radius of 15 is half of the fixed 30 by 30 size, which makes the square label a circle.
    // Change both together.
    mark->setStyleSheet(QStringLiteral("QLabel { color: #ffffff; background: #198754; border-radius: 15px;"
                                       " font-weight: 700; border: none; }"));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    // The number is the length of the path list, so the headline follows what was really returned
    // by the export.
    auto* headline = plain_label(QStringLiteral("%1 份剧本已保存").arg(paths.size()), summary);
    headline->setStyleSheet(QStringLiteral("QLabel { color: #137333; font-weight: 700; border: none;"
                                           " background: transparent; }"));
    auto* hint = plain_label(QStringLiteral("文件已写入你选择的保存位置，可以直接打开使用。"), summary);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("QLabel { color: #475467; border: none; background: transparent; }"));
    texts->addWidget(headline);
    texts->addWidget(hint);
    // Aligned to the top so that the mark stays beside the headline when the hint wraps to more
    // lines.
    summary_row->addWidget(mark, 0, Qt::AlignTop);
    summary_row->addLayout(texts, 1);
    body()->addWidget(summary);

    auto* heading = plain_label(QStringLiteral("保存的文件"), this);
    heading->setStyleSheet(QStringLiteral("QLabel { color: #182230; font-weight: 700; }"));
    body()->addWidget(heading);
    // One card per path, in list order; an empty list leaves just the heading above the tip.
    for (int i = 0; i < paths.size(); ++i) {
        const QFileInfo info(paths[i]);
        auto* card = new QFrame(this);
        card->setObjectName(QStringLiteral("exportPathCard"));
        card->setStyleSheet(
            QStringLiteral("QFrame#exportPathCard { background: #f8fafc; border: 1px solid #e4e7ec;"
                           " border-radius: 8px; }"
                           "QFrame#exportPathCard QLabel { border: none; background: transparent; }"));
        auto* lines = new QVBoxLayout(card);
        lines->setContentsMargins(12, 8, 12, 8);
        lines->setSpacing(3);
        // The caption depends on the position alone, not on the file's name: index 0 is shown as
        // the concise version and any later one as the professional version. The list must
        // therefore arrive with the concise file first, or the captions swap.
        auto* kind = plain_label(i == 0 ? QStringLiteral("简明版 TXT") : QStringLiteral("专业版 TXT"), card);
        kind->setObjectName(QStringLiteral("exportPathKind"));
        kind->setStyleSheet(QStringLiteral("QLabel { color: #2459a9; font-weight: 700; }"));
        auto* name = plain_label(info.fileName(), card);
        name->setObjectName(QStringLiteral("exportFileName"));
        name->setWordWrap(true);
        name->setStyleSheet(QStringLiteral("QLabel { color: #182230; }"));
        // absolutePath leaves out the file name, which has its own line above. The separators are
        // turned into those of the platform, so that a copied path looks familiar there.
        auto* folder = plain_label(QDir::toNativeSeparators(info.absolutePath()), card);
        folder->setObjectName(QStringLiteral("exportDirectoryPath"));
        folder->setWordWrap(true);
        // Lets the user mark the folder with the mouse and copy it.
        folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
        folder->setStyleSheet(QStringLiteral("QLabel { color: #667085; }"));
        lines->addWidget(kind);
        lines->addWidget(name);
        lines->addWidget(folder);
        body()->addWidget(card);
    }
    auto* tip = plain_label(QStringLiteral("提示：简明版适合快速查看和沟通；专业版包含完整分集剧本。"), this);
    tip->setWordWrap(true);
    tip->setStyleSheet(QStringLiteral("QLabel { color: #667085; }"));
    body()->addWidget(tip);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    done_button_ = style_primary_button(new QPushButton(QStringLiteral("完成"), this));
    // accept closes the dialog and ends a running exec, so the code that opened it carries on.
    connect(done_button_, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(done_button_);
    body()->addLayout(row);
}

// ---- page ------------------------------------------------------------------------------------------

DeliveryExportPage::DeliveryExportPage(const ProjectContext& ctx, std::function<void()> on_back,
                                       std::function<void()> on_continue, QWidget* parent)
    : QWidget(parent), ctx_(ctx), on_back_(std::move(on_back)), on_continue_(std::move(on_continue)) {
    setObjectName(QStringLiteral("deliveryExportPage"));
    // Made first, so that the read started below counts as the page's own work.
    PageWork* work = PageWork::of(this);
    // Must come before any read: show_failure, show_package and fill_tables write through the
    // widget pointers set here without checking them.
    build_layout();
    work->set_refresh([this] { load_package(); }); // a visit after the page was hidden
    // For a page already left, no read starts here; the refresh function registered above is then
    // the way the package gets loaded.
    if (work->has_left()) {
        return;
    }
    load_package();
}

// Works in two halves. The outer function does the slow reading and touches just its own copies;
// the function it returns changes the page's members and widgets. Keep that division when adding
// to either half.
void DeliveryExportPage::load_package() {
    // The package reads every approved script: on a background call, behind the loading look.
    loading_ = true;
    // Example: a refresh during read 1 raises the counter to 2. Answer 1 then finds 1 != 2 and
    // leaves without touching loading_, which stays true until answer 2 arrives.
    const int serial = ++package_reads_;
    // The context is copied into the call, so the background half does not read ctx_ from the
    // page.
    BackgroundCall::start(this, [this, serial, ctx = ctx_]() -> std::function<void()> {
        // Held by a shared pointer because both halves use it, and because a std::function needs
        // captures that can be copied.
        auto package = std::make_shared<DeliveryPackage>();
        QString failure;
        // The service is a temporary made for this call; the page's own service_ stays with
        // export_all. An exception is turned into text here, so that the second half can report
        // it.
        try {
            *package = DeliveryExportService().build_package(ctx);
        } catch (const std::exception& error) {
            failure = failure_text(error);
        }
        return [this, serial, package, failure] {
            if (serial != package_reads_) {
                return; // a newer read answers
            }
            loading_ = false;
            // An empty text stands for success. On failure package_ is left as it was.
            if (!failure.isEmpty()) {
                show_failure(failure);
                return;
            }
            // Stored before the two calls below, since both of them read package_ and take no
            // argument.
            package_ = std::move(*package);
            show_package();
            fill_tables();
        };
    });
}

// Reuses the label that showed the loading text, so the reason remains on the page after the box
// is closed. The buttons are not touched: when the first read fails they are still disabled from
// build_layout.
void DeliveryExportPage::show_failure(const QString& message) {
    readiness_label_->setText(message);
    readiness_label_->setStyleSheet(QStringLiteral("color: #b42318; font-size: 15px; font-weight: 700;"));
    prompter().message(this, Prompter::Icon::Critical, QStringLiteral("页面打开失败"), message);
}

// Creates the widgets without any package data. What depends on the package is left empty, hidden
// or disabled here and is completed by show_package and fill_tables.
void DeliveryExportPage::build_layout() {
    QVBoxLayout* body = bind_adaptive_body(this);
    body->setSpacing(10);

    auto* title = plain_label(QStringLiteral("第6步｜你的漫剧剧本已完成"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    title->setStyleSheet(QStringLiteral("color: #172033; font-size: 22px; font-weight: 700;"));
    body->addWidget(title);
    auto* subtitle = plain_label(
        QStringLiteral(
            "系统已经整理好全部剧本。你可以先简单预览，也可以直接保存，整个导出过程不会再次调用AI智能引擎。"),
        this);
    subtitle->setWordWrap(true);
    subtitle->setStyleSheet(QStringLiteral("color: #475467;"));
    body->addWidget(subtitle);

    // The preview takes the spare height; the state and what saving gives sit beside it in a column
    // that scrolls when the window is short. The user may move the boundary; it is kept.
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName(QStringLiteral("deliverySplitter"));
    // Otherwise a drag past the minimum width would fold a pane away completely.
    splitter_->setChildrenCollapsible(false);
    auto* side_scroll = new QScrollArea(splitter_);
    side_scroll->setObjectName(QStringLiteral("deliverySideScroll"));
    // The content follows the width of the viewport, so its labels wrap there. This matters
    // because the horizontal scroll bar is switched off below and wider content could not be
    // reached.
    side_scroll->setWidgetResizable(true);
    side_scroll->setFrameShape(QFrame::NoFrame);
    side_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    side_scroll->setMinimumWidth(SIDE_MIN_WIDTH);
    side_scroll->setStyleSheet(QStringLiteral("QScrollArea#deliverySideScroll { background: transparent; }"
                                              "QWidget#deliverySide { background: transparent; }"));
    // The viewport is a widget of its own; without this it could paint a fill behind the
    // transparent column.
    side_scroll->viewport()->setAutoFillBackground(false);
    auto* side = new QWidget(side_scroll);
    side->setObjectName(QStringLiteral("deliverySide"));
    auto* side_layout = new QVBoxLayout(side);
    side_layout->setContentsMargins(0, 0, 6, 0);
    side_layout->setSpacing(10);

    auto* state = new QGroupBox(QStringLiteral("剧本完成情况"), side);
    state->setObjectName(QStringLiteral("deliveryStateGroup"));
    // Kept as a member because show_package adds the hints and warnings to it once they are known.
    state_layout_ = new QVBoxLayout(state);
    state_layout_->setSpacing(7);
    // Until the package is read: the loading look.
    readiness_label_ = plain_label(QStringLiteral("正在整理剧本……"), state);
    readiness_label_->setObjectName(QStringLiteral("readinessLabel"));
    readiness_label_->setWordWrap(true);
    readiness_label_->setStyleSheet(QStringLiteral("color: #667085; font-size: 15px; font-weight: 700;"));
    state_layout_->addWidget(readiness_label_);

    quick_summary_label_ = light_box(QString(), state);
    quick_summary_label_->setObjectName(QStringLiteral("quickSummaryLabel"));
    // Hidden while empty, since its border and padding would show as a blank box. The project line
    // below has no frame and can stay visible without text.
    quick_summary_label_->hide();
    state_layout_->addWidget(quick_summary_label_);

    project_label_ = plain_label(QString(), state);
    project_label_->setObjectName(QStringLiteral("projectLine"));
    project_label_->setWordWrap(true);
    project_label_->setStyleSheet(QStringLiteral("color: #344054;"));
    state_layout_->addWidget(project_label_);
    side_layout->addWidget(state);

    tabs_ = new QTabWidget(splitter_);
    tabs_->setObjectName(QStringLiteral("deliveryTabs"));
    phase_table_ = make_table({QStringLiteral("故事阶段"), QStringLiteral("包含集数"),
                               QStringLiteral("这一阶段讲什么"), QStringLiteral("主要剧情和结尾悬念")},
                              tabs_);
    phase_table_->setObjectName(QStringLiteral("phaseTable"));
    episode_table_ = make_table({QStringLiteral("集数"), QStringLiteral("标题"), QStringLiteral("预计时长"),
                                 QStringLiteral("这集讲什么"), QStringLiteral("开头吸引点 / 结尾追更点")},
                                tabs_);
    episode_table_->setObjectName(QStringLiteral("episodeTable"));
    // The order of the tabs matters: show_package writes the episode count into the title of tab
    // 1.
    tabs_->addTab(phase_table_, QStringLiteral("故事整体走向"));
    tabs_->addTab(episode_table_, QStringLiteral("查看每集内容"));

    auto* outcome = new QGroupBox(QStringLiteral("保存后会得到什么"), side);
    outcome->setObjectName(QStringLiteral("deliveryOutcomeGroup"));
    auto* outcome_row = new QHBoxLayout(outcome);
    outcome_row->setSpacing(10);
    outcome_row->addWidget(
        light_box(QStringLiteral("简明版 TXT\n方便快速查看故事走向，也可以发给合作伙伴沟通。"), outcome), 1);
    outcome_row->addWidget(
        light_box(QStringLiteral("专业版 TXT\n包含完整分集剧本，后续制作人物素材和分镜时使用。"), outcome),
        1);
    side_layout->addWidget(outcome);
    // Takes up the spare height, so the two groups stay together at the top of a tall column.
    side_layout->addStretch(1);
    // Set after the layout and its groups are in place, as QScrollArea requires the layout to
    // exist by then. The scroll area owns the widget from here on.
    side_scroll->setWidget(side);

    // The scroll area was created first, but addWidget puts a widget last even if it is already in
    // the splitter. These two calls thus fix the tables as pane 0 and the column as pane 1, which
    // the stretch factors, the default sizes and the saved state rely on.
    splitter_->addWidget(tabs_);
    splitter_->addWidget(side_scroll);
    // With factors 1 and 0 a wider window gives its extra width to the tables, and the side column
    // keeps the width the user chose.
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);
    // Runs once both panes are in, because sizes apply to the panes present. The signal is
    // connected afterwards, so only later moves are written back.
    restore_splitter();
    connect(splitter_, &QSplitter::splitterMoved, this, [this] { remember_splitter(); });
    body->addWidget(splitter_, 1);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    // The button exists only when there is a function to call; calling an empty std::function
    // would throw. Otherwise back_button_ stays null.
    if (on_back_) {
        back_button_ = style_secondary_button(new QPushButton(QStringLiteral("返回修改剧本"), this));
        connect(back_button_, &QPushButton::clicked, this, [this] { on_back_(); });
        buttons->addWidget(back_button_);
    }
    buttons->addStretch(1);
    save_button_ = style_secondary_button(new QPushButton(QStringLiteral("一键保存我的2份剧本"), this));
    // Disabled until show_package has seen a ready package, because export_all works on package_
    // as it stands.
    save_button_->setEnabled(false);
    connect(save_button_, &QPushButton::clicked, this, [this] { export_all(); });
    buttons->addWidget(save_button_);
    // As with the back button, no function means no button, which is why show_package checks
    // continue_button_ for null.
    if (on_continue_) {
        continue_button_ =
            style_primary_button(new QPushButton(QStringLiteral("继续制作漫剧｜建立人物场景道具库"), this));
        continue_button_->setEnabled(false);
        connect(continue_button_, &QPushButton::clicked, this, [this] { on_continue_(); });
        buttons->addWidget(continue_button_);
    }
    body->addLayout(buttons);
}

// Copies package_ into the widgets of the state column and decides which buttons work. Expects
// package_ to be stored and the layout to be built.
void DeliveryExportPage::show_package() {
    const DeliveryPackage& pkg = package_;
    const int episodes = static_cast<int>(pkg.episodes.size());
    // An imported script is recognised by its source name being equal to the service's constant.
    // This selects the hint text and whether the source is counted in episodes or chapters.
    const bool imported = pkg.source_file_name == DeliveryExportService::IMPORTED_SOURCE_NAME;
    QWidget* state = readiness_label_->parentWidget();

    // Example: a package that is not ready, with 3 of 5 episodes approved, reads \"已通过 3/5 集\" in
    // red; a ready one names the total of 5 in green.
    readiness_label_->setText(
        pkg.is_ready()
            ? QStringLiteral("🎉 你的 %1 集漫剧剧本已经准备完成").arg(episodes)
            : QStringLiteral("尚未完成审核：已通过 %1/%2 集").arg(pkg.approved_count).arg(episodes));
    readiness_label_->setStyleSheet(
        QStringLiteral("color: %1; font-size: 15px; font-weight: 700;")
            .arg(pkg.is_ready() ? QStringLiteral("#16743b") : QStringLiteral("#b42318")));
    // Example: five episodes of 90 seconds make 450 seconds, so the line names 5 episodes and
    // about 8 minutes.
    quick_summary_label_->setText(QStringLiteral("共 %1 集").arg(episodes) + SEPARATOR +
                                  QStringLiteral("预计约 %1 分钟").arg(package_minutes(pkg)) + SEPARATOR +
                                  QStringLiteral("可以保存 2 份 TXT 文件"));
    quick_summary_label_->show();
    // Names are joined with + and not filled in with arg: the arg call below applies just to the
    // short literal before it. A project name that contains \"%1\" is therefore shown unchanged.
    project_label_->setText(QStringLiteral("项目：") + q(pkg.project_name) + SEPARATOR +
                            QStringLiteral("原著：") + q(pkg.source_file_name) + SEPARATOR +
                            group_thousands(pkg.source_char_count) +
                            QStringLiteral("字 / %1").arg(pkg.chapter_count) +
                            (imported ? QStringLiteral("集") : QStringLiteral("章")));

    for (const auto& item : pkg.confirmation_items) {
        // For an imported script the item's own wording is replaced by a fixed sentence; otherwise
        // it is shown as the package gives it.
        const QString text =
            imported ? QStringLiteral("这是你上传的现成剧本，系统没有改动正文。建议保存前快速浏览一下内容。")
                     : q(item);
        auto* hint = plain_label(QStringLiteral("温馨提示：") + text, state);
        hint->setObjectName(QStringLiteral("confirmationHint"));
        hint->setWordWrap(true);
        hint->setStyleSheet(
            QStringLiteral("QLabel { color: #8a4b08; background: #fff4df; border: 1px solid #f5b95b;"
                           " border-radius: 5px; padding: 7px; }"));
        state_layout_->addWidget(hint);
    }
    if (!pkg.quality_warnings.empty()) {
        // The heading is the first entry of the list, so two warnings become one label of three
        // lines.
        QStringList lines{QStringLiteral("内部质检提醒（不会出现在客户简版）：")};
        for (const auto& warning : pkg.quality_warnings) {
            lines << QStringLiteral("• ") + q(warning);
        }
        quality_warning_label_ = plain_label(lines.join(QLatin1Char('\n')), state);
        quality_warning_label_->setObjectName(QStringLiteral("qualityWarningLabel"));
        quality_warning_label_->setWordWrap(true);
        quality_warning_label_->setStyleSheet(QStringLiteral("color: #b42318;"));
        state_layout_->addWidget(quality_warning_label_);
    }
    tabs_->setTabText(1, QStringLiteral("查看每集内容（%1集）").arg(episodes));
    // Set from the package in both directions: a later read that is not ready switches the buttons
    // off again.
    save_button_->setEnabled(pkg.is_ready());
    if (continue_button_ != nullptr) {
        continue_button_->setEnabled(pkg.is_ready());
    }
}

void DeliveryExportPage::fill_tables() {
    // Filled in one pass and measured once: no column or row is sized again at every layout.
    const auto phases = DeliveryExportService::phases(package_);
    // Stops a repaint for each cell while the table fills. It must be paired with the call that
    // turns updates on again, or the table stays frozen.
    phase_table_->setUpdatesEnabled(false);
    // The rows must exist before setItem is called, which accepts only cells inside the table. On
    // a later read setItem replaces and deletes the former item, so the table need not be cleared.
    phase_table_->setRowCount(static_cast<int>(phases.size()));
    for (int row = 0; row < static_cast<int>(phases.size()); ++row) {
        const DeliveryPhase& p = phases[static_cast<std::size_t>(row)];
        phase_table_->setItem(row, 0, cell(QStringLiteral("第%1阶段").arg(p.number)));
        phase_table_->setItem(row, 1,
                              cell(QStringLiteral("第%1-%2集").arg(p.start_episode).arg(p.end_episode)));
        phase_table_->setItem(row, 2, cell(q(p.theme)));
        phase_table_->setItem(row, 3,
                              cell(q(p.mainline) + QStringLiteral("\n结尾悬念：") + q(p.ending_hook)));
    }
    // One height for the rows in place of measuring the wrapped text of each.
    phase_table_->verticalHeader()->setDefaultSectionSize(PHASE_ROW_HEIGHT);
    // Called after the cells are set, since the first two columns are measured from their
    // contents. The two text columns share the remaining width.
    size_columns_once(phase_table_, 2);
    phase_table_->setUpdatesEnabled(true);

    const auto& eps = package_.episodes;
    episode_table_->setUpdatesEnabled(false);
    episode_table_->setRowCount(static_cast<int>(eps.size()));
    for (int row = 0; row < static_cast<int>(eps.size()); ++row) {
        const DeliveryEpisode& e = eps[static_cast<std::size_t>(row)];
        // Shows the episode's own number and not the row's, so a gap in the numbering stays
        // visible.
        episode_table_->setItem(row, 0, cell(QString::number(e.episode_index)));
        episode_table_->setItem(row, 1, cell(q(e.title)));
        episode_table_->setItem(row, 2, cell(QStringLiteral("约%1秒").arg(e.estimated_duration_seconds)));
        episode_table_->setItem(row, 3, cell(q(e.summary)));
        episode_table_->setItem(row, 4,
                                cell(QStringLiteral("开头：") + q(e.opening_hook) +
                                     QStringLiteral("\n结尾：") + q(e.ending_cliffhanger)));
    }
    // Every row holds the two lines of its hooks: rows of that height leave the spare height to more
    // episodes.
    episode_table_->verticalHeader()->setDefaultSectionSize(episode_row_height());
    // Number, title and duration are fitted; the summary and the hooks stretch.
    size_columns_once(episode_table_, 3);
    episode_table_->setUpdatesEnabled(true);
}

// With a line spacing of 17 pixels this gives 2 * 17 + 12 = 46. A larger font makes the rows grow
// with it.
int DeliveryExportPage::episode_row_height() const {
    return EPISODE_ROW_LINES * episode_table_->fontMetrics().lineSpacing() + EPISODE_ROW_PADDING;
}

void DeliveryExportPage::size_columns_once(QTableWidget* table, int fitted_columns) {
    QHeaderView* header = table->horizontalHeader();
    for (int c = 0; c < fitted_columns; ++c) {
        // Measured a single time. Interactive mode then keeps that width and still lets the user
        // drag it, where ResizeToContents would measure again as the table changes.
        table->resizeColumnToContents(c);
        header->setSectionResizeMode(c, QHeaderView::Interactive);
    }
    // With 2 fitted columns out of 4, columns 2 and 3 divide what is left.
    for (int c = fitted_columns; c < table->columnCount(); ++c) {
        header->setSectionResizeMode(c, QHeaderView::Stretch);
    }
}

// Falls back to the default sizes in three cases: nothing was saved, reading the setting threw, or
// restoreState refused the bytes. A bad setting thus never keeps the page from opening.
void DeliveryExportPage::restore_splitter() {
    std::optional<std::string> saved;
    try {
        saved = settings_store::read(SPLITTER_SETTING);
    } catch (const std::exception&) {
        saved.reset();
    }
    // Undoes the encoding of remember_splitter, which stores the binary state as Base64 because
    // the setting is text.
    if (saved && splitter_->restoreState(QByteArray::fromBase64(QByteArray::fromStdString(*saved)))) {
        return;
    }
    splitter_->setSizes({SPLITTER_WIDTH - SIDE_WIDTH, SIDE_WIDTH});
}

// Runs for each splitterMoved signal, so the last write of a drag holds the final position.
void DeliveryExportPage::remember_splitter() {
    try {
        settings_store::write(SPLITTER_SETTING, splitter_->saveState().toBase64().toStdString());
    } catch (const std::exception&) {
        // A layout that cannot be kept only costs the user a drag next time.
    }
}

// Saves the package already in memory and does not read it again. The save button that leads here
// is enabled by show_package for a ready package.
void DeliveryExportPage::export_all() {
    const std::filesystem::path folder = ctx_.root / "exports" / "delivery";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec); // the chooser still opens when this fails
    const QString chosen = prompter().existing_directory(this, QStringLiteral("选择剧本保存位置"),
                                                         QString::fromStdString(folder.string()));
    // An empty answer means the user closed the chooser; nothing is exported and no message
    // appears.
    if (chosen.isEmpty()) {
        return;
    }
    std::vector<std::filesystem::path> paths;
    try {
        // The order of the returned paths is kept up to the dialog, which takes the first one for
        // the concise version.
        paths = service_.export_all(package_, std::filesystem::path(chosen.toStdString()));
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Critical, QStringLiteral("导出失败"), failure_text(error));
        return;
    }
    QStringList saved;
    for (const auto& path : paths) {
        saved << QString::fromStdString(path.string());
    }
    // Lives on the stack for this call only, so a replacement for show_dialog must be done with it
    // before returning. The files are already written here; an empty show_dialog merely skips the
    // dialog.
    ExportCompleteDialog dialog(this, saved);
    if (show_dialog) {
        show_dialog(dialog);
    }
}

} // namespace zorvan
