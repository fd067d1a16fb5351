#include "services/project/story_dossier_service.h"

#include "core/background_work.h"
#include "core/errors.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/system_messages.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/session.h"
#include "services/project/dossier_pieces.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>

namespace zorvan {

using db::Connection;
using db::DossierImpact;
using db::SourceDocument;
using db::StoryDossier;
using db::StoryDossierRevision;

namespace dossier {

std::vector<std::string> downstream(std::string_view layer) {
    if (layer == ORIGINAL) {
        return {ADAPTATION, PRODUCTION};
    }
    if (layer == ADAPTATION) {
        return {PRODUCTION};
    }
    return {};
}

std::string content_digest(const Json& document) {
    return dossier_pieces::compact_sorted_digest(document);
}

} // namespace dossier

namespace {

std::size_t layer_index(std::string_view layer) {
    for (std::size_t i = 0; i < dossier::LAYERS.size(); ++i) {
        if (dossier::LAYERS[i] == layer) {
            return i;
        }
    }
    return dossier::LAYERS.size();
}

db::OptText& pointer_of(StoryDossier& d, std::string_view layer) {
    if (layer == dossier::ORIGINAL) {
        return d.active_original_revision_id;
    }
    if (layer == dossier::ADAPTATION) {
        return d.active_adaptation_revision_id;
    }
    return d.active_production_revision_id;
}

// Parsed documents of recent revisions, shared by every reader in the process. Keyed by database, revision
// id and content hash; bounded by count and by the size of the stored text (a parsed document takes
// several times its text in memory). The document used last always stays, however large: a series'
// workspace is read by every step of the page and must not be parsed again for each read.
class ParsedRevisionCache {
public:
    // Never destroyed: emptied at quit instead (background_work), after the writers that use it.
    static ParsedRevisionCache& instance() {
        return background_work::lasting_cache<ParsedRevisionCache>();
    }

    std::shared_ptr<const Json> find(const std::string& key) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key == key) {
                entries_.splice(entries_.begin(), entries_, it);
                return it->document;
            }
        }
        return nullptr;
    }

    void put(const std::string& key, std::shared_ptr<const Json> document, std::size_t text_bytes) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Entry& entry : entries_) {
            if (entry.key == key) {
                return;
            }
        }
        entries_.push_front(Entry{key, std::move(document), text_bytes});
        text_bytes_ += text_bytes;
        while (entries_.size() > MAX_ENTRIES || (entries_.size() > 1 && text_bytes_ > MAX_TEXT_BYTES)) {
            text_bytes_ -= entries_.back().text_bytes;
            entries_.pop_back();
        }
    }

    // Forgets the documents of one revision (keys starting with `prefix`): a revision that is no longer
    // active is rarely read again, and a large one would hold its memory until pushed out.
    void forget(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->key.compare(0, prefix.size(), prefix) == 0) {
                text_bytes_ -= it->text_bytes;
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void clear() {
        std::list<Entry> dropped; // freed once the lock is let go
        std::lock_guard<std::mutex> guard(lock_);
        dropped.swap(entries_);
        text_bytes_ = 0;
    }

private:
    static constexpr std::size_t MAX_ENTRIES = 4;
    static constexpr std::size_t MAX_TEXT_BYTES = 64u << 20;

    struct Entry {
        std::string key;
        std::shared_ptr<const Json> document;
        std::size_t text_bytes = 0;
    };
    std::mutex lock_;
    std::list<Entry> entries_;
    std::size_t text_bytes_ = 0;
};

// Trees of recent active documents, shared by every reader in the process, keyed as the parsed ones.
// A tree shares its parts with the trees of the revisions it was built from, so a few stay cheap.
class RevisionTreeCache {
public:
    // Never destroyed, as the parsed documents' cache: the digest writer may still keep trees here
    // while it drains.
    static RevisionTreeCache& instance() {
        return background_work::lasting_cache<RevisionTreeCache>();
    }

    std::shared_ptr<const DossierTree> find(const std::string& key) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.splice(entries_.begin(), entries_, it);
                return it->second;
            }
        }
        return nullptr;
    }

    void put(const std::string& key, std::shared_ptr<const DossierTree> tree) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.erase(it);
                break;
            }
        }
        entries_.emplace_front(key, std::move(tree));
        while (entries_.size() > MAX_ENTRIES) {
            entries_.pop_back();
        }
    }

    void forget(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            it = it->first.compare(0, prefix.size(), prefix) == 0 ? entries_.erase(it) : std::next(it);
        }
    }

    void clear() {
        std::list<std::pair<std::string, std::shared_ptr<const DossierTree>>> dropped; // as above
        std::lock_guard<std::mutex> guard(lock_);
        dropped.swap(entries_);
    }

private:
    static constexpr std::size_t MAX_ENTRIES = 4;
    std::mutex lock_;
    std::list<std::pair<std::string, std::shared_ptr<const DossierTree>>> entries_;
};

std::string revision_cache_prefix(const std::string& db_key, const std::string& revision_id) {
    return db_key + '\n' + revision_id + '\n';
}

std::string revision_cache_key(const std::string& db_key, const std::string& revision_id,
                               const std::string& content_hash) {
    return revision_cache_prefix(db_key, revision_id) + content_hash;
}

// Keeps `tree`, of a revision whose row held no digest yet when it was read or stored, under its digest
// as well: readers that find the digest in the row look the tree up under it.
void keep_under_digest(const std::string& db_key, const DossierTree& tree, const std::string& digest) {
    auto named = std::make_shared<DossierTree>(tree);
    named->content_hash = digest;
    RevisionTreeCache::instance().put(revision_cache_key(db_key, tree.revision_id, digest), std::move(named));
}

// The start of a digest made behind the user, held back until the edit's answer is on screen: the digest
// reads the whole document, which on a small machine would take a core from the page showing the edit.
// It starts once opened (someone waits for it), at the latest after its delay; a cancelled one, whose
// document was not stored, is not made at all.
class DigestStart {
public:
    explicit DigestStart(std::chrono::milliseconds delay)
        : until_(std::chrono::steady_clock::now() + delay) {}

    void open() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }

    void cancel() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            cancelled_ = !started_;
            open_ = true;
        }
        changed_.notify_all();
    }

    // Waits for the start; false when the digest is not wanted any more.
    bool wait() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_until(guard, until_, [this] { return open_; });
        started_ = !cancelled_;
        return started_;
    }

private:
    const std::chrono::steady_clock::time_point until_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    bool cancelled_ = false;
    bool started_ = false;
};

// How long after its commit an activated revision's digest starts at the latest.
constexpr std::chrono::milliseconds DIGEST_START_DELAY{500};

// The digests of activated revisions stored from trees, written after their commit: an edit of a large
// document does not wait for the digest of all of it. Until its digest is written the row keeps an empty
// content_hash; a reader of this process that needs the value gets it here (waiting while it is made),
// and opening a project fills in what a stopped process left (settle_pending_digests).
class DigestWriter {
public:
    // Never destroyed: it is stopped at quit (background_work), after it has written what it holds and
    // before the caches it keeps trees in are emptied.
    static DigestWriter& instance() {
        static DigestWriter* writer = [] {
            auto* made = new DigestWriter;
            background_work::enlist(background_work::Stage::writer, [made] { made->stop(); });
            return made;
        }();
        return *writer;
    }

    DigestWriter() {
        self_ = this;
        ::pthread_atfork(
            [] {
                if (self_) {
                    self_->lock_.lock();
                }
            },
            [] {
                if (self_) {
                    self_->lock_.unlock();
                }
            },
            [] {
                if (self_) {
                    self_->forked();
                }
            });
    }

    // Writes `digest` into the row once it is made; an empty revision id only lets the digest finish
    // here instead of in the caller.
    void add(const std::filesystem::path& db_path, const std::string& revision_id,
             std::shared_future<std::string> digest, const std::shared_ptr<DigestStart>& start = nullptr) {
        std::unique_lock<std::mutex> guard(lock_);
        if (start) {
            std::erase_if(starts_, [](const std::weak_ptr<DigestStart>& held) { return held.expired(); });
            starts_.push_back(start);
        }
        if (!revision_id.empty()) {
            pending_[key(db_path.string(), revision_id)] = digest;
        }
        Job job{db_path, revision_id, std::move(digest)};
        if (stopped_) {
            // The program is ending: nothing runs beside the caller any more.
            open_starts_locked();
            guard.unlock();
            write(job);
            return;
        }
        jobs_.push_back(std::move(job));
        if (!worker_) {
            worker_ = std::make_unique<std::thread>([this] { run(); });
        }
        wake_.notify_all();
    }

    // The digest of a row stored with an empty content_hash by this process; nothing when this process
    // did not store it.
    std::optional<std::string> find(const std::string& db_key, const std::string& revision_id) {
        std::shared_future<std::string> digest;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const std::string k = key(db_key, revision_id);
            if (auto known = known_locked(k)) {
                return known;
            }
            auto found = pending_.find(k);
            if (found == pending_.end()) {
                return std::nullopt;
            }
            digest = found->second;
            open_starts_locked();
        }
        try {
            return digest.get();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // The digest of a row stored by this process once it is made; nothing while it is still being made.
    std::optional<std::string> made(const std::string& db_key, const std::string& revision_id) {
        std::lock_guard<std::mutex> guard(lock_);
        return known_locked(key(db_key, revision_id));
    }

    // Returns once every digest handed in so far is written.
    void wait_all() {
        std::unique_lock<std::mutex> guard(lock_);
        open_starts_locked();
        idle_.wait(guard, [this] { return jobs_.empty() && !busy_; });
    }

    // Writes every digest handed in so far and ends the thread; a digest handed in later is written by
    // the caller. A row whose digest could not be written is tried once more.
    void stop() {
        std::unique_ptr<std::thread> worker;
        {
            std::unique_lock<std::mutex> guard(lock_);
            open_starts_locked();
            idle_.wait(guard, [this] { return jobs_.empty() && !busy_; });
            stopped_ = true;
            wake_.notify_all();
            worker = std::move(worker_);
        }
        if (worker && worker->joinable()) {
            worker->join();
        }
        retry_unwritten();
    }

private:
    struct Job {
        std::filesystem::path db_path;
        std::string revision_id;
        std::shared_future<std::string> digest;
    };
    // A digest whose row could not be written yet.
    struct Unwritten {
        std::filesystem::path db_path;
        std::string revision_id;
        std::string digest;
    };

    // In a child made by fork(): the worker and the threads making the digests stayed in the parent,
    // which writes them. Their futures would never be ready here, so they are let go unread (kept,
    // reachable, by this never destroyed writer: neither can be destroyed here); the wake-ups the worker
    // waited on are unusable here and made anew.
    void forked() {
        left_by_parent_.push_back(std::make_unique<LeftByParent>(
            LeftByParent{std::move(worker_), std::move(jobs_), std::move(pending_), std::move(starts_)}));
        jobs_.clear();
        pending_.clear();
        starts_.clear();
        busy_ = false;
        new (&wake_) std::condition_variable();
        new (&idle_) std::condition_variable();
        lock_.unlock();
    }

    // Every digest held back starts now (the ones let go already are dropped).
    void open_starts_locked() {
        for (const std::weak_ptr<DigestStart>& held : starts_) {
            if (const std::shared_ptr<DigestStart> start = held.lock()) {
                start->open();
            }
        }
        starts_.clear();
    }

    static std::string key(const std::string& db_key, const std::string& revision_id) {
        return db_key + '\n' + revision_id;
    }

    std::optional<std::string> known_locked(const std::string& k) const {
        if (auto done = written_.find(k); done != written_.end()) {
            return done->second;
        }
        if (auto failed = unwritten_.find(k); failed != unwritten_.end()) {
            return failed->second.digest;
        }
        return std::nullopt;
    }

    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return stopped_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            guard.unlock();
            write(job);
            job = Job();
            retry_unwritten();
            guard.lock();
            busy_ = false;
            if (jobs_.empty()) {
                idle_.notify_all();
            }
        }
    }

    // Writes the digest into the row; false when it could not be written now (the disk full).
    static bool store(const std::filesystem::path& db_path, const std::string& revision_id,
                      const std::string& digest) {
        try {
            // A project folder removed meanwhile is not made again.
            Connection c(db_path.string(), SQLite::OPEN_READWRITE, 30000);
            db::execute(c,
                        "UPDATE story_dossier_revisions SET content_hash = ? "
                        "WHERE id = ? AND content_hash = ''",
                        digest, revision_id);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void write(const Job& job) {
        std::optional<std::string> digest;
        try {
            digest = job.digest.get();
        } catch (const std::exception& e) {
            // No digest now: the revision is settled at a later opening.
            log_failure("measuring a dossier revision's digest", e);
        }
        if (job.revision_id.empty()) {
            return;
        }
        const std::string db_key = job.db_path.string();
        const std::string k = key(db_key, job.revision_id);
        if (digest) {
            {
                // Known to readers from here on, whether or not the row can be written.
                std::lock_guard<std::mutex> guard(lock_);
                unwritten_[k] = Unwritten{job.db_path, job.revision_id, *digest};
            }
            if (auto tree =
                    RevisionTreeCache::instance().find(revision_cache_key(db_key, job.revision_id, ""))) {
                keep_under_digest(db_key, *tree, *digest);
            }
            if (store(job.db_path, job.revision_id, *digest)) {
                std::lock_guard<std::mutex> guard(lock_);
                remember_written(k);
            }
        }
        std::lock_guard<std::mutex> guard(lock_);
        pending_.erase(k);
    }

    // A row that could not be written (the disk full) keeps its digest here, however many others are
    // written meanwhile, and is tried again after each later digest and at quit; one that is still
    // unwritten when the process ends is filled in when the project is next opened.
    void retry_unwritten() {
        std::vector<std::pair<std::string, Unwritten>> tries;
        {
            std::lock_guard<std::mutex> guard(lock_);
            tries.assign(unwritten_.begin(), unwritten_.end());
        }
        for (const auto& [k, row] : tries) {
            std::error_code ec;
            const bool gone = !std::filesystem::exists(row.db_path, ec) && !ec;
            if (gone || store(row.db_path, row.revision_id, row.digest)) {
                std::lock_guard<std::mutex> guard(lock_);
                remember_written(k);
            }
        }
    }

    // Moves a written digest from the unwritten ones to the few remembered for readers that read its
    // row before it was written.
    void remember_written(const std::string& k) {
        auto failed = unwritten_.find(k);
        if (failed == unwritten_.end()) {
            return;
        }
        written_[k] = std::move(failed->second.digest);
        unwritten_.erase(failed);
        written_order_.push_back(k);
        while (written_order_.size() > MAX_WRITTEN) {
            written_.erase(written_order_.front());
            written_order_.pop_front();
        }
    }

    static constexpr std::size_t MAX_WRITTEN = 64;
    std::vector<std::weak_ptr<DigestStart>> starts_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    bool stopped_ = false;
    std::map<std::string, std::shared_future<std::string>> pending_;
    std::map<std::string, std::string> written_;
    std::deque<std::string> written_order_;
    std::map<std::string, Unwritten> unwritten_;
    std::unique_ptr<std::thread> worker_;
    struct LeftByParent {
        std::unique_ptr<std::thread> worker;
        std::deque<Job> jobs;
        std::map<std::string, std::shared_future<std::string>> pending;
        std::vector<std::weak_ptr<DigestStart>> starts;
    };
    std::vector<std::unique_ptr<LeftByParent>> left_by_parent_;
    static inline DigestWriter* self_ = nullptr;
};

// The content_hash of a row: the stored one, or the digest this process is still writing for it; empty
// when neither is known.
std::string settled_hash(const std::string& db_key, const std::string& revision_id, std::string stored) {
    if (stored.empty()) {
        stored = DigestWriter::instance().find(db_key, revision_id).value_or("");
    }
    return stored;
}

// What one revision row of the project keeps of its document: its whole text, or the root it is stored
// under (whole_text then empty). Nothing when the project has no such revision.
std::optional<dossier_pieces::StoredContent> stored_content(Connection& c, const std::string& project_id,
                                                            const std::string& revision_id) {
    SQLite::Statement body(c, "SELECT content_json, content_chunk_id FROM story_dossier_revisions "
                              "WHERE id = ? AND project_id = ?");
    db::bind_all(body, revision_id, project_id);
    if (!body.executeStep()) {
        return std::nullopt;
    }
    dossier_pieces::StoredContent stored;
    if (body.getColumn(1).isNull()) {
        stored.whole_text = body.getColumn(0).getString();
        stored.text_bytes = stored.whole_text.size();
    } else {
        stored.root_id = body.getColumn(1).getString();
    }
    return stored;
}

// The stored text of one revision row of the project: whole, or put back together from where it is kept.
std::optional<std::string> read_revision_text(Connection& c, const std::string& project_id,
                                              const std::string& revision_id) {
    auto stored = stored_content(c, project_id, revision_id);
    if (!stored) {
        return std::nullopt;
    }
    return stored->root_id ? dossier_pieces::read_text(c, *stored->root_id) : std::move(stored->whole_text);
}

// The parsed document of one revision row of the project and the length of its stored text.
std::optional<dossier_pieces::Document> read_revision_document(Connection& c, const std::string& project_id,
                                                               const std::string& revision_id) {
    auto stored = stored_content(c, project_id, revision_id);
    if (!stored) {
        return std::nullopt;
    }
    if (stored->root_id) {
        return dossier_pieces::read_document(c, *stored->root_id);
    }
    return dossier_pieces::Document{json_text::loads(stored->whole_text), stored->text_bytes};
}

// The parsed document of one revision row of the project, from the cache when it has it. Only active
// documents are kept there: reading old revisions must not push out the ones every reader needs.
std::shared_ptr<const Json> read_revision_content(Connection& c, const std::string& db_key,
                                                  const std::string& project_id,
                                                  const std::string& revision_id) {
    SQLite::Statement head(c, "SELECT status, content_hash FROM story_dossier_revisions "
                              "WHERE id = ? AND project_id = ?");
    db::bind_all(head, revision_id, project_id);
    if (!head.executeStep()) {
        return nullptr;
    }
    const bool active = head.getColumn(0).getString() == dossier::ACTIVE;
    const std::string key = revision_cache_key(db_key, revision_id, head.getColumn(1).getString());
    head.reset();
    if (auto cached = ParsedRevisionCache::instance().find(key)) {
        return cached;
    }
    if (auto tree = RevisionTreeCache::instance().find(key)) {
        const dossier_pieces::ReadScope scope(c, db_key);
        return std::make_shared<const Json>(tree->root->to_json());
    }
    auto document = read_revision_document(c, project_id, revision_id);
    if (!document) {
        return nullptr;
    }
    auto content = std::make_shared<const Json>(std::move(document->content));
    if (active) {
        ParsedRevisionCache::instance().put(key, content, document->text_bytes);
    }
    return content;
}

// What a reader needs of an active revision; the stored text is read only when the cache lacks it.
struct ActiveRevision {
    std::string id;
    std::string layer_type;
    int version_no = 0;
    std::string status;
    std::shared_ptr<const Json> content;
};

std::optional<ActiveRevision> read_active_revision(Connection& c, const std::string& db_key,
                                                   const std::string& revision_id) {
    SQLite::Statement head(c, "SELECT id, layer_type, version_no, status, content_hash, project_id "
                              "FROM story_dossier_revisions WHERE id = ?");
    db::bind_all(head, revision_id);
    if (!head.executeStep()) {
        return std::nullopt;
    }
    ActiveRevision rev;
    rev.id = head.getColumn(0).getString();
    rev.layer_type = head.getColumn(1).getString();
    rev.version_no = head.getColumn(2).getInt();
    rev.status = head.getColumn(3).getString();
    const std::string key = revision_cache_key(db_key, rev.id, head.getColumn(4).getString());
    const std::string project_id = head.getColumn(5).getString();
    head.reset();
    rev.content = ParsedRevisionCache::instance().find(key);
    if (!rev.content) {
        // A document kept as a tree is copied out of it: faster than parsing its text, and not kept
        // twice.
        if (auto tree = RevisionTreeCache::instance().find(key)) {
            const dossier_pieces::ReadScope scope(c, db_key);
            rev.content = std::make_shared<const Json>(tree->root->to_json());
            return rev;
        }
        auto document = read_revision_document(c, project_id, revision_id);
        if (!document) {
            return std::nullopt;
        }
        rev.content = std::make_shared<const Json>(std::move(document->content));
        ParsedRevisionCache::instance().put(key, rev.content, document->text_bytes);
    }
    return rev;
}

// The tree of one revision row of the project, from the cache when it has it; a document parsed whole in
// the other cache moves into a tree (copied once, then kept only there).
std::shared_ptr<const DossierTree> read_revision_tree(Connection& c, const std::string& db_key,
                                                      const std::string& project_id,
                                                      const std::string& revision_id) {
    SQLite::Statement head(c, "SELECT content_hash, content_chunk_id FROM story_dossier_revisions "
                              "WHERE id = ? AND project_id = ?");
    db::bind_all(head, revision_id, project_id);
    if (!head.executeStep()) {
        return nullptr;
    }
    auto tree = std::make_shared<DossierTree>();
    tree->revision_id = revision_id;
    tree->content_hash = head.getColumn(0).getString();
    if (!head.getColumn(1).isNull()) {
        tree->root_id = head.getColumn(1).getString();
    }
    head.reset();
    const std::string key = revision_cache_key(db_key, revision_id, tree->content_hash);
    if (auto cached = RevisionTreeCache::instance().find(key)) {
        return cached;
    }
    if (auto parsed = ParsedRevisionCache::instance().find(key)) {
        tree->root = dossier_pieces::make_tree(*parsed);
        ParsedRevisionCache::instance().forget(revision_cache_prefix(db_key, revision_id));
    } else if (!tree->root_id.empty()) {
        auto source =
            std::make_shared<const dossier_pieces::PieceSource>(dossier_pieces::PieceSource{db_key});
        tree->root = dossier_pieces::read_tree(c, std::move(source), tree->root_id);
    } else {
        auto document = read_revision_document(c, project_id, revision_id);
        if (!document) {
            return nullptr;
        }
        tree->root = dossier_pieces::make_tree(document->content);
    }
    RevisionTreeCache::instance().put(key, tree);
    return tree;
}

std::optional<StoryDossier> find_dossier(Connection& c, const std::string& project_id) {
    return db::query_one<StoryDossier>(c, "WHERE project_id = ?", project_id);
}

// Reads fn(connection, active revision id of the layer, or nothing) as every reader does after
// ensure(ctx, true): when the dossier exists with an active ORIGINAL revision (as it does after the
// first reader), in one read; else after ensure has made it so.
template <class F>
auto read_active(const StoryDossierService& service, const ProjectContext& ctx, std::string_view layer,
                 F&& fn) {
    auto factory = db::make_session_factory(ctx.db_path);
    using Result = decltype(fn(std::declval<Connection&>(), std::optional<std::string>()));
    std::optional<Result> result = factory.read([&](Connection& c) -> std::optional<Result> {
        auto found = find_dossier(c, ctx.project_id);
        if (!found || !found->active_original_revision_id) {
            return std::nullopt;
        }
        return fn(c, pointer_of(*found, layer));
    });
    if (result) {
        return std::move(*result);
    }
    service.ensure(ctx, true);
    return factory.read([&](Connection& c) {
        auto found = find_dossier(c, ctx.project_id);
        return fn(c, found ? pointer_of(*found, layer) : std::optional<std::string>());
    });
}

// Sets the status of one revision row. Documents can be large: the row is never read back for this.
void set_revision_status(Connection& c, const std::string& revision_id, const char* status,
                         const char* only_from = nullptr) {
    if (only_from) {
        db::execute(c, "UPDATE story_dossier_revisions SET status = ? WHERE id = ? AND status = ?", status,
                    revision_id, only_from);
    } else {
        db::execute(c, "UPDATE story_dossier_revisions SET status = ? WHERE id = ?", status, revision_id);
    }
}

// The active revision `rev`, just inserted with status ACTIVE, becomes its layer's pointer inside the
// caller's transaction: the previous active revision is superseded, the active revisions of downstream
// layers go stale with one impact each.
void activate(Connection& c, const std::string& db_key, StoryDossier& d, const StoryDossierRevision& rev) {
    db::OptText& pointer = pointer_of(d, rev.layer_type);
    if (pointer && *pointer != rev.id) {
        set_revision_status(c, *pointer, dossier::SUPERSEDED, dossier::ACTIVE);
        ParsedRevisionCache::instance().forget(revision_cache_prefix(db_key, *pointer));
        RevisionTreeCache::instance().forget(revision_cache_prefix(db_key, *pointer));
    }
    pointer = rev.id;

    for (const auto& layer : dossier::downstream(rev.layer_type)) {
        db::OptText& down = pointer_of(d, layer);
        if (!down) {
            continue;
        }
        const std::string affected_id = *down;
        set_revision_status(c, affected_id, dossier::STALE);
        ParsedRevisionCache::instance().forget(revision_cache_prefix(db_key, affected_id));
        RevisionTreeCache::instance().forget(revision_cache_prefix(db_key, affected_id));
        down.reset();
        DossierImpact impact;
        impact.id = new_id("IMP");
        impact.project_id = d.project_id;
        impact.from_revision_id = rev.id;
        impact.affected_revision_id = affected_id;
        impact.target_layer_type = layer;
        impact.target_entity_type = "LAYER";
        impact.reason_code = rev.layer_type + "_CHANGED";
        Json details = Json::object();
        details["message"] = "上游档案已更新，需要重新检查受影响内容。";
        details["source_version"] = rev.version_no;
        impact.details_json = json_text::dumps(details);
        impact.status = "PENDING";
        db::insert(c, impact);
    }
    db::update(c, d);
}

// The checks of a new revision, in order: its layer, its document (a non-empty object), its summary;
// the trimmed change summary.
std::string checked_revision_input(const std::string& layer, bool document_ok,
                                   const std::string& change_summary) {
    if (layer_index(layer) >= dossier::LAYERS.size()) {
        throw ValueError("不支持的专剧档案层级。");
    }
    if (!document_ok) {
        throw ValueError("档案内容必须是非空结构化数据。");
    }
    const std::string summary = text::trim(change_summary);
    if (summary.empty()) {
        throw ValueError("必须说明本次档案变化。");
    }
    return summary;
}

std::string checked_revision_input(const std::string& layer, const Json& document,
                                   const std::string& change_summary) {
    return checked_revision_input(layer, document.is_object() && !document.empty(), change_summary);
}

} // namespace

const std::optional<DossierLayerSnapshot>& DossierSnapshot::operator[](std::string_view layer) const {
    const std::size_t i = layer_index(layer);
    if (i >= layers.size()) {
        static const std::optional<DossierLayerSnapshot> none;
        return none;
    }
    return layers[i];
}

StoryDossier StoryDossierService::ensure(const ProjectContext& ctx, bool bootstrap) const {
    auto factory = db::make_session_factory(ctx.db_path);
    // Readers call this before every read: a dossier that exists is found without a write transaction,
    // which would wait behind any writer of the project.
    std::optional<StoryDossier> existing =
        factory.read([&](Connection& c) { return find_dossier(c, ctx.project_id); });
    if (existing && (!bootstrap || existing->active_original_revision_id)) {
        return *existing;
    }
    StoryDossier d = existing ? *existing : factory.write([&](Connection& c) {
        if (auto found = find_dossier(c, ctx.project_id)) {
            return *found;
        }
        StoryDossier created;
        created.id = new_id("DOS");
        created.project_id = ctx.project_id;
        db::insert(c, created);
        return created;
    });
    if (bootstrap && !d.active_original_revision_id) {
        auto newest = factory.read([&](Connection& c) {
            return db::query_one<SourceDocument>(
                c, "WHERE project_id = ? ORDER BY imported_at DESC, rowid DESC LIMIT 1", ctx.project_id);
        });
        if (newest) {
            record_source_document(ctx, newest->id);
        }
    }
    return get(ctx);
}

StoryDossier StoryDossierService::get(const ProjectContext& ctx) const {
    auto d = db::make_session_factory(ctx.db_path).read([&](Connection& c) {
        return find_dossier(c, ctx.project_id);
    });
    if (!d) {
        throw RuntimeError("本剧专属档案尚未建立。");
    }
    return *d;
}

StoryDossierRevision StoryDossierService::record_source_document(const ProjectContext& ctx,
                                                                 const std::string& document_id) const {
    auto doc = db::make_session_factory(ctx.db_path).read([&](Connection& c) {
        return db::query_one<SourceDocument>(c, "WHERE id = ? AND project_id = ?", document_id,
                                             ctx.project_id);
    });
    if (!doc) {
        throw ValueError("找不到需要写入原著事实层的小说。");
    }
    Json record = Json::object();
    record["record_type"] = "SOURCE_DOCUMENT";
    record["document_id"] = doc->id;
    record["file_name"] = doc->file_name;
    record["file_hash"] = doc->file_hash;
    record["material_availability"] = doc->material_availability;
    record["total_chars"] = doc->total_chars;
    record["chapter_count"] = doc->chapter_count;
    record["facts_status"] = "PENDING_ANALYSIS";
    record["facts"] = Json::object();
    return create_revision(ctx, dossier::ORIGINAL, record, "导入小说原文：" + doc->file_name, std::nullopt,
                           true);
}

StoryDossierRevision StoryDossierService::create_revision(
    const ProjectContext& ctx, const std::string& layer, const Json& document,
    const std::string& change_summary, const std::optional<std::vector<std::string>>& source_revision_ids,
    bool activate_revision, const std::optional<std::string>& base_revision_id) const {
    checked_revision_input(layer, document, change_summary); // bad input writes nothing
    ensure(ctx, false);
    return db::make_session_factory(ctx.db_path).write([&](Connection& c) {
        return create_revision_in(c, ctx, layer, document, change_summary, source_revision_ids,
                                  activate_revision, base_revision_id);
    });
}

StoryDossierRevision StoryDossierService::create_revision(
    const ProjectContext& ctx, const std::string& layer, const dossier_pieces::NodePtr& document,
    const std::string& change_summary, const std::optional<std::vector<std::string>>& source_revision_ids,
    bool activate_revision, const std::optional<std::string>& base_revision_id) const {
    // Bad input writes nothing.
    const bool document_ok = document && (document->kind() == dossier_pieces::Node::Kind::value
                                              ? document->json().is_object() && !document->json().empty()
                                              : document->kind() == dossier_pieces::Node::Kind::object &&
                                                    !document->members().empty());
    checked_revision_input(layer, document_ok, change_summary);
    std::vector<std::pair<dossier_pieces::NodePtr, std::string>> stored;
    Content content;
    content.tree = document;
    // The digest reads the whole document's text; it is made beside the transaction's own work (the
    // store's reading of what changed) rather than before it, and an activated revision that follows
    // the active one's tree does not wait for it at all.
    // An activated revision's digest is mostly written after the commit, while the user goes on: it runs
    // behind what the user asks for meanwhile.
    // Held back while the revision may be stored without it, until the user has the edit's answer.
    const auto start = activate_revision ? std::make_shared<DigestStart>(DIGEST_START_DELAY) : nullptr;
    std::shared_future<std::string> digest = std::async(std::launch::async, [document, start] {
                                                 if (start) {
                                                     background_work::lower_this_thread();
                                                     if (!start->wait()) {
                                                         return std::string();
                                                     }
                                                 }
                                                 return dossier_pieces::tree_digest(document);
                                             }).share();
    content.digest = &digest;
    if (start) {
        content.digest_needed = [start] { start->open(); };
    }
    content.may_defer_digest = activate_revision;
    bool deferred = false;
    content.deferred = &deferred;
    content.base_revision_id = base_revision_id;
    StoryDossierRevision rev;
    try {
        rev = db::make_session_factory(ctx.db_path).write([&](Connection& c) {
            // As ensure(ctx, false) does, inside this transaction: a tree was mostly read from the dossier.
            if (!find_dossier(c, ctx.project_id)) {
                StoryDossier created;
                created.id = new_id("DOS");
                created.project_id = ctx.project_id;
                db::insert(c, created);
            }
            return create_revision_in(c, ctx, layer, content, change_summary, source_revision_ids,
                                      activate_revision, &stored);
        });
    } catch (...) {
        // A refused save is applied again at once: it does not wait for the digest of what it dropped,
        // which is not made at all when it has not started.
        if (start) {
            start->cancel();
        }
        DigestWriter::instance().add(ctx.db_path, std::string(), std::move(digest));
        throw;
    }
    // Committed: the next revision refers to these pieces instead of writing them again.
    for (const auto& [node, id] : stored) {
        node->note_stored(id);
    }
    // The digest is finished and written by the writer's thread (or dropped, when it was not needed):
    // the caller never waits for it here.
    if (start && !deferred) {
        start->cancel(); // no effect when the transaction has made it
    }
    DigestWriter::instance().add(ctx.db_path, deferred ? rev.id : std::string(), std::move(digest), start);
    return rev;
}

std::shared_ptr<const DossierTree> StoryDossierService::get_active_tree(const ProjectContext& ctx,
                                                                        std::string_view layer) const {
    if (layer_index(layer) >= dossier::LAYERS.size()) {
        return nullptr;
    }
    return read_active(
        *this, ctx, layer,
        [&](Connection& c, const std::optional<std::string>& ptr) -> std::shared_ptr<const DossierTree> {
            return ptr ? read_revision_tree(c, ctx.db_path.string(), ctx.project_id, *ptr) : nullptr;
        });
}

void StoryDossierService::keep_tree(const ProjectContext& ctx,
                                    std::shared_ptr<const DossierTree> tree) const {
    if (!tree || !tree->root) {
        return;
    }
    const std::string db_key = ctx.db_path.string();
    if (tree->content_hash.empty()) {
        // Read while its digest was being written: kept under the digest as well, once known.
        // (A digest still being made is kept under it by its writer, from the tree kept here.)
        if (auto digest = DigestWriter::instance().made(db_key, tree->revision_id)) {
            keep_under_digest(db_key, *tree, *digest);
        }
    }
    const std::string key = revision_cache_key(db_key, tree->revision_id, tree->content_hash);
    RevisionTreeCache::instance().put(key, std::move(tree));
}

void StoryDossierService::settle_pending_digests(const ProjectContext& ctx) const {
    DigestWriter::instance().wait_all();
    auto factory = db::make_session_factory(ctx.db_path);
    const std::vector<std::string> unsettled = factory.read([&](Connection& c) {
        std::vector<std::string> ids;
        SQLite::Statement st(c, "SELECT id FROM story_dossier_revisions "
                                "WHERE project_id = ? AND content_hash = '' ORDER BY rowid");
        db::bind_all(st, ctx.project_id);
        while (st.executeStep()) {
            ids.push_back(st.getColumn(0).getString());
        }
        return ids;
    });
    for (const std::string& id : unsettled) {
        // One row at a time: each document is read, hashed and let go before the next.
        factory.write([&](Connection& c) {
            const auto document = read_revision_document(c, ctx.project_id, id);
            if (!document) {
                return;
            }
            db::execute(
                c, "UPDATE story_dossier_revisions SET content_hash = ? WHERE id = ? AND content_hash = ''",
                dossier::content_digest(document->content), id);
        });
    }
}

StoryDossierRevision StoryDossierService::create_revision(
    const ProjectContext& ctx, const std::string& layer, Json&& document, const std::string& change_summary,
    const std::optional<std::vector<std::string>>& source_revision_ids, bool activate_revision,
    const std::optional<std::string>& base_revision_id) const {
    checked_revision_input(layer, document, change_summary); // bad input writes nothing
    ensure(ctx, false);
    Content content;
    content.owned = std::make_shared<const Json>(std::move(document));
    content.json = content.owned.get();
    content.base_revision_id = base_revision_id;
    return db::make_session_factory(ctx.db_path).write([&](Connection& c) {
        return create_revision_in(c, ctx, layer, content, change_summary, source_revision_ids,
                                  activate_revision, nullptr);
    });
}

StoryDossierRevision StoryDossierService::create_revision_in(
    Connection& c, const ProjectContext& ctx, const std::string& layer, const Json& document,
    const std::string& change_summary, const std::optional<std::vector<std::string>>& source_revision_ids,
    bool activate_revision, const std::optional<std::string>& base_revision_id) const {
    Content content;
    content.json = &document;
    content.base_revision_id = base_revision_id;
    return create_revision_in(c, ctx, layer, content, change_summary, source_revision_ids, activate_revision,
                              nullptr);
}

StoryDossierRevision StoryDossierService::create_revision_in(
    Connection& c, const ProjectContext& ctx, const std::string& layer, const Content& content,
    const std::string& change_summary, const std::optional<std::vector<std::string>>& source_revision_ids,
    bool activate_revision, std::vector<std::pair<dossier_pieces::NodePtr, std::string>>* noted) const {
    const dossier_pieces::ReadScope scope(c, ctx.db_path);
    const std::string summary = content.tree ? text::trim(change_summary)
                                             : checked_revision_input(layer, *content.json, change_summary);
    auto dossier_row = find_dossier(c, ctx.project_id);
    if (!dossier_row) {
        throw RuntimeError("本剧专属档案尚未建立。");
    }
    StoryDossier& d = *dossier_row;
    // Checked inside the write transaction: no other save can land between this and the commit.
    if (content.base_revision_id && pointer_of(d, layer).value_or("") != *content.base_revision_id) {
        throw StaleRevisionError();
    }
    // The active revision of the layer: a new one that follows it may be stored as the changes from it
    // when its document is at hand, parsed, in the cache.
    dossier_pieces::Parent parent;
    bool active_found = false;
    std::string active_hash;
    std::string stored_active_hash;
    if (const auto& ptr = pointer_of(d, layer)) {
        SQLite::Statement head(
            c, "SELECT content_hash, content_chunk_id FROM story_dossier_revisions WHERE id = ?");
        db::bind_all(head, *ptr);
        active_found = head.executeStep();
        active_hash = active_found ? head.getColumn(0).getString() : std::string();
        // The row's key in the caches is what the row holds (empty while its digest is made).
        stored_active_hash = active_hash;
        if (active_found && !head.getColumn(1).isNull()) {
            parent.root_id = head.getColumn(1).getString();
        }
        head.reset();
        if (active_found && !parent.root_id.empty()) {
            const std::string key = revision_cache_key(ctx.db_path.string(), *ptr, stored_active_hash);
            parent.document = ParsedRevisionCache::instance().find(key);
            if (!parent.document) {
                if (auto tree = RevisionTreeCache::instance().find(key)) {
                    parent.tree = tree->root;
                }
            }
        }
    }
    const bool has_parent = parent.document || parent.tree;
    // A tree's pieces are made ready while its digest is computed; they are written only once the
    // digest says the document is new. A failure to make them is raised where writing them would be.
    std::optional<dossier_pieces::PreparedTree> prepared;
    std::exception_ptr prepare_failed;
    if (content.tree && content.digest) {
        try {
            prepared = dossier_pieces::prepare_tree(c, content.tree, has_parent ? &parent : nullptr);
        } catch (...) {
            prepare_failed = std::current_exception();
        }
    }
    // An activated tree built from the active one's tree is compared with it part by part, which reads
    // only what the two do not share; its digest is then written after the commit.
    const bool defer_digest = content.tree && content.digest && content.may_defer_digest &&
                              activate_revision && active_found && parent.tree;
    std::string digest;
    if (defer_digest) {
        if (dossier_pieces::same_digest_text(parent.tree, content.tree)) {
            if (auto current = db::get_by_id<StoryDossierRevision>(c, *pointer_of(d, layer))) {
                return *current;
            }
        }
    } else {
        if (content.digest_needed) {
            content.digest_needed();
        }
        digest = content.digest ? content.digest->get()
                 : content.tree ? dossier_pieces::tree_digest(content.tree)
                                : dossier::content_digest(*content.json);
        if (active_found) {
            active_hash = settled_hash(ctx.db_path.string(), *pointer_of(d, layer), std::move(active_hash));
        }
        // Publishing what is already active changes nothing (only the hash is read to know).
        if (active_found && activate_revision && active_hash == digest) {
            if (auto current = db::get_by_id<StoryDossierRevision>(c, *pointer_of(d, layer))) {
                // Its digest may still be on its way to the row: the caller gets it as it is known.
                current->content_hash = digest;
                return *current;
            }
        }
    }
    if (!activate_revision) {
        auto draft = db::query_one<StoryDossierRevision>(
            c,
            "WHERE dossier_id = ? AND layer_type = ? AND status = 'DRAFT' AND content_hash = ? "
            "ORDER BY version_no DESC LIMIT 1",
            d.id, layer, digest);
        if (draft) {
            return *draft;
        }
    }

    std::vector<std::string> sources;
    if (source_revision_ids && !source_revision_ids->empty()) {
        sources = *source_revision_ids;
    } else if (layer == dossier::ADAPTATION) {
        if (d.active_original_revision_id) {
            sources.push_back(*d.active_original_revision_id);
        }
    } else if (layer == dossier::PRODUCTION) {
        for (const auto* ptr : {&d.active_original_revision_id, &d.active_adaptation_revision_id}) {
            if (*ptr) {
                sources.push_back(**ptr);
            }
        }
    }
    for (const auto& id : sources) {
        if (!db::scalar_int(c, "SELECT 1 FROM story_dossier_revisions WHERE id = ? AND project_id = ?", id,
                            ctx.project_id)) {
            throw ValueError("档案来源版本不存在或不属于当前项目。");
        }
    }

    const auto highest = db::scalar_int(
        c, "SELECT MAX(version_no) FROM story_dossier_revisions WHERE dossier_id = ? AND layer_type = ?",
        d.id, layer);
    StoryDossierRevision rev;
    rev.id = new_id("REV");
    rev.dossier_id = d.id;
    rev.project_id = ctx.project_id;
    rev.layer_type = layer;
    rev.version_no = static_cast<int>(highest.value_or(0)) + 1;
    rev.status = dossier::DRAFT;
    // Large documents go into pieces shared with earlier revisions; only new pieces are written.
    if (prepare_failed) {
        std::rethrow_exception(prepare_failed);
    }
    dossier_pieces::StoredContent stored =
        prepared ? dossier_pieces::write_tree(c, ctx.project_id, std::move(*prepared), noted)
        : content.tree
            ? dossier_pieces::store_tree(c, ctx.project_id, content.tree, has_parent ? &parent : nullptr,
                                         noted)
            : dossier_pieces::store(c, ctx.project_id, *content.json, has_parent ? &parent : nullptr);
    rev.content_json = std::move(stored.whole_text);
    rev.content_chunk_id = std::move(stored.root_id);
    rev.content_hash = digest; // empty while a deferred digest is made
    if (defer_digest && content.deferred) {
        *content.deferred = true;
    }
    rev.source_revision_ids_json = json_text::dumps(Json(sources));
    rev.change_summary = summary;
    if (activate_revision) {
        // Written once, already active: a large document is never rewritten to change its status.
        rev.status = dossier::ACTIVE;
        rev.activated_at = utcnow();
    }
    db::insert(c, rev);
    if (activate_revision) {
        activate(c, ctx.db_path.string(), d, rev);
        // The next reader of the layer finds the document without parsing the stored text again.
        const std::string key = revision_cache_key(ctx.db_path.string(), rev.id, rev.content_hash);
        if (content.tree) {
            auto tree = std::make_shared<DossierTree>();
            tree->revision_id = rev.id;
            tree->content_hash = rev.content_hash;
            tree->root_id = rev.content_chunk_id.value_or("");
            tree->root = content.tree;
            RevisionTreeCache::instance().put(key, std::move(tree));
        } else {
            ParsedRevisionCache::instance().put(
                key, content.owned ? content.owned : std::make_shared<const Json>(*content.json),
                stored.text_bytes);
        }
    }
    return rev;
}

DossierSnapshot StoryDossierService::get_active_snapshot(const ProjectContext& ctx) const {
    ensure(ctx, true);
    return db::make_session_factory(ctx.db_path).read([&](Connection& c) {
        DossierSnapshot snap;
        auto found = find_dossier(c, ctx.project_id);
        if (!found) {
            return snap;
        }
        StoryDossier& d = *found;
        const std::string db_key = ctx.db_path.string();
        for (std::size_t i = 0; i < dossier::LAYERS.size(); ++i) {
            const auto& ptr = pointer_of(d, dossier::LAYERS[i]);
            if (!ptr) {
                continue;
            }
            auto rev = read_active_revision(c, db_key, *ptr);
            if (!rev) {
                continue;
            }
            snap.layers[i] =
                DossierLayerSnapshot{rev->layer_type, rev->id, rev->version_no, rev->status, *rev->content};
        }
        return snap;
    });
}

std::array<std::optional<int>, 3> StoryDossierService::get_active_versions(const ProjectContext& ctx) const {
    // The dossier row that ensure returns already names the active revisions.
    StoryDossier d = ensure(ctx, true);
    return db::make_session_factory(ctx.db_path).read([&](Connection& c) {
        std::array<std::optional<int>, 3> versions;
        SQLite::Statement head(c, "SELECT version_no FROM story_dossier_revisions WHERE id = ?");
        for (std::size_t i = 0; i < dossier::LAYERS.size(); ++i) {
            const auto& ptr = pointer_of(d, dossier::LAYERS[i]);
            if (!ptr) {
                continue;
            }
            head.reset();
            db::bind_all(head, *ptr);
            if (head.executeStep()) {
                versions[i] = head.getColumn(0).getInt();
            }
        }
        return versions;
    });
}

std::shared_ptr<const Json> StoryDossierService::get_active_content(const ProjectContext& ctx,
                                                                    std::string_view layer) const {
    if (layer_index(layer) >= dossier::LAYERS.size()) {
        return nullptr;
    }
    return read_active(
        *this, ctx, layer,
        [&](Connection& c, const std::optional<std::string>& ptr) -> std::shared_ptr<const Json> {
            if (!ptr) {
                return nullptr;
            }
            auto rev = read_active_revision(c, ctx.db_path.string(), *ptr);
            return rev ? rev->content : nullptr;
        });
}

StoryDossierService::ActiveContent StoryDossierService::get_active_content_of(const ProjectContext& ctx,
                                                                              std::string_view layer) const {
    if (layer_index(layer) >= dossier::LAYERS.size()) {
        return {};
    }
    return read_active(*this, ctx, layer,
                       [&](Connection& c, const std::optional<std::string>& ptr) -> ActiveContent {
                           if (!ptr) {
                               return {};
                           }
                           auto rev = read_active_revision(c, ctx.db_path.string(), *ptr);
                           return rev ? ActiveContent{*ptr, rev->content} : ActiveContent{};
                       });
}

std::optional<std::string> StoryDossierService::get_active_revision_id(const ProjectContext& ctx,
                                                                       std::string_view layer) const {
    if (layer_index(layer) >= dossier::LAYERS.size()) {
        return std::nullopt;
    }
    return read_active(*this, ctx, layer,
                       [](Connection&, const std::optional<std::string>& ptr) { return ptr; });
}

std::shared_ptr<const Json> StoryDossierService::get_revision_content(const ProjectContext& ctx,
                                                                      const std::string& revision_id) const {
    return db::make_session_factory(ctx.db_path).read([&](Connection& c) {
        return get_revision_content_in(c, ctx, revision_id);
    });
}

std::shared_ptr<const Json>
StoryDossierService::get_revision_content_in(Connection& c, const ProjectContext& ctx,
                                             const std::string& revision_id) const {
    return read_revision_content(c, ctx.db_path.string(), ctx.project_id, revision_id);
}

std::optional<std::string> StoryDossierService::get_revision_text(const ProjectContext& ctx,
                                                                  const std::string& revision_id) const {
    return db::make_session_factory(ctx.db_path).read([&](Connection& c) {
        return get_revision_text_in(c, ctx, revision_id);
    });
}

std::optional<std::string> StoryDossierService::get_revision_text_in(Connection& c, const ProjectContext& ctx,
                                                                     const std::string& revision_id) const {
    return read_revision_text(c, ctx.project_id, revision_id);
}

std::vector<DossierImpact> StoryDossierService::list_pending_impacts(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).read([&](Connection& c) {
        return db::query<DossierImpact>(
            c, "WHERE project_id = ? AND status = 'PENDING' ORDER BY created_at, rowid", ctx.project_id);
    });
}

int StoryDossierService::count_pending_impacts(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).read([&](Connection& c) {
        SQLite::Statement count(
            c, "SELECT COUNT(*) FROM dossier_impacts WHERE project_id = ? AND status = 'PENDING'");
        db::bind_all(count, ctx.project_id);
        return count.executeStep() ? count.getColumn(0).getInt() : 0;
    });
}

void StoryDossierService::resolve_impact(const ProjectContext& ctx, const std::string& impact_id) const {
    db::make_session_factory(ctx.db_path).write([&](Connection& c) {
        auto impact =
            db::query_one<DossierImpact>(c, "WHERE id = ? AND project_id = ?", impact_id, ctx.project_id);
        if (!impact) {
            throw ValueError("找不到需要处理的影响项。");
        }
        impact->status = "RESOLVED";
        impact->resolved_at = utcnow();
        db::update(c, *impact);
    });
}

} // namespace zorvan
