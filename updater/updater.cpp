#include "updater.h"

#include "signing_context.h"
#include "update_crypto.h"
#include "update_process.h"

#include <zip.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <optional>
#include <pwd.h>
#include <set>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zorvan::updater {

using Clock = std::chrono::steady_clock;

namespace {

std::runtime_error os_error(const std::string& what, const fs::path& path, int err) {
    return std::runtime_error(what + "（" + std::strerror(err) + "）：" + path.string());
}

std::runtime_error os_error(const std::string& what, const fs::path& a, const fs::path& b, int err) {
    return std::runtime_error(what + "（" + std::strerror(err) + "）：" + a.string() + " -> " + b.string());
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A renamed folder never lands on top of something else.
void plain_rename(const fs::path& source, const fs::path& destination) {
    int err = rename_no_replace(source, destination);
    if (err != 0) {
        throw os_error("无法移动目录", source, destination, err);
    }
}

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error("无法写入更新文件", path, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Raw SHA-256 bytes of the whole package, read through its open descriptor from the start.
std::string package_digest(const PackageFile& package, std::uint64_t max_bytes) {
    Sha256 hash;
    std::vector<char> buffer(READ_CHUNK);
    std::uint64_t total = 0;
    off_t offset = 0;
    for (;;) {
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
        if (total > max_bytes) {
            throw UpdateError(MSG_PACKAGE_TOO_LARGE);
        }
        hash.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return hash.finish();
}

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
            zip_discard(zip_);
        }
    }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    zip_t* get() const { return zip_; }
    std::runtime_error error(const std::string& what) const {
        return std::runtime_error(what + "：" + zip_strerror(zip_));
    }

private:
    zip_t* zip_ = nullptr;
};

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
    if (it->is_number_integer()) {
        return static_cast<long double>(it->get<std::int64_t>());
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (std::isfinite(v) && std::floor(v) == v) {
            return v;
        }
    }
    return -2;
}

mode_t entry_mode(zip_t* zip, zip_uint64_t index, const std::string& rel) {
    if (rel == MAIN_EXE) {
        return 0755;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
        auto mode = static_cast<mode_t>(attributes >> 16);
        if ((S_ISREG(mode) || (mode & S_IFMT) == 0) && (mode & 0111) != 0) {
            return 0755;
        }
    }
    return 0644;
}

void extract_entry(const ZipArchive& archive, zip_uint64_t index, const fs::path& target,
                   const std::string& rel, std::uint64_t size, const std::string& expected_sha) {
    fs::create_directories(target.parent_path());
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
            if (count > size) {
                throw UpdateError(MSG_SIZE_PREFIX + rel);
            }
            hash.update(buffer.data(), n);
            write_all(out, buffer.data(), n, target);
        }
        if (::fchmod(out, entry_mode(archive.get(), index, rel)) != 0) {
            throw os_error("无法设置更新文件权限", target, errno);
        }
        if (count != size || to_hex(hash.finish()) != ascii_lower(expected_sha)) {
            throw UpdateError(MSG_FILE_CHECK_PREFIX + rel);
        }
    } catch (...) {
        ::close(out);
        throw;
    }
    if (::close(out) != 0) {
        throw os_error("无法写入更新文件", target, errno);
    }
}

} // namespace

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
    if (to_hex(digest) != ascii_lower(expected_sha256)) {
        throw UpdateError(MSG_DIGEST_MISMATCH);
    }
    auto raw_signature = strict_base64_decode(signature);
    std::string message(UPDATE_SIGNING_CONTEXT);
    message += digest;
    if (!raw_signature || !ed25519_verify(settings.public_key_pem, message, *raw_signature)) {
        throw UpdateError(MSG_BAD_SIGNATURE);
    }
}

Json extract_payload(const PackageFile& package, const fs::path& staging, const Limits& limits) {
    ZipArchive archive(package);
    zip_t* zip = archive.get();

    Json manifest;
    {
        zip_int64_t index = zip_name_locate(zip, MANIFEST_NAME, 0);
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
            throw UpdateError(MSG_NO_MANIFEST);
        }
    }
    if (!manifest.is_object()) {
        throw UpdateError(MSG_BAD_MANIFEST);
    }
    auto format = manifest.find("format");
    auto main_exe = manifest.find("main_executable");
    auto files_it = manifest.find("files");
    if (format == manifest.end() || *format != PACKAGE_FORMAT || main_exe == manifest.end() ||
        *main_exe != MAIN_EXE || files_it == manifest.end() || !files_it->is_object() || files_it->empty()) {
        throw UpdateError(MSG_BAD_MANIFEST);
    }
    const Json& files = *files_it;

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
        for (char& c : name) {
            if (c == '\\') {
                c = '/';
            }
        }
        if (name == MANIFEST_NAME || (!name.empty() && name.back() == '/')) {
            continue;
        }
        static const std::string prefix = "payload/";
        if (name.compare(0, prefix.size(), prefix) != 0) {
            throw UpdateError(MSG_OUTSIDE_PAYLOAD);
        }
        const std::string rel = name.substr(prefix.size());
        if (!legal_relative_path(rel) || !files.contains(rel) || extracted.count(rel)) {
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
        if (size < 0 || size != static_cast<long double>(st.size)) {
            throw UpdateError(MSG_SIZE_PREFIX + rel);
        }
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
        if (Clock::now() - start >= timeout) {
            throw UpdateError(MSG_FOLDER_BUSY);
        }
        std::this_thread::sleep_for(step);
    }
}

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

void install_with_rollback(const fs::path& archive, const fs::path& install_root, long long pid,
                           const std::string& expected_sha256, const std::string& signature,
                           const Settings& settings) {
    const Timings& t = settings.timings;
    fs::path root = fs::weakly_canonical(fs::absolute(install_root));
    if (root.filename().empty() && root.has_relative_path()) {
        root = root.parent_path(); // a trailing separator
    }
    const fs::path work = root.parent_path();
    std::error_code ec;
    if (root == work || !fs::is_regular_file(root / MAIN_EXE, ec)) {
        throw UpdateError(MSG_BAD_INSTALL_ROOT);
    }

    const std::string token = random_token();
    const fs::path staging = work / (".zorv-staging-" + token);
    const fs::path rollback = work / (".zorv-rollback-" + token);
    const fs::path failed = work / (".zorv-failed-" + token);
    const fs::path marker = work / (".zorv-health-" + token + ".json");

    PackageFile package(archive);
    verify_archive(package, expected_sha256, signature, settings);
    if (::mkdir(staging.c_str(), 0755) != 0) {
        throw os_error("无法创建更新暂存目录", staging, errno);
    }

    // Cleanup errors never hide how the run ended.
    auto cleanup = [&] {
        for (const fs::path& p : {staging, failed}) {
            try {
                _safe_remove(p, work);
            } catch (const std::exception&) {
            }
        }
        std::error_code ignored;
        fs::remove(marker, ignored);
    };

    try {
        extract_payload(package, staging, settings.limits);
        wait_for_process_exit(pid, t.process_wait);
        _replace_with_retry(root, rollback, t.rename_timeout, t.rename_step);

        process::Child child;
        try {
            _replace_with_retry(staging, root, t.rename_timeout, t.rename_step);
            child = process::spawn_detached(root / MAIN_EXE, root,
                                            {std::string(HEALTH_FILE_ENV) + "=" + marker.string()});
            const auto deadline = Clock::now() + t.acceptance;
            bool accepted = false;
            for (;;) {
                if (entry_exists(marker)) {
                    accepted = true;
                    break;
                }
                if (child.has_exited()) {
                    // It may have written the marker just before it ended.
                    accepted = entry_exists(marker);
                    break;
                }
                const auto now = Clock::now();
                if (now >= deadline) {
                    break;
                }
                std::this_thread::sleep_for(std::min<Clock::duration>(t.acceptance_step, deadline - now));
            }
            if (accepted) {
                try {
                    _safe_remove(rollback, work);
                } catch (const fs::filesystem_error&) {
                    // The old copy stays; the new version runs all the same.
                }
                std::error_code ignored;
                fs::remove(marker, ignored);
                cleanup();
                return;
            }
            child.end(t.end_wait);
            plain_rename(root, failed);
            plain_rename(rollback, root);
            process::spawn_detached(root / MAIN_EXE, root);
            throw UpdateError(MSG_ACCEPTANCE_FAILED);
        } catch (...) {
            if (!child.has_exited()) {
                child.end(t.end_wait);
            }
            if (entry_exists(rollback)) {
                if (entry_exists(root)) {
                    if (entry_exists(failed)) {
                        _safe_remove(failed, work);
                    }
                    plain_rename(root, failed);
                }
                plain_rename(rollback, root);
                try {
                    process::spawn_detached(root / MAIN_EXE, root);
                } catch (const std::exception&) {
                }
            }
            throw;
        }
    } catch (...) {
        cleanup();
        throw;
    }
}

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
    const fs::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw os_error("无法写入错误报告", temp, errno);
    }
    try {
        write_all(fd, message.data(), message.size(), temp);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw os_error("无法写入错误报告", path, err);
    }
}

void apply_test_timings(Timings& timings, const char* text) {
    if (!text) {
        return;
    }
    const std::map<std::string, milliseconds*> fields{
        {"process_wait", &timings.process_wait},       {"rename_timeout", &timings.rename_timeout},
        {"rename_step", &timings.rename_step},         {"acceptance", &timings.acceptance},
        {"acceptance_step", &timings.acceptance_step}, {"end_wait", &timings.end_wait}};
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

} // namespace

int run_updater(int argc, char** argv, const Settings& settings) {
    const std::string prog = argc > 0 ? fs::path(argv[0]).filename().string() : "ZorvanAIGC更新器";
    Options options;
    const std::vector<std::pair<std::string, std::optional<std::string>*>> known{
        {"--archive", &options.archive},
        {"--install-root", &options.install_root},
        {"--pid", &options.pid},
        {"--sha256", &options.sha256},
        {"--signature", &options.signature}};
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

    try {
        install_with_rollback(*options.archive, *options.install_root, *pid, *options.sha256,
                              *options.signature, settings);
        return 0;
    } catch (const std::exception& e) {
        std::string message = e.what();
        try {
            write_error_file(message);
        } catch (const std::exception& write_error) {
            std::cerr << message << "\n" << write_error.what() << "\n";
        }
        return 1;
    }
}

} // namespace zorvan::updater
