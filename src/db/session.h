#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

// The one way the system opens a project database. Every connection switches on foreign keys,
// write-ahead logging and a 30 s busy timeout, in that order, before anything else runs on it.
namespace zorvan::db {

inline constexpr int BUSY_TIMEOUT_MS = 30000;

using Connection = SQLite::Database;

// Rethrows a failure of SQLite on the database `db_path` as a SystemFailure named for what it is: the
// system error behind it and the state of the folder turn an I/O error or a file that cannot be opened into
// a full disk or a read-only folder where they are that. SQLite's own text goes to the log.
[[noreturn]] void raise_storage_failure(const SQLite::Exception& e, const Connection* conn,
                                        const std::filesystem::path& db_path);

// Tests make every new connection fail the way a full or read-only disk would (for example with
// "PRAGMA max_page_count" or "PRAGMA query_only"): called with each connection once it is set up. Empty in
// the program.
std::function<void(Connection&)>& connect_hook_for_tests();

// A handle on one database file; each connect() is a new connection.
class Engine {
public:
    explicit Engine(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    // Opens (and creates when missing) the file and applies the pragmas.
    std::unique_ptr<Connection> connect() const;

private:
    std::filesystem::path path_;
};

// A connection lent for one unit of work: opening one costs more than most reads (the file, the
// pragmas, the schema read on its first statement), so idle connections of a file are kept open and
// lent again, to one thread at a time. A kept connection is lent only while the path still names the
// same file in the same process, and only outside any transaction; it goes back when the lease ends.
class ConnectionLease {
public:
    explicit ConnectionLease(const Engine& engine);
    ~ConnectionLease();
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    Connection& operator*() const { return *conn_; }

private:
    std::unique_ptr<Connection> conn_;
    std::string key_;
    unsigned long long device_ = 0;
    unsigned long long inode_ = 0;
    bool keep_ = true; // false for a connection a test has made fail: it is never lent again
};

// Closes the kept connections of every file (their files are to be moved, replaced or removed).
void drop_kept_connections();

Engine make_engine(const std::filesystem::path& db_path);

// Units of work on one database. write() runs the callable inside BEGIN IMMEDIATE and commits when it
// returns normally, rolls back when it throws. read() runs it inside a deferred transaction so that
// every statement of the read sees one snapshot. Values returned are plain copies (detached rows).
class SessionFactory {
public:
    explicit SessionFactory(Engine engine) : engine_(std::move(engine)) {}
    const Engine& engine() const { return engine_; }

    template <class F> auto write(F&& fn) const {
        return run(SQLite::TransactionBehavior::IMMEDIATE, std::forward<F>(fn));
    }

    template <class F> auto read(F&& fn) const {
        return run(SQLite::TransactionBehavior::DEFERRED, std::forward<F>(fn));
    }

private:
    template <class F> auto run(SQLite::TransactionBehavior behavior, F&& fn) const {
        ConnectionLease conn(engine_);
        try {
            SQLite::Transaction tx(*conn, behavior);
            if constexpr (std::is_void_v<std::invoke_result_t<F, Connection&>>) {
                fn(*conn);
                tx.commit();
            } else {
                auto result = fn(*conn);
                tx.commit();
                return result;
            }
        } catch (const SQLite::Exception& e) {
            raise_storage_failure(e, &*conn, engine_.path());
        }
    }

    Engine engine_;
};

SessionFactory make_session_factory(const std::filesystem::path& db_path);

} // namespace zorvan::db
