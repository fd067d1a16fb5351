/*
 * Locates the program's folders and reads its release settings. Resource paths start at the
 * executable's folder unless overridden, and the override also decides which release.json is read.
 * A setting comes from the environment first, then from that file, and ends up empty when neither
 * supplies it.
 */
#include "core/config.h"

#include "core/files.h"
#include "core/json_text.h"
#include "core/text.h"

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace zorvan::config {

namespace fs = std::filesystem;

namespace {

// Guards g_resources_override, which resources_dir copies out while holding it.
std::mutex g_lock;
fs::path g_resources_override;

// Follows the link to the running executable, so the result doesn't depend on the working
// directory unless the link cannot be read.
fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fs::current_path(ec);
    }
    return exe.parent_path();
}

} // namespace

fs::path install_root() { return program_dir(); }

fs::path resources_dir() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_resources_override.empty()) {
            return g_resources_override;
        }
    }
    fs::path beside = program_dir() / "resources";
    std::error_code ec;
    if (fs::is_directory(beside, ec)) {
        return beside;
    }
#ifdef ZORVAN_SOURCE_RESOURCES_DIR
    return fs::path(ZORVAN_SOURCE_RESOURCES_DIR);
#else
    // Returned even though no such directory was found, so callers must cope with a missing
    // folder.
    return beside;
#endif
}

void set_resources_dir_for_tests(const fs::path& dir) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_resources_override = dir;
}

fs::path app_icon_png() { return resources_dir() / "app_icon.png"; }
fs::path app_icon_ico() { return resources_dir() / "app_icon.ico"; }

fs::path default_projects_dir() { return files::home_dir() / APP_DATA_NAME / "projects"; }
fs::path default_canvas_results_dir() { return files::home_dir() / APP_DATA_NAME / "canvas_results"; }

namespace {

// The environment variable when set and not blank, else the member of release.json as text; trimmed.
std::string release_setting(const char* environment_name, const char* key) {
    // A blank value counts as unset and falls through to release.json.
    if (const char* env = std::getenv(environment_name)) {
        std::string v = text::trim(env);
        if (!v.empty()) {
            return v;
        }
    }
    try {
        Json data = json_text::loads(files::read_bytes(resources_dir() / "release.json"));
        if (!data.is_object()) {
            return {};
        }
        auto it = data.find(key);
        if (it == data.end() || it->is_null()) {
            return {};
        }
        // A member that isn't a string is used as its JSON text.
        std::string v = it->is_string() ? it->get<std::string>() : json_text::dumps(*it);
        return text::trim(v);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

std::string _release_service_api() {
    return text::without_trailing(release_setting("PELMORA_SERVICE_API", "service_api_base"), '/');
}

std::string _release_theme_song_url() {
    return release_setting("PELMORA_THEME_SONG_URL", "theme_song_url");
}

const std::string& service_api_base() {
    // Set on the first call; later changes to the environment or the resources override have no
    // effect on it.
    static const std::string value = _release_service_api();
    return value;
}

} // namespace zorvan::config
