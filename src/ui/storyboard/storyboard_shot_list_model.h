#pragma once

#include "core/json.h"

#include <QAbstractTableModel>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace zorvan {

// The rows of the step-7 shot list: per unit of the shown episode its label, event, length and state
// (the state's tooltip lists its advisories), its check box, and the unit itself under the unit role of
// the first column. A refill with the same units in the same order keeps the rows and reports only the
// cells that read differently; other units replace the rows.
class StoryboardShotListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using UnitKey = std::pair<long long, long long>;
    static constexpr int COLUMNS = 4;

    explicit StoryboardShotListModel(QObject* parent = nullptr);

    // The label of one quality advisory (a mapping by its code, anything else as its own text).
    static QString friendly_advisory(const Json& advisory);
    static std::size_t advisory_count(const Json& unit);
    // The unit's advisories as the list of what can be improved (the first `limit` of them).
    static QString advisory_summary(const Json& unit, std::optional<int> limit = std::nullopt);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // The check box of the first column; the user's ticks are told through unit_check_changed.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // Whether the rows show `units` of episode `episode_index` in the same order.
    bool shows(const std::vector<const Json*>& units, long long episode_index) const;
    // Removes every row.
    void clear();
    // Shows `units` of episode `episode_index`: kept rows are given what differs, else the rows are made
    // anew; a unit is checked when `ticked` holds it. True when a measured column's text changed.
    bool set_units(const std::vector<const Json*>& units, long long episode_index,
                   const std::set<UnitKey>& ticked);

    const Json& unit(int row) const;
    // Gives `row` the unit `unit` (its texts stay as they are).
    void replace_unit(int row, Json unit);
    bool checked(int row) const;
    void set_all_checked(bool ticked);

signals:
    void unit_check_changed(const Json& unit, bool checked);

private:
    struct Row {
        Json unit;
        std::array<QString, COLUMNS> texts;
        QString status_tip;
        bool checked = false;
    };
    // The row of a unit; `with_unit` false leaves the row's copy of the unit empty.
    static Row row_of(const Json& unit, long long episode_index, const std::set<UnitKey>& ticked,
                      bool with_unit = true);

    std::vector<Row> rows_;
    // The episode whose units the rows show (0 before the first).
    long long episode_index_ = 0;
};

} // namespace zorvan
