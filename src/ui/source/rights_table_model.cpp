/*
 * Backs the rights table with a vector of rows, each holding two chapter numbers as typed text and
 * two permissions as codes. data() turns a code into its label on the way out, and setData() turns
 * a label back into its code on the way in. Adding, removing and replacing rows is wrapped in Qt's
 * begin and end calls, so attached views stay in step. row_keys() gives a plain text picture of
 * the rows that a caller can hold against an earlier one.
 */
#include "ui/source/rights_table_model.h"

#include "ui/source/permission_options.h"

namespace zorvan {

namespace {

// A column other than the adaptation one gets the reference choices, so callers first make sure
// they have a permission column.
const std::vector<PermissionOption>& rights_options_of(int column) {
    return column == RightsTableModel::COLUMN_ADAPTATION ? ADAPTATION_OPTIONS() : REFERENCE_OPTIONS();
}

} // namespace

RightsTableModel::RightsTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int RightsTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and a cell has no rows below it.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int RightsTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant RightsTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (index.column()) {
    case COLUMN_START:
    case COLUMN_END:
        if (role == Qt::DisplayRole || role == Qt::EditRole) {
            return index.column() == COLUMN_START ? row.start : row.end;
        }
        return {};
    case COLUMN_ADAPTATION:
    case COLUMN_REFERENCE: {
        const QString& code = index.column() == COLUMN_ADAPTATION ? row.adaptation : row.reference;
        if (role == Qt::UserRole) {
            return code;
        }
        if (role == Qt::DisplayRole || role == Qt::EditRole) {
            return permission_label(rights_options_of(index.column()), code);
        }
        return {};
    }
    default:
        return {};
    }
}

QVariant RightsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    static const QStringList titles = {QStringLiteral("起始章"), QStringLiteral("结束章"),
                                       QStringLiteral("改编权限"), QStringLiteral("参考权限")};
    return section >= 0 && section < titles.size() ? titles[section] : QVariant();
}

Qt::ItemFlags RightsTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable;
}

bool RightsTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.row() >= rowCount()) {
        return false;
    }
    Row& row = rows_[static_cast<std::size_t>(index.row())];
    const QString text = value.toString();
    QString* cell = nullptr;
    // Right as it is for chapter text and for a code in the user role; a label is replaced by its
    // code below.
    QString stored = text;
    switch (index.column()) {
    case COLUMN_START:
    case COLUMN_END:
        if (role != Qt::DisplayRole && role != Qt::EditRole) {
            return false;
        }
        cell = index.column() == COLUMN_START ? &row.start : &row.end;
        break;
    case COLUMN_ADAPTATION:
    case COLUMN_REFERENCE:
        cell = index.column() == COLUMN_ADAPTATION ? &row.adaptation : &row.reference;
        if (role == Qt::DisplayRole || role == Qt::EditRole) {
            // A label names its code; any other text is no choice and changes nothing.
            stored.clear();
            for (const auto& option : rights_options_of(index.column())) {
                if (text == QString::fromUtf8(option.label)) {
                    stored = QString::fromLatin1(option.code);
                }
            }
            if (stored.isEmpty()) {
                return false;
            }
        } else if (role != Qt::UserRole) {
            return false;
        }
        break;
    default:
        return false;
    }
    // An equal value still counts as success but emits nothing. When a cell's code and then its
    // label are written for the same choice, the second write finds the code in place and stays
    // silent.
    if (*cell != stored) {
        *cell = stored;
        emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole, Qt::UserRole});
    }
    return true;
}

bool RightsTableModel::removeRows(int row, int count, const QModelIndex& parent) {
    // With 3 rows, row 2 and count 2 reach 4 and are refused before any view is told.
    if (parent.isValid() || row < 0 || count <= 0 || row + count > rowCount()) {
        return false;
    }
    // Qt wants the last row inclusive: row 1 with count 2 announces rows 1 to 2.
    beginRemoveRows(QModelIndex(), row, row + count - 1);
    rows_.erase(rows_.begin() + row, rows_.begin() + row + count);
    endRemoveRows();
    return true;
}

void RightsTableModel::set_rows(std::vector<Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void RightsTableModel::append_row(Row row) {
    const int at = rowCount();
    beginInsertRows(QModelIndex(), at, at);
    rows_.push_back(std::move(row));
    endInsertRows();
}

QStringList RightsTableModel::row_keys() const {
    QStringList keys;
    for (const Row& row : rows_) {
        // Chapters are trimmed, so " 3" and "3" give the same key and a stray blank is no edit.
        // Row order counts.
        keys << QStringList{row.start.trimmed(), row.end.trimmed(), row.adaptation, row.reference}.join(
            QLatin1Char('\t'));
    }
    return keys;
}

} // namespace zorvan
