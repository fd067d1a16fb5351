/*
 * Reads and writes a project's manifest with one mutex per folder, so threads of this process take
 * turns. Each public operation on the file holds that mutex throughout, which makes the read, edit
 * and write of `update` a single step.
 */
#include "services/project/project_manifest.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"

#include <map>
#include <mutex>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

// One lock per project folder, kept for the life of the process (there are few projects).
std::mutex& lock_for(const fs::path& root) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    // Resolving links and relative parts lets different spellings of one folder share a mutex.
    fs::path key = fs::weakly_canonical(fs::absolute(root), ec);
    if (ec) {
        key = fs::absolute(root).lexically_normal();
    }
    std::lock_guard<std::mutex> g(guard);
    auto& slot = locks[key.string()];
    if (!slot) {
        slot = std::make_unique<std::mutex>();
    }
    // Entries are never erased, so the reference stays valid after `guard` is released.
    return *slot;
}

// The caller must hold the folder's lock. A failure to read the bytes passes through unchanged;
// only bad content becomes ValueError, on which `open_project` tries a rebuild.
Json read_unlocked(const fs::path& root) {
    const std::string bytes = files::read_bytes(ProjectManifest::path_for(root));
    Json manifest;
    try {
        manifest = json_text::loads(bytes);
    } catch (const std::exception&) {
        throw ValueError("项目清单 manifest.json 不是有效的 JSON。");
    }
    if (!manifest.is_object()) {
        throw ValueError("项目清单 manifest.json 不是有效的 JSON 对象。");
    }
    return manifest;
}

} // namespace

fs::path ProjectManifest::path_for(const fs::path& root) {
    return root / FILE_NAME;
}

Json ProjectManifest::read(const fs::path& root) {
    std::lock_guard<std::mutex> g(lock_for(root));
    return read_unlocked(root);
}

void ProjectManifest::write(const fs::path& root, const Json& manifest) {
    std::lock_guard<std::mutex> g(lock_for(root));
    files::atomic_write_json(path_for(root), manifest);
}

Json ProjectManifest::update(const fs::path& root, const std::function<void(Json&)>& change) {
    std::lock_guard<std::mutex> g(lock_for(root));
    Json manifest = read_unlocked(root);
    const Json before = manifest;
    // `change` must not call back into this class for the same folder, as the mutex is not
    // recursive. If it throws, nothing is written.
    change(manifest);
    if (manifest != before) {
        files::atomic_write_json(path_for(root), manifest);
    }
    return manifest;
}

} // namespace zorvan
