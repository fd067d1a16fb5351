#pragma once

#include "ui/shell/rounded_table_frame.h"

namespace zorvan {

// A table's frame whose few rows are its whole claim when height is short (the parts above get theirs
// first); any height to spare is its own.
class RightsTableFrame : public RoundedTableFrame {
    Q_OBJECT
public:
    using RoundedTableFrame::RoundedTableFrame;
    QSize sizeHint() const override;
};

} // namespace zorvan
