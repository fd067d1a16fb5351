#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Stand-in for the per-user registry key "Software\Pelmora": an ini file kept by QSettings in the
// user's configuration folder (organisation "Pelmora"). Values are text. A plain name ("UiTheme") lives in
// the section [Pelmora]; a name with a sub-key ("ServiceHosts/apikl") lives in the section of that
// sub-key ([ServiceHosts] with the line "apikl=...").
namespace zorvan::settings_store {

// Reads a value; nullopt when missing or when the store cannot be read.
std::optional<std::string> read(const std::string& name);
// Writes a value (the key is created when missing); throws OSError when it cannot be stored.
void write(const std::string& name, const std::string& value);
// Removes a value; missing values are ignored.
void remove(const std::string& name);
// True where a store exists (always on this platform).
bool available();

// Points the store at another ini file (tests); an empty path restores the default location.
void set_file_for_tests(const std::filesystem::path& ini_file);
std::filesystem::path file_path();

} // namespace zorvan::settings_store
