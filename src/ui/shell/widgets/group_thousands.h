#pragma once

#include <QString>

namespace zorvan {

// Character counts as the pages write them: "1,234,567".
QString group_thousands(long long value);

} // namespace zorvan
