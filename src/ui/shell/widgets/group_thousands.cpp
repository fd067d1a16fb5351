/*
 * Hands the number to the core text helper and converts the result to a QString.
 */
#include "ui/shell/widgets/group_thousands.h"

#include "core/text.h"

namespace zorvan {

QString group_thousands(long long value) {
    return QString::fromStdString(text::group_thousands(value));
}

} // namespace zorvan
