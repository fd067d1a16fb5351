#pragma once

#include <QHash>
#include <QHeaderView>
#include <QString>
#include <QTableView>
#include <QTableWidget>

#include <map>
#include <vector>

namespace zorvan {

// The width a content-fitted column of plain-text cells needs, found without laying out every row's
// text: each cell's width is first estimated from the advances of its characters (kept per character),
// and only the cells that might be the widest are measured exactly by the delegate (kept per text), so
// a column comes out exactly as wide as a full measure would make it. A cell with its own font, icon,
// check box or size hint is always measured exactly.
class FittedColumnWidths {
public:
    // `option` is the view's own item option.
    int column_hint(const QTableView& view, const QStyleOptionViewItem& option, int column) const;
    // The view's font or style changed: every width is measured again.
    void forget() {
        advances_.clear();
        measured_.clear();
    }

private:
    double estimate(const QString& text, const QFontMetricsF& metrics) const;

    mutable QHash<char32_t, double> advances_;
    mutable std::map<int, QHash<QString, int>> measured_; // by column, then text
};

// A table widget whose content-fitted columns are sized as FittedColumnWidths says.
class FittedTextTable : public QTableWidget {
public:
    FittedTextTable(int rows, int columns, QWidget* parent = nullptr);

    int sizeHintForColumn(int column) const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    FittedColumnWidths widths_;
};

// A table view over a model whose content-fitted columns are sized as FittedColumnWidths says.
class FittedTextView : public QTableView {
public:
    explicit FittedTextView(QWidget* parent = nullptr);

    int sizeHintForColumn(int column) const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    FittedColumnWidths widths_;
};

// Holds a table's content-fitted columns at their width, with painting off, while its cells change: a
// column that sizes to its contents measures every row again on each cell set, so filling 120 rows (or
// updating one row of 120) would measure the whole table once per cell. When the hold ends, the columns
// size to their contents again, measured once each. Without `hold_painting` the table keeps painting:
// a change of a few rows then repaints only those cells, not the whole table when the hold ends.
class FittedColumnsHold {
public:
    explicit FittedColumnsHold(QTableView* table, bool hold_painting = true)
        : table_(table), painting_(table->updatesEnabled()), hold_painting_(hold_painting) {
        QHeaderView* header = table_->horizontalHeader();
        for (int column = 0; column < header->count(); ++column) {
            if (header->sectionResizeMode(column) == QHeaderView::ResizeToContents) {
                fitted_.push_back(column);
                header->setSectionResizeMode(column, QHeaderView::Fixed);
            }
        }
        if (hold_painting_) {
            table_->setUpdatesEnabled(false);
        }
    }
    ~FittedColumnsHold() {
        QHeaderView* header = table_->horizontalHeader();
        for (int column : fitted_) {
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        }
        if (hold_painting_) {
            table_->setUpdatesEnabled(painting_);
        }
    }
    FittedColumnsHold(const FittedColumnsHold&) = delete;
    FittedColumnsHold& operator=(const FittedColumnsHold&) = delete;

private:
    QTableView* table_;
    bool painting_;
    bool hold_painting_;
    std::vector<int> fitted_;
};

} // namespace zorvan
