#include "db/session.h"

#include "core/files.h"
#include "core/system_messages.h"
#include "db/change_generation.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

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

namespace {

std::atomic<std::uint64_t> committed_changes{0};
// A row of the transaction running on this thread changed (a connection is used by one thread at a time,
// and its transaction ends on the thread that began it).
thread_local bool row_changed = false;

void note_row_change(void* /*unused*/, int /*operation*/, const char* /*database*/, const char* /*table*/,
                     sqlite3_int64 /*rowid*/) {
    row_changed = true;
}

// Every write transaction that commits, on the committing thread: counted when it changed a row (a write
// transaction that only looked, as many checks do, leaves what a reader saw as it was).
int count_commit(void* /*unused*/) {
    if (row_changed) {
        row_changed = false;
        committed_changes.fetch_add(1, std::memory_order_acq_rel);
    }
    return 0; // the commit goes ahead
}

void forget_rows(void* /*unused*/) {
    row_changed = false;
}

} // namespace

std::uint64_t change_generation() {
    return committed_changes.load(std::memory_order_acquire);
}

std::unique_ptr<Connection> Engine::connect() const {
    std::unique_ptr<Connection> conn;
    files::note_database_in_use(path_);
    try {
        // The busy timeout is also given at open: the journal-mode pragma below must wait, not fail with
        // "database is locked", while another connection of the project (a worker thread) holds a lock.
        conn =
            std::make_unique<Connection>(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 30000);
        conn->exec("PRAGMA foreign_keys=ON");
        conn->exec("PRAGMA journal_mode=WAL");
        conn->exec("PRAGMA busy_timeout=30000");
        sqlite3_update_hook(conn->getHandle(), note_row_change, nullptr);
        sqlite3_commit_hook(conn->getHandle(), count_commit, nullptr);
        sqlite3_rollback_hook(conn->getHandle(), forget_rows, nullptr);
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

namespace {

// Idle connections, at most as many per file as the threads that read one project at once (a parallel
// read of the storyboard uses up to eight, and opening one reads the whole schema), and a few files.
constexpr std::size_t KEPT_PER_FILE = 8;
constexpr std::size_t KEPT_IN_ALL = 12;

struct Kept {
    std::string key;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    std::unique_ptr<Connection> conn;
};

struct Pool {
    std::mutex lock;
    pid_t pid = ::getpid();
    std::vector<Kept> idle; // the most recently returned last
};

Pool& pool() {
    // Never destroyed: a lease may end on a thread that outlives static destruction.
    static Pool* kept = new Pool();
    return *kept;
}

// Connections made before a fork belong to the parent: the child neither uses nor closes them (closing
// would checkpoint and remove the parent's log).
void forget_if_forked(Pool& p) {
    if (p.pid != ::getpid()) {
        for (Kept& kept : p.idle) {
            (void)kept.conn.release();
        }
        p.idle.clear();
        p.pid = ::getpid();
    }
}

bool identify(const std::string& path, unsigned long long& device, unsigned long long& inode) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    device = static_cast<unsigned long long>(info.st_dev);
    inode = static_cast<unsigned long long>(info.st_ino);
    return true;
}

} // namespace

ConnectionLease::ConnectionLease(const Engine& engine) : key_(engine.path().string()) {
    const bool known = identify(key_, device_, inode_);
    // While a test makes new connections fail, every lease gets a new one, and none of those is kept.
    keep_ = !connect_hook_for_tests();
    if (known && keep_) {
        Pool& p = pool();
        const std::lock_guard<std::mutex> guard(p.lock);
        forget_if_forked(p);
        for (auto it = p.idle.rbegin(); it != p.idle.rend(); ++it) {
            if (it->key == key_) {
                if (it->device == device_ && it->inode == inode_) {
                    conn_ = std::move(it->conn);
                } else {
                    // The path names another file now. The old file's connection is let go without
                    // closing it: closing would remove the log kept under the same name, the new file's.
                    (void)it->conn.release();
                }
                p.idle.erase(std::next(it).base());
                break;
            }
        }
    }
    if (!conn_) {
        conn_ = engine.connect();
        if (!known && !identify(key_, device_, inode_)) {
            device_ = inode_ = 0;
        }
    }
}

ConnectionLease::~ConnectionLease() {
    // Kept only when it is idle (no transaction left open) and its path still names its file.
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (!conn_ || !keep_ || inode_ == 0 || sqlite3_get_autocommit(conn_->getHandle()) == 0 ||
        !identify(key_, device, inode) || device != device_ || inode != inode_) {
        return;
    }
    // An idle connection keeps its schema, not its page cache: kept connections add no memory of note.
    sqlite3_db_release_memory(conn_->getHandle());
    std::unique_ptr<Connection> dropped;
    Pool& p = pool();
    const std::lock_guard<std::mutex> guard(p.lock);
    forget_if_forked(p);
    if (std::count_if(p.idle.begin(), p.idle.end(), [&](const Kept& kept) { return kept.key == key_; }) >=
        static_cast<std::ptrdiff_t>(KEPT_PER_FILE)) {
        return;
    }
    if (p.idle.size() >= KEPT_IN_ALL) {
        dropped = std::move(p.idle.front().conn);
        p.idle.erase(p.idle.begin());
    }
    p.idle.push_back(Kept{key_, device_, inode_, std::move(conn_)});
    // `dropped` closes after the lock is let go (declared before the guard).
    (void)dropped;
}

void drop_kept_connections() {
    std::vector<Kept> closing;
    {
        Pool& p = pool();
        const std::lock_guard<std::mutex> guard(p.lock);
        forget_if_forked(p);
        closing.swap(p.idle);
    }
}

} // namespace zorvan::db
