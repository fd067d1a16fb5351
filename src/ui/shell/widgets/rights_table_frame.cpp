/*
 * Keeps the base frame's preferred width but asks only for the minimum height.
 */
#include "ui/shell/widgets/rights_table_frame.h"

namespace zorvan {

QSize RightsTableFrame::sizeHint() const {
    return {RoundedTableFrame::sizeHint().width(), minimumSizeHint().height()};
}

} // namespace zorvan
