#pragma once

#include <cstdint>

namespace zorvan {

// The count of committed writes that changed a stored row in this process; a reader that finds it where
// it was at its last read knows that nothing stored has changed since.
std::uint64_t stored_change_generation();

} // namespace zorvan
