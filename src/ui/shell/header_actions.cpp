/*
 * Draws two line icons with QPainter and puts them on a small bar of header buttons. Each button
 * has its icon drawn once, in its constructor. The bar creates both buttons, passes their clicks
 * on as its own signals and styles them, so a page needs to connect only to the bar.
 */
#include "ui/shell/header_actions.h"
#include "ui/shell/theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <numbers>

namespace zorvan {

QIcon _line_icon(const QString& kind, const QColor& colour, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(colour);
    pen.setWidthF(1.7);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);

    // The inset keeps the 1.7 px pen strokes inside the pixmap: at size 18 the box is 13.6 px
    // square, from 2.2 to 15.8. Only this box follows the size; most offsets below are fixed
    // pixels.
    const QRectF box(2.2, 2.2, size - 4.4, size - 4.4);
    const qreal left = box.left();
    const qreal top = box.top();
    const qreal bottom = box.bottom();
    const QPointF centre = box.center();

    if (kind == QLatin1String("announcement")) {
        QPainterPath horn;
        horn.moveTo(left + 3.2, centre.y() - 2.4);
        horn.lineTo(left + 8.4, top + 1.6);
        horn.lineTo(left + 8.4, bottom - 1.6);
        horn.lineTo(left + 3.2, centre.y() + 2.4);
        horn.closeSubpath();
        painter.drawPath(horn);
        painter.drawRoundedRect(QRectF(left, centre.y() - 2.4, 3.4, 4.8), 1.2, 1.2);
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock.
        // This arc starts at 50 degrees and spans 80, so its middle is at the top of its
        // rectangle.
        painter.drawArc(QRectF(left + 9.2, top + 2.6, 5.2, 8.8), 50 * 16, 80 * 16);
    } else {
        painter.drawEllipse(centre, 3.1, 3.1);
        painter.drawEllipse(centre, 1.3, 1.3);
        // At size 18 the radius is 6.8 - 0.6 = 6.2, so outer becomes 6 and inner, from 3.8,
        // becomes 3: each tooth runs from 3 to 6 px off the centre.
        const qreal radius = box.width() / 2.0 - 0.6;
        const int outer = static_cast<int>(std::trunc(radius));
        const int inner = static_cast<int>(std::trunc(radius - 2.4));
        for (int tooth = 0; tooth < 8; ++tooth) {
            // Eight teeth stand 45 degrees apart. Because y grows downwards, the negated cosine
            // points tooth 0 straight up, and tooth 2, at 90 degrees, points right.
            const qreal angle = tooth * std::numbers::pi / 4.0;
            const qreal dx = std::sin(angle);
            const qreal dy = -std::cos(angle);
            painter.drawLine(QPointF(centre.x() + dx * outer, centre.y() + dy * outer),
                             QPointF(centre.x() + dx * inner, centre.y() + dy * inner));
        }
    }
    // Painting must end before the icon takes the pixmap, which should not be copied while a
    // painter is active on it.
    painter.end();
    return QIcon(pixmap);
}

HeaderIconButton::HeaderIconButton(const QString& kind, const QString& tooltip, QWidget* parent)
    : QPushButton(parent), kind_(kind) {
    setObjectName(QStringLiteral("headerIconButton"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(30, 30);
    setToolTip(tooltip);
    // The colour is fixed into the pixmap here, so a later colour change needs a newly drawn icon.
    setIcon(_line_icon(kind, theme::painted_color("color", QColor(0x47, 0x54, 0x67))));
    setIconSize(QSize(17, 17));
    setAutoDefault(false);
}

HeaderActionsBar::HeaderActionsBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("headerActionsBar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    announcement_button_ =
        new HeaderIconButton(QStringLiteral("announcement"), QStringLiteral("系统公告"), this);
    settings_button_ = new HeaderIconButton(QStringLiteral("settings"), QStringLiteral("软件设置"), this);
    layout->addWidget(announcement_button_);
    layout->addWidget(settings_button_);
    connect(announcement_button_, &QPushButton::clicked, this, &HeaderActionsBar::announcement_clicked);
    connect(settings_button_, &QPushButton::clicked, this, &HeaderActionsBar::settings_clicked);
    // The selectors match the object name set in HeaderIconButton's constructor; changing it in
    // one place only would lose the border and hover look.
    setStyleSheet(QStringLiteral(
        "QPushButton#headerIconButton { background: #ffffff; border: 1px solid #b8c2cf; border-radius: 8px; }"
        "QPushButton#headerIconButton:hover { background: #eef4ff; border: 1px solid #7098d7; }"));
}

} // namespace zorvan
