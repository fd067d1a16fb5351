/*
 * Paints a vertical gradient from the fully transparent panel colour to the solid one, and lets
 * mouse events pass through to what lies under it.
 */
#include "ui/shell/widgets/bottom_fade.h"

#include "ui/shell/theme.h"

#include <QLinearGradient>
#include <QPainter>

namespace zorvan {

BottomFade::BottomFade(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    hide();
}

void BottomFade::paintEvent(QPaintEvent*) {
    const QColor panel = theme::painted_color("background", QColor(0xff, 0xff, 0xff));
    QColor clear = panel;
    clear.setAlpha(0);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0.0, clear);
    // At a height of 16 the ramp ends at 12, so the last 4 pixels are solid panel.
    gradient.setColorAt(0.75, panel);
    QPainter(this).fillRect(rect(), gradient);
}

} // namespace zorvan
