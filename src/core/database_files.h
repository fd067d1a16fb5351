#pragma once

#include <filesystem>

// The database files this process has opened through SQLite, and the check that keeps every other reader
// and writer of the program away from them. Closing any descriptor of a file drops all of the process's
// POSIX locks on it, SQLite's included: another process may then take the database for unused, check
// the log into it and remove the log under us, and every later save is lost. So nothing but SQLite opens a
// database, its "-wal", "-shm" or "-journal", and no write of ours replaces one.
namespace zorvan::database_files {

// Notes a database file as one SQLite works on in this process (called for every new connection).
void note_in_use(const std::filesystem::path& database);

// Whether `path` names a noted database or one of its side files: the same file (a link or another name
// of it included), or, for a file not there yet, the same name. Looks with stat only; opens nothing.
bool in_use(const std::filesystem::path& path);

// Throws ValueError with the user's message when in_use(path).
void refuse_if_in_use(const std::filesystem::path& path);

} // namespace zorvan::database_files
