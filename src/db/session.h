#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <filesystem>
#include <memory>
#include <type_traits>
#include <utility>

// The one way the system opens a project database. Every connection switches on foreign keys,
// write-ahead logging and a 30 s busy timeout, in that order, before anything else runs on it.
namespace zorvan::db {

inline constexpr int BUSY_TIMEOUT_MS = 30000;

using Connection = SQLite::Database;

// A handle on one database file; each connect() is a new connection (nothing is pooled).
class Engine {
public:
    explicit Engine(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    // Opens (and creates when missing) the file and applies the pragmas.
    std::unique_ptr<Connection> connect() const;

private:
    std::filesystem::path path_;
};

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
        auto conn = engine_.connect();
        SQLite::Transaction tx(*conn, behavior);
        if constexpr (std::is_void_v<std::invoke_result_t<F, Connection&>>) {
            fn(*conn);
            tx.commit();
        } else {
            auto result = fn(*conn);
            tx.commit();
            return result;
        }
    }

    Engine engine_;
};

SessionFactory make_session_factory(const std::filesystem::path& db_path);

} // namespace zorvan::db
