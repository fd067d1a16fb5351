#pragma once

#include "core/json.h"

#include <QAbstractTableModel>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace zorvan {

// The rows of the step-7 asset list: per binding of the shown shot that passes the folder filter, its
// 图N reference, type, name, use, story state and preparation state (the last four also as their tips,
// as a narrow panel may cut them). A row refers to its binding by position in the shot's asset_bindings,
// so that two equal bindings stay apart, and holds no copy of it. A refill with the same bindings of the
// same shot keeps the rows and reports each row whose texts changed in one change; anything else
// replaces the rows.
class StoryboardAssetListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // (episode index, unit index) of a shot.
    using UnitKey = std::pair<long long, long long>;
    static constexpr int COLUMNS = 6;

    explicit StoryboardAssetListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Shows the bindings of `unit` at `positions` (in display order) that pass `filter` ("" for all,
    // "type:X" for one asset type, "name:X" for one scene), `unit_key` naming the shot. True when the rows
    // were kept (only what read differently was changed).
    bool fill(const Json& unit, const std::vector<std::size_t>& positions, const QString& filter,
              std::optional<UnitKey> unit_key);
    // Removes every row.
    void clear();

    // The position in the shot's asset_bindings of the binding a row shows (nothing for no row).
    std::optional<std::size_t> position(int row) const;

private:
    struct Row {
        std::size_t position = 0;
        std::array<QString, COLUMNS> cells;
    };

    std::vector<Row> rows_;
    // The shot whose bindings the rows show (none while the list is empty).
    std::optional<UnitKey> rows_unit_;
};

} // namespace zorvan
