/*
 * Installs a signed update package over an existing installation and goes back to the old version
 * if the new one does not prove itself. run_updater parses the arguments and calls
 * install_with_rollback, which verifies the package, builds a complete new installation in a
 * staging folder, waits for the desktop program to exit, swaps the folders and watches the new
 * version run. The journal is written before the first work path and marked trusted only after the
 * trial, so a kill at any point between leaves recovery enough to decide. Failures travel as
 * exceptions up to run_updater, which writes the error file and usually restarts the installed
 * program.
 */
#include "updater.h"

#include "signing_context.h"
#include "update_crypto.h"
#include "update_files.h"
#include "update_process.h"
#include "update_recovery.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <pwd.h>
#include <set>
#include <sstream>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zorvan::updater {

using Clock = std::chrono::steady_clock;

namespace {

// A renamed folder never lands on top of something else.
void plain_rename(const fs::path& source, const fs::path& destination) {
    int err = rename_no_replace(source, destination);
    if (err != 0) {
        throw os_error("无法移动目录", source, destination, err);
    }
}

// Raw SHA-256 bytes of the whole package, read through its open descriptor from the start.
std::string package_digest(const PackageFile& package, std::uint64_t max_bytes) {
    Sha256 hash;
    std::vector<char> buffer(READ_CHUNK);
    std::uint64_t total = 0;
    off_t offset = 0;
    for (;;) {
        // The explicit offset makes the digest independent of the descriptor's position, which
        // ZipArchive moves through its duplicate.
        ssize_t n = ::pread(package.fd(), buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error("无法读取更新包", package.path(), errno);
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(n);
        offset += n;
        // The limit counts bytes really read, and the check comes before hashing, so an oversized
        // package is given up at most one chunk past the limit.
        if (total > max_bytes) {
            throw UpdateError(MSG_PACKAGE_TOO_LARGE);
        }
        hash.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return hash.finish();
}

// Opens the package through the descriptor that PackageFile already holds instead of by path, so
// the archive read here is the same open file that verify_archive hashed.
class ZipArchive {
public:
    explicit ZipArchive(const PackageFile& package) {
        // libzip takes over a descriptor of its own; the duplicate shares the open file.
        int fd = ::fcntl(package.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            throw os_error("无法读取更新包", package.path(), errno);
        }
        ::lseek(fd, 0, SEEK_SET);
        int err = 0;
        // On success libzip owns the descriptor. On failure it still belongs to this constructor,
        // whose destructor will not run after a throw, so it is closed by hand below.
        zip_ = zip_fdopen(fd, 0, &err);
        if (!zip_) {
            ::close(fd);
            zip_error_t error;
            zip_error_init_with_code(&error, err);
            std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw std::runtime_error("更新包无法作为 zip 打开：" + text);
        }
    }
    ~ZipArchive() {
        if (zip_) {
            // Discarding closes the archive without writing anything back; the package is only
            // read.
            zip_discard(zip_);
        }
    }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    zip_t* get() const { return zip_; }
    // Adds libzip's text for the archive's last error, so it has to be called before another
    // libzip call on the same archive replaces that error.
    std::runtime_error error(const std::string& what) const {
        return std::runtime_error(what + "：" + zip_strerror(zip_));
    }

private:
    zip_t* zip_ = nullptr;
};

// Reads one entry as a stream. It must not outlive its ZipArchive, because the entry handle
// belongs to that archive.
class ZipEntryReader {
public:
    ZipEntryReader(const ZipArchive& archive, zip_uint64_t index) {
        file_ = zip_fopen_index(archive.get(), index, 0);
        if (!file_) {
            throw archive.error("更新包条目无法读取");
        }
    }
    ~ZipEntryReader() {
        if (file_) {
            zip_fclose(file_);
        }
    }
    ZipEntryReader(const ZipEntryReader&) = delete;
    ZipEntryReader& operator=(const ZipEntryReader&) = delete;
    // Bytes read, 0 at the end; throws on damaged data (CRC errors included).
    std::size_t read(char* buffer, std::size_t size) {
        zip_int64_t n = zip_fread(file_, buffer, size);
        if (n < 0) {
            throw std::runtime_error(std::string("更新包条目无法读取：") + zip_file_strerror(file_));
        }
        return static_cast<std::size_t>(n);
    }

private:
    zip_file_t* file_ = nullptr;
};

// The manifest entry, parsed and checked for the members extraction relies on.
Json checked_manifest(const ZipArchive& archive) {
    Json manifest;
    {
        zip_int64_t index = zip_name_locate(archive.get(), MANIFEST_NAME, 0);
        if (index < 0) {
            throw UpdateError(MSG_NO_MANIFEST);
        }
        std::string text;
        ZipEntryReader reader(archive, static_cast<zip_uint64_t>(index));
        std::vector<char> buffer(65536);
        while (std::size_t n = reader.read(buffer.data(), buffer.size())) {
            text.append(buffer.data(), n);
        }
        try {
            manifest = Json::parse(text); // rejects text that is not UTF-8
        } catch (const Json::exception&) {
            // Text that does not parse counts as no manifest at all; parsed text with the wrong
            // members is reported as a bad manifest below.
            throw UpdateError(MSG_NO_MANIFEST);
        }
    }
    if (!manifest.is_object()) {
        throw UpdateError(MSG_BAD_MANIFEST);
    }
    auto format = manifest.find("format");
    auto main_exe = manifest.find("main_executable");
    auto files_it = manifest.find("files");
    // The executable name must equal MAIN_EXE because later steps check and start that fixed name,
    // not the manifest's. Callers rely on this test when they use at("files") without checking it
    // again.
    if (format == manifest.end() || *format != PACKAGE_FORMAT || main_exe == manifest.end() ||
        *main_exe != MAIN_EXE || files_it == manifest.end() || !files_it->is_object() || files_it->empty()) {
        throw UpdateError(MSG_BAD_MANIFEST);
    }
    return manifest;
}

// Accepts only plain relative names that stay below the staging folder. "lib/a.so" passes;
// "lib/../x" fails at its second part, and "lib/" fails because the part after the last slash is
// empty.
bool legal_relative_path(const std::string& rel) {
    if (rel.empty() || rel.front() == '/' || rel.find(':') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = rel.find('/', start);
        std::string part = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty and "." parts are refused too, so that two names can never address the same file.
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

// The manifest's size: -1 when missing or null, -2 for a value that is not a whole number.
long double manifest_size(const Json& meta) {
    auto it = meta.find("size");
    if (it == meta.end() || it->is_null()) {
        return -1;
    }
    if (it->is_number_unsigned()) {
        return static_cast<long double>(it->get<std::uint64_t>());
    }
    // A negative number comes back as itself. extract_payload refuses whatever is below zero, so
    // it needs no marker of its own.
    if (it->is_number_integer()) {
        return static_cast<long double>(it->get<std::int64_t>());
    }
    // A whole value written as a fraction is accepted: 1024.0 gives 1024, while 10.5 falls through
    // to -2.
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (std::isfinite(v) && std::floor(v) == v) {
            return v;
        }
    }
    return -2;
}

// Gives one of just two modes, so bits such as setuid or group write in the package never reach
// the installation.
mode_t entry_mode(zip_t* zip, zip_uint64_t index, const std::string& rel) {
    // The main program must be startable even when the archive carries no Unix mode for it.
    if (rel == MAIN_EXE) {
        return 0755;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
        // Unix archivers keep the file mode in the upper 16 bits. A mode of 0100750 has execute
        // bits and becomes 0755; 0100640 has none and becomes 0644. A mode without type bits is
        // judged the same way, but a link or folder type gets 0644.
        auto mode = static_cast<mode_t>(attributes >> 16);
        if ((S_ISREG(mode) || (mode & S_IFMT) == 0) && (mode & 0111) != 0) {
            return 0755;
        }
    }
    return 0644;
}

// Unpacks one entry into a new file and checks it on the way. A failure leaves the partial file
// behind; install_with_rollback gets rid of it when settle_run removes the whole staging folder.
void extract_entry(const ZipArchive& archive, zip_uint64_t index, const fs::path& target,
                   const std::string& rel, std::uint64_t size, const std::string& expected_sha) {
    fs::create_directories(target.parent_path());
    // O_EXCL makes an existing target an error, so an entry neither overwrites an earlier one nor
    // writes through a link. The file stays private to its owner until fchmod below.
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        throw os_error("无法创建更新文件", target, errno);
    }
    try {
        ZipEntryReader reader(archive, index);
        Sha256 hash;
        std::vector<char> buffer(READ_CHUNK);
        std::uint64_t count = 0;
        for (;;) {
            std::size_t n = reader.read(buffer.data(), buffer.size());
            if (n == 0) {
                break;
            }
            count += n;
            // Checked before the write, so an entry that unpacks to more than its declared size
            // puts no more than that size on disk.
            if (count > size) {
                throw UpdateError(MSG_SIZE_PREFIX + rel);
            }
            hash.update(buffer.data(), n);
            write_all(out, buffer.data(), n, target);
        }
        // fchmod sets the exact bits, whereas a mode passed to open would be reduced by the umask.
        if (::fchmod(out, entry_mode(archive.get(), index, rel)) != 0) {
            throw os_error("无法设置更新文件权限", target, errno);
        }
        // The loop above catches only entries that are too long; a short one is found here,
        // together with changed content. Hex case does not matter in the expected digest.
        if (count != size || to_hex(hash.finish()) != ascii_lower(expected_sha)) {
            throw UpdateError(MSG_FILE_CHECK_PREFIX + rel);
        }
    } catch (...) {
        ::close(out);
        throw;
    }
    // Some file systems report a failed write only at close, so this result counts as part of the
    // write.
    if (::close(out) != 0) {
        throw os_error("无法写入更新文件", target, errno);
    }
}

} // namespace

// The descriptor stays open as long as the object lives. Hashing, reading the manifest and
// extraction all go through it, so replacing the file at this path meanwhile does not change what
// is installed.
PackageFile::PackageFile(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        throw os_error("无法读取更新包", path, errno);
    }
}

PackageFile::~PackageFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string file_sha256(const PackageFile& package, std::uint64_t max_bytes) {
    return to_hex(package_digest(package, max_bytes));
}

void verify_archive(const PackageFile& package, const std::string& expected_sha256,
                    const std::string& signature, const Settings& settings) {
    const std::string digest = package_digest(package, settings.limits.max_package_bytes);
    // The plain digest is compared first, so a damaged download gets its own message instead of a
    // signature error.
    if (to_hex(digest) != ascii_lower(expected_sha256)) {
        throw UpdateError(MSG_DIGEST_MISMATCH);
    }
    auto raw_signature = strict_base64_decode(signature);
    // The signed message is the context text followed by the 32 raw digest bytes, not their hex
    // form. A signing tool must build the same bytes or each signature fails here.
    std::string message(UPDATE_SIGNING_CONTEXT);
    message += digest;
    if (!raw_signature || !ed25519_verify(settings.public_key_pem, message, *raw_signature)) {
        throw UpdateError(MSG_BAD_SIGNATURE);
    }
}

Json read_manifest(const PackageFile& package) {
    ZipArchive archive(package);
    return checked_manifest(archive);
}

// Unpacks the payload into the staging folder and insists that archive and manifest agree: each
// file entry apart from the manifest must be under "payload/", be listed and appear once. It
// expects verify_archive to have passed, and opens the archive again from the same package.
Json extract_payload(const PackageFile& package, const fs::path& staging, const Limits& limits) {
    ZipArchive archive(package);
    zip_t* zip = archive.get();
    const Json manifest = checked_manifest(archive);
    const Json& files = manifest.at("files");

    std::set<std::string> extracted;
    std::uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(zip, index, 0);
        if (!raw_name) {
            throw archive.error("更新包条目名称无法读取");
        }
        std::string name(raw_name);
        // Backslashes become slashes before any check, so "payload\lib\a.so" is judged and stored
        // as "payload/lib/a.so" and cannot slip past as a different spelling.
        for (char& c : name) {
            if (c == '\\') {
                c = '/';
            }
        }
        // Folder entries are passed over because extract_entry creates the folders its files need.
        if (name == MANIFEST_NAME || (!name.empty() && name.back() == '/')) {
            continue;
        }
        static const std::string prefix = "payload/";
        if (name.compare(0, prefix.size(), prefix) != 0) {
            throw UpdateError(MSG_OUTSIDE_PAYLOAD);
        }
        const std::string rel = name.substr(prefix.size());
        // The installation keeps the package's manifest under that name (carry_over_installation).
        if (!legal_relative_path(rel) || !files.contains(rel) || extracted.count(rel) ||
            rel == MANIFEST_NAME) {
            throw UpdateError(MSG_BAD_PATH);
        }
        const Json& meta = files.at(rel);
        if (!meta.is_object()) {
            throw UpdateError(MSG_BAD_FILE_ENTRY);
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
            throw archive.error("更新包条目无法读取");
        }
        const long double size = manifest_size(meta);
        // The manifest must agree with the size in the archive's directory; extract_entry then
        // holds the real bytes to that same number.
        if (size < 0 || size != static_cast<long double>(st.size)) {
            throw UpdateError(MSG_SIZE_PREFIX + rel);
        }
        // The running total is tested before the entry is unpacked, so the entry that would cross
        // the limit is not written.
        total += st.size;
        if (total > limits.max_extracted_bytes) {
            throw UpdateError(MSG_TOO_LARGE_EXTRACTED);
        }
        auto sha = meta.find("sha256");
        const std::string expected_sha =
            (sha != meta.end() && sha->is_string()) ? sha->get<std::string>() : "";
        extract_entry(archive, index, staging / fs::path(rel), rel, st.size, expected_sha);
        extracted.insert(rel);
    }
    // Each extracted name is listed and was counted once, so equal counts mean that no listed file
    // was absent from the archive.
    if (extracted.size() != files.size()) {
        throw UpdateError(MSG_FILES_MISMATCH);
    }
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(staging / MAIN_EXE, ec))) {
        throw UpdateError(MSG_NO_MAIN_EXE);
    }
    return manifest;
}

void wait_for_process_exit(long long pid, milliseconds timeout) {
    if (!process::wait_for_exit(pid, timeout)) {
        throw UpdateError(MSG_MAIN_STILL_RUNNING);
    }
}

// Returns 0 or the errno value instead of throwing, which leaves the decision to the caller:
// plain_rename turns the value into an exception, while a retry loop can look for EBUSY.
int rename_no_replace(const fs::path& source, const fs::path& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // File systems without RENAME_NOREPLACE: check first, then a plain rename.
    if (entry_exists(destination)) {
        return EEXIST;
    }
    return ::rename(source.c_str(), destination.c_str()) == 0 ? 0 : errno;
}

void _replace_with_retry(const fs::path& source, const fs::path& destination, milliseconds timeout,
                         milliseconds step, const RenameFunction& rename) {
    const auto start = Clock::now();
    for (;;) {
        int err = rename(source, destination);
        if (err == 0) {
            return;
        }
        // EBUSY is how Linux reports a folder that something still holds.
        if (err != EBUSY) {
            throw os_error("无法移动目录", source, destination, err);
        }
        // The time is checked after an attempt, so there is at least one even with a timeout of
        // zero. The last attempt can begin up to about one step after the timeout.
        if (Clock::now() - start >= timeout) {
            throw UpdateError(MSG_FOLDER_BUSY);
        }
        std::this_thread::sleep_for(step);
    }
}

// Deletes a folder tree only when it lies directly in the given parent and its name starts with
// ".zorv-". Links are resolved first, so a link leading elsewhere is refused: with parent "/opt",
// "/opt/app" throws and a missing path is simply done.
void _safe_remove(const fs::path& path, const fs::path& parent) {
    if (!entry_exists(path)) {
        return;
    }
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
    const fs::path work = fs::weakly_canonical(fs::absolute(parent));
    if (resolved.parent_path() != work || resolved.filename().string().rfind(".zorv-", 0) != 0) {
        throw UpdateError(MSG_REFUSED_CLEANUP);
    }
    fs::remove_all(resolved);
}

// Compares the digit runs of two versions as numbers; other characters only separate them. For
// "1.10" against "1.9" the runs are 1, 10 and 1, 9; the second pair differs in length, 2 against
// 1, so the first version is newer and the result is 1.
int compare_versions(const std::string& a, const std::string& b) {
    auto key = [](const std::string& text) {
        std::vector<std::string> parts; // digit runs without leading zeros, compared by length then text
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] < '0' || text[i] > '9') {
                ++i;
                continue;
            }
            std::size_t end = text.find_first_not_of("0123456789", i);
            end = end == std::string::npos ? text.size() : end;
            std::string run = text.substr(i, end - i);
            // "007" becomes "7". For "0" no other digit is found, so min picks the run's whole
            // length and leaves an empty text, which stands for zero.
            run.erase(0, std::min(run.find_first_not_of('0'), run.size()));
            parts.push_back(run);
            i = end;
        }
        return parts;
    };
    std::vector<std::string> ka = key(a);
    std::vector<std::string> kb = key(b);
    const std::size_t n = std::max(ka.size(), kb.size());
    // The shorter list is filled with empty texts, which also stand for zero, so "1.2" and "1.2.0"
    // compare as equal.
    ka.resize(n);
    kb.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Without leading zeros a longer run is the larger number, and runs of equal length order
        // as text. Nothing is converted, so a very long run cannot overflow.
        if (ka[i].size() != kb[i].size()) {
            return ka[i].size() < kb[i].size() ? -1 : 1;
        }
        if (int c = ka[i].compare(kb[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    return 0;
}

std::string not_newer_message(const std::string& package_version, const std::string& installed_version) {
    return "更新包的版本 " + package_version + " 不比当前安装的版本 " + installed_version +
           " 新，已拒绝安装。";
}

std::string no_space_message(std::uint64_t needed_bytes, std::uint64_t free_bytes) {
    const std::uint64_t mb = 1048576;
    // The need is rounded up and the free space down. A need of 1048577 bytes with 1048576 free
    // reads as 2 MB against 1 MB, where rounding both down would show the same number twice.
    return "安装目录所在磁盘的空间不足：更新需要约 " + std::to_string((needed_bytes + mb - 1) / mb) +
           " MB，只剩 " + std::to_string(free_bytes / mb) + " MB。更新已取消。";
}

void check_newer_version(const Json& manifest, const std::string& installed_version) {
    // The version comes from the signed package itself: a server cannot offer an older package as new.
    auto it = manifest.find("version");
    // A version without any digit would give no runs and compare like zero, so it is refused as a
    // bad manifest instead.
    if (it == manifest.end() || !it->is_string() ||
        it->get_ref<const std::string&>().find_first_of("0123456789") == std::string::npos) {
        throw UpdateError(MSG_BAD_MANIFEST);
    }
    const std::string& version = it->get_ref<const std::string&>();
    // An equal version is refused too, so the installed version cannot be installed over itself.
    if (compare_versions(version, installed_version) <= 0) {
        throw UpdateError(not_newer_message(version, installed_version));
    }
}

// Ties the unpacked size allowed to the size of the present installation, so that a small program
// cannot suddenly become huge. install_with_rollback puts the result in place of the configured
// maximum for both check_room and extract_payload.
std::uint64_t extracted_size_cap(const fs::path& root, const Limits& limits) {
    std::uint64_t installed = 0;
    const auto options = fs::directory_options::skip_permission_denied;
    for (auto it = fs::recursive_directory_iterator(root, options); it != fs::recursive_directory_iterator();
         ++it) {
        std::error_code ec;
        // is_regular_file follows links, so the second test keeps linked files out of the sum.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
            installed += it->file_size(ec);
        }
    }
    // Dividing the limit avoids an overflow in the product. With a factor of 3 and a limit of 900,
    // for example, an installed size of 400 is above 300 and gives 900 directly, while 200 gives
    // 600.
    const std::uint64_t scaled = installed > limits.max_extracted_bytes / EXTRACTED_SIZE_FACTOR
                                     ? limits.max_extracted_bytes
                                     : installed * EXTRACTED_SIZE_FACTOR;
    // The lower bound leaves a small installation room to grow, but the configured maximum wins
    // when the two conflict.
    return std::min(limits.max_extracted_bytes, std::max(limits.min_extracted_cap, scaled));
}

// Refuses a package that is too large from the manifest's numbers alone, before any work path
// exists. The real entries are measured again in extract_payload.
void check_room(const Json& manifest, const fs::path& work, const Limits& limits) {
    std::uint64_t total = 0;
    for (const auto& [rel, meta] : manifest.at("files").items()) {
        // Sizes that are not whole numbers are refused by the extraction, entry by entry.
        const long double size = meta.is_object() ? manifest_size(meta) : -1;
        if (size > 0) {
            total += static_cast<std::uint64_t>(std::min<long double>(size, 18446744073709551615.0L));
        }
        // The size is also tested by itself because the sum can wrap: a total of 10 plus
        // 18446744073709551615 gives 9, which would pass the first test.
        if (total > limits.max_extracted_bytes ||
            size > static_cast<long double>(limits.max_extracted_bytes)) {
            throw UpdateError(MSG_TOO_LARGE_EXTRACTED);
        }
    }
    struct statvfs st;
    if (::statvfs(work.c_str(), &st) != 0) {
        throw os_error("无法读取磁盘空间", work, errno);
    }
    // f_bavail counts the blocks open to ordinary users, leaving out those the file system
    // reserves, and is measured in units of f_frsize.
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    // A sum that would overflow is held at the largest value, which the free space then fails to
    // reach. Files carried over from the old installation are not counted, as they are normally
    // linked.
    const std::uint64_t needed =
        total > UINT64_MAX - limits.free_space_margin ? UINT64_MAX : total + limits.free_space_margin;
    if (free_bytes < needed) {
        throw UpdateError(no_space_message(needed, free_bytes));
    }
}

namespace {

std::string read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw os_error("无法读取文件", path, errno);
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The files the previous package installed, from its manifest kept in the installation; nothing when the
// installation was not made by the updater.
std::optional<std::set<std::string>> installed_by_package(const fs::path& root) {
    try {
        const Json manifest = Json::parse(read_small_file(root / MANIFEST_NAME));
        std::set<std::string> files;
        for (const auto& [rel, meta] : manifest.at("files").items()) {
            files.insert(rel);
        }
        return files;
    } catch (const std::exception&) {
        // With no readable list, carry_over_installation cannot tell which files a package once
        // brought, so it treats none as dropped and keeps them.
        return std::nullopt;
    }
}

// The package's release.json with the administrator's values of the installed one: the keys the package
// does not have, and the administrator keys set to a non-empty text.
void merge_release_settings(const fs::path& installed, const fs::path& packaged) {
    const std::string installed_text = read_small_file(installed);
    Json old_settings;
    Json merged;
    try {
        old_settings = Json::parse(installed_text);
        merged = Json::parse(read_small_file(packaged));
    } catch (const Json::exception&) {
        // Refused just below, as either text is then no object.
    }
    if (!old_settings.is_object() || !merged.is_object()) {
        // Not something to merge: the administrator's file stays as it was.
        write_file_durably(packaged, installed_text);
        return;
    }
    // Stays false when nothing differs, and the packaged file then remains byte for byte as it was
    // extracted.
    bool changed = false;
    for (const auto& [key, value] : old_settings.items()) {
        const bool administrator = std::any_of(std::begin(ADMINISTRATOR_KEYS), std::end(ADMINISTRATOR_KEYS),
                                               [&key = key](const char* k) { return key == k; });
        const bool set = value.is_string() && value.get_ref<const std::string&>().find_first_not_of(
                                                  " \t\r\n") != std::string::npos;
        // A key found only in the installed file is taken over. A key in both keeps the package's
        // value, unless it is an administrator key whose installed text is more than whitespace.
        // The last test skips equal values, and also an installed null for a key the package
        // lacks, since the default is null as well.
        if ((!merged.contains(key) || (administrator && set)) && merged.value(key, Json()) != value) {
            merged[key] = value;
            changed = true;
        }
    }
    if (changed) {
        write_file_durably(packaged, merged.dump(2, ' ', false) + "\n");
    }
}

// A file of the installation that the new one keeps: linked, so that nothing is copied and the old
// installation stays whole until it is removed; copied where a link is refused.
void carry_entry(const fs::path& source, const fs::path& target, fs::file_type type, const std::string& rel) {
    std::error_code ec;
    const fs::path folder = type == fs::file_type::directory ? target : target.parent_path();
    fs::create_directories(folder, ec);
    // symlink_status does not follow links, so a file or a link where a folder is needed counts as
    // a conflict. If the old version has "data/x.txt" and the package brings a file named "data",
    // this throws.
    if (ec || !fs::is_directory(fs::symlink_status(folder, ec))) {
        throw UpdateError(MSG_CONFLICT_PREFIX + rel);
    }
    if (type == fs::file_type::directory) {
        return;
    }
    // A link is made anew with the same text and not followed, so a relative link points into the
    // new installation once the folders are swapped.
    if (type == fs::file_type::symlink) {
        fs::create_symlink(fs::read_symlink(source), target);
    } else if (::link(source.c_str(), target.c_str()) != 0) {
        // A copy has its own content, whereas the hard link tried above shares it with the old
        // file. Code working on the staging folder must therefore not edit a carried file in
        // place.
        fs::copy_file(source, target);
        fs::permissions(target, fs::symlink_status(source).permissions());
    }
}

void reserve_marker(const fs::path& reserve) {
    int fd = ::open(reserve.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw os_error("无法创建更新健康标记", reserve, errno);
    }
    try {
        // Real zero bytes are written rather than just a length being set, so a full disk shows up
        // here, while the old version is still in place, and not during the trial.
        const std::string zeros(MARKER_RESERVE_BYTES, '\0');
        write_all(fd, zeros.data(), zeros.size(), reserve);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

// Data and names written so far reach the disk before the installation is swapped.
void sync_file_system(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

enum class Verdict { trusted, rejected };

// The new version is kept when it wrote its marker in time and then exited cleanly or kept running for
// the trust period; it is rejected when it ends first, without the marker or with a failure.
Verdict judge_new_version(const process::Child& child, const fs::path& marker, const Timings& t) {
    const auto start = Clock::now();
    bool reported = false;
    for (;;) {
        // Once seen, the marker counts for the rest of the trial, even if the file disappears
        // later.
        reported = reported || entry_exists(marker);
        if (std::optional<int> code = child.exit_code()) {
            reported = reported || entry_exists(marker); // written just before it ended
            // Both conditions are needed: a clean exit without the marker is rejected, and so is a
            // marker followed by a failure code or by a signal, which exit_code gives as a
            // negative number.
            return reported && *code == 0 ? Verdict::trusted : Verdict::rejected;
        }
        const auto waited = Clock::now() - start;
        // Both limits count from the start of the trial. With an acceptance of 60 seconds and a
        // trust of 300, a marker seen at second 20 leads to a verdict at 300, not at 320.
        const auto limit = reported ? t.trust : t.acceptance;
        if (waited >= limit) {
            return reported ? Verdict::trusted : Verdict::rejected;
        }
        // The sleep is cut to the time left, so a long step does not push the verdict far beyond
        // its limit.
        std::this_thread::sleep_for(std::min<Clock::duration>(t.acceptance_step, limit - waited));
    }
}

} // namespace

// Adds to the staging folder what the old installation has and the package does not bring, such as
// files that users or administrators put there. It must run after extract_payload, because
// conflicts and the settings merge are judged against files already unpacked. The old installation
// is only read.
void carry_over_installation(const fs::path& root, const fs::path& staging, const Json& manifest) {
    const Json& files = manifest.at("files");
    const std::optional<std::set<std::string>> installed = installed_by_package(root);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& source = it->path();
        const std::string rel = source.lexically_relative(root).generic_string();
        const fs::path target = staging / fs::path(rel);
        // The type of the entry itself, without following it. The iterator does not enter linked
        // folders either, so a link to a folder is carried as one link.
        const fs::file_type type = it->symlink_status().type();
        if (rel == MANIFEST_NAME) {
            // The old manifest describes the old package; install_with_rollback writes the new one
            // after this method returns.
            continue;
        }
        if (type == fs::file_type::directory) {
            // Only an empty folder is made here; the others come with what is carried into them.
            if (fs::is_empty(source)) {
                carry_entry(source, target, type, rel);
            }
            continue;
        }
        // Sockets, pipes and devices are left behind, as they cannot be carried as content.
        if (type != fs::file_type::regular && type != fs::file_type::symlink) {
            continue;
        }
        if (files.contains(rel)) {
            if (rel == RELEASE_SETTINGS && type == fs::file_type::regular) {
                merge_release_settings(source, target);
            }
            continue;
        }
        // Dropped by the new package: the previous package put it there. The settings file is kept all the
        // same, for the administrator's values in it.
        if (installed && installed->count(rel) && rel != RELEASE_SETTINGS) {
            continue;
        }
        // The name is not in the manifest, yet something is there: for instance the old version
        // has a file "data" and the package unpacked "data/a.txt", which made "data" a folder.
        if (entry_exists(target)) {
            throw UpdateError(MSG_CONFLICT_PREFIX + rel);
        }
        carry_entry(source, target, type, rel);
    }
}

// Runs the whole update under one lock and throws on each refusal. Up to the journal it creates no
// work path, so a refused package needs no undoing. From the journal on, a failure stops the new
// program, lets settle_run put the old version back and is then thrown on to run_updater.
void install_with_rollback(const fs::path& archive, const fs::path& install_root, long long pid,
                           const std::string& expected_sha256, const std::string& signature,
                           const Settings& settings) {
    const Timings& t = settings.timings;
    fs::path root = fs::weakly_canonical(fs::absolute(install_root));
    // "/opt/app/" has an empty last part and becomes "/opt/app". The bare "/" has no relative
    // path, stays as it is and is refused below because it is its own parent.
    if (root.filename().empty() && root.has_relative_path()) {
        root = root.parent_path(); // a trailing separator
    }
    const fs::path work = root.parent_path();
    std::error_code ec;
    // Without the main program in it, the folder is not taken for an installation, so a mistyped
    // path does not get swapped away.
    if (root == work || !fs::is_regular_file(root / MAIN_EXE, ec)) {
        throw UpdateError(MSG_BAD_INSTALL_ROOT);
    }
    WorkFolderLock lock(work, t.process_wait);
    if (!lock.held()) {
        throw UpdateError(MSG_UPDATE_RUNNING);
    }
    // Earlier runs are settled first. The size cap and the identity stored in the journal below
    // must describe the version that is finally in place, not one left half-way.
    recover_interrupted_runs(root, t);

    PackageFile package(archive);
    verify_archive(package, expected_sha256, signature, settings);
    const Json manifest = read_manifest(package);
    check_newer_version(manifest, settings.installed_version);
    Limits limits = settings.limits;
    limits.max_extracted_bytes = extracted_size_cap(root, settings.limits);
    check_room(manifest, work, limits);

    // The identity has to be taken before the swap; afterwards root names the new folder, and
    // recovery could no longer tell which of the two is old.
    Journal journal{random_token(), root, *file_id(root), false};
    const WorkPaths paths = WorkPaths::of(work, journal.token);
    process::Child child;
    try {
        // Written before the staging folder exists, so a kill from here on leaves no work path
        // without a journal that names it.
        write_journal(work, journal);
        if (::mkdir(paths.staging.c_str(), 0755) != 0) {
            throw os_error("无法创建更新暂存目录", paths.staging, errno);
        }
        extract_payload(package, paths.staging, limits);
        carry_over_installation(root, paths.staging, manifest);
        // Kept inside the new installation so that the next update can tell which files came from
        // this package and may be dropped.
        write_file_durably(paths.staging / MANIFEST_NAME, manifest.dump(2, ' ', false) + "\n");
        reserve_marker(paths.marker_reserve);
        sync_file_system(work);
        // The slow unpacking is done by now, so the user is without the program only for the swap.
        // If it does not exit in time, the installation folder has not been touched.
        wait_for_process_exit(pid, t.process_wait);

        // One exchange where the file system allows it, so that the installation folder always holds a
        // whole version; the old one ends as the rollback folder either way.
        if (swap_into_place(paths.staging, root, paths.rollback, t)) {
            // After an exchange the old version sits under the staging name and is moved to
            // rollback; after two renames it is there already.
            plain_rename(paths.staging, paths.rollback);
        }
        sync_folder(work);

        child = process::spawn_detached(root / MAIN_EXE, root,
                                        {std::string(HEALTH_FILE_ENV) + "=" + paths.marker.string()});
        if (judge_new_version(child, paths.marker, t) != Verdict::trusted) {
            throw UpdateError(MSG_ACCEPTANCE_FAILED);
        }
        // The turning point of the run: a kill before this rename brings the old version back at
        // the next recovery, a kill after it keeps the new one.
        mark_trusted(work, journal.token);
    } catch (...) {
        // The new program is stopped first, so that it is not running from the folder that
        // settle_run moves away and deletes.
        child.end(t.end_wait);
        try {
            settle_run(root, journal, false, t);
        } catch (const std::exception&) {
            // The journal stays: the next start of the program or the updater puts the old version back.
        }
        throw;
    }
    try {
        settle_run(root, journal, true, t);
    } catch (const std::exception&) {
        // The old copy stays until the next start removes it; the new version runs all the same.
    }
}

// Takes the first setting that is usable, in this order: LOCALAPPDATA, an absolute XDG_DATA_HOME,
// then ".local/share" in the home folder. HOME is preferred to the user database, so "/home/user"
// there gives a folder below "/home/user/.local/share".
fs::path user_data_folder() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local) {
        return fs::path(local) / APP_DATA_NAME;
    }
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        return fs::path(xdg) / APP_DATA_NAME;
    }
    fs::path home;
    const char* home_env = std::getenv("HOME");
    if (home_env && *home_env) {
        home = home_env;
    } else if (passwd* pw = ::getpwuid(::getuid())) {
        home = pw->pw_dir;
    } else {
        home = "/";
    }
    return home / ".local" / "share" / APP_DATA_NAME;
}

fs::path error_file_path() {
    return user_data_folder() / ERROR_FILE_NAME;
}

void write_error_file(const std::string& message) {
    const fs::path path = error_file_path();
    fs::create_directories(path.parent_path());
    // A temporary sibling renamed over the file, so that no half-written report is left.
    write_file_durably(path, message, 0600);
}

// Reads a list such as "trust=500,acceptance=200" in milliseconds and changes only the fields
// named. Unknown names and unusable values are passed over without an error, and a null text
// changes nothing.
void apply_test_timings(Timings& timings, const char* text) {
    if (!text) {
        return;
    }
    const std::map<std::string, milliseconds*> fields{{"process_wait", &timings.process_wait},
                                                      {"rename_timeout", &timings.rename_timeout},
                                                      {"rename_step", &timings.rename_step},
                                                      {"acceptance", &timings.acceptance},
                                                      {"acceptance_step", &timings.acceptance_step},
                                                      {"end_wait", &timings.end_wait},
                                                      {"trust", &timings.trust}};
    std::string all(text);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(',', start);
        std::string item = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::size_t eq = item.find('=');
        if (eq != std::string::npos) {
            auto it = fields.find(item.substr(0, eq));
            char* tail = nullptr;
            long long value = std::strtoll(item.c_str() + eq + 1, &tail, 10);
            // "trust=500ms" is skipped because the number does not end the text. "trust=" would
            // parse as 0 with nothing left over, so the last test is what refuses it.
            if (it != fields.end() && tail && *tail == '\0' && value >= 0 && eq + 1 < item.size()) {
                *it->second = milliseconds(value);
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

namespace {

// Optional values keep an argument that was not given apart from one given as an empty text.
struct Options {
    std::optional<std::string> archive;
    std::optional<std::string> install_root;
    std::optional<std::string> pid;
    std::optional<std::string> sha256;
    std::optional<std::string> signature;
};

std::string usage_line(const std::string& prog) {
    return "usage: " + prog +
           " [-h] --archive ARCHIVE --install-root INSTALL_ROOT --pid PID --sha256 SHA256 --signature "
           "SIGNATURE\n";
}

int usage_error(const std::string& prog, const std::string& complaint) {
    std::cerr << usage_line(prog) << prog << ": error: " << complaint << "\n";
    return 2;
}

// Accepts digits with an optional sign and whitespace around them: " +12 " gives 12, while "12a"
// and a lone "-" give nothing. The lone sign fails because no characters remain after it.
std::optional<long long> parse_int(const std::string& text) {
    std::size_t b = text.find_first_not_of(" \t\n\r\f\v");
    std::size_t e = text.find_last_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) {
        return std::nullopt;
    }
    std::string core = text.substr(b, e - b + 1);
    std::size_t digits = (core[0] == '+' || core[0] == '-') ? 1 : 0;
    if (digits >= core.size() || core.find_first_not_of("0123456789", digits) != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    long long value = std::strtoll(core.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return core[0] == '-' ? -1 : 0; // out of range: no process has that id
    }
    return value;
}

// Starts the installed version again once the desktop program has exited (it shows the error file).
void restart_installation(const std::string& install_root, long long pid, const Timings& t) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(fs::absolute(install_root, ec), ec);
    // The wait comes last, so no time is spent on it when there is no program to start. If the old
    // program still runs after the wait, no second one is started beside it.
    if (ec || !fs::is_regular_file(root / MAIN_EXE, ec) || !process::wait_for_exit(pid, t.process_wait)) {
        return;
    }
    try {
        process::spawn_detached(root / MAIN_EXE, root);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
    }
}

// The package and this updater copy, when they lie in the hand-over folders the desktop program made;
// nothing else is touched.
void remove_handover_files(const fs::path& archive) {
    auto remove_in = [](const fs::path& file, const char* folder_prefix) {
        const fs::path folder = file.parent_path();
        if (folder.filename().string().rfind(folder_prefix, 0) == 0) {
            ::unlink(file.c_str());
            ::rmdir(folder.c_str()); // only when nothing else is in it
        }
    };
    std::error_code ec;
    const fs::path package = fs::absolute(archive, ec);
    if (!ec && package.filename() == PACKAGE_FILE_NAME) {
        remove_in(package, PACKAGE_FOLDER_PREFIX);
    }
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Linux allows a running program's file to be unlinked; its content stays until the
        // process ends, so the updater can finish normally.
        remove_in(self, UPDATER_COPY_FOLDER_PREFIX);
    }
}

} // namespace

// Returns 0 after a successful update or the help text, 1 when the installation failed and 2 for
// wrong arguments. Argument errors come back before any file is touched and write no error file.
int run_updater(int argc, char** argv, const Settings& settings) {
    const std::string prog = argc > 0 ? fs::path(argv[0]).filename().string() : "ZorvanAIGC更新器";
    Options options;
    const std::vector<std::pair<std::string, std::optional<std::string>*>> known{
        {"--archive", &options.archive},
        {"--install-root", &options.install_root},
        {"--pid", &options.pid},
        {"--sha256", &options.sha256},
        {"--signature", &options.signature}};
    // Unknown arguments are collected and reported last, so missing arguments and a bad process id
    // are named first.
    std::vector<std::string> unknown;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << usage_line(prog) << "\n"
                      << PARSER_DESCRIPTION << "\n\n"
                      << "options:\n"
                      << "  -h, --help            show this help message and exit\n"
                      << "  --archive ARCHIVE\n  --install-root INSTALL_ROOT\n  --pid PID\n"
                      << "  --sha256 SHA256\n  --signature SIGNATURE\n";
            return 0;
        }
        bool matched = false;
        for (const auto& [name, slot] : known) {
            // Both "--pid 12" and "--pid=12" are understood. The word after a name is taken as its
            // value even if it starts with a dash, and a repeated argument replaces the earlier
            // value.
            if (arg == name) {
                if (i + 1 >= argc) {
                    return usage_error(prog, "argument " + name + ": expected one argument");
                }
                *slot = argv[++i];
                matched = true;
            } else if (arg.rfind(name + "=", 0) == 0) {
                *slot = arg.substr(name.size() + 1);
                matched = true;
            }
            if (matched) {
                break;
            }
        }
        if (!matched) {
            unknown.push_back(arg);
        }
    }
    std::string missing;
    for (const auto& [name, slot] : known) {
        if (!slot->has_value()) {
            missing += (missing.empty() ? "" : ", ") + name;
        }
    }
    if (!missing.empty()) {
        return usage_error(prog, "the following arguments are required: " + missing);
    }
    auto pid = parse_int(*options.pid);
    if (!pid) {
        return usage_error(prog, "argument --pid: invalid int value: '" + *options.pid + "'");
    }
    if (!unknown.empty()) {
        std::string text;
        for (const auto& u : unknown) {
            text += (text.empty() ? "" : " ") + u;
        }
        return usage_error(prog, "unrecognized arguments: " + text);
    }

    int code = 0;
    try {
        install_with_rollback(*options.archive, *options.install_root, *pid, *options.sha256,
                              *options.signature, settings);
    } catch (const std::exception& e) {
        code = 1;
        const std::string message = e.what();
        // The report is written before the restart below, because the restarted program is the one
        // that shows it. If it cannot be written, both messages go to the error stream.
        try {
            write_error_file(message);
        } catch (const std::exception& write_error) {
            std::cerr << message << "\n" << write_error.what() << "\n";
        }
        // A program that never exited is still there, and another run starts a version of its own; any
        // other refusal leaves the user without a program.
        if (message != MSG_MAIN_STILL_RUNNING && message != MSG_UPDATE_RUNNING) {
            restart_installation(*options.install_root, *pid, settings.timings);
        }
    }
    // Done after success and failure alike, and after the restart, so the package does not stay
    // behind once it has been tried.
    remove_handover_files(*options.archive);
    return code;
}

} // namespace zorvan::updater
