// The shot list of the step-7 page: its view, the selected row and the check boxes.
#include "ui/storyboard/storyboard_shot_list.h"

#include "ui/shell/check_item_delegate.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_panel_widgets.h"
#include "ui/storyboard/storyboard_shot_list_model.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>

namespace zorvan {

using storyboard_ui::member;
using storyboard_ui::whole;

namespace {

// Sets `flag` for its lifetime.
class Raised {
public:
    explicit Raised(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~Raised() { flag_ = was_; }
    Raised(const Raised&) = delete;
    Raised& operator=(const Raised&) = delete;

private:
    bool& flag_;
    bool was_;
};

} // namespace

StoryboardShotList::StoryboardShotList(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("storyboardShotList"));
}

QTableView* StoryboardShotList::build_table(QWidget* parent) {
    table_ = new QTableView(parent);
    model_ = new StoryboardShotListModel(table_);
    table_->setModel(model_);
    storyboard_ui::make_read_only(table_);
    table_->setObjectName(QStringLiteral("storyboardShotTable"));
    // The units' check boxes (batch push and export) take clicks where they are drawn.
    table_->setItemDelegateForColumn(0, new CheckItemDelegate(table_));
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    // The other columns are measured once per fill (a series' episode has many shots): not again for
    // every cell that is set.
    for (const int column : {0, 2, 3}) {
        table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Interactive);
    }
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!quiet_) {
            emit selection_changed();
        }
    });
    connect(model_, &StoryboardShotListModel::unit_check_changed, this,
            &StoryboardShotList::unit_check_changed);
    return table_;
}

// ---- filling ----

bool StoryboardShotList::begin_fill(const std::vector<const Json*>& units, long long episode_index) {
    // The same units in the same order as the rows show (the episode shown, after an edit of it): the rows
    // stay and only what changed in them is set, so that only that is painted again.
    const bool kept = model_->shows(units, episode_index);
    const Raised quiet(quiet_);
    if (kept) {
        // Selected again afterwards, which shows the selected shot anew.
        table_->clearSelection();
    } else {
        model_->clear();
    }
    return kept;
}

void StoryboardShotList::fill(const std::vector<const Json*>& shown, long long episode_index,
                              const std::set<UnitKey>& ticked, bool kept) {
    const Raised quiet(quiet_);
    // The units come annotated for display (by the read that brought them, or as a run delivered them).
    // The rows are made at once and the columns measured once at the end (painting waits for the new
    // rows; kept rows repaint only the cells that change, as turning painting back on would repaint them
    // all).
    if (!kept) {
        table_->setUpdatesEnabled(false);
    }
    if (model_->set_units(shown, episode_index, ticked)) {
        for (const int column : {0, 2, 3}) {
            table_->resizeColumnToContents(column);
        }
    }
    if (!kept) {
        table_->setUpdatesEnabled(true);
    }
}

// ---- rows and selection ----

int StoryboardShotList::row_count() const {
    return model_->rowCount();
}

int StoryboardShotList::current_row() const {
    return table_->currentIndex().row();
}

Json StoryboardShotList::unit_at(int row) const {
    return model_->unit(row);
}

void StoryboardShotList::select_row(int row, bool quietly) {
    if (!quietly) {
        table_->selectRow(row);
        return;
    }
    const Raised quiet(quiet_);
    table_->selectRow(row);
}
bool StoryboardShotList::select_unit(long long unit_index) {
    for (int row = 0; row < model_->rowCount(); ++row) {
        const Json& unit = model_->unit(row);
        if (unit.is_object() && whole(member(unit, "unit_index")) == unit_index) {
            table_->selectRow(row);
            return true;
        }
    }
    return false;
}

void StoryboardShotList::highlight_unit(const std::function<bool(const Json&)>& which) {
    const Raised quiet(quiet_);
    for (int row = 0; row < model_->rowCount(); ++row) {
        if (which(model_->unit(row))) {
            table_->selectRow(row);
            break;
        }
    }
}

void StoryboardShotList::update_unit(const std::function<bool(Json&)>& change) {
    for (int row = 0; row < model_->rowCount(); ++row) {
        Json unit = model_->unit(row);
        if (change(unit)) {
            model_->replace_unit(row, std::move(unit));
            break;
        }
    }
}

std::vector<Json> StoryboardShotList::checked_units() const {
    std::vector<Json> units;
    for (int row = 0; row < model_->rowCount(); ++row) {
        if (model_->checked(row) && model_->unit(row).is_object()) {
            units.push_back(model_->unit(row));
        }
    }
    return units;
}

void StoryboardShotList::set_all_checked(bool ticked) {
    model_->set_all_checked(ticked);
}

int StoryboardShotList::scroll() const {
    return table_->verticalScrollBar()->value();
}

void StoryboardShotList::set_scroll(int value) {
    table_->verticalScrollBar()->setValue(value);
}

void StoryboardShotList::fit_list(bool header_collapsed) {
    table_->setMinimumHeight(storyboard_ui::list_minimum_height(table_, header_collapsed ? 3 : 1));
}

} // namespace zorvan
