#pragma once

#include <filesystem>

// The per-user folder "Pelmora": $LOCALAPPDATA/Pelmora when LOCALAPPDATA is set, else the XDG data home
// ($XDG_DATA_HOME or ~/.local/share) / "Pelmora". One folder holds every per-user file.
namespace zorvan::user_data_folder {

std::filesystem::path path();
// The folder, created when missing.
std::filesystem::path ensure();

std::filesystem::path recent_projects_file();   // "recent_projects.json"
std::filesystem::path update_state_file();      // "update_state.json"
std::filesystem::path signed_rule_cache_file(); // "signed_rule_cache.bin"
std::filesystem::path canvas_runtime_file();    // "canvas_runtime.json"
std::filesystem::path startup_error_file();     // "startup_error.txt"
std::filesystem::path update_error_file();      // "update_error.txt"

} // namespace zorvan::user_data_folder
