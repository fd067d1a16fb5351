#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

// The update installer: checks a signed update package, swaps it in for the installation folder,
// starts the new version on trial and keeps it only when it reports healthy and keeps running.
namespace zorvan::updater {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

inline constexpr const char* PACKAGE_FORMAT = "zorv-frozen-update-v1";
inline constexpr const char* MAIN_EXE = "ZorvanAIGC";
inline constexpr const char* MANIFEST_NAME = "update-manifest.json";
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 2147483648ULL;
inline constexpr std::uint64_t MAX_EXTRACTED_BYTES = 4294967296ULL;
// The expanded package may be this many times the size of the installation it replaces, and never needs
// to be held under MIN_EXTRACTED_CAP.
inline constexpr std::uint64_t EXTRACTED_SIZE_FACTOR = 4;
inline constexpr std::uint64_t MIN_EXTRACTED_CAP = 268435456ULL;
// Room kept free on the disk beyond the expanded package (journal, marker, merged settings).
inline constexpr std::uint64_t FREE_SPACE_MARGIN = 67108864ULL;
// The space set aside for the health marker before the swap, so that a full disk cannot keep a healthy
// new version from reporting.
inline constexpr std::size_t MARKER_RESERVE_BYTES = 4096;
inline constexpr std::size_t READ_CHUNK = 1048576;
inline constexpr const char* HEALTH_FILE_ENV = "ZORV_UPDATE_HEALTH_FILE";
inline constexpr const char* APP_DATA_NAME = "Pelmora";
inline constexpr const char* ERROR_FILE_NAME = "update_error.txt";
// The administrator's settings file of the installation; the values of ADMINISTRATOR_KEYS set there survive
// an update, and so do its keys that the package's own file does not have.
inline constexpr const char* RELEASE_SETTINGS = "resources/release.json";
inline constexpr const char* ADMINISTRATOR_KEYS[] = {"theme_song_url", "service_api_base"};
// The desktop program's hand-over folders: the package's and the updater copy's, removed after the run.
inline constexpr const char* PACKAGE_FOLDER_PREFIX = "zorvian_update_";
inline constexpr const char* PACKAGE_FILE_NAME = "update.zip";
inline constexpr const char* UPDATER_COPY_FOLDER_PREFIX = "zorv_updater_";
inline constexpr const char* PARSER_DESCRIPTION = "ZorvanAIGC安全更新器";
// Test runs shorten the waits through this variable ("acceptance=2000,acceptance_step=50,...", in ms).
inline constexpr const char* TEST_TIMINGS_ENV = "ZORV_UPDATER_TEST_TIMINGS";

inline constexpr const char* MSG_BAD_INSTALL_ROOT = "安装目录不正确，更新已取消。";
inline constexpr const char* MSG_PACKAGE_TOO_LARGE = "更新包超过安全大小限制。";
inline constexpr const char* MSG_DIGEST_MISMATCH = "更新包 SHA-256 与服务器清单不一致。";
inline constexpr const char* MSG_BAD_SIGNATURE = "更新包数字签名无效。";
inline constexpr const char* MSG_NO_MANIFEST = "更新包缺少有效清单。";
inline constexpr const char* MSG_BAD_MANIFEST = "更新包清单格式不正确。";
inline constexpr const char* MSG_OUTSIDE_PAYLOAD = "更新包包含清单外内容。";
inline constexpr const char* MSG_BAD_PATH = "更新包路径不合法。";
inline constexpr const char* MSG_BAD_FILE_ENTRY = "更新包文件清单格式不正确。";
inline constexpr const char* MSG_SIZE_PREFIX = "更新文件大小校验失败：";
inline constexpr const char* MSG_TOO_LARGE_EXTRACTED = "更新包解压后超过安全大小限制。";
inline constexpr const char* MSG_FILE_CHECK_PREFIX = "更新文件校验失败：";
inline constexpr const char* MSG_FILES_MISMATCH = "更新包文件与清单不一致。";
inline constexpr const char* MSG_NO_MAIN_EXE = "更新包缺少主程序。";
inline constexpr const char* MSG_MAIN_STILL_RUNNING = "主程序没有按时退出，更新已取消。";
inline constexpr const char* MSG_FOLDER_BUSY = "安装目录仍被画布或其他程序占用，请关闭相关窗口后重新更新。";
inline constexpr const char* MSG_ACCEPTANCE_FAILED = "新版本启动验收失败，已经自动恢复旧版本。";
inline constexpr const char* MSG_REFUSED_CLEANUP = "拒绝清理非更新器目录。";
inline constexpr const char* MSG_UPDATE_RUNNING = "另一个更新正在进行，本次更新已取消。";
inline constexpr const char* MSG_CONFLICT_PREFIX = "安装目录中的文件与更新包冲突，更新已取消：";

// A failure with its message for the error file.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Timings {
    milliseconds process_wait{120000};
    milliseconds rename_timeout{12000};
    milliseconds rename_step{400};
    milliseconds acceptance{45000};
    milliseconds acceptance_step{500};
    milliseconds end_wait{5000};
    // After its marker the new version is kept once it has run this long (counted from its start) or has
    // exited cleanly before; until then the old copy stays.
    milliseconds trust{60000};
};

struct Limits {
    std::uint64_t max_package_bytes = MAX_PACKAGE_BYTES;
    std::uint64_t max_extracted_bytes = MAX_EXTRACTED_BYTES;
    std::uint64_t min_extracted_cap = MIN_EXTRACTED_CAP;
    std::uint64_t free_space_margin = FREE_SPACE_MARGIN;
};

struct Settings {
    std::string public_key_pem; // the Ed25519 key carried inside the program
    // The installed program's version; a package must be newer. The updater copy comes from the
    // installation it replaces, so its own build's version is that installation's.
    std::string installed_version;
    Timings timings;
    Limits limits;
};

// The package, opened once: it is hashed and extracted through the same open file, so that it cannot be
// exchanged between the digest check and the extraction.
class PackageFile {
public:
    explicit PackageFile(const fs::path& path);
    ~PackageFile();
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
};

// Lower-case hex SHA-256 of the package, read in 1 MiB chunks; refuses more than `max_bytes`.
std::string file_sha256(const PackageFile& package, std::uint64_t max_bytes = MAX_PACKAGE_BYTES);
void verify_archive(const PackageFile& package, const std::string& expected_sha256,
                    const std::string& signature, const Settings& settings);
// The package's manifest, checked as extraction checks it.
Json read_manifest(const PackageFile& package);
// Extracts the payload into `staging` (which exists and is empty) and returns the manifest.
Json extract_payload(const PackageFile& package, const fs::path& staging, const Limits& limits = {});

// Versions compare by their runs of digits, as numbers, in order ("0.10" is newer than "0.9"; missing
// parts count as 0). Negative, zero or positive like strcmp.
int compare_versions(const std::string& a, const std::string& b);
// Refuses a package whose manifest has no version or one that is not newer than `installed_version`.
void check_newer_version(const Json& manifest, const std::string& installed_version);
// The largest expanded size allowed for a package replacing the installation at `root`.
std::uint64_t extracted_size_cap(const fs::path& root, const Limits& limits);
// Refuses a manifest whose files add up to more than `limits.max_extracted_bytes` or more than the disk
// holding `work` has free.
void check_room(const Json& manifest, const fs::path& work, const Limits& limits);
// Brings into `staging` what the installation at `root` holds that the package did not install (the
// administrator's files, a canvas folder), and the administrator's settings into the package's
// release.json. What the previous package installed is known from its manifest kept in the installation;
// without it every file the new package does not replace counts as the administrator's.
void carry_over_installation(const fs::path& root, const fs::path& staging, const Json& manifest);
void wait_for_process_exit(long long pid, milliseconds timeout = milliseconds(120000));

// Returns 0 or the errno of a failed rename; tests put in their own.
using RenameFunction = std::function<int(const fs::path& source, const fs::path& destination)>;
// Renames without ever replacing an existing destination; 0 or errno.
int rename_no_replace(const fs::path& source, const fs::path& destination);
void _replace_with_retry(const fs::path& source, const fs::path& destination,
                         milliseconds timeout = milliseconds(12000), milliseconds step = milliseconds(400),
                         const RenameFunction& rename = rename_no_replace);
void _safe_remove(const fs::path& path, const fs::path& parent);

// Installs the package: on any failure the installation folder holds the old version again (or still) and
// no work path is left; nothing is started here. A run that is killed leaves its journal, from which the
// next start of the updater or of the desktop program settles it (update_recovery.h).
void install_with_rollback(const fs::path& archive, const fs::path& install_root, long long pid,
                           const std::string& expected_sha256, const std::string& signature,
                           const Settings& settings);

// The per-user folder of the desktop program and the error file in it.
fs::path user_data_folder();
fs::path error_file_path();
// Replaces the error file with `message` (folder created as needed).
void write_error_file(const std::string& message);

// The failure message of a package that is not newer than the installation.
std::string not_newer_message(const std::string& package_version, const std::string& installed_version);
// A refused free-space check.
std::string no_space_message(std::uint64_t needed_bytes, std::uint64_t free_bytes);

// Reads TEST_TIMINGS_ENV into `timings`; unknown or malformed items are ignored.
void apply_test_timings(Timings& timings, const char* text);

// The program: parses the command line and runs the installation. Exit codes 0, 1 and 2. After a failure
// the message goes to the error file, and then the installed version is started again once the desktop
// program has exited, so that the user always gets a working program back, which shows the message.
// Either way the desktop program's hand-over files (the package and this updater copy) are removed.
int run_updater(int argc, char** argv, const Settings& settings);

} // namespace zorvan::updater
