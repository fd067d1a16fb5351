#pragma once

#include "update_files.h"
#include "updater.h"

#include <optional>
#include <string>

// The journal of an update run and the recovery of a run that a kill or a power cut ended half-way.
//
// A run writes its journal before it creates any work path and removes it last. The journal names the
// run's token (and so its work paths) and the identity of the old installation folder, which recovery
// finds whatever name the folder has at that moment. Until the journal says the new version is trusted,
// recovery puts the old installation back; afterwards it keeps the new one. Both end the same way: one
// version in the installation folder, no work path of the run left.
namespace zorvan::updater {

inline constexpr const char* JOURNAL_PREFIX = ".zorv-journal-";

// The work paths of one run, beside the installation folder.
struct WorkPaths {
    fs::path staging;
    fs::path rollback;
    fs::path failed;
    fs::path marker;
    fs::path marker_reserve; // the marker's ".tmp" sibling, reserved before the swap
    fs::path journal;
    fs::path trusted_journal; // the journal's trusted form, ready to be renamed over it
    static WorkPaths of(const fs::path& work, const std::string& token);
};

struct Journal {
    std::string token;
    fs::path install_root;
    FileId old_installation;
    bool trusted = false; // the new version ran long enough: the old one may go (mark_trusted)
};

// Written durably (temporary sibling, sync, rename, folder sync), together with its trusted form, so that
// marking the run trusted later is one rename that needs no disk space.
void write_journal(const fs::path& work, const Journal& journal);
// Puts the trusted form in place of the journal.
void mark_trusted(const fs::path& work, const std::string& token);
// Nothing when the file cannot be read or is not a journal.
std::optional<Journal> read_journal(const fs::path& file);

// Puts `incoming` in place of `root`. What was at `root` ends at `incoming` after one atomic exchange
// (true), or at `spare` after two renames on a file system that cannot exchange (false).
bool swap_into_place(const fs::path& incoming, const fs::path& root, const fs::path& spare,
                     const Timings& timings);

// Ends a run: with `keep_new`, the folder in place stays; otherwise the old installation is put back in
// place. Every other work path of the run goes, the journal last. True when the old installation was
// moved back into place.
bool settle_run(const fs::path& root, const Journal& journal, bool keep_new, const Timings& timings);

// Exclusive lock on the folder that holds the installation: one update run or recovery at a time. It
// ends with the process that holds it, so a killed run never leaves it held.
class WorkFolderLock {
public:
    // Tries for up to `wait` (once when zero).
    WorkFolderLock(const fs::path& work, milliseconds wait);
    ~WorkFolderLock();
    WorkFolderLock(const WorkFolderLock&) = delete;
    WorkFolderLock& operator=(const WorkFolderLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// Settles every run of this installation that a kill ended (its journal is still there) and removes the
// work paths that no journal names. The caller holds the work folder's lock. True when a new version that
// was still on trial gave way to the old one.
bool recover_interrupted_runs(const fs::path& root, const Timings& timings = {});

// The same recovery at the desktop program's start, unless an update run holds the lock. Never throws.
bool recover_at_program_start(const fs::path& install_root);

} // namespace zorvan::updater
