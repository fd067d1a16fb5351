#pragma once

// Small helpers shared by the pages of steps 2 to 7: labels, looks, the scrolling body, table rows.

#include "ui/shell/adaptive_page_shell.h"
#include "ui/shell/fitted_columns.h"
#include "ui/shell/page_scroll_area.h"
#include "ui/shell/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <string>
#include <vector>

namespace zorvan::planning_ui {

// The dash between the two numbers of a range (U+2013).
inline const QString EN_DASH = QStringLiteral("\u2013");
inline const QString EM_DASH = QStringLiteral("\u2014");

inline QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A label that shows its text as it is: much of what these pages show comes from files and models.
inline QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Sets a widget's own sheet. The theme runtime recolours sheets only when a widget is shown, so a sheet
// changed on a visible widget is recoloured here at once.
inline void set_look(QWidget* widget, const QString& sheet) {
    if (theme::source_sheet(widget) == sheet) {
        return;
    }
    widget->setStyleSheet(sheet);
    if (theme::ThemeRuntime* runtime = theme::theme_runtime()) {
        runtime->apply_widget(widget);
    }
}

// The adaptive page body with a vertical scroll area inside it: these pages are taller than the smallest
// window, and the scroll area also gives wrapped labels the height their width needs. Returns the layout
// that receives the page's content.
inline QVBoxLayout* bind_scrolling_body(QWidget* page, int spacing) {
    QVBoxLayout* body = bind_adaptive_body(page);
    body->setContentsMargins(16, 14, 6, 14);
    auto* scroll = new QuietFocusScrollArea(page);
    scroll->setObjectName(QStringLiteral("pageScrollArea"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Transparent over the body's panel, in either theme.
    scroll->viewport()->setObjectName(QStringLiteral("pageScrollViewport"));
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea#pageScrollArea { background: transparent; border: none; }"
                       "QWidget#pageScrollViewport, QWidget#pageScrollContent"
                       " { background: transparent; }"));
    auto* content = new QWidget(scroll->viewport());
    content->setObjectName(QStringLiteral("pageScrollContent"));
    content->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 10, 0);
    layout->setSpacing(spacing);
    scroll->setWidget(content);
    body->addWidget(scroll, 1);
    return layout;
}

// A row below the scroll area of bind_scrolling_body, pinned at the bottom of the page's body: the
// page's main actions stay in view (not half under the fold) however far its content reaches.
inline QHBoxLayout* pinned_action_row(QWidget* page) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 10, 0); // level with the scrolled content's right edge
    page->findChild<AdaptivePageShell*>()->body_layout()->addLayout(row);
    return row;
}

// Shows `rows` (one text per column) in the table, the fitted columns measured once at the end. Rows
// already there keep their cells and only the texts that differ are set, so only those cells repaint;
// the selection is cleared, as a refill clears it. When the number of rows changes, the whole table is
// filled with painting held.
inline void fill_table_rows(QTableWidget* table, const std::vector<QStringList>& rows) {
    const bool same_shape = table->rowCount() == static_cast<int>(rows.size());
    const FittedColumnsHold hold(table, !same_shape);
    table->clearSelection();
    table->setRowCount(static_cast<int>(rows.size()));
    const int columns = table->columnCount();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        const QStringList& cells = rows[row];
        const int r = static_cast<int>(row);
        for (int column = 0; column < columns; ++column) {
            QTableWidgetItem* item = table->item(r, column);
            if (column >= cells.size()) {
                if (item != nullptr) {
                    delete table->takeItem(r, column);
                }
            } else if (item == nullptr) {
                table->setItem(r, column, new QTableWidgetItem(cells[column]));
            } else if (item->text() != cells[column]) {
                item->setText(cells[column]);
            }
        }
    }
}

} // namespace zorvan::planning_ui
