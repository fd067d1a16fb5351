#pragma once

#include <filesystem>
#include <string>

// Program-wide constants, fixed when the program starts.
namespace zorvan::config {

inline constexpr const char* APP_NAME = "ZorvanAIGC助手";
inline constexpr const char* APP_VERSION = "0.2.0";
inline constexpr int DB_SCHEMA_VERSION = 9;
inline constexpr const char* EPISODE_PLAN_QUALITY_GATE_VERSION = "EPISODE_PLAN_V23_DURATION_AUTHORITY_SPLIT";
inline constexpr const char* APP_DATA_NAME = "Pelmora";
inline constexpr const char* UPDATER_DIR_NAME = "runtime";
// On Linux the updater program carries no ".exe".
inline constexpr const char* UPDATER_EXE_NAME = "ZorvanAIGC更新器";
inline constexpr const char* MAIN_EXE_NAME = "ZorvanAIGC";
inline constexpr const char* UPDATER_RELATIVE = "runtime/ZorvanAIGC更新器";

// The folder "resources" installed beside the program.
std::filesystem::path resources_dir();
// Tests point the resources at a folder of their own; an empty path restores the default.
void set_resources_dir_for_tests(const std::filesystem::path& dir);

std::filesystem::path app_icon_png();
std::filesystem::path app_icon_ico();
// The folder of the running program (the installation root).
std::filesystem::path install_root();

// home / "Pelmora" / "projects" and home / "Pelmora" / "canvas_results".
std::filesystem::path default_projects_dir();
std::filesystem::path default_canvas_results_dir();

// The vendor-service base URL: PELMORA_SERVICE_API, else release.json's service_api_base, trimmed and
// without trailing "/"; empty when not configured.
std::string _release_service_api();
// SERVICE_API_BASE: _release_service_api evaluated once.
const std::string& service_api_base();

// The address of the music site's creation page as configured: PELMORA_THEME_SONG_URL, else
// release.json's theme_song_url, trimmed; empty when neither is set. Read anew on every call; whether
// the address may be used is the caller's check.
std::string _release_theme_song_url();

} // namespace zorvan::config
