#pragma once

#include "core/json.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QTableView;
class QWidget;

namespace zorvan {

class StoryboardShotListModel;

// The shot list of the step-7 page: a row per unit of the shown episode with its event, length and
// advisories, its check box for the batch actions, and the selected row (the rows are a
// StoryboardShotListModel: a refill of the same units keeps them and reports only what changed, so that
// only that is painted again). It tells the page when the selection or a check box changed; the page
// decides what a selected shot shows.
class StoryboardShotList : public QObject {
    Q_OBJECT
public:
    // (episode index, unit index) of a unit.
    using UnitKey = std::pair<long long, long long>;

    explicit StoryboardShotList(QObject* parent);

    // The table, made in `parent`.
    QTableView* build_table(QWidget* parent);
    QTableView* table() const { return table_; }

    // Readies a fill with `units` of episode `episode_index`: true when the rows show the same units in the
    // same order and are kept (their selection is cleared), else the rows are removed.
    bool begin_fill(const std::vector<const Json*>& units, long long episode_index);
    // Fills the rows (`kept`: as begin_fill answered); a unit is checked when `ticked` holds it.
    void fill(const std::vector<const Json*>& shown, long long episode_index, const std::set<UnitKey>& ticked,
              bool kept);

    int row_count() const;
    int current_row() const;
    // The unit of `row` (null when the row has none).
    Json unit_at(int row) const;
    // Selects `row`; `quietly`: without telling the page.
    void select_row(int row, bool quietly = false);
    // Selects the row of a unit; false when the list has none.
    bool select_unit(long long unit_index);
    // Highlights the first row whose unit `which` accepts, without telling the page.
    void highlight_unit(const std::function<bool(const Json&)>& which);
    // Lets `change` edit the units of the rows in turn until it answers true for one; that row keeps the
    // edited unit.
    void update_unit(const std::function<bool(Json&)>& change);
    // The units whose check boxes are ticked, in row order.
    std::vector<Json> checked_units() const;
    void set_all_checked(bool ticked);
    int scroll() const;
    void set_scroll(int value);
    // The list's least height: three rows with the header folded, else one whole row.
    void fit_list(bool header_collapsed);

signals:
    void selection_changed();
    void unit_check_changed(const Json& unit, bool checked);

private:
    QTableView* table_ = nullptr;
    StoryboardShotListModel* model_ = nullptr;
    // Set while the list changes its rows or selection itself: the page hears nothing of it.
    bool quiet_ = false;
};

} // namespace zorvan
