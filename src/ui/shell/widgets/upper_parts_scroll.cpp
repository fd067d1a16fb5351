/*
 * Scrolls a column of widgets whose content size is worked out here. fit gives the content the
 * viewport's width and the larger of the needed height and the viewport's height; it runs when the
 * viewport is resized and when the content's layout asks for a new size. sizeHint reports the same
 * needed height to the outer layout, and place_fade follows the scroll bar.
 */
#include "ui/shell/widgets/upper_parts_scroll.h"

#include "ui/shell/widgets/bottom_fade.h"

#include <QEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace zorvan {

UpperPartsScroll::UpperPartsScroll(const QString& name_prefix, QWidget* parent) : QScrollArea(parent) {
    const QString area = name_prefix + QStringLiteral("ScrollArea");
    const QString viewport_name = name_prefix + QStringLiteral("ScrollViewport");
    const QString content_name = name_prefix + QStringLiteral("ScrollContent");
    setObjectName(area);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Sized here, not by QScrollArea: its resizable mode holds every part at its preferred height.
    setWidgetResizable(false);
    // Transparent over the body's panel, in either theme.
    viewport()->setObjectName(viewport_name);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QScrollArea#%1 { background: transparent; border: none; }"
                                 "QWidget#%2, QWidget#%3 { background: transparent; }")
                      .arg(area, viewport_name, content_name));
    auto* content = new QWidget();
    content->setObjectName(content_name);
    layout_ = new QVBoxLayout(content);
    // Room for the scroll bar on the right, the body's own margin when there is none.
    layout_->setContentsMargins(0, 0, 10, 0);
    setWidget(content); // also routes the content's events through eventFilter below
    content->setAutoFillBackground(false);
    // A child of the viewport, not of the content, so it stays at the bottom edge while the
    // content scrolls.
    fade_ = new BottomFade(viewport());
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { place_fade(); });
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { place_fade(); });
}

QSize UpperPartsScroll::sizeHint() const {
    // Measured without a scroll bar's width, since at this height none is needed.
    return {QScrollArea::sizeHint().width(), needed_height(width() - 2 * frameWidth())};
}

void UpperPartsScroll::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    if (event->oldSize().width() != event->size().width()) {
        updateGeometry(); // wrapped texts need another height at another width
    }
}

bool UpperPartsScroll::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Resize) {
        // Fitted before the base class handles the event, so that it sets the scroll range from
        // the new content size.
        fit();
        place_fade();
    }
    return QScrollArea::viewportEvent(event);
}

bool UpperPartsScroll::eventFilter(QObject* watched, QEvent* event) {
    // Posted when a part is shown, hidden or needs another size. Resizing the content in fit sends
    // no such request, so this does not loop.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) {
        fit();
        updateGeometry();
    }
    return QScrollArea::eventFilter(watched, event);
}

int UpperPartsScroll::needed_height(int width) const {
    int height = layout_->minimumSize().height();
    if (layout_->hasHeightForWidth()) {
        // With a minimum of 120 and wrapped texts that need 180 at this width, the result is 180.
        height = std::max(height, layout_->minimumHeightForWidth(width));
    }
    return height;
}

void UpperPartsScroll::fit() {
    if (QWidget* content = widget()) {
        const int width = viewport()->width();
        // In a viewport 200 high, parts that need 260 leave 60 to scroll, while parts that need
        // 150 are stretched to 200.
        content->resize(width, std::max(needed_height(width), viewport()->height()));
    }
}

void UpperPartsScroll::place_fade() {
    const QScrollBar* bar = verticalScrollBar();
    fade_->setGeometry(0, viewport()->height() - BottomFade::HEIGHT, viewport()->width(), BottomFade::HEIGHT);
    // With a range of 0 to 60 the fade shows up to 59 and goes at 60; with nothing to scroll both
    // values are 0 and it stays hidden.
    fade_->setVisible(bar->value() < bar->maximum());
    fade_->raise();
}

} // namespace zorvan
