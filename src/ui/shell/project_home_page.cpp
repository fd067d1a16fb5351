/*
 * Shows the start page: a fixed sidebar for creating or opening a project, and beside it a panel
 * for the latest project above a scrolling list of recent ones. The constructor builds the lasting
 * widgets once; set_recent_projects then refills the panel and replaces the cards whenever the
 * list changes. The page opens, removes and stores nothing itself. Clicks go out through the
 * callbacks it was given, with the project's root path where one project is meant, and the list on
 * screen stays as it is until the owner passes a new one.
 */
#include "ui/shell/project_home_page.h"

#include "core/config.h"
#include "ui/shell/elided_label.h"
#include "ui/shell/header_actions.h"
#include "ui/shell/theme.h"

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSizePolicy>
#include <QVBoxLayout>

#include <filesystem>

namespace zorvan {

namespace {

// Plain text is forced because QLabel otherwise guesses the format: a path or problem message
// containing something like "<b>" would be taken for markup. The format also holds for texts set
// later, as for the panel's detail line. An empty sheet leaves the label with the style it
// inherits.
QLabel* plain_label(const QString& text, const QString& sheet, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    if (!sheet.isEmpty()) {
        label->setStyleSheet(sheet);
    }
    return label;
}

// Joins the step and last-opened texts in the panel and on the cards; the spaces around the dot
// are full-width ones (U+3000).
const QString SEPARATOR = QStringLiteral("\u3000·\u3000");
// In pixels. A fixed width is used because the path is shortened while its card is being built,
// before any layout has given the card a width.
constexpr int FOLDER_LINE_WIDTH = 520;

} // namespace

// Callbacks may be left empty: the handlers test them at the click, so a missing one makes its
// button do nothing. The handlers use the page as context object, so the connections end with it.
ProjectHomePage::ProjectHomePage(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("projectHomePage"));
    // A QWidget subclass does not paint a style sheet background without this attribute. The sheet
    // below selects by object name, so the colour is not applied to the child widgets as well.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#projectHomePage { background: #f5f7fb; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // Sidebar.
    auto* sidebar = new QFrame(this);
    sidebar->setObjectName(QStringLiteral("homeSidebar"));
    sidebar->setFixedWidth(250);
    // QLabel derives from QFrame, so the first rule matches the labels too. The second has the
    // same weight and wins by coming later; with the order reversed, labels would get the opaque
    // frame colour.
    sidebar->setStyleSheet(QStringLiteral(
        "QFrame { background: #172033; } QLabel { background: transparent; color: #ffffff; }"));
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(22, 26, 22, 24);
    side->setSpacing(0);
    const std::filesystem::path icon = config::app_icon_png();
    std::error_code ec;
    // The error_code overload returns false instead of throwing when the path cannot be examined.
    // Without an icon file the sidebar simply starts with the program's name.
    if (std::filesystem::is_regular_file(icon, ec)) {
        auto* logo = new QLabel(sidebar);
        logo->setFixedSize(56, 56);
        const QPixmap pixmap(QString::fromStdString(icon.string()));
        logo->setPixmap(pixmap.scaled(56, 56, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        side->addWidget(logo);
        side->addSpacing(6);
    }
    side->addWidget(plain_label(QString::fromUtf8(config::APP_NAME),
                                QStringLiteral("font-size: 20px; font-weight: 700;"), sidebar));
    side->addSpacing(4);
    side->addWidget(plain_label(QStringLiteral("让小说改编更简单"),
                                QStringLiteral("color: #aeb9cc; font-size: 13px;"), sidebar));
    side->addSpacing(22);
    new_button_ = new QPushButton(QStringLiteral("＋  新建漫剧项目"), sidebar);
    new_button_->setObjectName(QStringLiteral("homeNewProject"));
    new_button_->setCursor(Qt::PointingHandCursor);
    new_button_->setMinimumHeight(44);
    new_button_->setStyleSheet(QStringLiteral("QPushButton { background: #255dcc; color: #ffffff; border: "
                                              "none; border-radius: 8px; font-size: 15px;"
                                              " font-weight: 700; text-align: left; padding: 0px 16px; }"
                                              "QPushButton:hover { background: #1f4fb3; }"));
    connect(new_button_, &QPushButton::clicked, this, [this] {
        if (actions_.on_new) {
            actions_.on_new();
        }
    });
    side->addWidget(new_button_);
    side->addSpacing(10);
    open_button_ = new QPushButton(QStringLiteral("从其他位置打开"), sidebar);
    open_button_->setObjectName(QStringLiteral("homeOpenProject"));
    open_button_->setCursor(Qt::PointingHandCursor);
    open_button_->setMinimumHeight(40);
    open_button_->setStyleSheet(QStringLiteral(
        "QPushButton { background: #253149; color: #dce4f3; border: 1px solid #3a4964; border-radius: 8px;"
        " text-align: left; padding: 0px 16px; }"
        "QPushButton:hover { background: #303e59; }"));
    connect(open_button_, &QPushButton::clicked, this, [this] {
        if (actions_.on_open) {
            actions_.on_open();
        }
    });
    side->addWidget(open_button_);
    // Takes the spare height, which keeps the buttons at the top and the note below at the bottom
    // edge.
    side->addStretch(1);
    side->addWidget(plain_label(QStringLiteral("项目记录仅保存在本机\n不会上传小说或文件路径"),
                                QStringLiteral("color: #8390a7; font-size: 12px;"), sidebar));
    row->addWidget(sidebar);

    // Content area.
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(46, 34, 46, 34);
    column->setSpacing(18);

    // The texts wrap and the names shorten, so that the page fits a small screen without scrolling
    // sideways.
    auto* greeting_row = new QHBoxLayout();
    auto* greeting =
        plain_label(QStringLiteral("今天想继续制作哪一部漫剧？"),
                    QStringLiteral("color: #172033; font-size: 28px; font-weight: 700;"), content);
    greeting->setWordWrap(true);
    greeting_row->addWidget(greeting, 1);
    actions_bar_ = new HeaderActionsBar(content);
    // The greeting has the stretch and takes the spare width; top alignment keeps the bar level
    // with its first line when it wraps onto a second.
    greeting_row->addWidget(actions_bar_, 0, Qt::AlignTop);
    connect(actions_bar_, &HeaderActionsBar::announcement_clicked, this, [this] {
        if (actions_.on_announcement) {
            actions_.on_announcement();
        }
    });
    connect(actions_bar_, &HeaderActionsBar::settings_clicked, this, [this] {
        if (actions_.on_settings) {
            actions_.on_settings();
        }
    });
    column->addLayout(greeting_row);
    auto* subtitle =
        plain_label(QStringLiteral("选择最近项目即可从上次进度继续。小说、授权、审核结果都会自动保留。"),
                    QStringLiteral("color: #687386; font-size: 14px;"), content);
    subtitle->setWordWrap(true);
    column->addWidget(subtitle);

    // Built once and kept: set_recent_projects changes its texts and shows or hides it, while the
    // cards below are made anew each time.
    continue_panel_ = new QFrame(content);
    continue_panel_->setObjectName(QStringLiteral("continuePanel"));
    continue_panel_->setStyleSheet(QStringLiteral(
        "QFrame#continuePanel { background: white; border: 1px solid #dce3ee; border-radius: 12px; }"));
    auto* panel_row = new QHBoxLayout(continue_panel_);
    panel_row->setContentsMargins(22, 18, 22, 18);
    auto* panel_text = new QVBoxLayout();
    panel_text->addWidget(plain_label(QStringLiteral("上次制作"),
                                      QStringLiteral("color: #2f6fed; font-weight: 700;"), continue_panel_));
    continue_name_ = new ElidedLabel(continue_panel_);
    continue_name_->setObjectName(QStringLiteral("continueName"));
    continue_name_->setStyleSheet(QStringLiteral("color: #172033; font-size: 20px; font-weight: 700;"));
    continue_detail_ = plain_label(QString(), QStringLiteral("color: #687386;"), continue_panel_);
    continue_detail_->setObjectName(QStringLiteral("continueDetail"));
    continue_detail_->setWordWrap(true);
    panel_text->addWidget(continue_name_);
    panel_text->addWidget(continue_detail_);
    panel_row->addLayout(panel_text, 1);
    continue_button_ = new QPushButton(QStringLiteral("继续制作  →"), continue_panel_);
    continue_button_->setObjectName(QStringLiteral("continueButton"));
    continue_button_->setCursor(Qt::PointingHandCursor);
    continue_button_->setMinimumSize(132, 42);
    continue_button_->setStyleSheet(QStringLiteral("QPushButton { background: #255dcc; color: #ffffff; "
                                                   "border: none; border-radius: 8px; font-weight: 700;"
                                                   " padding: 0px 16px; }"
                                                   "QPushButton:hover { background: #1f4fb3; }"));
    connect(continue_button_, &QPushButton::clicked, this, &ProjectHomePage::_open_latest);
    panel_row->addWidget(continue_button_);
    column->addWidget(continue_panel_);

    auto* list_title_row = new QHBoxLayout();
    list_title_row->addWidget(
        plain_label(QStringLiteral("最近项目"),
                    QStringLiteral("color: #172033; font-size: 17px; font-weight: 700;"), content));
    count_label_ = plain_label(QString(), QStringLiteral("color: #8a94a5;"), content);
    count_label_->setObjectName(QStringLiteral("recentCount"));
    list_title_row->addWidget(count_label_);
    list_title_row->addStretch(1);
    column->addLayout(list_title_row);

    scroll_ = new QScrollArea(content);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // With no sideways scrolling, a card wider than the viewport would be cut off at the right.
    // The cards therefore have to be able to shrink, by wrapping their detail text and not
    // insisting on the width of the folder line.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }") +
                           theme::LIGHT_SCROLLBAR_STYLE);
    cards_container_ = new QWidget(scroll_);
    cards_container_->setObjectName(QStringLiteral("recentCards"));
    cards_container_->setStyleSheet(QStringLiteral("QWidget#recentCards { background: transparent; }"));
    cards_layout_ = new QVBoxLayout(cards_container_);
    cards_layout_->setContentsMargins(0, 0, 8, 0);
    cards_layout_->setSpacing(10);
    // Moves the container from the scroll area to its viewport and gives the scroll area ownership
    // of it.
    scroll_->setWidget(cards_container_);
    scroll_->viewport()->setStyleSheet(QStringLiteral("background: transparent;"));
    // The only stretch in the column: the list takes the height left over by the rows above and
    // scrolls within it.
    column->addWidget(scroll_, 1);
    row->addWidget(content, 1);

    theme::install_light_scrollbars(scroll_);
    // Has to come last, since it uses the count label, the panel's widgets and the cards layout.
    // It puts the page into its empty state until the owner supplies projects.
    set_recent_projects({});
}

// Can be called any number of times; each call replaces the whole list. The entries are not
// sorted: the front one is taken as the latest, so the caller's order decides what the panel
// offers.
void ProjectHomePage::set_recent_projects(const std::vector<RecentProjectView>& projects) {
    // takeAt returns null once the layout is empty, which ends the loop. It hands over the layout
    // item but not the widget inside, so the two are disposed of separately; the closing stretch
    // is an item without a widget.
    while (QLayoutItem* item = cards_layout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            // Deletion waits for the event loop because the owner may refresh the list from within
            // a card button's callback. Deleting the card at once would destroy that button while
            // it is still emitting clicked. Detaching it first means the container holds only the
            // new cards in the meantime.
            widget->deleteLater();
        }
        delete item;
    }
    // Counts unavailable projects as well; an empty list shows "0个", three entries "3个".
    count_label_->setText(QStringLiteral("%1个").arg(projects.size()));

    if (!projects.empty()) {
        const RecentProjectView& latest = projects.front();
        continue_name_->set_full_text(latest.name);
        continue_name_->setToolTip(latest.name + QLatin1Char('\n') + latest.root);
        // A moved project outranks a reported problem, and a problem outranks the normal line. So
        // an entry with available false and a problem text shows only the moved notice. The cards
        // choose in the same order.
        continue_detail_->setText(!latest.available ? QStringLiteral("项目位置已变化，请重新定位")
                                  : latest.problem.isEmpty()
                                      ? latest.step_label + SEPARATOR + latest.last_opened_label
                                      : latest.problem);
        latest_root_ = latest.root;
        // Only the caption differs. The click sends the same root through on_recent in both cases,
        // so the receiver has to find out for itself that the project must be located again.
        continue_button_->setText(latest.available ? QStringLiteral("继续制作  →")
                                                   : QStringLiteral("重新定位"));
        continue_panel_->setVisible(true);
        // Starts at the front again, so the latest project appears both in the panel and as the
        // first card.
        for (const RecentProjectView& project : projects) {
            cards_layout_->addWidget(_create_project_card(project));
        }
    } else {
        // Makes _open_latest do nothing while there is no project, rather than reopen one from the
        // previous list.
        latest_root_.clear();
        continue_panel_->setVisible(false);
        cards_layout_->addWidget(create_empty_state());
    }
    // Keeps a short list at the top instead of spreading the cards over the height. It is added
    // anew because the clearing loop removes it too.
    cards_layout_->addStretch(1);
}

// Stands in the cards layout in place of the cards, so the next refill clears it in the same way.
QFrame* ProjectHomePage::create_empty_state() {
    auto* empty = new QFrame(cards_container_);
    empty->setObjectName(QStringLiteral("emptyRecentProjects"));
    empty->setStyleSheet(QStringLiteral("QFrame#emptyRecentProjects { background: white; border: 1px dashed "
                                        "#cbd5e1; border-radius: 12px; }"));
    auto* layout = new QVBoxLayout(empty);
    layout->setContentsMargins(24, 36, 24, 36);
    auto* title = plain_label(QStringLiteral("还没有最近项目"),
                              QStringLiteral("color: #374151; font-size: 16px; font-weight: 700;"), empty);
    title->setAlignment(Qt::AlignCenter);
    auto* tip = plain_label(QStringLiteral("新建一个项目，或从其他位置打开一次，之后就能一键继续。"),
                            QStringLiteral("color: #7b8494;"), empty);
    tip->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addWidget(tip);
    return empty;
}

// Builds one card as a child of the container but leaves it to the caller to put it in the layout.
// The view is only read during the call; what the buttons need later is copied.
QFrame* ProjectHomePage::_create_project_card(const RecentProjectView& project) {
    auto* card = new QFrame(cards_container_);
    card->setObjectName(QStringLiteral("recentProjectCard"));
    // The cards share one object name, which their style rule selects by; the root tells them
    // apart.
    card->setProperty("projectRoot", project.root);
    card->setStyleSheet(QStringLiteral(
        "QFrame#recentProjectCard { background: white; border: 1px solid #dce3ee; border-radius: 10px; }"
        "QLabel { border: none; background: transparent; }"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(18, 14, 14, 14);
    auto* text = new QVBoxLayout();
    auto* name = new ElidedLabel(card);
    name->setStyleSheet(QStringLiteral("color: #1f2937; font-size: 15px; font-weight: 700;"));
    name->set_full_text(project.name);
    name->setObjectName(QStringLiteral("cardName"));
    // Each of the three branches assigns it, so it is never null when used below; a new branch
    // must do the same.
    QLabel* detail = nullptr;
    if (!project.available) {
        detail = plain_label(QStringLiteral("项目位置已变化，可以重新定位或移除记录"),
                             QStringLiteral("color: #b45309;"), card);
    } else if (!project.problem.isEmpty()) {
        detail = plain_label(project.problem, QStringLiteral("color: #b45309;"), card);
    } else {
        detail = plain_label(project.step_label + SEPARATOR + project.last_opened_label,
                             QStringLiteral("color: #6b7280;"), card);
    }
    detail->setObjectName(QStringLiteral("cardDetail"));
    detail->setWordWrap(true);
    // The folder tells two copies of one project apart: a second line, shortened in the middle so that a
    // deep path never widens the card, and whole in the tooltip.
    auto* folder = plain_label(QString(), QStringLiteral("color: #8a94a5; font-size: 12px;"), card);
    folder->setObjectName(QStringLiteral("cardFolder"));
    folder->setText(folder->fontMetrics().elidedText(project.root, Qt::ElideMiddle, FOLDER_LINE_WIDTH));
    // Ignored keeps the text's width out of the card's minimum. Otherwise a line shortened to 520
    // pixels would still demand about that much; with only 400 available, its end is clipped
    // instead.
    folder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    card->setToolTip(project.root);
    text->addWidget(name);
    text->addWidget(detail);
    text->addWidget(folder);
    row->addLayout(text, 1);

    auto* action =
        new QPushButton(project.available ? QStringLiteral("继续") : QStringLiteral("重新定位"), card);
    action->setObjectName(QStringLiteral("cardAction"));
    action->setCursor(Qt::PointingHandCursor);
    action->setMinimumWidth(86);
    action->setStyleSheet(QStringLiteral("QPushButton { background: #eef4ff; color: #2459b8; border: none; "
                                         "border-radius: 7px; font-weight: 700;"
                                         " padding: 8px 14px; }"
                                         "QPushButton:hover { background: #dfeaff; }"));
    // Copied for the handlers, because the project reference belongs to the caller's list, which
    // may be gone by the time a button is clicked.
    const QString root = project.root;
    connect(action, &QPushButton::clicked, this, [this, root] {
        if (actions_.on_recent) {
            actions_.on_recent(root);
        }
    });
    auto* remove = new QPushButton(QStringLiteral("移除"), card);
    remove->setObjectName(QStringLiteral("cardRemove"));
    remove->setCursor(Qt::PointingHandCursor);
    remove->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: #8a94a5; border: none; padding: 8px; }"
                       "QPushButton:hover { color: #c2410c; }"));
    // Only reports the wish: the card stays until the owner calls set_recent_projects with a list
    // that lacks the project.
    connect(remove, &QPushButton::clicked, this, [this, root] {
        if (actions_.on_remove_recent) {
            actions_.on_remove_recent(root);
        }
    });
    row->addWidget(action);
    row->addWidget(remove);
    return card;
}

// Handles the panel's button. It uses the root stored by the last refill, so it follows the
// current list without being connected again.
void ProjectHomePage::_open_latest() {
    if (latest_root_.isEmpty() || !actions_.on_recent) {
        return;
    }
    actions_.on_recent(latest_root_);
}

} // namespace zorvan
