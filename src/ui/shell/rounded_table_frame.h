#pragma once

#include <QFrame>

class QTableView;

namespace zorvan {

// Wraps a table in a frame that paints its own rounded border, so the table's square corners do not
// cut it.
class RoundedTableFrame : public QFrame {
    Q_OBJECT
public:
    static constexpr int RADIUS = 12;
    explicit RoundedTableFrame(QTableView* table, QWidget* parent = nullptr);
    QTableView* table() const { return table_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTableView* table_ = nullptr;
};

} // namespace zorvan
