/*
 * Arranges items in rows that wrap at the available width. One routine, do_layout, serves both
 * questions Qt asks: heightForWidth runs it as a trial that moves nothing, and setGeometry runs it
 * to place the items. Sharing the loop keeps the promised height equal to the height used at the
 * same width.
 */
#include "ui/shell/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace zorvan {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

// The layout owns its items, as Qt's own layouts do.
FlowLayout::~FlowLayout() {
    // takeAt returns null once the list is empty, which ends the loop.
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

int FlowLayout::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const {
    return {};
}

bool FlowLayout::hasHeightForWidth() const {
    return true;
}

int FlowLayout::heightForWidth(int width) const {
    return do_layout(QRect(0, 0, width, 0), true);
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_) {
        // The minimum is the largest single item and not a whole row, so the layout can shrink
        // until each line holds one item.
        size = size.expandedTo(item->minimumSize());
    }
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const {
    return minimumSize();
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    do_layout(rect, false);
}

int FlowLayout::do_layout(const QRect& rect, bool test_only) const {
    const QMargins margins = contentsMargins();
    const QRect area = rect.marginsRemoved(margins);
    const int gap = spacing();
    int x = area.x();
    int y = area.y();
    int line_height = 0;
    for (QLayoutItem* item : items_) {
        if (QWidget* widget = item->widget(); widget != nullptr && widget->isHidden()) {
            continue;
        }
        const QSize hint = item->sizeHint();
        // A line with nothing on it yet never wraps, so an item wider than the area still gets
        // placed. In a width of 200 with a gap of 8, items of 90, 90 and 60 start at 0 and 98; the
        // third would end at 256 and moves to the next line.
        if (line_height > 0 && x + hint.width() > area.x() + area.width()) {
            x = area.x();
            y = y + line_height + gap;
            line_height = 0;
        }
        if (!test_only) {
            item->setGeometry(QRect(QPoint(x, y), hint));
        }
        x += hint.width() + gap;
        line_height = std::max(line_height, hint.height());
    }
    // y already includes the top margin, so only the last line and the bottom margin are added.
    // With no visible items the result is the two margins.
    return y + line_height - rect.y() + margins.bottom();
}

} // namespace zorvan
