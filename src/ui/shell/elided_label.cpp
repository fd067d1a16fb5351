/*
 * Paints a shortened copy of a label's text while the stored text stays whole. The cut is worked
 * out from the current width at each paint, so a resize leaves nothing to update.
 */
#include "ui/shell/elided_label.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>

namespace zorvan {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidedLabel::set_full_text(const QString& text) {
    setText(text);
    setToolTip(text);
}

QRect ElidedLabel::text_area() const {
    return contentsRect().adjusted(margin(), margin(), -margin(), -margin());
}

QString ElidedLabel::shown_text() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, text_area().width());
}

// The width asks for the ellipsis and margins alone, which lets a layout squeeze the label far
// below its full text.
QSize ElidedLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + margins.left() + margins.right() +
                2 * margin(),
            QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent* /*event*/) {
    // QLabel's own painting is not called, since it would draw the whole text; the frame is
    // therefore drawn here.
    QPainter painter(this);
    drawFrame(&painter);
    style()->drawItemText(&painter, text_area(), QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), shown_text(), foregroundRole());
}

} // namespace zorvan
