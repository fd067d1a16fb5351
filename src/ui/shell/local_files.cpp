/*
 * Turns a path held as Qt text into the file's real name in bytes, trying the encoded path first
 * and then comparing the folder's entries by their decoded names.
 */
#include "ui/shell/local_files.h"

#include <QFile>
#include <QFileInfo>

#include <optional>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

namespace zorvan {

namespace fs = std::filesystem;

fs::path local_file_path(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    const fs::path direct(std::string(encoded.constData(), static_cast<std::size_t>(encoded.size())));
    struct stat info {};
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    if (path.isEmpty() || ::lstat(direct.c_str(), &info) == 0) {
        return direct;
    }
    const QString wanted = QFileInfo(path).fileName();
    const fs::path folder = direct.parent_path().empty() ? fs::path(".") : direct.parent_path();
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        return direct;
    }
    std::optional<fs::path> found;
    bool ambiguous = false;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (QFile::decodeName(name) != wanted) {
            continue;
        }
        // Entries that decode alike cannot be told apart, so a second match gives the original
        // path back.
        ambiguous = found.has_value();
        found = direct.parent_path() / std::string(entry->d_name);
    }
    ::closedir(listing);
    return found && !ambiguous ? *found : direct;
}

} // namespace zorvan
