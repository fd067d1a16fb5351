/*
 * Keeps one process-wide, mutex-guarded list of resolved database paths and compares candidate
 * files against it. A database has to be noted before a check can find it; after that,
 * refuse_if_in_use turns a match from in_use into a ValueError. Entries leave the list only during
 * such a check.
 */
#include "core/database_files.h"

#include "core/errors.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorvan::database_files {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> SIDE_SUFFIXES = {"", "-wal", "-shm", "-journal"};

struct Noted {
    std::mutex lock;
    std::vector<fs::path> databases; // resolved paths, each once
};

Noted& noted() {
    // Never destroyed: a worker may still save while the program's statics go.
    static Noted* kept = new Noted();
    return *kept;
}

// Links are resolved in the part of the path that exists, so a file not created yet still gets a
// comparable form; on an error the path is only normalized as text.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    fs::path out = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : out;
}

// Inode numbers are unique only within one device, so both fields must agree; a missing `other`
// never matches.
bool same_file(const struct stat& a, const std::string& other) {
    struct stat b {};
    return ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

void note_in_use(const fs::path& database) {
    const fs::path path = resolved(database);
    Noted& n = noted();
    const std::lock_guard<std::mutex> guard(n.lock);
    if (std::find(n.databases.begin(), n.databases.end(), path) == n.databases.end()) {
        n.databases.push_back(path);
    }
}

bool in_use(const fs::path& path) {
    Noted& n = noted();
    const std::lock_guard<std::mutex> guard(n.lock);
    if (n.databases.empty()) {
        return false;
    }
    struct stat target {};
    const bool there = ::stat(path.c_str(), &target) == 0;
    // An absent target has no inode, so its name is compared: with "/p/a.db" noted, "/p/a.db-wal"
    // matches through the "-wal" suffix.
    const std::string wanted = there ? std::string() : resolved(path).string();
    bool found = false;
    // A database whose file is gone (a test's folder, a project moved away) is forgotten.
    n.databases.erase(std::remove_if(n.databases.begin(), n.databases.end(),
                                     [&](const fs::path& database) {
                                         // This predicate both prunes and searches: it returns
                                         // true only to drop an entry, while a match is gathered
                                         // in `found`.
                                         struct stat info {};
                                         if (::stat(database.c_str(), &info) != 0) {
                                             return true;
                                         }
                                         for (const std::string_view suffix : SIDE_SUFFIXES) {
                                             const std::string name = database.string() + std::string(suffix);
                                             found =
                                                 found || (there ? same_file(target, name) : wanted == name);
                                         }
                                         return false;
                                     }),
                      n.databases.end());
    return found;
}

void refuse_if_in_use(const fs::path& path) {
    if (in_use(path)) {
        throw ValueError("“" + path.filename().string() +
                         "”是正在使用的项目数据库文件，不能作为普通文件读取或写入，请选择其他文件。");
    }
}

} // namespace zorvan::database_files
