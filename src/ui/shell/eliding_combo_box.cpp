/*
 * Paints a closed combo box with its text shortened to fit the edit field. The public shown_text
 * builds a fresh style option, while paintEvent passes its own, so both get the same string from
 * one calculation.
 */
#include "ui/shell/eliding_combo_box.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace zorvan {

QString ElidingComboBox::shown_text() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return shown_text(option);
}

QString ElidingComboBox::shown_text(const QStyleOptionComboBox& option) const {
    QString text = option.currentText;
    if (currentIndex() < 0 && !placeholderText().isEmpty()) {
        text = placeholderText();
    }
    QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    if (!option.currentIcon.isNull()) {
        // The icon shares the field with the text: a 16 px wide icon takes 20 px from the room
        // left for it.
        field.setLeft(field.left() + option.iconSize.width() + 4);
    }
    // The style draws the label one pixel in from either side of the field.
    return fontMetrics().elidedText(text, Qt::ElideRight, std::max(0, field.width() - 2));
}

void ElidingComboBox::paintEvent(QPaintEvent* event) {
    // An editable box shows its text in a line edit, so the base class paints it.
    if (isEditable()) {
        QComboBox::paintEvent(event);
        return;
    }
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (currentIndex() < 0 && !placeholderText().isEmpty()) {
        option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
    }
    // Only the option's copy of the text is shortened; the item and currentText() keep the full
    // one.
    option.currentText = shown_text(option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

} // namespace zorvan
