#pragma once

#include <QString>

#include <filesystem>

namespace zorvan {

// The file a path from a file dialog or a drop means. Qt reads a name that is not valid UTF-8 with its
// odd bytes replaced, so that the path it hands over leads nowhere: when it does not exist, the one entry
// of its folder whose name Qt reads the same is taken. Otherwise the path as it is (also when it is gone,
// so that the caller says so).
std::filesystem::path local_file_path(const QString& path);

} // namespace zorvan
