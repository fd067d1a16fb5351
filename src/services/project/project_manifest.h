#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <set>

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
    // Reads, lets `change` edit, and writes back, all under the project's lock; returns what was written.
    static Json update(const std::filesystem::path& root, const std::function<void(Json&)>& change);
    // Removes the temporaries that writes killed midway left beside the manifest: regular files named
    // exactly "manifest.json.tmp-" and 12 lower-case hex digits, never through a link and never one of
    // `keep` (absolute, normal paths).
    static void remove_leftover_temporaries(const std::filesystem::path& root,
                                            const std::set<std::filesystem::path>& keep);
};

} // namespace zorvan
