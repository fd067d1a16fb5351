#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>

namespace zorvan {

// "manifest.json" of a project folder: a JSON object whose members keep their order, unknown members
// included. Writes go to a temporary sibling that replaces the file, under a per-project lock of this
// process, so that neither a crash nor two writers leave a manifest that cannot be read.
class ProjectManifest {
public:
    static constexpr const char* FILE_NAME = "manifest.json";

    static std::filesystem::path path_for(const std::filesystem::path& root);
    // The manifest as an object; ValueError when it is not valid JSON or not an object.
    static Json read(const std::filesystem::path& root);
    static void write(const std::filesystem::path& root, const Json& manifest);
    // Reads, lets `change` edit, and writes back when the edit changed anything, all under the project's
    // lock; returns the manifest as it now stands.
    static Json update(const std::filesystem::path& root, const std::function<void(Json&)>& change);
};

} // namespace zorvan
