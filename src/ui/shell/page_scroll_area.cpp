#include "ui/shell/page_scroll_area.h"

#include <QEvent>
#include <QFocusEvent>
#include <QLayout>
#include <QScrollBar>
#include <QStackedWidget>

#include <algorithm>

namespace zorvan {

void QuietFocusScrollArea::focusInEvent(QFocusEvent* event) {
    event->accept();
}

void QuietFocusScrollArea::focusOutEvent(QFocusEvent* event) {
    event->accept();
}

PageScrollArea::PageScrollArea(QStackedWidget* stack, QWidget* parent)
    : QuietFocusScrollArea(parent), stack_(stack) {
    setObjectName(QStringLiteral("pageScrollArea"));
    setFrameShape(QFrame::NoFrame);
    // Sized here: QScrollArea's resizable mode would hold a page with wrapped texts at its preferred height
    // (taller than the window) instead of its minimum.
    setWidgetResizable(false);
    setWidget(stack); // also routes the stack's events through eventFilter below
    // The window's surface shows through, in either theme.
    viewport()->setAutoFillBackground(false);
    stack->setAutoFillBackground(false);
    connect(stack, &QStackedWidget::currentChanged, this, [this] { fit_stack(); });
}

QSize PageScrollArea::needed_size(int width) const {
    const QWidget* page = stack_->currentWidget();
    if (page == nullptr) {
        return {0, 0};
    }
    const QSize hint = page->minimumSizeHint();
    const int min_width = std::max(page->minimumWidth(), hint.width());
    const int at = std::max(width, min_width);
    int height = hint.height();
    if (const QLayout* layout = page->layout(); layout != nullptr && layout->hasHeightForWidth()) {
        // Every part at its minimum, wrapped texts at their full height for the width.
        height = layout->totalMinimumHeightForWidth(at);
    }
    return {min_width, std::max(height, page->minimumHeight())};
}

void PageScrollArea::fit_stack() {
    if (fitting_) {
        return;
    }
    fitting_ = true;
    const QSize room = maximumViewportSize();
    const int bar_width = verticalScrollBar()->sizeHint().width();
    const int bar_height = horizontalScrollBar()->sizeHint().height();
    // A scroll bar takes room from the other direction: settle which bars show first.
    bool down = false;
    bool across = false;
    QSize size = room;
    for (int pass = 0; pass < 3; ++pass) {
        const QSize view(room.width() - (down ? bar_width : 0), room.height() - (across ? bar_height : 0));
        const QSize needed = needed_size(view.width());
        size = view.expandedTo(needed);
        const bool needs_down = size.height() > view.height();
        const bool needs_across = size.width() > view.width();
        if (needs_down == down && needs_across == across) {
            break;
        }
        down = needs_down;
        across = needs_across;
    }
    if (stack_->size() != size) {
        stack_->resize(size);
    }
    fitting_ = false;
}

bool PageScrollArea::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Resize) {
        fit_stack();
    }
    return QScrollArea::viewportEvent(event);
}

bool PageScrollArea::eventFilter(QObject* watched, QEvent* event) {
    // A page that changed what it needs (a panel shown, a text rewrapped) asks its stack for a new layout.
    if (watched == stack_ && event->type() == QEvent::LayoutRequest) {
        fit_stack();
    }
    return QScrollArea::eventFilter(watched, event);
}

} // namespace zorvan
