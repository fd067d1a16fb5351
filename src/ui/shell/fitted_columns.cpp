/*
 * Computes the width hint of a table column while measuring as few cells as it can. Both table
 * classes override sizeHintForColumn to pass their own view option to column_hint, which takes
 * known widths from a cache, estimates the rest and has the delegate measure the likeliest cells
 * first. The caches are mutable because the hint is asked for through const methods. They hold
 * only for one font and style, so changeEvent empties them when either changes.
 */
#include "ui/shell/fitted_columns.h"

#include <QAbstractItemDelegate>
#include <QEvent>
#include <QFontMetricsF>
#include <QStyleOptionViewItem>

#include <algorithm>

namespace zorvan {

namespace {

// A shaped text is never wider than its characters' own advances by more than this (kerning and
// ligatures only narrow CJK and Latin text); the slack keeps a cell whose estimate is a little short of
// the widest among those measured exactly.
constexpr double ESTIMATE_SLACK = 1.05;
constexpr double ESTIMATE_SLACK_PX = 2.0;
// Widths kept per column before the cache starts again.
constexpr qsizetype MEASURED_LIMIT = 4096;

// Widths are cached by text alone, so a cell whose width also depends on its own font, icon, check
// box or size hint must stay out of the cache.
bool measured_as_text(const QModelIndex& cell) {
    return !cell.data(Qt::FontRole).isValid() && !cell.data(Qt::DecorationRole).isValid() &&
           !cell.data(Qt::CheckStateRole).isValid() && !cell.data(Qt::SizeHintRole).isValid();
}

int exact_width(const QTableView& view, const QStyleOptionViewItem& option, const QModelIndex& index) {
    return view.itemDelegateForIndex(index)->sizeHint(option, index).width();
}

} // namespace

FittedTextTable::FittedTextTable(int rows, int columns, QWidget* parent)
    : QTableWidget(rows, columns, parent) {}

void FittedTextTable::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        widths_.forget();
    }
    QTableWidget::changeEvent(event);
}

int FittedTextTable::sizeHintForColumn(int column) const {
    // An empty table or a column out of range is left to the base class.
    if (column < 0 || column >= columnCount() || rowCount() == 0) {
        return QTableWidget::sizeHintForColumn(column);
    }
    // Polishing can change the font through the style sheet, so it has to come before the option
    // copies the font.
    ensurePolished();
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    return widths_.column_hint(*this, option, column);
}

FittedTextView::FittedTextView(QWidget* parent) : QTableView(parent) {}

void FittedTextView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        widths_.forget();
    }
    QTableView::changeEvent(event);
}

int FittedTextView::sizeHintForColumn(int column) const {
    if (model() == nullptr || column < 0 || column >= model()->columnCount() || model()->rowCount() == 0) {
        return QTableView::sizeHintForColumn(column);
    }
    ensurePolished();
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    return widths_.column_hint(*this, option, column);
}

double FittedColumnWidths::estimate(const QString& text, const QFontMetricsF& metrics) const {
    double width = 0.0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t code = text.at(i).unicode();
        // A surrogate pair counts as one character with one advance; a lone surrogate is looked up
        // by itself.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        auto found = advances_.constFind(code);
        if (found == advances_.constEnd()) {
            found = advances_.insert(code, metrics.horizontalAdvance(QString::fromUcs4(&code, 1)));
        }
        width += *found;
    }
    return width;
}

int FittedColumnWidths::column_hint(const QTableView& view, const QStyleOptionViewItem& option,
                                    int column) const {
    const QAbstractItemModel* model = view.model();
    const QFontMetricsF metrics(option.font);
    QHash<QString, int>& measured = measured_[column];
    // The limit is checked once per call, before any row is read, so a single call over many new
    // texts can grow the cache beyond it.
    if (measured.size() > MEASURED_LIMIT) {
        measured.clear();
    }

    struct Candidate {
        double estimate;
        int row;
        QString text;
    };
    std::vector<Candidate> candidates;
    int hint = 0;
    const int rows = model->rowCount();
    for (int row = 0; row < rows; ++row) {
        if (view.isRowHidden(row)) {
            continue;
        }
        const QModelIndex cell = model->index(row, column);
        const QVariant shown = cell.data(Qt::DisplayRole);
        if (!shown.isValid() || !measured_as_text(cell)) {
            hint = std::max(hint, exact_width(view, option, cell));
            continue;
        }
        QString text = shown.toString();
        // Known widths raise the hint before any candidate is measured, which lets the loop below
        // stop sooner.
        if (const auto found = measured.constFind(text); found != measured.constEnd()) {
            hint = std::max(hint, *found);
            continue;
        }
        // The braces evaluate from left to right, so the estimate reads the text before it is
        // moved away.
        candidates.push_back({estimate(text, metrics), row, std::move(text)});
    }
    // With the widest estimate first, one candidate that cannot reach the hint rules out all those
    // after it.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.estimate > b.estimate; });
    // The delegate's width less the estimate: its margins (and any error of the estimate), the most seen.
    double margin = 0.0;
    bool measured_one = false;
    for (const Candidate& candidate : candidates) {
        // At least one candidate is measured, because the margin is unknown until then. With a
        // margin of 8 and a hint of 120, an estimate of 100 gives 100 * 1.05 + 2 + 8 = 115 and
        // ends the loop, while 106 gives 121.3 and is measured.
        if (measured_one &&
            candidate.estimate * ESTIMATE_SLACK + ESTIMATE_SLACK_PX + margin < static_cast<double>(hint)) {
            break; // no cell left can be wider than the widest found
        }
        const int width = exact_width(view, option, model->index(candidate.row, column));
        measured.insert(candidate.text, width);
        margin = std::max(margin, width - candidate.estimate);
        measured_one = true;
        hint = std::max(hint, width);
    }
    // The grid line takes one pixel of the column.
    return view.showGrid() ? hint + 1 : hint;
}

} // namespace zorvan
