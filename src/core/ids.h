#pragma once

#include <string>
#include <string_view>

namespace zorvan {

// prefix + "_" + the first 12 upper-case hex digits of a random UUID4, e.g. "PRJ_3F2A9C01B7D4".
std::string new_id(std::string_view prefix);

// 32 lower-case hex digits of a random UUID4 (no dashes).
std::string uuid4_hex();

// A canonical UUID4 text "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid4();

} // namespace zorvan
