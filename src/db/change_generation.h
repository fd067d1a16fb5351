#pragma once

#include <cstdint>

namespace zorvan::db {

// Counts the write transactions committed in this process, on every connection the sessions open. A
// project is open in one process only, so a reader that finds the count where it was at its last read
// knows that no stored row has changed since (the window's kept pages read again only then).
std::uint64_t change_generation();

} // namespace zorvan::db
