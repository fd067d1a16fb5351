#pragma once

#include <cstddef>

namespace zorvan {

// Fills buf with cryptographically strong random bytes; throws RuntimeError when the source fails.
void random_bytes(unsigned char* buf, std::size_t len);

} // namespace zorvan
