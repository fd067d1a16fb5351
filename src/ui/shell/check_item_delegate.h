#pragma once

#include <QStyledItemDelegate>

namespace zorvan {

// Draws an item's check box and takes its clicks on one and the same rectangle. Under the program's
// style sheet (item padding) the toolkit draws the box at the style's own place but hit-tests it at the
// padded one, several pixels to the right, so that a click on the drawn box missed it.
class CheckItemDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Where the box of the item is drawn and clicked, in the view's viewport coordinates; `option` is the
    // item's option (its rect, direction and widget).
    static QRect check_rect(const QStyleOptionViewItem& option);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
};

} // namespace zorvan
