/*
 * Draws checkable item-view cells with the check box separate from the rest of the item, and
 * toggles the check state by mouse or key. Painting and mouse handling both take the box from
 * check_rect, using an option filled by initStyleOption, so the area that reacts is the area
 * drawn. A toggle is written to the model under CheckStateRole.
 */
#include "ui/shell/check_item_delegate.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

namespace zorvan {

namespace {

// An option need not carry a widget; the application's style then supplies the metrics and
// drawing.
const QStyle* style_of(const QStyleOptionViewItem& option) {
    return option.widget != nullptr ? option.widget->style() : QApplication::style();
}

int item_margin(const QStyleOptionViewItem& option) {
    return style_of(option)->pixelMetric(QStyle::PM_FocusFrameHMargin, &option, option.widget) + 1;
}

} // namespace

// Places the box one margin in from the left and centres it vertically: a 16 pixel box in a 30
// pixel row starts 7 pixels down. visualRect mirrors it for right-to-left: in a cell spanning x 0
// to 99, a box at 3 to 18 moves to 81 to 96.
QRect CheckItemDelegate::check_rect(const QStyleOptionViewItem& option) {
    const QStyle* style = style_of(option);
    const int width = style->pixelMetric(QStyle::PM_IndicatorWidth, &option, option.widget);
    const int height = style->pixelMetric(QStyle::PM_IndicatorHeight, &option, option.widget);
    const QRect box(option.rect.left() + item_margin(option),
                    option.rect.top() + (option.rect.height() - height) / 2, width, height);
    return QStyle::visualRect(option.direction, option.rect, box);
}

void CheckItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyleOptionViewItem item(option);
    initStyleOption(&item, index);
    if (!item.features.testFlag(QStyleOptionViewItem::HasCheckIndicator)) {
        // Gets the untouched option, because the base class fills in its own copy.
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QStyle* style = style_of(item);
    const QRect box = check_rect(item);
    // The whole cell's background first, then the rest of the item beside the box, then the box.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &item, painter, item.widget);
    QStyleOptionViewItem rest(item);
    // Without this flag the style neither draws a second box nor reserves room for one.
    rest.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    const int margin = item_margin(item);
    if (item.direction == Qt::RightToLeft) {
        rest.rect.setRight(box.left() - 1 - margin);
    } else {
        // QRect::right() is the last pixel inside the box, hence the extra 1: a box ending at 18
        // with a margin of 3 lets the rest start at 22.
        rest.rect.setLeft(box.right() + 1 + margin);
    }
    style->drawControl(QStyle::CE_ItemViewItem, &rest, painter, item.widget);
    QStyleOptionViewItem check(item);
    check.rect = box;
    // The focus mark belongs to the item drawn above, not to the box.
    check.state &= ~QStyle::State_HasFocus;
    // The style primitive picks the mark from these state flags, so the check state is translated
    // into them.
    switch (item.checkState) {
    case Qt::Unchecked:
        check.state |= QStyle::State_Off;
        break;
    case Qt::PartiallyChecked:
        check.state |= QStyle::State_NoChange;
        break;
    case Qt::Checked:
        check.state |= QStyle::State_On;
        break;
    }
    // The style outlines the box in a darkened window colour: on a dark base that outline all but
    // vanishes, so there it is drawn from a light grey instead.
    if (check.palette.color(QPalette::Base).lightness() < 128) {
        check.palette.setColor(QPalette::Window, QColor(0x8a, 0x96, 0xa8));
    }
    style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &check, painter, item.widget);
}

bool CheckItemDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                    const QStyleOptionViewItem& option, const QModelIndex& index) {
    // Items that are not checkable, are disabled or have no check value keep the base class's
    // handling.
    const Qt::ItemFlags flags = model->flags(index);
    const QVariant value = index.data(Qt::CheckStateRole);
    if (!flags.testFlag(Qt::ItemIsUserCheckable) || !flags.testFlag(Qt::ItemIsEnabled) || !value.isValid()) {
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        QStyleOptionViewItem item(option);
        initStyleOption(&item, index);
        if (mouse->button() != Qt::LeftButton || !check_rect(item).contains(mouse->position().toPoint())) {
            // Reporting the event as unhandled leaves clicks beside the box, and those of other
            // buttons, to the view.
            return false;
        }
        // The press and a double click on the box are taken, so that they neither select nor edit.
        if (event->type() != QEvent::MouseButtonRelease) {
            return true;
        }
        break;
    }
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Space && key != Qt::Key_Select) {
            return false;
        }
        break;
    }
    default:
        return false;
    }
    auto state = static_cast<Qt::CheckState>(value.toInt());
    if (flags.testFlag(Qt::ItemIsUserTristate)) {
        // Cycles in enum order: unchecked 0, partially checked 1, checked 2, then back to 0.
        state = static_cast<Qt::CheckState>((state + 1) % 3);
    } else {
        // Without the tristate flag, a partially checked item becomes checked.
        state = state == Qt::Checked ? Qt::Unchecked : Qt::Checked;
    }
    // The model has the last word: false comes back when it refuses the change.
    return model->setData(index, state, Qt::CheckStateRole);
}

} // namespace zorvan
