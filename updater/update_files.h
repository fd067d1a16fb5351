#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

// File-system steps of the updater, each one safe to be cut off by a kill at any system call.
namespace zorvan::updater {

namespace fs = std::filesystem;

std::runtime_error os_error(const std::string& what, const fs::path& path, int err);
std::runtime_error os_error(const std::string& what, const fs::path& a, const fs::path& b, int err);

// True when anything (a dangling link included) exists at `path`.
bool entry_exists(const fs::path& path);

void write_all(int fd, const char* data, std::size_t size, const fs::path& path);

// Writes `bytes` into a temporary sibling, syncs it, renames it over `path` and syncs the folder, so that
// `path` holds either its former content or all of `bytes`.
void write_file_durably(const fs::path& path, std::string_view bytes, mode_t mode = 0644);

// Makes the folder's entries (renames, new and removed names) durable; errors are ignored.
void sync_folder(const fs::path& folder);

// Which file an entry is, so that a folder can be recognised whatever name it has at the moment.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};
// The entry itself, a last link not followed; nothing when absent.
std::optional<FileId> file_id(const fs::path& path);

// Swaps two entries in one step, so that neither name is ever missing; 0 or errno (EINVAL or ENOSYS on a
// file system that cannot).
int exchange_paths(const fs::path& a, const fs::path& b);

} // namespace zorvan::updater
