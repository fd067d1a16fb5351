#include "ui/storyboard/storyboard_panel_widgets.h"

#include "ui/shell/popup_placement.h"
#include "ui/shell/theme.h"

#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace zorvan::storyboard_ui {

namespace {

const QString EMPTY_STATE_LOOK = QStringLiteral("QLabel { border: 1px dashed #c8d1dc; background: #f8fafc; "
                                                "color: #667085; padding: 20px; font-size: 13px;"
                                                " border-radius: 8px; }");
} // namespace

const QString TOOL_MENU_LOOK = QStringLiteral(
    "QPushButton { background: #f7f9fc; color: #475467; border: 1px solid #cbd3de; border-radius: 7px;"
    " padding: 0px 24px 0px 12px; font-weight: 600; }"
    "QPushButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: center right; right: "
    "8px; }"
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
    theme::style_secondary_button(button);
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

void make_read_only(QTableView* table) {
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->setMinimumHeight(38);
    for (int column = 0; column < table->horizontalHeader()->count(); ++column) {
        table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
}

namespace {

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

} // namespace

// The height at which `table` shows its header and `rows` rows of one line.
int list_minimum_height(QTableView* table, int rows) {
    return table->horizontalHeader()->sizeHint().height() +
           rows * table->verticalHeader()->defaultSectionSize() + 2 * table->frameWidth();
}

// A list above its text in a vertical splitter: the list takes the height the page has to spare and keeps
// room for three rows; the text below starts at two whole lines and never shows less (the user drags it
// taller, and the page keeps that). Both are made inside the splitter (it is their parent).
void fill_two_pane_splitter(QSplitter* splitter, QTableView* top, QPlainTextEdit* bottom) {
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

void bind_tool_menu(QPushButton* menu_button, QWidget* panel, const std::vector<QPushButton*>& tools) {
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

} // namespace zorvan::storyboard_ui
