/*
 * Records each update run on disk and uses that record to return the installation folder to one
 * whole version. write_journal stores the old folder's device and inode, so settle_run can find
 * that folder under whichever work name it has, move it back if the new version is not kept, and
 * delete the rest. recover_interrupted_runs applies this to journals still on disk, with their
 * trusted flag choosing the version. The caller must hold WorkFolderLock meanwhile, because a
 * running update's journal and work paths look just like leftovers.
 */
#include "update_recovery.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace zorvan::updater {

namespace {

using Clock = std::chrono::steady_clock;

const char* const WORK_PREFIXES[] = {".zorv-staging-", ".zorv-rollback-", ".zorv-failed-", ".zorv-health-"};

// Exactly 32 lowercase hex digits, so a token holds no slash or dot and a path built from it lies
// directly in the work folder.
bool is_token(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The token of a work path's name, or empty when the name is not one.
std::string token_of_work_path(const std::string& name) {
    for (const char* prefix : WORK_PREFIXES) {
        const std::string p(prefix);
        if (name.rfind(p, 0) == 0 && name.size() >= p.size() + 32) {
            const std::string token = name.substr(p.size(), 32);
            const std::string rest = name.substr(p.size() + 32);
            const bool health = p == ".zorv-health-";
            // Folder names must end right after the token, while health markers need one of two
            // suffixes. A name like ".zorv-staging-", a token and ".bak" is therefore no work
            // path.
            if (is_token(token) && (health ? rest == ".json" || rest == ".json.tmp" : rest.empty())) {
                return token;
            }
        }
    }
    return {};
}

void remove_file(const fs::path& path) {
    // A file that is already gone counts as removed, so settle_run can be repeated after a kill
    // part-way through.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw os_error("无法删除更新文件", path, errno);
    }
}

} // namespace

bool swap_into_place(const fs::path& incoming, const fs::path& root, const fs::path& spare,
                     const Timings& t) {
    int error = 0;
    auto exchange = [&error](const fs::path& a, const fs::path& b) { return error = exchange_paths(a, b); };
    try {
        _replace_with_retry(incoming, root, t.rename_timeout, t.rename_step, exchange);
        sync_folder(root.parent_path());
        return true;
    } catch (const std::exception&) {
        // Only these two codes, read as "cannot exchange here", lead to the two renames. A busy
        // folder is rethrown, and so is a failure of sync_folder after a good exchange, where
        // error is 0; renaming then would move the folders a second time.
        if (error != EINVAL && error != ENOSYS) {
            throw;
        }
    }
    // Between these renames nothing is at root. A kill here leaves the old installation at spare,
    // where settle_run finds it by its identity.
    _replace_with_retry(root, spare, t.rename_timeout, t.rename_step);
    sync_folder(root.parent_path());
    _replace_with_retry(incoming, root, t.rename_timeout, t.rename_step);
    sync_folder(root.parent_path());
    return false;
}

WorkPaths WorkPaths::of(const fs::path& work, const std::string& token) {
    WorkPaths p;
    p.staging = work / (".zorv-staging-" + token);
    p.rollback = work / (".zorv-rollback-" + token);
    p.failed = work / (".zorv-failed-" + token);
    p.marker = work / (".zorv-health-" + token + ".json");
    p.marker_reserve = work / (".zorv-health-" + token + ".json.tmp");
    p.journal = work / (JOURNAL_PREFIX + token + ".json");
    p.trusted_journal = work / (JOURNAL_PREFIX + token + ".trusted.tmp");
    return p;
}

void write_journal(const fs::path& work, const Journal& journal) {
    const WorkPaths paths = WorkPaths::of(work, journal.token);
    // The untrusted form is written first. A kill between the two writes leaves a journal that
    // makes recovery keep or restore the old version.
    for (const bool trusted : {false, true}) {
        const Json data{{"install_root", journal.install_root.string()},
                        {"token", journal.token},
                        {"old_device", static_cast<std::uint64_t>(journal.old_installation.device)},
                        {"old_inode", static_cast<std::uint64_t>(journal.old_installation.inode)},
                        {"trusted", trusted}};
        write_file_durably(trusted ? paths.trusted_journal : paths.journal, data.dump(2), 0600);
    }
}

void mark_trusted(const fs::path& work, const std::string& token) {
    const WorkPaths paths = WorkPaths::of(work, token);
    // The rename replaces the journal in one step, so a reader finds either the untrusted or the
    // trusted form, not a mixture.
    if (::rename(paths.trusted_journal.c_str(), paths.journal.c_str()) != 0) {
        throw os_error("无法写入更新记录", paths.journal, errno);
    }
    sync_folder(work);
}

std::optional<Journal> read_journal(const fs::path& file) {
    try {
        std::string text;
        {
            int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                return std::nullopt;
            }
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) {
                text.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
        }
        const Json data = Json::parse(text);
        Journal j;
        j.token = data.at("token").get<std::string>();
        j.install_root = data.at("install_root").get<std::string>();
        j.old_installation.device = static_cast<dev_t>(data.at("old_device").get<std::uint64_t>());
        j.old_installation.inode = static_cast<ino_t>(data.at("old_inode").get<std::uint64_t>());
        j.trusted = data.at("trusted").get<bool>();
        // The token inside must match the file's own name. A journal renamed to another token is
        // refused, so it cannot direct settle_run to another run's work paths.
        if (!is_token(j.token) ||
            file.filename() != WorkPaths::of(file.parent_path(), j.token).journal.filename()) {
            return std::nullopt;
        }
        return j;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool settle_run(const fs::path& root, const Journal& journal, bool keep_new, const Timings& timings) {
    const fs::path work = root.parent_path();
    const WorkPaths p = WorkPaths::of(work, journal.token);
    const fs::path candidates[] = {p.staging, p.rollback, p.failed};
    bool restored = false;
    // When the old installation is still in place, as after a kill before the swap, there is
    // nothing to move and the result is false.
    if (!keep_new && file_id(root) != std::optional<FileId>(journal.old_installation)) {
        for (const fs::path& candidate : candidates) {
            if (file_id(candidate) != std::optional<FileId>(journal.old_installation)) {
                continue;
            }
            if (entry_exists(root)) {
                // The spare must differ from the candidate. With the old version in rollback, the
                // new one ends in rollback after an exchange or in failed after two renames; both
                // are candidates, so the loop below removes it.
                const fs::path spare = candidate == p.failed ? p.staging : p.failed;
                _safe_remove(spare, work); // never the old installation: that one is `candidate`
                swap_into_place(candidate, root, spare, timings);
            } else {
                _replace_with_retry(candidate, root, timings.rename_timeout, timings.rename_step);
            }
            restored = true;
            break;
        }
    }
    sync_folder(work);
    const std::optional<FileId> in_place = file_id(root);
    for (const fs::path& candidate : candidates) {
        const std::optional<FileId> id = file_id(candidate);
        if (id && id != in_place) {
            _safe_remove(candidate, work);
        }
    }
    remove_file(p.marker);
    remove_file(p.marker_reserve);
    remove_file(p.trusted_journal);
    // The removals are synced before the journal goes. Otherwise a power cut could keep the work
    // paths on disk but lose the journal that names them.
    sync_folder(work);
    remove_file(p.journal);
    sync_folder(work);
    return restored;
}

WorkFolderLock::WorkFolderLock(const fs::path& work, milliseconds wait) {
    // The folder itself is locked, so no lock file is needed. O_CLOEXEC keeps a program started by
    // the updater from inheriting the descriptor and holding the lock on.
    fd_ = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        throw os_error("无法打开安装目录所在文件夹", work, errno);
    }
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            throw os_error("无法锁定安装目录所在文件夹", work, errno);
        }
        if (Clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
}

WorkFolderLock::~WorkFolderLock() {
    if (fd_ >= 0) {
        ::close(fd_); // drops the lock
    }
}

bool recover_interrupted_runs(const fs::path& root, const Timings& timings) {
    const fs::path work = root.parent_path();
    std::set<std::string> claimed;
    // Journals of other installations in the same folder are not settled here, but their tokens
    // still go into claimed, which keeps the sweep below off their work paths.
    std::vector<Journal> ours;
    for (const auto& entry : fs::directory_iterator(work)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(JOURNAL_PREFIX, 0) != 0) {
            continue;
        }
        const std::string token = name.substr(std::string(JOURNAL_PREFIX).size(), 32);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
            remove_file(entry.path()); // a journal's form that was never put in place
            continue;
        }
        // A journal that cannot be read still keeps its run's work paths from being taken for leftovers.
        claimed.insert(token);
        if (std::optional<Journal> journal = read_journal(entry.path());
            journal && journal->install_root == root) {
            ours.push_back(*journal);
        }
    }
    bool restored = false;
    for (const Journal& journal : ours) {
        // settle_run stands first in the "or", so it runs for each journal even after an earlier
        // one returned true.
        restored = settle_run(root, journal, journal.trusted, timings) || restored;
    }
    // Work paths no journal names come from runs of an updater that kept none; they are only removed
    // while a whole installation is in place.
    std::error_code ec;
    if (fs::is_regular_file(root / MAIN_EXE, ec)) {
        for (const auto& entry : fs::directory_iterator(work)) {
            const std::string name = entry.path().filename().string();
            const std::string token = token_of_work_path(name);
            if (token.empty() || claimed.count(token)) {
                continue;
            }
            if (name.rfind(".zorv-health-", 0) == 0) {
                remove_file(entry.path());
            } else {
                _safe_remove(entry.path(), work);
            }
        }
    }
    return restored;
}

bool recover_at_program_start(const fs::path& install_root) {
    try {
        std::error_code ec;
        const fs::path root = fs::weakly_canonical(fs::absolute(install_root), ec);
        if (ec || root == root.parent_path()) {
            return false;
        }
        // One attempt without waiting. During a trial the updater holds this lock while the new
        // version starts, so a recovery called from that version leaves its own trial alone.
        WorkFolderLock lock(root.parent_path(), milliseconds(0));
        return lock.held() && recover_interrupted_runs(root);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace zorvan::updater
