#pragma once

#include <QWidget>

class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;

namespace zorvan {

// Lays out the two permission combos and the add button: one row from 720 px up, two rows below.
class ResponsivePermissionRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int COMPACT_BREAKPOINT = 720;
    ResponsivePermissionRow(QComboBox* permission_combo, QComboBox* reference_combo, QPushButton* add_button,
                            QWidget* parent = nullptr);
    bool is_compact() const { return compact_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void apply_mode(bool compact);

    QComboBox* permission_combo_;
    QComboBox* reference_combo_;
    QPushButton* add_button_;
    QLabel* permission_label_;
    QLabel* reference_label_;
    QGridLayout* grid_ = nullptr;
    bool compact_ = false;
};

} // namespace zorvan
