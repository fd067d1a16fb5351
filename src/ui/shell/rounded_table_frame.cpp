/*
 * Draws a rounded, one pixel border around a table view and restyles the table to sit inside it.
 * The constructor removes the table's own frame and puts it in a layout whose margin leaves the
 * border uncovered; paintEvent then draws the fill and the outline beneath the table.
 */
#include "ui/shell/rounded_table_frame.h"

#include "ui/shell/theme.h"

#include <QHeaderView>
#include <QPainter>
#include <QTableView>
#include <QVBoxLayout>

namespace zorvan {

RoundedTableFrame::RoundedTableFrame(QTableView* table, QWidget* parent) : QFrame(parent), table_(table) {
    setObjectName(QStringLiteral("roundedTableFrame"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QFrame#roundedTableFrame { background: transparent; border: none; }"));
    auto* layout = new QVBoxLayout(this);
    // The one pixel margin keeps the table off the painted outline, and the table's 11px corner
    // radius is RADIUS minus that pixel.
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);

    table->setFrameShape(QFrame::NoFrame);
    table->setShowGrid(true);
    table->verticalHeader()->hide();
    if (QStyle* fusion = theme::fusion_style()) {
        table->setStyle(fusion);
    }
    table->setStyleSheet(QStringLiteral(
        "QTableView { background: #ffffff; border: none; border-radius: 11px; gridline-color: #eef0f4; }"
        "QHeaderView::section { background: #f4f7fa; color: #344054; border: none;"
        " border-bottom: 1px solid #d9e0e8; padding: 8px 10px; font-weight: 600; }"
        "QTableCornerButton::section { background: #f4f7fa; border: none; }"
        "QTableView::item { padding: 6px 8px; }"));
    layout->addWidget(table);
}

void RoundedTableFrame::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPen pen(theme::painted_color("border", QColor(0xb9, 0xc3, 0xd0)));
        pen.setWidthF(1.0);
        painter.setPen(pen);
        painter.setBrush(theme::painted_color("background", QColor(0xff, 0xff, 0xff)));
        // The pen is centred on its path, so the half pixel inset keeps the stroke inside the
        // widget: at width 100 the path runs from 0.5 to 99.5.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), RADIUS, RADIUS);
    }
    QFrame::paintEvent(event);
}

} // namespace zorvan
