/*
 * Turns failures of SQLite, the file system and the standard library into the text a user reads,
 * and sends their raw text to a log. A caught exception goes to user_message, which hands back an
 * Error's own words; otherwise it logs the failure, has classify_failure reduce it to a
 * SystemTrouble and words that kind with trouble_message. A bare errno takes the same road through
 * errno_message. Log lines end in log_system_failure, which shares one sink and one mutex with
 * set_system_log_sink; while the sink is empty they go to standard error.
 */
#include "core/system_messages.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <unistd.h>

namespace zorvan {

namespace {

// Built on first use, like the sink below, so that a failure logged while other static objects are
// still being built finds both ready.
std::mutex& sink_lock() {
    static std::mutex lock;
    return lock;
}

SystemLogSink& sink() {
    static SystemLogSink value;
    return value;
}

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    // gmtime_r fills this local struct, so threads stamping lines at the same moment share no
    // buffer.
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

} // namespace

SystemTrouble trouble_of_errno(int err) {
    switch (err) {
    case 0:
        return SystemTrouble::none;
    case EROFS:
    case EACCES:
    case EPERM:
        return SystemTrouble::read_only;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return SystemTrouble::disk_full;
    case EIO:
    case ENXIO:
    case ENODEV:
        return SystemTrouble::io_error;
    case ENOENT:
    case ENOTDIR:
        return SystemTrouble::missing;
    case EBUSY:
    case ETXTBSY:
        return SystemTrouble::busy;
    default:
        return SystemTrouble::other;
    }
}

SystemTrouble trouble_of_sqlite(int code) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, SQLITE_IOERR.
    switch (code & 0xff) {
    case SQLITE_OK:
        return SystemTrouble::none;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return SystemTrouble::read_only;
    case SQLITE_FULL:
        return SystemTrouble::disk_full;
    case SQLITE_IOERR:
        return SystemTrouble::io_error;
    case SQLITE_CANTOPEN:
        return SystemTrouble::cannot_open;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return SystemTrouble::busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return SystemTrouble::corrupt;
    default:
        return SystemTrouble::other;
    }
}

SystemTrouble classify_failure(const std::exception& e) {
    // Tested before Error so that the kind a SystemFailure carries is returned before the next
    // test can answer none.
    if (const auto* failure = dynamic_cast<const SystemFailure*>(&e)) {
        return failure->kind();
    }
    if (dynamic_cast<const Error*>(&e) != nullptr) {
        return SystemTrouble::none;
    }
    if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e)) {
        const int extended = sqlite->getExtendedErrorCode();
        const SystemTrouble kind = trouble_of_sqlite(extended > 0 ? extended : sqlite->getErrorCode());
        // A library exception is a failure even when its code says 0, and none is kept for the
        // system's own errors, so it becomes other.
        return kind == SystemTrouble::none ? SystemTrouble::other : kind;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        const std::error_code& code = system->code();
        // Only these two categories hold errno values here. A stream failure has a category of its
        // own, and its code 1 would otherwise be read as EPERM.
        if (code.category() == std::generic_category() || code.category() == std::system_category()) {
            const SystemTrouble kind = trouble_of_errno(code.value());
            return kind == SystemTrouble::none ? SystemTrouble::other : kind;
        }
    }
    return SystemTrouble::other;
}

std::string size_text(std::uintmax_t bytes) {
    char buf[32];
    const double value = static_cast<double>(bytes);
    if (bytes < 1024ull * 1024ull) {
        // Anything under 1024 bytes, zero included, shows as "1 KB" and not as "0 KB".
        std::snprintf(buf, sizeof buf, "%.0f KB", value / 1024.0 < 1.0 ? 1.0 : value / 1024.0);
    } else if (bytes < 1024ull * 1024ull * 1024ull) {
        std::snprintf(buf, sizeof buf, "%.1f MB", value / (1024.0 * 1024.0));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f GB", value / (1024.0 * 1024.0 * 1024.0));
    }
    return buf;
}

std::string trouble_message(SystemTrouble kind, std::optional<std::uintmax_t> needed_bytes) {
    switch (kind) {
    case SystemTrouble::read_only:
        return "项目文件夹没有写入权限（文件夹、文件或所在磁盘是只读的），无法写入。"
               "请取消只读或授予写入权限后重试。";
    case SystemTrouble::disk_full:
        if (needed_bytes.has_value()) {
            return "磁盘空间不足：本次操作约需 " + size_text(*needed_bytes) +
                   " 的可用空间。请清理项目所在磁盘后重试。";
        }
        return "磁盘空间不足，无法写入。请清理项目所在磁盘的空间后重试。";
    case SystemTrouble::io_error:
        return "磁盘读写出错（I/O 错误）：存储设备可能已断开或出现故障。请检查磁盘或网络位置后重试。";
    case SystemTrouble::cannot_open:
        return "无法打开项目文件：文件可能正被其他程序占用、已被移动，或没有访问权限。";
    case SystemTrouble::missing:
        return "找不到需要的文件或文件夹，它可能已被移动或删除。";
    case SystemTrouble::busy:
        return "项目数据库正被其他程序或任务占用，等待后仍未释放。请稍后重试。";
    case SystemTrouble::corrupt:
        return "项目数据库文件已损坏或不是有效的数据库，无法读取。请从项目的 backups 文件夹恢复备份。";
    case SystemTrouble::none:
    case SystemTrouble::other:
        break;
    }
    return "发生了意外错误，操作没有完成。详细信息已写入日志。";
}

std::string user_message(const std::exception& e, std::optional<std::uintmax_t> needed_bytes) {
    if (dynamic_cast<const Error*>(&e) != nullptr) {
        return e.what();
    }
    // Logged here because the user's text below drops the library's own words; typeid on the
    // reference names the thrown type, not std::exception.
    log_system_failure(std::string(typeid(e).name()) + ": " + e.what());
    return trouble_message(classify_failure(e), needed_bytes);
}

// Rethrows the stored failure to get at its type. The pointer must not be null, as
// std::rethrow_exception requires.
std::string error_text(const std::exception_ptr& failure, const char* fallback) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return user_message(e);
    } catch (...) {
        return fallback;
    }
}

std::string user_message(const std::exception_ptr& failure) {
    return error_text(failure);
}

std::string errno_message(int err, std::optional<std::uintmax_t> needed_bytes) {
    log_system_failure("errno " + std::to_string(err) + ": " + std::strerror(err));
    return trouble_message(trouble_of_errno(err), needed_bytes);
}

void set_system_log_sink(SystemLogSink value) {
    std::lock_guard<std::mutex> guard(sink_lock());
    sink() = std::move(value);
}

void log_system_failure(std::string_view raw) {
    const std::string line = utc_stamp() + " " + std::string(raw);
    // Held while the sink runs, so lines are written one at a time. A sink must therefore not log
    // or set a sink itself: the mutex is not recursive.
    std::lock_guard<std::mutex> guard(sink_lock());
    if (sink()) {
        try {
            sink()(line);
            return;
        } catch (...) {
            // The log is best effort; standard error below still gets the line.
        }
    }
    std::cerr << line << std::endl;
}

std::function<std::optional<bool>(const std::filesystem::path&)>& writable_probe_for_tests() {
    static std::function<std::optional<bool>(const std::filesystem::path&)> probe;
    return probe;
}

bool folder_writable(const std::filesystem::path& folder, const std::filesystem::path& file) {
    // An empty probe, or one that answers nullopt, leaves the decision to the real checks below.
    if (const auto& probe = writable_probe_for_tests()) {
        if (const std::optional<bool> answer = probe(folder)) {
            return *answer;
        }
    }
    // Creating or replacing an entry needs write permission on the folder, and reaching it needs
    // search permission (X_OK).
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return false;
    }
    // errno is read only after access has failed. ENOENT passes, since a file not there yet can be
    // created in a folder that passed the check above.
    return file.empty() || ::access(file.c_str(), W_OK) == 0 || errno == ENOENT;
}

void log_failure(std::string_view doing, const std::exception& e) {
    log_system_failure(std::string(doing) + ": " + e.what());
}

} // namespace zorvan
