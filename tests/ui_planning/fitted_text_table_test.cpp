#include "ui/shell/fitted_columns.h"
#include "ui/shell/widgets/page_support.h"

#include <QApplication>
#include <QFont>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>

namespace zorvan::test {
namespace {

// The table, with the table view's own measure of every row beside its own.
class MeasuredTable : public FittedTextTable {
public:
    MeasuredTable() : FittedTextTable(0, 4) {}
    int full_measure(int column) const { return QTableView::sizeHintForColumn(column); }
};

// Every column as a full measure of every row makes it.
void expect_full_measure(MeasuredTable& table, const char* when) {
    for (int column = 0; column < table.columnCount(); ++column) {
        EXPECT_EQ(table.sizeHintForColumn(column), table.full_measure(column))
            << when << ", column " << column;
    }
}

// Columns sized from their texts' estimated widths, a few measured exactly, come out as wide as a
// full measure: CJK and Latin text (kerned pairs among it), digits, lines, empty and hidden cells, a
// cell in a font of its own, then a changed cell and another font.
TEST(FittedTextTable, SizesEveryColumnAsAFullMeasureOfItsRowsWould) {
    MeasuredTable table;
    table.setStyleSheet(QStringLiteral("QTableView::item { padding: 3px 7px; }"));
    table.resize(900, 300);
    table.show();
    const QStringList latin = {QStringLiteral("AVAVAVAV"), QStringLiteral("To Ty Te Tw"),
                               QStringLiteral("WAWAWAW"),  QStringLiteral("iiiiiiiiiiiiiiii"),
                               QStringLiteral("mmmmmmm"),  QStringLiteral("fi fl ffi ffl")};
    const int rows = 150;
    table.setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        table.setItem(row, 0, new QTableWidgetItem(QString::number(row + 1)));
        QString title = QStringLiteral("第%1集：").arg(row + 1) + QString(row % 17, QChar(0x65E7));
        if (row == 77) {
            title += QStringLiteral("｜林舟推开旧门，看见新的线索");
        }
        table.setItem(row, 1, new QTableWidgetItem(title));
        table.setItem(row, 2, new QTableWidgetItem(latin[row % latin.size()].repeated(1 + row % 3)));
        if (row % 5 != 0) {
            table.setItem(row, 3,
                          new QTableWidgetItem(row % 7 == 0 ? QStringLiteral("一\n二三四五六七八九十")
                                                            : QStringLiteral("约%1秒").arg(row * 7)));
        }
    }
    // A hidden row does not count; a bold cell is measured as it is drawn.
    table.item(10, 2)->setText(QString(60, QLatin1Char('W')));
    table.setRowHidden(10, true);
    QFont bold = table.font();
    bold.setBold(true);
    table.item(22, 3)->setFont(bold);
    QCoreApplication::processEvents();
    expect_full_measure(table, "first");
    expect_full_measure(table, "again, from what was measured");

    table.item(3, 2)->setText(QStringLiteral("AVAVAVAVAVAVAVAVAVAVAVAVAVAVAVAVAVAVAV"));
    table.item(77, 1)->setText(QStringLiteral("短"));
    expect_full_measure(table, "changed cells");

    QFont larger = table.font();
    larger.setPointSizeF(larger.pointSizeF() * 1.5);
    table.setFont(larger);
    expect_full_measure(table, "another font");

    // As content-fitted columns of the header.
    for (int column = 0; column < table.columnCount(); ++column) {
        table.horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    QCoreApplication::processEvents();
    for (int column = 0; column < table.columnCount(); ++column) {
        EXPECT_EQ(table.horizontalHeader()->sectionSize(column),
                  std::max(table.full_measure(column), table.horizontalHeader()->sectionSizeHint(column)))
            << "column " << column;
    }
}

// Showing rows over rows keeps the cells and sets only the texts that differ (so only those repaint),
// drops cells a row no longer has, clears the selection as a refill does, and follows a new row count.
TEST(PlanningTableRows, ShowingRowsAgainSetsOnlyTheCellsThatDiffer) {
    QTableWidget table(0, 3);
    const auto texts = [&table] {
        std::vector<QStringList> out;
        for (int row = 0; row < table.rowCount(); ++row) {
            QStringList cells;
            for (int column = 0; column < table.columnCount(); ++column) {
                const QTableWidgetItem* item = table.item(row, column);
                cells << (item != nullptr ? item->text() : QStringLiteral("<none>"));
            }
            out.push_back(cells);
        }
        return out;
    };
    const std::vector<QStringList> first = {{"1", "开门", "无需调整"}, {"2", "对峙", "无需调整"}, {"3", "离开", "无需调整"}};
    planning_ui::fill_table_rows(&table, first);
    EXPECT_EQ(texts(), first);
    const QTableWidgetItem* kept = table.item(1, 1);
    table.selectRow(2);

    std::vector<QModelIndex> changed;
    QObject::connect(table.model(), &QAbstractItemModel::dataChanged, &table,
                     [&changed](const QModelIndex& from, const QModelIndex&) { changed.push_back(from); });
    const std::vector<QStringList> second = {{"1", "开门", "暂无优化提醒"}, {"2", "对峙", "无需调整"}, {"3", "离开"}};
    planning_ui::fill_table_rows(&table, second);
    EXPECT_EQ(texts(), (std::vector<QStringList>{{"1", "开门", "暂无优化提醒"}, {"2", "对峙", "无需调整"},
                                                 {"3", "离开", "<none>"}}));
    EXPECT_EQ(table.item(1, 1), kept) << "an unchanged cell stays";
    EXPECT_EQ(changed, (std::vector<QModelIndex>{table.model()->index(0, 2), table.model()->index(2, 2)}))
        << "only the changed text and the dropped cell change";
    EXPECT_FALSE(table.selectionModel()->hasSelection());

    const std::vector<QStringList> longer = {{"1", "甲", "a"}, {"2", "乙", "b"}, {"3", "丙", "c"}, {"4", "丁", "d"}};
    planning_ui::fill_table_rows(&table, longer);
    EXPECT_EQ(texts(), longer);
    EXPECT_TRUE(table.updatesEnabled());
    planning_ui::fill_table_rows(&table, {});
    EXPECT_EQ(table.rowCount(), 0);
}

} // namespace
} // namespace zorvan::test
