/*
 * Works out where the per-user files live: path() reads the environment afresh on each call, and
 * the file getters only append a fixed name to it. Creating the folder is left to ensure().
 */
#include "platform/user_data_folder.h"

#include "core/config.h"
#include "core/files.h"

#include <cstdlib>

namespace zorvan::user_data_folder {

namespace fs = std::filesystem;

fs::path path() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local) {
        return fs::path(local) / config::APP_DATA_NAME;
    }
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG specification asks, and the home folder is
    // used instead.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        return fs::path(xdg) / config::APP_DATA_NAME;
    }
    return files::home_dir() / ".local" / "share" / config::APP_DATA_NAME;
}

fs::path ensure() {
    fs::path p = path();
    std::error_code ec;
    fs::create_directories(p, ec);
    return p;
}

fs::path recent_projects_file() { return path() / "recent_projects.json"; }
fs::path update_state_file() { return path() / "update_state.json"; }
fs::path signed_rule_cache_file() { return path() / "signed_rule_cache.bin"; }
fs::path canvas_runtime_file() { return path() / "canvas_runtime.json"; }
fs::path startup_error_file() { return path() / "startup_error.txt"; }
fs::path update_error_file() { return path() / "update_error.txt"; }

} // namespace zorvan::user_data_folder
