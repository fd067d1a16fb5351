#pragma once

#include <cstdint>

namespace zorvan::db {

// Counts the write transactions committed in this process that changed a row, on every connection the
// sessions open (no table is WITHOUT ROWID, and none is emptied by a DELETE without WHERE: SQLite would
// not report those rows one by one). A project is open in one process only, so a reader that finds the
// count where it was at its last read knows that no stored row has changed since (the window's kept
// pages read again only then).
std::uint64_t change_generation();

} // namespace zorvan::db
