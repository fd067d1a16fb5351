#pragma once

#include <QString>
#include <QStyledItemDelegate>

#include <functional>
#include <utility>
#include <vector>

namespace zorvan {

// Cell editors that fill their cell exactly: the application's control sheet gives combo boxes and line
// edits a height and padding that would spill over the row. A column with choices is edited through a
// list of them only, so the label shown (display role) and the code stored under it (user role) can never
// disagree.
class CellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // (label, code) pairs in display order.
    using Choices = std::vector<std::pair<QString, QString>>;
    // The choices of a column; empty for a column edited as text.
    using ChoicesOfColumn = std::function<Choices(int column)>;

    explicit CellDelegate(ChoicesOfColumn choices, QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

private:
    ChoicesOfColumn choices_;
};

} // namespace zorvan
