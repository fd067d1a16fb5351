#include "db/session.h"

namespace zorvan::db {

std::unique_ptr<Connection> Engine::connect() const {
    // The busy timeout is also given at open: the journal-mode pragma below must wait, not fail with
    // "database is locked", while another connection of the project (a worker thread) holds a lock.
    auto conn =
        std::make_unique<Connection>(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 30000);
    conn->exec("PRAGMA foreign_keys=ON");
    conn->exec("PRAGMA journal_mode=WAL");
    conn->exec("PRAGMA busy_timeout=30000");
    return conn;
}

Engine make_engine(const std::filesystem::path& db_path) {
    return Engine(db_path);
}

SessionFactory make_session_factory(const std::filesystem::path& db_path) {
    return SessionFactory(make_engine(db_path));
}

} // namespace zorvan::db
