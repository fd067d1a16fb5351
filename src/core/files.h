#pragma once

#include "core/json.h"
#include "core/json_text.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan::files {

namespace fs = std::filesystem;

// The longest file or folder name, in bytes, that the file systems the program writes to accept.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;
// What atomic_write adds to a target's name for its temporary sibling (".tmp-" and 12 hex digits).
inline constexpr std::size_t TEMPORARY_SUFFIX_BYTES = 17;

// The one rule for a file or folder name made from a user's or a service's text, so that the folder can
// be copied to, unpacked on and opened from Windows as well: every run of characters below U+0020, DEL and
// \ / : * ? " < > | becomes one "_"; dots and spaces at the end go; Windows' device names (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, also before an extension, in any letter case) get a "_" after the device
// word; the name is cut on a code-point boundary, its extension kept, so that it and the
// `reserved_suffix_bytes` a writer adds (a temporary's suffix, "_2" for a taken name) fit in
// MAX_FILE_NAME_BYTES. Nothing left gives `fallback`, which must itself be a valid name. A name that is
// already valid comes back exactly as it was: stored projects refer to such names.
std::string safe_file_name(std::string_view name, std::size_t reserved_suffix_bytes = 0,
                           std::string_view fallback = "_");
// True when safe_file_name would keep `name` as it is (an empty name is not valid).
bool is_safe_file_name(std::string_view name, std::size_t reserved_suffix_bytes = 0);

// The database files SQLite works on in this process, kept away from every other reader and writer.
// Closing any descriptor of a file drops all of the process's POSIX locks on it, SQLite's included:
// another process may then take the database for unused, check the log into it and remove the log under
// us, and every later save is lost. So nothing but SQLite opens a database, its "-wal", "-shm" or
// "-journal", and no write of ours replaces one: the readers and writers below refuse them.
//
// Notes a database file as one SQLite works on in this process (called for every new connection).
void note_database_in_use(const fs::path& database);
// Whether `path` names a noted database or one of its side files: the same file (a link or another name
// of it included), or, for a file not there yet, the same name. Looks with stat only; opens nothing.
bool database_in_use(const fs::path& path);
// Throws ValueError with the user's message when database_in_use(path).
void refuse_database_in_use(const fs::path& path);
// The databases noted so far, for a helper process of ours to keep away from them too.
std::vector<fs::path> databases_in_use();

// Whole file as bytes; throws OSError with a Chinese message when it cannot be read.
std::string read_bytes(const fs::path& path);
// Whole file, bounded: throws ValueError `too_large_message` when the file is larger than max_bytes.
std::string read_bytes_capped(const fs::path& path, std::uintmax_t max_bytes,
                              const std::string& too_large_message);

// Writes to a temporary sibling, flushes it, renames it over the target and flushes the folder, so that
// neither a crash nor a power cut leaves a half-written or empty file. Parents are created.
void atomic_write(const fs::path& path, std::string_view data);
// Several files written as one: each to a temporary sibling (flushed), and only when all are complete
// are they renamed into place. A failure removes every temporary and puts back what the targets held
// before, so that either all the files are written or none is changed. Parents are created.
void atomic_write_all(const std::vector<std::pair<fs::path, std::string_view>>& items);

// Pretty JSON (indent 2, non-ASCII kept) written atomically.
void atomic_write_json(const fs::path& path, const Json& value);
// The same through the fixed temporary sibling `temporary` (a leftover from a crash is replaced), for
// files whose temporary name is part of the documented folder layout. Writers of one target must not
// overlap: they share the temporary name.
void atomic_write(const fs::path& path, std::string_view data, const fs::path& temporary);
void atomic_write_json(const fs::path& path, const Json& value, const fs::path& temporary);

// Flushes a folder's entries, so that a rename inside it survives a power cut.
void sync_folder(const fs::path& folder);

// Removes what atomic_write left in `folder` (not below it) when its process died mid-write: regular files
// named <name>.tmp-<12 lower-case hex digits>. Never a link, never one of `keep` (absolute, normal paths),
// never the temporary of a write of this process still in progress. Best effort: what cannot be listed or
// removed stays.
void remove_leftover_temporaries(const fs::path& folder, const std::set<fs::path>& keep);

// Tests stop a process in the middle of a write: called with the target's path once half the bytes of
// any write of this module are written. Empty in the program.
std::function<void(const fs::path& target)>& mid_write_hook_for_tests();
// Called with the target's path once an atomic write has renamed its temporary into place. Empty in the
// program.
std::function<void(const fs::path& target)>& replaced_hook_for_tests();

// Tests make a write of this module fail as a full or read-only disk would: called with the target's
// path before its bytes are written; a non-zero errno fails that write. Empty in the program.
std::function<int(const fs::path& target)>& write_error_hook_for_tests();
// The same for the renames of atomic_write_all: a non-zero errno fails the rename onto `target`.
std::function<int(const fs::path& target)>& rename_error_hook_for_tests();

// Plain in-place write (for the files the system rewrites in place); parents are created.
void write_bytes(const fs::path& path, std::string_view data);

// Writes all of `data` to an open descriptor, retrying short and interrupted writes. Returns 0, or the
// errno of the failing write.
int write_fully(int fd, std::string_view data);

// Text with a UTF-8 byte-order mark (for text exports).
void write_text_with_bom(const fs::path& path, std::string_view text);

// Appends one JSON line (written in `profile`, non-ASCII kept) and a line feed; parents are created. The
// line is built before the lock; one process-wide lock, shared by every log, is held only for opening,
// appending and closing, so that lines of concurrent writers never interleave.
void append_jsonl(const fs::path& path, const Json& record,
                  json_text::Profile profile = json_text::Profile::plain);

// A private temporary folder (mode 0700) below the system temporary folder.
fs::path make_private_temp_dir(std::string_view prefix = "zorvan-");

// The path made absolute, with the links and dots of its existing part resolved; the absolute path as
// it is when that fails.
fs::path resolved_path(const fs::path& path);

// True when `candidate` resolves to a path inside `folder` (component-wise, after resolving both).
bool is_inside(const fs::path& folder, const fs::path& candidate);

// Lower-case hex SHA-256 of bytes, and of a file streamed.
std::string sha256_hex(std::string_view data);
// SHA-256 of bytes handed over in stretches; hex() ends it.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view data);
    std::string hex();

private:
    void* ctx_;
};
std::string sha256_file_hex(const fs::path& path);
// Lower-case hex SHA-1 of bytes (stable short identifiers, not security).
std::string sha1_hex(std::string_view data);

// The user's home folder.
fs::path home_dir();

// Removes a file that is no longer wanted; one that cannot be removed is left where it is.
void remove_quietly(const fs::path& path);

} // namespace zorvan::files
