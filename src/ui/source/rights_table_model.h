#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>

#include <vector>

namespace zorvan {

// The rights ranges as the step-1 table edits them: chapter numbers as typed (checked when saved) and the
// permission codes, shown by their labels. The user role of a permission cell is its code.
class RightsTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { COLUMN_START = 0, COLUMN_END, COLUMN_ADAPTATION, COLUMN_REFERENCE, COLUMN_COUNT };

    struct Row {
        QString start;
        QString end;
        QString adaptation;
        QString reference;
    };

    explicit RightsTableModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Chapter cells take any text; a permission cell takes a code (user role) or one of its labels.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

    const std::vector<Row>& rows() const { return rows_; }
    void set_rows(std::vector<Row> rows);
    void append_row(Row row);
    // One text per row (trimmed chapters and codes), to tell an unsaved edit.
    QStringList row_keys() const;

private:
    std::vector<Row> rows_;
};

} // namespace zorvan
