/*
 * Arranges two combos, their labels and a button in a grid that changes shape with the width. A
 * resize compares the new width with the breakpoint and rebuilds the grid only when the mode
 * changes; the widgets themselves are kept throughout.
 */
#include "ui/source/responsive_permission_row.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>

namespace zorvan {

ResponsivePermissionRow::ResponsivePermissionRow(QComboBox* permission_combo, QComboBox* reference_combo,
                                                 QPushButton* add_button, QWidget* parent)
    : QWidget(parent), permission_combo_(permission_combo), reference_combo_(reference_combo),
      add_button_(add_button) {
    permission_label_ = new QLabel(QStringLiteral("改编授权"), this);
    reference_label_ = new QLabel(QStringLiteral("参考范围"), this);
    permission_combo_->setParent(this);
    reference_combo_->setParent(this);
    add_button_->setParent(this);
    // Gives the row a layout before its first resize, in the wide form that compact_ also starts
    // with.
    apply_mode(false);
}

void ResponsivePermissionRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool compact = event->size().width() < COMPACT_BREAKPOINT;
    // Rebuilds only when the breakpoint is crossed: going from 720 to 719 px does so, going from
    // 700 to 600 px does not.
    if (compact != compact_) {
        apply_mode(compact);
    }
}

void ResponsivePermissionRow::apply_mode(bool compact) {
    // The same three controls move into a new grid, so their state and connections stay.
    delete grid_;
    // A widget holds one layout at a time, so the old grid must be gone before this one is made.
    // Deleting a layout leaves its widgets alive.
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(12);
    grid_->setVerticalSpacing(4);
    if (compact) {
        grid_->addWidget(permission_label_, 0, 0);
        // Spans columns 1 to 3, so its right edge lines up with the button, which sits in column 3
        // of the row below.
        grid_->addWidget(permission_combo_, 0, 1, 1, 3);
        grid_->addWidget(reference_label_, 1, 0);
        grid_->addWidget(reference_combo_, 1, 1, 1, 2);
        grid_->addWidget(add_button_, 1, 3);
        grid_->setColumnStretch(1, 1);
        grid_->setColumnStretch(2, 1);
    } else {
        grid_->addWidget(permission_label_, 0, 0);
        grid_->addWidget(permission_combo_, 0, 1);
        grid_->addWidget(reference_label_, 0, 2);
        grid_->addWidget(reference_combo_, 0, 3);
        grid_->addWidget(add_button_, 0, 4);
        // Spare width goes to the two combos alone; the labels and the button keep their natural
        // size.
        grid_->setColumnStretch(1, 1);
        grid_->setColumnStretch(3, 1);
    }
    compact_ = compact;
}

} // namespace zorvan
