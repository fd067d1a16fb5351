#pragma once

#include "core/errors.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The one place where failures of SQLite, the file system and other libraries become the Chinese message
// a user reads. Their own (English) text goes to the log only.
namespace zorvan {

// What kind of trouble a failure is, as the user is told it.
enum class SystemTrouble {
    none,        // this system's own error: its message is already the user's
    read_only,   // the folder, file or disk cannot be written
    disk_full,   // no space left (or a quota reached)
    io_error,    // the device failed to read or write
    cannot_open, // a file that is there cannot be opened
    missing,     // a file or folder is not there
    busy,        // the database stayed locked by another writer past the busy timeout
    corrupt,     // the database file is damaged or not a database
    other,       // any other failure of a library or of the program
};

// A system failure already worded for the user (its kind kept, so that callers can tell them apart).
class SystemFailure : public OSError {
public:
    SystemFailure(SystemTrouble kind, const std::string& message) : OSError(message), kind_(kind) {}
    SystemTrouble kind() const { return kind_; }

private:
    SystemTrouble kind_;
};

// The kind of an errno value, and of an SQLite result code (primary or extended).
SystemTrouble trouble_of_errno(int err);
SystemTrouble trouble_of_sqlite(int code);
// The kind of a caught failure: SystemFailure, SQLite::Exception, std::system_error (and so
// std::filesystem::filesystem_error) by their codes; `none` for the system's own Error; `other` otherwise.
SystemTrouble classify_failure(const std::exception& e);

// The Chinese text of a kind of trouble. `needed_bytes`, when the operation knows it, says how much a full
// disk must still hold.
std::string trouble_message(SystemTrouble kind, std::optional<std::uintmax_t> needed_bytes = {});

// The message a page shows for a caught failure: an Error's own message; for any other failure the
// Chinese text of its kind, its own text written to the log.
std::string user_message(const std::exception& e, std::optional<std::uintmax_t> needed_bytes = {});
// The same for a failure kept as an exception_ptr; a thrown value that is no std::exception gives
// `fallback`.
std::string user_message(const std::exception_ptr& failure);
std::string error_text(const std::exception_ptr& failure, const char* fallback = "未知错误");

// errno as a Chinese phrase for messages built around a failed system call ("写入文件失败：…\n" + this);
// strerror goes to the log.
std::string errno_message(int err, std::optional<std::uintmax_t> needed_bytes = {});

// A size for the user: "850 KB", "12.5 MB", "1.2 GB".
std::string size_text(std::uintmax_t bytes);

// The log of raw failure texts. Standard error unless the program points it elsewhere (start-up sends it
// to the per-user log). A sink that throws leaves the line to standard error.
using SystemLogSink = std::function<void(const std::string& line)>;
void set_system_log_sink(SystemLogSink sink);
void log_system_failure(std::string_view raw);
// A failure the caller goes on without (tidying, a note that may be written later): what was being done
// and the failure's own text go to the log.
void log_failure(std::string_view doing, const std::exception& e);

// True when the program may create and replace files in `folder` (and, when given, write `file` in it).
bool folder_writable(const std::filesystem::path& folder, const std::filesystem::path& file = {});
// Tests decide what folder_writable answers (a process run as root may write everywhere). Empty in the
// program.
std::function<std::optional<bool>(const std::filesystem::path& folder)>& writable_probe_for_tests();

} // namespace zorvan
