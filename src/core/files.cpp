#include "core/files.h"

#include "core/errors.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/system_messages.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zorvan::files {

namespace {

// A failed write, named for its kind (a full disk with the bytes the write needed).
[[noreturn]] void raise_write_failure(const fs::path& path, int err, std::uintmax_t needed = 0,
                                      const char* what = "写入文件失败：") {
    // An empty write needs no room: no size is named then.
    const std::optional<std::uintmax_t> need = needed > 0 ? std::optional(needed) : std::nullopt;
    throw SystemFailure(trouble_of_errno(err), what + path.string() + "\n" + errno_message(err, need));
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    if (const auto& hook = write_error_hook_for_tests()) {
        if (const int injected = hook(path)) {
            raise_write_failure(path, injected, data.size());
        }
    }
    // In two halves, so that a test can stop the process between them.
    const std::size_t half = data.size() / 2;
    int err = write_fully(fd, data.substr(0, half));
    if (!err) {
        if (const auto& hook = mid_write_hook_for_tests()) {
            hook(path);
        }
        err = write_fully(fd, data.substr(half));
    }
    if (err) {
        raise_write_failure(path, err, data.size());
    }
}

void ensure_parent(const fs::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            log_system_failure(ec.message());
            throw SystemFailure(trouble_of_errno(ec.value()),
                                "无法创建文件夹：" + path.parent_path().string() + "\n" +
                                    trouble_message(trouble_of_errno(ec.value())));
        }
    }
}

} // namespace

void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::function<void(const fs::path& target)>& mid_write_hook_for_tests() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

std::function<void(const fs::path& target)>& replaced_hook_for_tests() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

std::function<int(const fs::path& target)>& write_error_hook_for_tests() {
    static std::function<int(const fs::path&)> hook;
    return hook;
}

int write_fully(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string read_bytes(const fs::path& path) {
    refuse_database_in_use(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw OSError("无法读取文件：" + path.string());
    }
    // Read in blocks: one character at a time costs more than the reading itself on large files.
    std::string data;
    std::error_code ec;
    if (const auto size = fs::file_size(path, ec); !ec) {
        data.reserve(static_cast<std::size_t>(size));
    }
    char block[64 * 1024];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        data.append(block, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        throw OSError("无法读取文件：" + path.string());
    }
    return data;
}

std::string read_bytes_capped(const fs::path& path, std::uintmax_t max_bytes,
                              const std::string& too_large_message) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!ec && size > max_bytes) {
        throw ValueError(too_large_message);
    }
    std::string data = read_bytes(path);
    if (data.size() > max_bytes) {
        throw ValueError(too_large_message);
    }
    return data;
}

namespace {

// Writes `data` for `path` into the new file `tmp` and flushes it; a failure removes `tmp`.
void write_synced(const fs::path& path, std::string_view data, const fs::path& tmp) {
    // Renamed over a database, the file would take the place of what SQLite still writes to.
    refuse_database_in_use(path);
    ensure_parent(path);
    ensure_parent(tmp);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        raise_write_failure(path, errno, data.size());
    }
    try {
        write_all(fd, data, path);
        // The data reaches the disk before the name does: a power cut never leaves an empty file where a
        // complete one stood.
        if (::fsync(fd) != 0) {
            raise_write_failure(path, errno, data.size());
        }
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    ::close(fd);
}

void write_then_rename(const fs::path& path, std::string_view data, const fs::path& tmp) {
    write_synced(path, data, tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        raise_write_failure(path, err);
    }
    sync_folder(path.parent_path());
    if (const auto& hook = replaced_hook_for_tests()) {
        hook(path);
    }
}

constexpr std::string_view TEMPORARY_MARK = ".tmp-";
constexpr std::size_t TEMPORARY_HEX_DIGITS = 12;
static_assert(TEMPORARY_MARK.size() + TEMPORARY_HEX_DIGITS == TEMPORARY_SUFFIX_BYTES);

// The names of the temporaries that atomic writes of this process are using now: never taken for
// leftovers. Names, not paths: a folder reached by two spellings is still one folder, and the random part
// keeps the names apart. Never destroyed: a background writer may still be writing while the process ends.
std::mutex& in_flight_guard() {
    static auto* guard = new std::mutex;
    return *guard;
}
std::set<std::string>& in_flight_temporaries() {
    static auto* names = new std::set<std::string>;
    return *names;
}

struct InFlightTemporary {
    std::string name;
    explicit InFlightTemporary(std::string n) : name(std::move(n)) {
        std::lock_guard<std::mutex> g(in_flight_guard());
        in_flight_temporaries().insert(name);
    }
    ~InFlightTemporary() {
        std::lock_guard<std::mutex> g(in_flight_guard());
        in_flight_temporaries().erase(name);
    }
    InFlightTemporary(const InFlightTemporary&) = delete;
    InFlightTemporary& operator=(const InFlightTemporary&) = delete;
};

bool is_temporary_name(std::string_view name) {
    if (name.size() <= TEMPORARY_MARK.size() + TEMPORARY_HEX_DIGITS) {
        return false;
    }
    const std::size_t mark = name.size() - TEMPORARY_HEX_DIGITS - TEMPORARY_MARK.size();
    return name.substr(mark, TEMPORARY_MARK.size()) == TEMPORARY_MARK &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(mark + TEMPORARY_MARK.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A new temporary sibling of `target`, named as leftovers are recognised.
fs::path temporary_for(const fs::path& target) {
    fs::path tmp = target;
    tmp += std::string(TEMPORARY_MARK) + uuid4_hex().substr(0, TEMPORARY_HEX_DIGITS);
    return tmp;
}

} // namespace

void atomic_write(const fs::path& path, std::string_view data) {
    const fs::path tmp = temporary_for(path);
    const InFlightTemporary in_flight(tmp.filename().string());
    write_then_rename(path, data, tmp);
}

void atomic_write_all(const std::vector<std::pair<fs::path, std::string_view>>& items) {
    struct Staged {
        fs::path target;
        fs::path temporary;
        fs::path kept; // a second name of the file the target held, while the renames run
        std::unique_ptr<InFlightTemporary> in_flight;
        std::unique_ptr<InFlightTemporary> kept_in_flight;
    };
    std::vector<Staged> staged;
    staged.reserve(items.size());
    try {
        for (const auto& [target, data] : items) {
            Staged s;
            s.target = target;
            s.temporary = temporary_for(target);
            s.in_flight = std::make_unique<InFlightTemporary>(s.temporary.filename().string());
            staged.push_back(std::move(s));
            write_synced(target, data, staged.back().temporary);
        }
    } catch (...) {
        for (const Staged& s : staged) {
            ::unlink(s.temporary.c_str());
        }
        throw;
    }
    // Every file is complete on disk: now the names. A file being replaced keeps a second name (a hard
    // link, no copy) until all renames are done, so that a failed rename can put back what stood.
    std::size_t renamed = 0;
    try {
        for (Staged& s : staged) {
            struct stat st {};
            if (::lstat(s.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                s.kept = temporary_for(s.target);
                s.kept_in_flight = std::make_unique<InFlightTemporary>(s.kept.filename().string());
                if (::link(s.target.c_str(), s.kept.c_str()) != 0) {
                    s.kept.clear(); // a file system without hard links: the old file cannot be put back
                }
            }
            if (const auto& hook = rename_error_hook_for_tests()) {
                if (const int injected = hook(s.target)) {
                    raise_write_failure(s.target, injected);
                }
            }
            if (::rename(s.temporary.c_str(), s.target.c_str()) != 0) {
                raise_write_failure(s.target, errno);
            }
            ++renamed;
        }
    } catch (...) {
        for (std::size_t i = 0; i < staged.size(); ++i) {
            const Staged& s = staged[i];
            if (i < renamed) {
                if (!s.kept.empty()) {
                    ::rename(s.kept.c_str(), s.target.c_str());
                } else {
                    ::unlink(s.target.c_str());
                }
            } else {
                ::unlink(s.temporary.c_str());
                if (!s.kept.empty()) {
                    ::unlink(s.kept.c_str());
                }
            }
        }
        throw;
    }
    std::set<fs::path> folders;
    for (const Staged& s : staged) {
        if (!s.kept.empty()) {
            ::unlink(s.kept.c_str());
        }
        folders.insert(s.target.parent_path());
    }
    for (const fs::path& folder : folders) {
        sync_folder(folder);
    }
}

std::function<int(const fs::path& target)>& rename_error_hook_for_tests() {
    static std::function<int(const fs::path&)> hook;
    return hook;
}

void remove_leftover_temporaries(const fs::path& folder, const std::set<fs::path>& keep) {
    std::error_code ec;
    std::vector<fs::path> candidates;
    try {
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            std::error_code ec2;
            if (is_temporary_name(entry.path().filename().string()) && !entry.is_symlink(ec2) &&
                entry.is_regular_file(ec2) && !keep.count(entry.path().lexically_normal())) {
                candidates.push_back(entry.path());
            }
        }
    } catch (const fs::filesystem_error&) {
        // A listing cut short tidies what it saw.
    }
    // Checked and removed under the guard, so that no write of this process can start using a name
    // between the check and the removal.
    std::lock_guard<std::mutex> g(in_flight_guard());
    for (const auto& path : candidates) {
        if (!in_flight_temporaries().count(path.filename().string())) {
            fs::remove(path, ec);
        }
    }
}

void atomic_write(const fs::path& path, std::string_view data, const fs::path& temporary) {
    // A leftover (or a link planted in its place) is removed, never written through.
    ::unlink(temporary.c_str());
    write_then_rename(path, data, temporary);
}

void atomic_write_json(const fs::path& path, const Json& value) {
    atomic_write(path, json_text::dumps(value, json_text::Profile::pretty));
}

void atomic_write_json(const fs::path& path, const Json& value, const fs::path& temporary) {
    atomic_write(path, json_text::dumps(value, json_text::Profile::pretty), temporary);
}

void write_bytes(const fs::path& path, std::string_view data) {
    refuse_database_in_use(path);
    ensure_parent(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        raise_write_failure(path, errno);
    }
    try {
        write_all(fd, data, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void write_text_with_bom(const fs::path& path, std::string_view text) {
    std::string data = "\xEF\xBB\xBF";
    data.append(text);
    write_bytes(path, data);
}

void append_jsonl(const fs::path& path, const Json& record, json_text::Profile profile) {
    static std::mutex lock;
    std::string line = json_text::dumps(record, profile);
    line.push_back('\n');
    refuse_database_in_use(path);
    std::lock_guard<std::mutex> guard(lock);
    ensure_parent(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        raise_write_failure(path, errno, 0, "写入日志失败：");
    }
    try {
        write_all(fd, line, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

fs::path make_private_temp_dir(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        base = "/tmp";
    }
    std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        int err = errno;
        throw OSError("无法创建临时文件夹。\n" + errno_message(err));
    }
    return fs::path(buf.data());
}

bool is_inside(const fs::path& folder, const fs::path& candidate) {
    std::error_code ec;
    fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) {
        return false;
    }
    fs::path target = fs::weakly_canonical(fs::absolute(candidate, ec), ec);
    if (ec) {
        return false;
    }
    auto bi = base.begin();
    auto ti = target.begin();
    for (; bi != base.end(); ++bi, ++ti) {
        if (bi->empty() && std::next(bi) == base.end()) {
            break; // trailing separator
        }
        if (ti == target.end() || *bi != *ti) {
            return false;
        }
    }
    return true;
}

namespace {

// Lower-case hex of a digest, by OpenSSL's encoder (which writes capitals).
std::string digest_hex(const unsigned char* d, unsigned len) {
    std::string out(2 * std::size_t(len) + 1, '\0');
    std::size_t written = 0;
    if (OPENSSL_buf2hexstr_ex(out.data(), out.size(), &written, d, len, '\0') != 1) {
        throw RuntimeError("无法计算文件摘要。");
    }
    out.resize(written > 0 ? written - 1 : 0); // the count includes the final NUL
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return out;
}

} // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return digest_hex(md, len);
}

std::string sha1_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    return digest_hex(md, len);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256Stream::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256Stream::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
    return digest_hex(md, len);
}

std::string sha256_file_hex(const fs::path& path) {
    refuse_database_in_use(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw OSError("无法读取文件：" + path.string());
    }
    Sha256Stream sha;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = in.gcount();
        if (n > 0) {
            sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        }
    }
    return sha.hex();
}

fs::path resolved_path(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
}

// ---- database files ----

namespace {

constexpr std::array<std::string_view, 4> DATABASE_SIDE_SUFFIXES = {"", "-wal", "-shm", "-journal"};

struct NotedDatabases {
    std::mutex lock;
    std::vector<fs::path> databases; // resolved paths, each once
};

NotedDatabases& noted_databases() {
    // Never destroyed: a worker may still save while the program's statics go.
    static NotedDatabases* kept = new NotedDatabases();
    return *kept;
}

bool same_inode(const struct stat& a, const std::string& other) {
    struct stat b {};
    return ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

void note_database_in_use(const fs::path& database) {
    const fs::path path = resolved_path(database);
    NotedDatabases& n = noted_databases();
    const std::lock_guard<std::mutex> guard(n.lock);
    if (std::find(n.databases.begin(), n.databases.end(), path) == n.databases.end()) {
        n.databases.push_back(path);
    }
}

std::vector<fs::path> databases_in_use() {
    NotedDatabases& n = noted_databases();
    const std::lock_guard<std::mutex> guard(n.lock);
    return n.databases;
}

bool database_in_use(const fs::path& path) {
    NotedDatabases& n = noted_databases();
    const std::lock_guard<std::mutex> guard(n.lock);
    if (n.databases.empty()) {
        return false;
    }
    struct stat target {};
    const bool there = ::stat(path.c_str(), &target) == 0;
    const std::string wanted = there ? std::string() : resolved_path(path).string();
    bool found = false;
    // A database whose file is gone (a test's folder, a project moved away) is forgotten.
    n.databases.erase(std::remove_if(n.databases.begin(), n.databases.end(),
                                     [&](const fs::path& database) {
                                         struct stat info {};
                                         if (::stat(database.c_str(), &info) != 0) {
                                             return true;
                                         }
                                         for (const std::string_view suffix : DATABASE_SIDE_SUFFIXES) {
                                             const std::string name = database.string() + std::string(suffix);
                                             found =
                                                 found || (there ? same_inode(target, name) : wanted == name);
                                         }
                                         return false;
                                     }),
                      n.databases.end());
    return found;
}

void refuse_database_in_use(const fs::path& path) {
    if (database_in_use(path)) {
        throw ValueError("“" + path.filename().string() +
                         "”是正在使用的项目数据库文件，不能作为普通文件读取或写入，请选择其他文件。");
    }
}

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) {
        return fs::path(home);
    }
    if (passwd* pw = ::getpwuid(::getuid())) {
        return fs::path(pw->pw_dir);
    }
    return fs::path("/");
}

// ---- file names ----

namespace {

// An extension longer than this is part of the name: it is cut like the rest.
constexpr std::size_t MAX_KEPT_EXTENSION_BYTES = 16;
// The least room a name keeps whatever a writer reserves, so that a device word, its "_" and a kept
// extension always fit.
constexpr std::size_t MIN_NAME_ROOM = 32;

bool unsafe_name_character(char32_t c) {
    return c < 0x20 || c == 0x7F || c == U'\\' || c == U'/' || c == U':' || c == U'*' || c == U'?' ||
           c == U'"' || c == U'<' || c == U'>' || c == U'|';
}

void drop_trailing_dots_and_spaces(std::string& name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.pop_back();
    }
}

// Where the device word of a reserved name ends, or npos. Windows reads the part before the first dot,
// blanks at its end ignored, so "con.txt" and "NUL .tar.gz" are devices too; "COM¹" to "COM³" as well.
std::size_t device_word_end(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    const std::string upper = text::to_upper(std::string(base));
    static const std::set<std::string> words = {"CON", "PRN", "AUX", "NUL"};
    if (words.count(upper)) {
        return base.size();
    }
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) {
        return std::string_view::npos;
    }
    const std::string_view number = std::string_view(upper).substr(3);
    const bool digit = number.size() == 1 && number[0] >= '1' && number[0] <= '9';
    const bool superscript = number == "\u00B9" || number == "\u00B2" || number == "\u00B3";
    return digit || superscript ? base.size() : std::string_view::npos;
}

// The longest head of `s` of at most `bytes` bytes that ends on a code-point boundary.
std::string utf8_head(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) {
        return std::string(s);
    }
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(s.substr(0, end));
}

} // namespace

std::string safe_file_name(std::string_view name, std::size_t reserved_suffix_bytes,
                           std::string_view fallback) {
    const std::size_t room =
        MAX_FILE_NAME_BYTES - std::min(reserved_suffix_bytes, MAX_FILE_NAME_BYTES - MIN_NAME_ROOM);
    std::string out;
    out.reserve(name.size());
    bool in_run = false;
    for (const char32_t c : text::to_u32(text::sanitize_utf8(name))) {
        if (unsafe_name_character(c)) {
            if (!in_run) {
                out.push_back('_');
            }
            in_run = true;
        } else {
            out += text::to_utf8(c);
            in_run = false;
        }
    }
    drop_trailing_dots_and_spaces(out);
    if (out.empty()) {
        out = fallback.empty() ? std::string("_") : std::string(fallback);
    }
    const auto mark_device = [](std::string& value) {
        if (const std::size_t end = device_word_end(value); end != std::string::npos) {
            value.insert(end, "_");
        }
    };
    mark_device(out);
    if (out.size() > room) {
        const std::size_t dot = out.rfind('.');
        std::string extension;
        if (dot != std::string::npos && dot > 0 && out.size() - dot <= MAX_KEPT_EXTENSION_BYTES) {
            extension = out.substr(dot);
        }
        std::string stem = utf8_head(std::string_view(out).substr(0, out.size() - extension.size()),
                                     room - extension.size());
        drop_trailing_dots_and_spaces(stem);
        if (stem.empty()) {
            stem = "_";
        }
        out = stem + extension;
        // A cut that took the "_" with what followed it leaves a bare device word, which is short.
        mark_device(out);
    }
    return out;
}

bool is_safe_file_name(std::string_view name, std::size_t reserved_suffix_bytes) {
    return !name.empty() && safe_file_name(name, reserved_suffix_bytes) == name;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace zorvan::files
