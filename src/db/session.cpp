#include "db/session.h"

#include "core/system_messages.h"

#include <sqlite3.h>

#include <string>

namespace zorvan::db {

namespace {

// Less than this free on the database's disk counts as full: SQLite reports a write that found no room
// for its shared-memory or journal pages as an I/O error.
constexpr std::uintmax_t NEARLY_FULL_BYTES = 256 * 1024;

} // namespace

std::function<void(Connection&)>& connect_hook_for_tests() {
    static std::function<void(Connection&)> hook;
    return hook;
}

void raise_storage_failure(const SQLite::Exception& e, const Connection* conn,
                           const std::filesystem::path& db_path) {
    const int extended = e.getExtendedErrorCode();
    const int code = extended > 0 ? extended : e.getErrorCode();
    const int system_errno = conn != nullptr ? sqlite3_system_errno(conn->getHandle()) : 0;
    SystemTrouble kind = trouble_of_sqlite(code);
    if (kind == SystemTrouble::io_error || kind == SystemTrouble::cannot_open) {
        const SystemTrouble by_errno = trouble_of_errno(system_errno);
        if (by_errno == SystemTrouble::disk_full || by_errno == SystemTrouble::read_only) {
            kind = by_errno;
        } else {
            const std::filesystem::path folder = db_path.parent_path();
            std::error_code ec;
            const bool there = std::filesystem::exists(db_path, ec);
            const std::filesystem::space_info space = std::filesystem::space(folder, ec);
            if (there && !folder_writable(folder, db_path)) {
                kind = SystemTrouble::read_only;
            } else if (!ec && space.available < NEARLY_FULL_BYTES) {
                kind = SystemTrouble::disk_full;
            }
        }
    }
    if (kind == SystemTrouble::none) {
        kind = SystemTrouble::other;
    }
    log_system_failure("SQLite " + std::to_string(code) + " (errno " + std::to_string(system_errno) +
                       ") on " + db_path.string() + ": " + e.what());
    throw SystemFailure(kind, trouble_message(kind));
}

std::unique_ptr<Connection> Engine::connect() const {
    std::unique_ptr<Connection> conn;
    try {
        // The busy timeout is also given at open: the journal-mode pragma below must wait, not fail with
        // "database is locked", while another connection of the project (a worker thread) holds a lock.
        conn =
            std::make_unique<Connection>(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 30000);
        conn->exec("PRAGMA foreign_keys=ON");
        conn->exec("PRAGMA journal_mode=WAL");
        conn->exec("PRAGMA busy_timeout=30000");
        if (const auto& hook = connect_hook_for_tests()) {
            hook(*conn);
        }
    } catch (const SQLite::Exception& e) {
        raise_storage_failure(e, conn.get(), path_);
    }
    return conn;
}

Engine make_engine(const std::filesystem::path& db_path) {
    return Engine(db_path);
}

SessionFactory make_session_factory(const std::filesystem::path& db_path) {
    return SessionFactory(make_engine(db_path));
}

} // namespace zorvan::db
