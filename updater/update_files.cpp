/*
 * Does file-system work through direct system calls and turns write failures into exceptions that
 * carry the errno text and the path. In write_file_durably, write_all fills the temporary file,
 * fsync stores it, rename puts it in place and sync_folder stores the new name. file_id and
 * exchange_paths return their outcome instead of throwing.
 */
#include "update_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvan::updater {

std::runtime_error os_error(const std::string& what, const fs::path& path, int err) {
    return std::runtime_error(what + "（" + std::strerror(err) + "）：" + path.string());
}

std::runtime_error os_error(const std::string& what, const fs::path& a, const fs::path& b, int err) {
    return std::runtime_error(what + "（" + std::strerror(err) + "）：" + a.string() + " -> " + b.string());
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    // A lookup error other than a missing entry sets ec and also counts as absent.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop moves on by n; after EINTR nothing
        // was written and the call is repeated.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error("无法写入更新文件", path, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void write_file_durably(const fs::path& path, std::string_view bytes, mode_t mode) {
    const fs::path temp = path.string() + ".tmp";
    // A temporary file left by an interrupted run is truncated and reused; O_NOFOLLOW refuses a
    // link under that name.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        throw os_error("无法写入更新文件", temp, errno);
    }
    try {
        write_all(fd, bytes.data(), bytes.size(), temp);
        // Must come before the rename, or a power loss could leave the final name on incomplete
        // content.
        if (::fsync(fd) != 0) {
            throw os_error("无法写入更新文件", temp, errno);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved because unlink may overwrite errno.
        const int err = errno;
        ::unlink(temp.c_str());
        throw os_error("无法写入更新文件", path, err);
    }
    sync_folder(path.parent_path());
}

void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::optional<FileId> file_id(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
}

int exchange_paths(const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

} // namespace zorvan::updater
