/*
 * Edits table cells either through a combo box or through Qt's default editor, depending on
 * whether the cell's column has choices. createEditor decides once; the two data methods then tell
 * the cases apart by the editor's type.
 */
#include "ui/shell/widgets/cell_delegate.h"

#include <QComboBox>

#include <algorithm>

namespace zorvan {

CellDelegate::CellDelegate(ChoicesOfColumn choices, QObject* parent)
    : QStyledItemDelegate(parent), choices_(std::move(choices)) {}

QWidget* CellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    QWidget* editor = nullptr;
    // An empty std::function would throw when called, so a delegate without choices edits all its
    // columns with the default editor.
    const Choices choices = choices_ ? choices_(index.column()) : Choices();
    if (!choices.empty()) {
        auto* combo = new QComboBox(parent);
        for (const auto& [label, code] : choices) {
            combo->addItem(label, code);
        }
        editor = combo;
    } else {
        editor = QStyledItemDelegate::createEditor(parent, option, index);
    }
    // The base class may return no editor for a value type it cannot edit.
    if (editor != nullptr) {
        editor->setMinimumSize(0, 0);
        editor->setStyleSheet(QStringLiteral("QComboBox, QLineEdit { min-height: 0px; padding: 0px 6px;"
                                             " border-radius: 4px; }"));
    }
    return editor;
}

void CellDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                        const QModelIndex&) const {
    editor->setGeometry(option.rect);
}

void CellDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (combo == nullptr) {
        QStyledItemDelegate::setEditorData(editor, index);
        return;
    }
    const int found = combo->findData(index.data(Qt::UserRole).toString());
    // findData gives -1 for a code not in the list; the clamp to 0 then selects the first choice
    // instead of leaving the box blank.
    combo->setCurrentIndex(std::max(0, found));
}

void CellDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (combo == nullptr) {
        QStyledItemDelegate::setModelData(editor, model, index);
        return;
    }
    // The code goes first, so it is already in place when the label is set.
    model->setData(index, combo->currentData().toString(), Qt::UserRole);
    model->setData(index, combo->currentText(), Qt::DisplayRole);
}

} // namespace zorvan
