#pragma once

#include <QHeaderView>
#include <QTableWidget>

#include <vector>

namespace zorvan {

// Holds a table's content-fitted columns at their width, with painting off, while its cells change: a
// column that sizes to its contents measures every row again on each cell set, so filling 120 rows (or
// updating one row of 120) would measure the whole table once per cell. When the hold ends, the columns
// size to their contents again, measured once each.
class FittedColumnsHold {
public:
    explicit FittedColumnsHold(QTableWidget* table) : table_(table), painting_(table->updatesEnabled()) {
        QHeaderView* header = table_->horizontalHeader();
        for (int column = 0; column < table_->columnCount(); ++column) {
            if (header->sectionResizeMode(column) == QHeaderView::ResizeToContents) {
                fitted_.push_back(column);
                header->setSectionResizeMode(column, QHeaderView::Fixed);
            }
        }
        table_->setUpdatesEnabled(false);
    }
    ~FittedColumnsHold() {
        QHeaderView* header = table_->horizontalHeader();
        for (int column : fitted_) {
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        }
        table_->setUpdatesEnabled(painting_);
    }
    FittedColumnsHold(const FittedColumnsHold&) = delete;
    FittedColumnsHold& operator=(const FittedColumnsHold&) = delete;

private:
    QTableWidget* table_;
    bool painting_;
    std::vector<int> fitted_;
};

} // namespace zorvan
