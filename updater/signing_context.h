#pragma once

#include <string_view>

namespace zorvan::updater {

// Prefix of every signed update message: 14 ASCII characters and one NUL byte, then the 32 raw
// SHA-256 bytes of the package. The desktop program's update check must use the same bytes, and so
// must the signing side outside the project.
inline constexpr std::string_view UPDATE_SIGNING_CONTEXT{"ZORV-UPDATE-V1\0", 15};
static_assert(UPDATE_SIGNING_CONTEXT.size() == 15);

} // namespace zorvan::updater
