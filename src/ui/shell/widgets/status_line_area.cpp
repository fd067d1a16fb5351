#include "ui/shell/widgets/status_line_area.h"

#include <QLabel>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStringList>

#include <algorithm>

namespace zorvan {

StatusLineArea::StatusLineArea(QLabel* label, const QString& object_name, QWidget* parent)
    : QScrollArea(parent), label_(label) {
    setObjectName(object_name);
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setStyleSheet(
        QStringLiteral("QScrollArea#%1 { background: transparent; border: none; }").arg(object_name));
    setWidget(label);
    viewport()->setAutoFillBackground(false);
    label->setAutoFillBackground(false);
}

QSize StatusLineArea::sizeHint() const {
    // The width the label gets once the scroll bar, if any, has taken its share.
    const int width = std::max(1, viewport()->width() - verticalScrollBar()->sizeHint().width());
    const int wanted = label_->heightForWidth(width);
    return {QScrollArea::sizeHint().width(), std::clamp(wanted, lines_height(1), lines_height(MAX_LINES))};
}

QSize StatusLineArea::minimumSizeHint() const {
    return {QScrollArea::minimumSizeHint().width(), sizeHint().height()};
}

void StatusLineArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    if (event->oldSize().width() != event->size().width()) {
        updateGeometry();
    }
}

// The height of `count` lines as the label lays them out. Chinese lines are taller than the font's own
// line spacing (their glyphs come from a fallback font), so measure lines of Chinese text.
int StatusLineArea::lines_height(int count) const {
    QStringList lines;
    for (int i = 0; i < count; ++i) {
        lines << QStringLiteral("原A");
    }
    return label_->fontMetrics()
        .boundingRect(QRect(0, 0, 10000, 10000), Qt::AlignLeft | Qt::TextWordWrap,
                      lines.join(QLatin1Char('\n')))
        .height();
}

} // namespace zorvan
