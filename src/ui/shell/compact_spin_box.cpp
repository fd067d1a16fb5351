/*
 * Builds a fixed-height spin box that hides the style's step buttons and lays two small painted
 * push buttons over its right edge. A click on either goes to stepUp or stepDown, so the range and
 * step size stay QSpinBox's own. The buttons are plain children outside any layout, so resizeEvent
 * has to place them again at each new size.
 */
#include "ui/shell/compact_spin_box.h"
#include "ui/shell/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace zorvan {

SpinArrowButton::SpinArrowButton(Direction direction, QWidget* parent)
    : QPushButton(parent), direction_(direction) {
    setFixedSize(16, 11);
    setCursor(Qt::PointingHandCursor);
    // Without focus of its own, an arrow leaves the keyboard focus where it was when clicked.
    setFocusPolicy(Qt::NoFocus);
    // Holding the arrow down repeats clicked, and so keeps stepping the value.
    setAutoRepeat(true);
    setAutoDefault(false);
    setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; padding: 0px;"
                                 " min-height: 0px; min-width: 0px; }"));
}

void SpinArrowButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::painted_color("color", QColor(0x66, 0x70, 0x85)));
    const qreal w = width();
    const qreal h = height();
    QPainterPath path;
    if (direction_ == Direction::Up) {
        // The corners are fractions of the button's size: at 16 x 11 the tip lies at (8, 3.08) and
        // the base runs from x 3.52 to 12.48 at y 7.92.
        path.moveTo(0.5 * w, 0.28 * h);
        path.lineTo(0.78 * w, 0.72 * h);
        path.lineTo(0.22 * w, 0.72 * h);
    } else {
        path.moveTo(0.5 * w, 0.72 * h);
        path.lineTo(0.78 * w, 0.28 * h);
        path.lineTo(0.22 * w, 0.28 * h);
    }
    path.closeSubpath();
    painter.drawPath(path);
}

CompactSpinBox::CompactSpinBox(QWidget* parent) : QSpinBox(parent) {
    setObjectName(QStringLiteral("compactSpinBox"));
    setButtonSymbols(QAbstractSpinBox::NoButtons);
    setAlignment(Qt::AlignCenter);
    setFixedHeight(30);
    setMinimumWidth(72);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setStyleSheet(QStringLiteral("QSpinBox { min-height: 30px; max-height: 30px; padding: 0px 18px 0px 6px;"
                                 " border-radius: 8px; background: #ffffff; color: #344054;"
                                 " border: 1px solid #c3cbd6; }"));
    up_ = new SpinArrowButton(SpinArrowButton::Direction::Up, this);
    down_ = new SpinArrowButton(SpinArrowButton::Direction::Down, this);
    connect(up_, &QPushButton::clicked, this, [this] { stepUp(); });
    connect(down_, &QPushButton::clicked, this, [this] { stepDown(); });
}

QSize CompactSpinBox::sizeHint() const {
    return QSize(88, 30);
}

void CompactSpinBox::resizeEvent(QResizeEvent* event) {
    QSpinBox::resizeEvent(event);
    // 18 is the arrow's width of 16 plus a 2 px gap, and matches the right padding in the style
    // sheet. 13 is its height of 11 plus the same gap: in a 30 px box the lower arrow starts at y
    // 17.
    up_->move(width() - 18, 2);
    down_->move(width() - 18, height() - 13);
}

} // namespace zorvan
