/*
 * Builds and stores a structured archive of the authorised novel text, then combines it with the
 * episode plans into a profile used for script writing. ensure calls ensure_original, which takes
 * the locks, finds or creates the archive row and its segment rows, and hands unfinished work to
 * build_original_archive. Segment answers are saved as they arrive, so a later run asks again only
 * for those not saved. Content hashes decide what is reused: a changed source gives a new archive,
 * and changed plans give a new adaptation map and profile. The context functions then cut a stored
 * profile down to one episode.
 */
#include "services/source/story_context_service.h"
#include "core/system_messages.h"

#include "core/completion_pool.h"
#include "core/errors.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "db/session.h"
#include "services/ai/script_generation_client.h"
#include "services/project/story_dossier_service.h"
#include "services/source/archive_requests.h"
#include "services/source/authorized_chapters.h"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace zorvan {

namespace fs = std::filesystem;
using archive_adapter::ArchiveChapter;
using archive_adapter::EvidenceCounts;
using reading_plan::SourceReadingSegment;

// An archive in either status counts as finished and is not set back to RUNNING. The failure
// UPDATE in ensure_original spells out the same two names in SQL, so both places must change
// together.
const std::set<std::string> StoryContextService::READY_STATUSES = {"READY", "IMPORTED"};

namespace {

// Cap for error text written to segment and archive rows; it does not limit what is thrown to the
// caller.
constexpr std::size_t ERROR_TEXT_LIMIT = 2000;

std::string plain_json(const Json& v) {
    return json_text::dumps(v, json_text::Profile::plain);
}

// ---- the default text client --------------------------------------------------------------------

class ScriptClientAdapter : public ArchiveTextClient {
public:
    // Takes ownership of the client, so its life ends with the adapter's.
    explicit ScriptClientAdapter(std::unique_ptr<ScriptGenerationClient> client)
        : client_(std::move(client)) {}
    Json generate(const std::string& system_prompt, const std::string& user_prompt) override {
        return client_->generate(system_prompt, user_prompt);
    }
    std::string last_model() const override { return client_->last_model(); }

private:
    std::unique_ptr<ScriptGenerationClient> client_;
};

// ---- locks --------------------------------------------------------------------------------------

// Non-blocking exclusive lock on the archive's lock file. It belongs to this open file description, so a
// second build in the same process is refused as well as one in another process.
class ArchiveFileLock {
public:
    // Creates the folder and file if needed, then tries the lock once without waiting. O_CLOEXEC
    // stops a program started by exec from inheriting the descriptor and holding the lock after
    // this object is gone.
    explicit ArchiveFileLock(const fs::path& path) {
        fs::create_directories(path.parent_path());
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            throw OSError("无法打开建档锁文件：" + path.string());
        }
        // One byte per attempt, as a trace of how often a build was tried.
        [[maybe_unused]] ssize_t n = ::write(fd_, "0", 1);
        ::lseek(fd_, 0, SEEK_SET);
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            // The destructor does not run for an object whose constructor throws, so the
            // descriptor has to be closed here by hand.
            fd_ = -1;
            throw ArchiveAlreadyRunningError();
        }
    }
    // The lock file is left on disk. Deleting it would let one build hold a lock on the removed
    // file while another creates and locks a new file of the same name.
    ~ArchiveFileLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    // A copy would unlock and close the same descriptor a second time, perhaps after the number
    // had been given to another file.
    ArchiveFileLock(const ArchiveFileLock&) = delete;
    ArchiveFileLock& operator=(const ArchiveFileLock&) = delete;

private:
    // Negative means that no descriptor is held and the destructor has nothing to release.
    int fd_ = -1;
};

// Gives one mutex per project and archive hash, created on first request. Entries are not removed
// and the mutex sits behind a unique_ptr, so the returned reference stays valid for the rest of
// the process. The guard protects the table alone and is released on return, before the caller
// locks the mutex it was given.
std::mutex& archive_lock_for(const std::string& project_id, const std::string& archive_hash) {
    static std::mutex guard;
    static std::map<std::pair<std::string, std::string>, std::unique_ptr<std::mutex>> table;
    std::lock_guard<std::mutex> g(guard);
    auto& slot = table[{project_id, archive_hash}];
    if (!slot) {
        slot = std::make_unique<std::mutex>();
    }
    return *slot;
}

// ---- rows ---------------------------------------------------------------------------------------

std::vector<db::StorySourceSegment> load_segments(const ProjectContext& ctx, const std::string& archive_id) {
    // Rows come back in segment order, so for a one-segment archive front() is that segment.
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& conn) {
        return db::query<db::StorySourceSegment>(conn, "WHERE archive_id = ? ORDER BY segment_index",
                                                 archive_id);
    });
}

// Stores one segment's answer and returns how many segments of the archive are now READY, the
// number shown in the progress line. A missing row throws, because otherwise a paid-for answer
// would vanish while the run went on.
int save_segment_result(const ProjectContext& ctx, const std::string& archive_id, int segment_index,
                        const Json& answer) {
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& conn) {
        auto seg = db::query_one<db::StorySourceSegment>(conn, "WHERE archive_id = ? AND segment_index = ?",
                                                         archive_id, segment_index);
        if (!seg) {
            throw RuntimeError("原著档案分段记录不存在。");
        }
        seg->status = "READY";
        seg->result_json = plain_json(answer);
        // Clears the message of an earlier failed attempt, so a READY row does not carry an old
        // error.
        seg->error_message.reset();
        seg->attempt_count += 1;
        seg->completed_at = utcnow();
        db::update(conn, *seg);
        // Counted from the rows after the update rather than added to the old number, so this
        // segment is included and saving it twice cannot count it twice. With 9 segments READY
        // from an earlier run, the next one saved returns 10.
        int ready = static_cast<int>(
            db::scalar_int(
                conn, "SELECT COUNT(*) FROM story_source_segments WHERE archive_id = ? AND status = 'READY'",
                archive_id)
                .value_or(0));
        db::execute(
            conn, "UPDATE story_source_archives SET completed_segment_count = ?, updated_at = ? WHERE id = ?",
            ready, utcnow(), archive_id);
        return ready;
    });
}

// Marks a segment FAILED, which makes the next run request it again. The archive's completed count
// is left alone, since a failed segment was not part of it.
void save_segment_failure(const ProjectContext& ctx, const std::string& archive_id, int segment_index,
                          const std::string& error) {
    db::make_session_factory(ctx.db_path).write([&](db::Connection& conn) {
        auto seg = db::query_one<db::StorySourceSegment>(conn, "WHERE archive_id = ? AND segment_index = ?",
                                                         archive_id, segment_index);
        if (!seg) {
            // Unlike save_segment_result, a missing row is passed over quietly: the caller already
            // has the request's error to report, and a second one thrown here would hide it.
            return;
        }
        seg->status = "FAILED";
        seg->error_message = text::left(error, ERROR_TEXT_LIMIT);
        // Failures and successes both add to this, so it counts finished attempts: two failures
        // and then a success leave it 3 higher.
        seg->attempt_count += 1;
        db::update(conn, *seg);
    });
}

std::vector<ArchiveChapter> to_archive_chapters(const std::vector<db::SourceChapter>& chapters) {
    std::vector<ArchiveChapter> out;
    out.reserve(chapters.size());
    for (const auto& ch : chapters) {
        out.push_back({ch.chapter_index, ch.chapter_title, ch.raw_text});
    }
    return out;
}

// Chapters touched by a segment's ranges, in chapter order.
std::vector<ArchiveChapter> chapters_of(const SourceReadingSegment& seg,
                                        const std::vector<ArchiveChapter>& all) {
    // A set, because several ranges may name the same chapter. Walking the full list afterwards
    // gives each chapter once and in its original order. Chapters are copied whole, even where a
    // range covers just a part of one.
    std::set<int> wanted;
    for (const auto& r : seg.source_ranges) {
        wanted.insert(r.chapter_index);
    }
    std::vector<ArchiveChapter> out;
    for (const auto& ch : all) {
        if (wanted.count(ch.chapter_index)) {
            out.push_back(ch);
        }
    }
    return out;
}

// ---- the segment pool ---------------------------------------------------------------------------

struct SegmentOutcome {
    // The segment's own index as stored in its row, not its place in the list of pending segments.
    int index = 0;
    bool ok = false;
    Json answer;
    std::string error;
};

using SegmentPool = CompletionPool<const SourceReadingSegment*, Json>;

// One finished segment request of the pool as the archive records it.
SegmentOutcome segment_outcome(const std::vector<const SourceReadingSegment*>& pending,
                               SegmentPool::Outcome done) {
    SegmentOutcome out;
    // The pool knows a request by its position in pending, which differs from the segment index
    // once some segments are already saved. If segments 2 and 5 are pending, position 1 is segment
    // 5.
    out.index = pending[done.position]->index;
    if (done.ok()) {
        out.ok = true;
        out.answer = std::move(*done.value);
        return out;
    }
    out.error = error_text(done.error);
    return out;
}

// ---- whole-story profile ------------------------------------------------------------------------

Json ledger_entry(const Json& e) {
    // A coordinate that read_int gives no value for becomes 0, so the entry always has three
    // numbers and readers need no check for null.
    auto num = [&](const char* key) -> long long {
        return archive_adapter::read_int(e.value(key, Json())).value_or(0);
    };
    // The quote is always written as a string, whatever type it had, which lets callers read it
    // with get<std::string>(). The two fields after it are constants and are not computed from the
    // entry.
    Json q = e.value("quote", Json());
    return Json{{"chapter_index", num("chapter_index")},
                {"start_char", num("start_char")},
                {"end_char", num("end_char")},
                {"quote", q.is_string() ? q.get<std::string>() : archive_adapter::scalar_text(q)},
                {"validation_status", "COORDINATES_VERIFIED"},
                {"authority", "QUOTE_ONLY"}};
}

// Reduces a profile to its quotations and their coordinates; summaries, relations and other
// model-made fields are not copied. The argument must be a JSON object, because value() throws on
// anything else; ensure sees to that before calling.
Json compact_profile(const Json& profile) {
    Json ledger = Json::array();
    for (const auto& e : profile.value("source_evidence_index", Json::array())) {
        if (!e.is_object()) {
            continue;
        }
        Json entry = ledger_entry(e);
        // A quote of nothing but white space cannot locate a passage, so its entry is left out.
        if (!text::trim(entry["quote"].get<std::string>()).empty()) {
            ledger.push_back(entry);
        }
    }
    return Json{{"事实权威顺序", "授权原文 > 用户确认定稿 > 原著索引 > 模型理解"},
                {"索引使用限制", "模型导航字段不进入下游硬约束；只有逐字引文与坐标可用于定位。"},
                {"模型导航隔离", true},
                {"原文凭证账本", ledger}};
}

// The part of the requirement that goes into the context hash. A new field has to be added to the
// key list and to the assignments below, so that both branches keep the same shape. Adding one
// also changes the hash, and existing projects then get a new profile version at the next ensure.
Json requirement_signature(const std::optional<db::Requirement>& r) {
    const char* keys[] = {"raw_request",
                          "target_total_minutes",
                          "episode_duration_seconds",
                          "duration_mode",
                          "min_total_minutes",
                          "max_total_minutes",
                          "min_episode_seconds",
                          "max_episode_seconds",
                          "adaptation_type",
                          "plot_retention",
                          "pacing",
                          "dialogue_level",
                          "narration_level",
                          "action_emphasis",
                          "expansion_allowed",
                          "strengthen_opening_hook"};
    Json out = Json::object();
    // With no requirement row every key is present as null, so that "none" always hashes alike.
    if (!r) {
        for (const char* k : keys) {
            out[k] = nullptr;
        }
        return out;
    }
    out["raw_request"] = r->raw_request;
    out["target_total_minutes"] = r->target_total_minutes;
    out["episode_duration_seconds"] = r->episode_duration_seconds;
    out["duration_mode"] = r->duration_mode;
    out["min_total_minutes"] = r->min_total_minutes;
    out["max_total_minutes"] = r->max_total_minutes;
    out["min_episode_seconds"] = r->min_episode_seconds;
    out["max_episode_seconds"] = r->max_episode_seconds;
    out["adaptation_type"] = r->adaptation_type;
    out["plot_retention"] = r->plot_retention;
    out["pacing"] = r->pacing;
    out["dialogue_level"] = r->dialogue_level;
    out["narration_level"] = r->narration_level;
    out["action_emphasis"] = r->action_emphasis;
    out["expansion_allowed"] = r->expansion_allowed;
    out["strengthen_opening_hook"] = r->strengthen_opening_hook;
    return out;
}

// Holds the selection's values but not its id or selection time, so choosing the same plan again
// with the same values leaves the hash unchanged. The rationale is included, and a new wording of
// it alone leads to a new profile.
Json selection_signature(const std::optional<db::AdaptationPlanSelection>& s) {
    if (!s) {
        return Json{{"scheme_code", nullptr},
                    {"episode_count", nullptr},
                    {"episode_duration_seconds", nullptr},
                    {"total_duration_seconds", nullptr},
                    {"compression_label", nullptr},
                    {"risk_level", nullptr},
                    {"rationale", nullptr}};
    }
    return Json{{"scheme_code", s->scheme_code},
                {"episode_count", s->episode_count},
                {"episode_duration_seconds", s->episode_duration_seconds},
                {"total_duration_seconds", s->total_duration_seconds},
                {"compression_label", s->compression_label},
                {"risk_level", s->risk_level},
                {"rationale", s->rationale}};
}

// The fields of an episode plan whose change makes a new adaptation map and profile. Even an
// edited title or hook counts, because they are hashed as they stand.
Json plan_signature(const db::EpisodePlan& p) {
    return Json{{"episode_index", p.episode_index},
                {"title", p.episode_title},
                {"source_start_chapter", p.source_start_chapter_index},
                {"source_end_chapter", p.source_end_chapter_index},
                {"source_start_offset", p.source_start_offset},
                {"source_end_offset", p.source_end_offset},
                {"source_char_count", p.source_char_count},
                {"planned_duration_seconds", p.planned_duration_seconds},
                {"core_event", p.core_event},
                {"opening_hook", p.opening_hook},
                {"ending_suspense", p.ending_suspense}};
}

// The episode outline stored inside the map and the profile, where context_for_episode reads it
// back. Chapters and offsets are written as start and end pairs: chapters 3 to 5 with offsets 120
// and 900 become [3, 5] and [120, 900].
Json arc_entry(const db::EpisodePlan& p) {
    return Json{{"episode_index", p.episode_index},
                {"title", p.episode_title},
                {"source_chapters", Json::array({p.source_start_chapter_index, p.source_end_chapter_index})},
                {"source_offsets", Json::array({p.source_start_offset, p.source_end_offset})},
                {"source_char_count", p.source_char_count},
                {"core_event", p.core_event},
                {"opening_hook", p.opening_hook},
                {"ending_suspense", p.ending_suspense}};
}

} // namespace

// ---- dossier ------------------------------------------------------------------------------------

bool StoryContextDossier::later_layer_active(const ProjectContext& ctx) const {
    // True as soon as either of the two later layers has an active revision; ensure then stops
    // publishing to the ORIGINAL layer.
    DossierSnapshot snap = StoryDossierService().get_active_snapshot(ctx);
    return snap[dossier::ADAPTATION].has_value() || snap[dossier::PRODUCTION].has_value();
}

void StoryContextDossier::publish_original(const ProjectContext& ctx, const Json& record,
                                           const std::string& summary) const {
    StoryDossierService().create_revision(ctx, dossier::ORIGINAL, record, summary, std::nullopt, true);
}

bool StoryContextDossier::profile_published(const ProjectContext& ctx, const std::string& profile_id) const {
    // Reads the project's ORIGINAL revisions one by one, oldest row first, until one holds this
    // profile's id. The id lies inside the revision content and not in a column of the query, so
    // the cost grows with the number of revisions.
    const StoryDossierService dossiers;
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& conn) {
        std::vector<std::string> ids;
        {
            // The ids are gathered first and the statement ends with this block, so no query is
            // still open on the connection while the revision contents are read through it.
            SQLite::Statement st(conn, "SELECT id FROM story_dossier_revisions WHERE project_id = ? AND "
                                       "layer_type = ? ORDER BY rowid");
            db::bind_all(st, ctx.project_id, std::string(dossier::ORIGINAL));
            while (st.executeStep()) {
                ids.push_back(st.getColumn(0).getString());
            }
        }
        for (const auto& id : ids) {
            try {
                const auto doc = dossiers.get_revision_content_in(conn, ctx, id);
                // value() also throws when the key is there with a type other than string; the
                // catch below then treats the revision as no match.
                if (doc && doc->is_object() && doc->value("record_type", "") == "STORY_CONTEXT_PROFILE" &&
                    doc->value("story_context_profile_id", "") == profile_id) {
                    return true;
                }
            } catch (const std::exception&) {
                // An unreadable revision holds no profile; the others are still asked.
            }
        }
        return false;
    });
}

// ---- client -------------------------------------------------------------------------------------

std::unique_ptr<ArchiveTextClient> make_archive_client(const ArchiveRoute& route,
                                                       const ArchiveRequestSettings& settings) {
    // Builds a client for one kind of request: the schema and the token limit are fixed at
    // construction, so the chunk, review and whole-text requests each need a client of their own.
    ScriptGenerationOptions options;
    options.status_callback = settings.status_callback;
    options.cancel_event = settings.cancel_event;
    options.auto_fallback = false;
    options.network_attempts = archive_requests::ARCHIVE_NETWORK_ATTEMPTS;
    options.force_network_retries = true;
    // One structure attempt per client. An answer that fails is recorded against its segment and
    // requested again by the next run.
    options.structure_attempts = 1;
    options.max_completion_tokens = settings.max_completion_tokens;
    options.request_timeout = archive_requests::ARCHIVE_REQUEST_TIMEOUT_SECONDS;
    options.stream_response = true;
    return std::make_unique<ScriptClientAdapter>(std::make_unique<ScriptGenerationClient>(
        route.provider, route.api_key, route.model, settings.schema, std::move(options)));
}

// ---- service ------------------------------------------------------------------------------------

StoryContextService::StoryContextService(std::shared_ptr<const StoryContextDossier> dossier,
                                         ArchiveClientFactory client_factory)
    : dossier_(dossier ? std::move(dossier) : std::make_shared<StoryContextDossier>()),
      factory_(client_factory ? std::move(client_factory) : ArchiveClientFactory(make_archive_client)) {}

// Collects the document, its permitted ranges and the chapters, and computes the hash that
// identifies an archive of exactly this source. Missing material is reported as ValueError;
// get_original_archive catches that type and no other, so a different type here would change what
// it returns.
StoryContextService::SourceInputs StoryContextService::load_source_inputs(const ProjectContext& ctx) const {
    AuthorizedChapters auth = db::make_session_factory(ctx.db_path).read([&](db::Connection& conn) {
        return authorized_chapters(conn, ctx.project_id);
    });
    if (!auth.document) {
        throw ValueError("请先导入小说原文。");
    }
    if (auth.ranges.empty() || auth.chapters.empty()) {
        throw ValueError("没有可用于正式改编的授权原文。");
    }
    SourceInputs in;
    in.document = *auth.document;
    in.ranges = std::move(auth.ranges);
    in.chapters = std::move(auth.chapters);
    // Built from in.chapters, because auth.chapters was moved from on the line before.
    in.archive_chapters = to_archive_chapters(in.chapters);
    Json licenses = Json::array();
    for (const auto& r : in.ranges) {
        licenses.push_back(
            Json::array({r.start_chapter_index, r.end_chapter_index, r.adaptation_permission}));
    }
    Json chapters = Json::array();
    for (const auto& ch : in.chapters) {
        chapters.push_back(Json::array({ch.chapter_index, ch.content_hash}));
    }
    // The archive's identity: source file, permitted ranges with their permission, chapter
    // contents and schema version. A change in one of them gives a new hash and so a new archive
    // next to the old one. The order of ranges and chapters counts too, as they are hashed as
    // arrays.
    in.archive_hash = reading_plan::canonical_hash(Json{{"source_hash", in.document.file_hash},
                                                        {"licenses", licenses},
                                                        {"chapters", chapters},
                                                        {"schema", SOURCE_ARCHIVE_SCHEMA_VERSION}});
    return in;
}

// Sizes the source without a model request or a write. It cuts segments with the same function and
// inputs as ensure_original, so segment_count is what a build of the unchanged source will use.
// Throws ValueError when there is no authorised text.
Json StoryContextService::inspect_authorized_source(const ProjectContext& ctx) const {
    SourceInputs in = load_source_inputs(ctx);
    auto segments = reading_plan::build_source_segments(in.archive_chapters, in.archive_hash);
    long long total = 0;
    for (const auto& ch : in.archive_chapters) {
        total += static_cast<long long>(text::length(ch.text));
    }
    // The limit itself is not long; one character more is. The flag is information for the caller:
    // build_original_archive chooses its path by the number of segments.
    return Json{{"source_char_count", total},
                {"chapter_count", in.archive_chapters.size()},
                {"segment_count", segments.size()},
                {"is_long", total > DIRECT_SOURCE_LIMIT}};
}

// With fresh_only the archive must match the current source hash and schema version; otherwise the
// project's newest one is returned, even if it was built from an earlier source. Neither query
// looks at the status, so the result may be unfinished or failed, and the caller has to check.
std::optional<db::StorySourceArchive> StoryContextService::get_original_archive(const ProjectContext& ctx,
                                                                                bool fresh_only) const {
    std::optional<SourceInputs> in;
    try {
        in = load_source_inputs(ctx);
    } catch (const ValueError&) {
        // Without authorised text there is no archive to offer, even when older rows exist.
        return std::nullopt;
    }
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& conn) {
        if (fresh_only) {
            return db::query_one<db::StorySourceArchive>(
                conn,
                "WHERE project_id = ? AND archive_hash = ? AND schema_version = ? ORDER BY version_no DESC "
                "LIMIT 1",
                ctx.project_id, in->archive_hash, std::string(SOURCE_ARCHIVE_SCHEMA_VERSION));
        }
        return db::query_one<db::StorySourceArchive>(
            conn, "WHERE project_id = ? ORDER BY version_no DESC LIMIT 1", ctx.project_id);
    });
}

// Returns the finished archive for the current source, building it first if needed. It works on
// the calling thread and comes back when the archive is READY or the build has thrown. After a
// failure it can simply be called again: the same source finds the same row, and its saved
// segments are kept.
db::StorySourceArchive StoryContextService::ensure_original(
    const ProjectContext& ctx, const std::string& api_key, const std::string& model,
    const std::string& provider, std::shared_ptr<ArchiveTextClient> client,
    const ArchiveStatusCallback& status_callback, CancelFlag cancel_event) const {
    // Calling an empty std::function throws, so the check is made once here and the rest of the
    // build can report freely. In a multi-segment build the lines of segment requests come from
    // the pool's threads, so the callback must cope with calls from several threads.
    const ArchiveStatusCallback emit = [&](const std::string& line) {
        if (status_callback) {
            status_callback(line);
        }
    };
    SourceInputs in = load_source_inputs(ctx);
    auto segments = reading_plan::build_source_segments(in.archive_chapters, in.archive_hash);

    // The hash is in the file name, so builds of different source versions do not block each
    // other. The lock is held until this function returns, model requests included.
    ArchiveFileLock file_lock(ctx.root / "cache" / ("story_archive_" + in.archive_hash + ".lock"));
    // Taken after the file lock on purpose. The file lock refuses a second build at once; if the
    // mutex came first, a second build in this process would wait for the first one to end instead
    // of throwing.
    std::lock_guard<std::mutex> process_lock(archive_lock_for(ctx.project_id, in.archive_hash));

    long long source_chars = 0;
    for (const auto& s : segments) {
        source_chars += s.source_char_count;
    }
    db::StorySourceArchive archive = db::make_session_factory(ctx.db_path).write([&](db::Connection& conn) {
        // Looking up and creating happen in one write call, so that the version number is taken
        // and used together.
        auto found = db::query_one<db::StorySourceArchive>(conn, "WHERE project_id = ? AND archive_hash = ?",
                                                           ctx.project_id, in.archive_hash);
        db::StorySourceArchive row;
        if (found) {
            // An existing archive keeps its segment rows, and with them the answers already saved.
            // This relies on build_source_segments cutting the same chapters in the same way each
            // time, because rows and segments are matched by index.
            row = *found;
        } else {
            row.id = new_id("ARC");
            row.project_id = ctx.project_id;
            row.source_document_id = in.document.id;
            row.archive_hash = in.archive_hash;
            // MAX gives null when the project has no archive yet, so the first gets version 1;
            // after versions 1 and 2 the next is 3.
            row.version_no = static_cast<int>(
                db::scalar_int(conn, "SELECT MAX(version_no) FROM story_source_archives WHERE project_id = ?",
                               ctx.project_id)
                    .value_or(0) +
                1);
            row.model = model;
            row.schema_version = SOURCE_ARCHIVE_SCHEMA_VERSION;
            row.status = "PENDING";
            row.source_char_count = static_cast<int>(source_chars);
            row.segment_count = static_cast<int>(segments.size());
            row.completed_segment_count = 0;
            // Inserted before the segments, whose rows refer to this id.
            db::insert(conn, row);
            for (const auto& s : segments) {
                db::StorySourceSegment seg;
                seg.id = new_id("SEG");
                seg.archive_id = row.id;
                seg.project_id = ctx.project_id;
                seg.segment_index = s.index;
                seg.segment_hash = s.segment_hash;
                seg.chapter_start_index = s.chapter_start_index();
                seg.chapter_end_index = s.chapter_end_index();
                seg.source_ranges_json = plain_json(s.ranges_json());
                seg.source_char_count = static_cast<int>(s.source_char_count);
                seg.overlap_char_count = static_cast<int>(s.overlap_char_count);
                db::insert(conn, seg);
            }
        }
        // A new, failed or interrupted archive becomes RUNNING under the model of this attempt,
        // and its old error is cleared. A finished one of the current schema is left as it is.
        if (!READY_STATUSES.count(row.status) || row.schema_version != SOURCE_ARCHIVE_SCHEMA_VERSION) {
            row.status = "RUNNING";
            row.error_message.reset();
            row.model = model;
            row.schema_version = SOURCE_ARCHIVE_SCHEMA_VERSION;
            db::update(conn, row);
        }
        return row;
    });

    // The status alone is not enough for reuse: the profile must be there and the schema current.
    // A READY row with no profile goes on to be built.
    if (READY_STATUSES.count(archive.status) && archive.profile_json && !archive.profile_json->empty() &&
        archive.schema_version == SOURCE_ARCHIVE_SCHEMA_VERSION) {
        emit(fmt::format("第2/5步｜原著基础档案 v{} 已完成，直接复用。", archive.version_no));
        return archive;
    }
    try {
        return build_original_archive(ctx, in, segments, archive, ArchiveRoute{provider, model, api_key},
                                      client, emit, cancel_event);
    } catch (const ArchiveAlreadyRunningError&) {
        // Passed on before the general handler, which would mark as FAILED a row that another
        // build is still working on.
        throw;
    } catch (const std::exception& e) {
        const std::string message = text::left(user_message(e), ERROR_TEXT_LIMIT);
        try {
            db::make_session_factory(ctx.db_path).write([&](db::Connection& conn) {
                // The status condition keeps a finished archive from being turned into a failed
                // one by a late error.
                db::execute(
                    conn,
                    "UPDATE story_source_archives SET status = 'FAILED', error_message = ?, updated_at = ? "
                    "WHERE id = ? AND status NOT IN ('READY', 'IMPORTED')",
                    message, utcnow(), archive.id);
            });
        } catch (const std::exception&) {
            // The build's own error is the one the user needs to see.
        }
        // Once the inner handler has ended, the current exception is the build's own again, so
        // this rethrows that one even if the UPDATE failed too.
        throw;
    }
}

db::StorySourceArchive StoryContextService::build_original_archive(
    const ProjectContext& ctx, const SourceInputs& in, const std::vector<SourceReadingSegment>& segments,
    db::StorySourceArchive archive, const ArchiveRoute& route,
    const std::shared_ptr<ArchiveTextClient>& client, const ArchiveStatusCallback& emit,
    const CancelFlag& cancel) const {
    using namespace archive_requests;
    // Checked before the first request, so that segments which do not cover the chapters cost no
    // model call.
    reading_plan::verify_source_coverage(in.archive_chapters, segments);
    Json notes = Json::array();
    EvidenceCounts totals;
    // Starts as the requested model and is replaced by the one that answered the whole-text or
    // review request. It stays the requested one when a single saved segment is reused and nothing
    // is asked.
    std::string recorded_model = route.model;
    Json profile;
    Json review_record;
    std::string semantic;
    const int total = static_cast<int>(segments.size());
    long long source_chars = 0;
    for (const auto& s : segments) {
        source_chars += s.source_char_count;
    }
    // Sends one request, through the caller's client if there is one, else through a new client
    // made for it. A given client is used as it is: schema, token limit, status callback and
    // cancel flag reach only clients made by the factory. The model name is read after generate,
    // when the client can know who answered.
    auto request = [&](const Json& schema, long long tokens, const ArchiveStatusCallback& status,
                       const std::string& system, const std::string& user, std::string* model_out) {
        if (client) {
            Json answer = client->generate(system, user);
            if (model_out) {
                *model_out = client->last_model();
            }
            return answer;
        }
        auto own = factory_(route, ArchiveRequestSettings{schema, static_cast<int>(tokens), status, cancel});
        Json answer = own->generate(system, user);
        if (model_out) {
            *model_out = own->last_model();
        }
        return answer;
    };

    // The whole text fits one segment: its answer covers the entire story, so there is nothing to
    // merge and no review request is made.
    if (total == 1) {
        const SourceReadingSegment& seg = segments.front();
        emit(fmt::format("第2/5步｜授权正文{}字，正在一次完整分析……", text::group_thousands(source_chars)));
        auto rows = load_segments(ctx, archive.id);
        Json answer;
        // An earlier run may have saved the answer and then failed in a later step; the text is
        // then not sent again.
        if (!rows.empty() && rows.front().status == "READY" && rows.front().result_json) {
            answer = json_text::loads(*rows.front().result_json);
        } else {
            try {
                answer = request(MASTER_SCHEMA(), archive_completion_tokens(seg.source_char_count), emit,
                                 master_system_prompt(), source_archive_user_prompt(ctx.name, seg, 1),
                                 &recorded_model);
            } catch (const std::exception& e) {
                // The segment row gets the failure here and the archive row gets it in
                // ensure_original, which catches what is rethrown.
                save_segment_failure(ctx, archive.id, seg.index, user_message(e));
                throw;
            }
            // The raw answer is saved before it is normalised. If normalising throws, the next run
            // repeats that step from the saved answer without a new request.
            int completed = save_segment_result(ctx, archive.id, seg.index, answer);
            // story_archive_progress_counts looks for the opening "档案分段进度 n/n" of this line and of
            // the one in the loop below. With other wording the task would still run, but its
            // counts would stop moving.
            emit(fmt::format("档案分段进度 {}/{}｜完整原文分析已保存。", completed, total));
        }
        EvidenceCounts counts;
        profile = archive_adapter::normalize_master(answer, in.archive_chapters, notes, counts);
        totals += counts;
        // No reviewer was asked, so the record has the shape of a review with nothing to report.
        // Coverage is known from verify_source_coverage above, while the meaning stays marked as
        // not verified.
        review_record = Json{{"coverage_confirmed", true},
                             {"missing_ranges", Json::array()},
                             {"contradictions", Json::array()},
                             {"corrections", Json::array()}};
        semantic = "NOT_VERIFIED";
    } else {
        emit(fmt::format("第2/5步｜识别为长篇小说：{}字，已完整分为{}段，正在并行完整阅读并保存……",
                         text::group_thousands(source_chars), total));
        std::set<int> saved;
        for (const auto& row : load_segments(ctx, archive.id)) {
            // READY and a stored result are both required; a failed, untouched or empty row is
            // requested again.
            if (row.status == "READY" && row.result_json) {
                saved.insert(row.segment_index);
            }
        }
        // Holds pointers into segments, which is a const reference and is not resized while the
        // pool runs.
        std::vector<const SourceReadingSegment*> pending;
        for (const auto& s : segments) {
            if (!saved.count(s.index)) {
                pending.push_back(&s);
            }
        }
        if (!pending.empty()) {
            std::vector<std::pair<int, std::string>> failures;
            {
                // A given client is shared by all requests and therefore gets one thread.
                // Otherwise there are no more threads than segments left: with 2 pending and a
                // limit of 4, two are started.
                int threads =
                    client ? 1 : std::min<int>(MAX_CONCURRENT_CHUNKS, static_cast<int>(pending.size()));
                // Runs on the pool's threads. It touches no database row and none of the shared
                // results; saving is left to the collecting loop.
                auto work = [&, total](const SourceReadingSegment& seg) {
                    // This prefix differs from the "档案分段进度" of the counting lines, so a client's
                    // message such as "档案分段 3/12｜…" is not taken for 3 finished segments.
                    const std::string prefix = fmt::format("档案分段 {}/{}｜", seg.index, total);
                    ArchiveStatusCallback relay = [&emit, prefix](const std::string& line) {
                        emit(prefix + line);
                    };
                    // Null is passed for the model name because parallel requests would otherwise
                    // write to the same string at once. The review request sets it later.
                    Json answer = request(CHUNK_SCHEMA(), archive_completion_tokens(seg.source_char_count),
                                          relay, chunk_system_prompt(),
                                          source_archive_user_prompt(ctx.name, seg, total), nullptr);
                    // Checked inside the job, so an answer rejected by an exception reaches the
                    // loop as a failure and is never stored as READY.
                    validate_segment_ack(answer, seg);
                    return answer;
                };
                // Declared after work and therefore destroyed before it, since its jobs call work
                // through a reference.
                SegmentPool pool(
                    pending, threads, [&work](const SourceReadingSegment* const& seg) { return work(*seg); },
                    "story-archive-s");
                // Takes one outcome for each pending segment and does the database writes on this
                // thread. A failure does not end the loop: the remaining answers are still
                // collected and saved, which keeps the next run short.
                for (std::size_t n = 0; n < pool.total(); ++n) {
                    SegmentOutcome out = segment_outcome(pending, pool.next());
                    if (!out.ok) {
                        save_segment_failure(ctx, archive.id, out.index, out.error);
                        failures.push_back({out.index, out.error});
                        continue;
                    }
                    int completed = save_segment_result(ctx, archive.id, out.index, out.answer);
                    emit(fmt::format("档案分段进度 {}/{}｜第{}段已保存；其他分段失败时本段不会重做。",
                                     completed, total, out.index));
                }
            }
            if (!failures.empty()) {
                // One detail per distinct error, naming its segments: the same refusal of every segment
                // said once instead of once per segment.
                std::vector<std::pair<std::string, std::vector<int>>> distinct;
                for (const auto& [index, error] : failures) {
                    // Grouping uses the shortened text, so errors that differ only beyond the cut
                    // are shown as one.
                    const std::string shown = text::left(error, 180);
                    auto same = std::find_if(distinct.begin(), distinct.end(),
                                             [&](const auto& d) { return d.first == shown; });
                    if (same == distinct.end()) {
                        distinct.push_back({shown, {index}});
                    } else {
                        same->second.push_back(index);
                    }
                }
                // Failures were added in the order they came back, so the numbers are sorted here.
                // This must come before the groups are sorted, because that compares front(),
                // which has to be the smallest index. If 7 and 2 fail with A and 4 with B, the
                // message lists "第2、7段：A" and then "第4段：B".
                for (auto& d : distinct) {
                    std::sort(d.second.begin(), d.second.end());
                }
                std::sort(distinct.begin(), distinct.end(),
                          [](const auto& a, const auto& b) { return a.second.front() < b.second.front(); });
                std::vector<std::string> details;
                for (const auto& [error, indexes] : distinct) {
                    std::vector<std::string> numbers;
                    for (int i : indexes) {
                        numbers.push_back(std::to_string(i));
                    }
                    details.push_back(fmt::format("第{}段：{}", text::join(numbers, "、"), error));
                }
                // The number given is that of failed segments, not of distinct errors: three in
                // the example above, with two details. The throw ends the build before the merge,
                // and ensure_original marks the archive FAILED.
                throw RuntimeError(
                    fmt::format("长篇原著档案有{}段未完成。已成功的分段均已保存，下次只重试失败段。",
                                failures.size()) +
                    text::join(details, "；"));
            }
        }
        // Read back from the database so that answers of earlier runs and of this one are handled
        // alike.
        std::map<int, Json> answers;
        for (const auto& row : load_segments(ctx, archive.id)) {
            if (row.status == "READY" && row.result_json) {
                answers[row.segment_index] = json_text::loads(*row.result_json);
            }
        }
        std::vector<Json> profiles;
        // Goes by segments, not by the map, so the profiles are merged in reading order and a gap
        // is noticed. A missing answer throws, as an archive without it would silently lack a part
        // of the story.
        for (const auto& s : segments) {
            auto it = answers.find(s.index);
            if (it == answers.end()) {
                throw RuntimeError(fmt::format("长篇原著档案第{}段的已保存结果缺失。", s.index));
            }
            EvidenceCounts counts;
            // Each answer is normalised against the chapters of its own segment, while the notes
            // of all segments collect in one list.
            profiles.push_back(archive_adapter::normalize_master(
                it->second, chapters_of(s, in.archive_chapters), notes, counts));
            // Verified quotations are summed over the segments, so the target is too: each segment was
            // asked for its own number (a whole-text target would read "84/12").
            counts.required = segment_required_evidence(s);
            totals += counts;
        }
        Json merged = merge_profiles(profiles);
        emit("第3/5步｜全部原文分段已覆盖，正在执行全局一致性复核……");
        // The review reply is not stored on its own. If this request or a later step fails, the
        // next run starts again from the saved segments and asks for the review once more.
        Json reply = request(REVIEW_SCHEMA(), REVIEW_COMPLETION_TOKENS, emit, review_system_prompt(),
                             review_user_prompt(in.archive_chapters, segments, merged), &recorded_model);
        ReviewOutcome outcome = read_review_reply(reply);
        review_record = outcome.record;
        emit(fmt::format("第4/5步｜复核已返回{}项修正，正在本地合并档案……", outcome.corrections.size()));
        // The reviewer may send a whole new profile or a list of corrections. A new profile is
        // normalised against all chapters, like a single-segment answer.
        if (outcome.has_replacement) {
            EvidenceCounts counts;
            profile =
                archive_adapter::normalize_master(outcome.replacement, in.archive_chapters, notes, counts);
            // Assigned, not added: the replacement takes the place of the segment profiles, so
            // their evidence must not be counted with it.
            totals = counts;
        } else {
            // Corrections change the merged profile, and the totals summed over the segments stay
            // in force.
            profile = apply_review_corrections(merged, outcome.corrections, in.archive_chapters);
        }
        // The reviewer's doubt becomes a warning in the notes and does not stop the build; that
        // the segments cover the text was already checked at the start.
        if (outcome.missing_coverage) {
            archive_adapter::append_warning(notes, "MODEL_REPORTED_MISSING_COVERAGE",
                                            MISSING_COVERAGE_MESSAGE);
        }
        semantic = "MODEL_REVIEW_ONLY";
    }
    Json review = archive_adapter::finalize_archive_quality(profile, in.archive_chapters, review_record,
                                                            notes, totals, semantic);
    archive = db::make_session_factory(ctx.db_path).write([&](db::Connection& conn) {
        // Read again because save_segment_result has changed the row since the archive was loaded;
        // writing the old copy back could undo those columns.
        auto row = db::get_by_id<db::StorySourceArchive>(conn, archive.id);
        if (!row) {
            throw RuntimeError("原著基础档案记录不存在。");
        }
        // The status and the profile are written in the same update, as the reuse check in
        // ensure_original expects to find both.
        row->status = "READY";
        row->model = recorded_model;
        row->completed_segment_count = total;
        row->profile_json = plain_json(profile);
        row->review_json = plain_json(review);
        row->error_message.reset();
        row->completed_at = utcnow();
        db::update(conn, *row);
        return *row;
    });
    emit(fmt::format("第3/5步｜原著基础档案 v{} 已完成并长期复用。", archive.version_no));
    return archive;
}

// ---- whole-story profile ------------------------------------------------------------------------

db::StoryContextProfile StoryContextService::ensure(const ProjectContext& ctx, const std::string& api_key,
                                                    const std::string& model, const std::string& provider,
                                                    std::shared_ptr<ArchiveTextClient> client,
                                                    const ArchiveStatusCallback& status_callback,
                                                    CancelFlag cancel_event) const {
    const ArchiveStatusCallback emit = [&](const std::string& line) {
        if (status_callback) {
            status_callback(line);
        }
    };
    // From here the base archive, the adaptation map and the project's profile are made in that
    // order, each reused when its hash is already stored. The archive comes first because the
    // other two record its id, version or contents.
    emit("第1/5步｜正在读取原著基础档案……");
    // The archive locks are released when this call returns, so the steps below run without them.
    db::StorySourceArchive archive =
        ensure_original(ctx, api_key, model, provider, client, status_callback, cancel_event);

    SourceInputs in = load_source_inputs(ctx);
    auto sessions = db::make_session_factory(ctx.db_path);
    struct Adaptation {
        std::vector<db::EpisodePlan> plans;
        std::optional<db::Requirement> requirement;
        std::optional<db::AdaptationPlanSelection> selection;
    };
    Adaptation ad = sessions.read([&](db::Connection& conn) {
        Adaptation a;
        a.plans = db::query<db::EpisodePlan>(conn, "WHERE project_id = ? ORDER BY episode_index, rowid",
                                             ctx.project_id);
        // With one row taken, rowid settles equal timestamps; without it the choice could vary
        // between runs, and the context hash with it.
        a.requirement = db::query_one<db::Requirement>(
            conn, "WHERE project_id = ? ORDER BY created_at, rowid LIMIT 1", ctx.project_id);
        a.selection = db::query_one<db::AdaptationPlanSelection>(
            conn, "WHERE project_id = ? ORDER BY selected_at, rowid LIMIT 1", ctx.project_id);
        return a;
    });
    // Checked after the archive is built. That work is not lost: the archive is stored and will be
    // reused once episodes are planned.
    if (ad.plans.empty()) {
        throw ValueError("分集规划不完整。");
    }
    Json plans = Json::array();
    Json arc = Json::array();
    // Each plan is written twice: in full for the hash and the map, and in outline for the episode
    // arc.
    for (const auto& p : ad.plans) {
        plans.push_back(plan_signature(p));
        arc.push_back(arc_entry(p));
    }
    Json signature = Json{{"requirement", requirement_signature(ad.requirement)},
                          {"selection", selection_signature(ad.selection)},
                          {"plans", plans},
                          {"schema", ADAPTATION_MAP_SCHEMA_VERSION}};
    // The key of the profile. Source, requirement, selection, plans and both schema versions go
    // into it, so editing one episode's hook gives a new profile while the archive is reused.
    const std::string context_hash = reading_plan::canonical_hash(
        Json{{"archive_hash", in.archive_hash}, {"adaptation", signature}, {"schema", SCHEMA_VERSION}});

    // A copy, because the map also stores the archive's id and version and the outline. These are
    // part of map_hash but not of the adaptation part of context_hash.
    Json payload = signature;
    payload["source_archive_id"] = archive.id;
    payload["source_archive_version"] = archive.version_no;
    payload["episode_arc_map"] = arc;
    const std::string map_hash =
        reading_plan::canonical_hash(Json{{"archive_hash", archive.archive_hash}, {"payload", payload}});
    sessions.write([&](db::Connection& conn) {
        if (db::query_one<db::StoryAdaptationMap>(conn, "WHERE project_id = ? AND map_hash = ?",
                                                  ctx.project_id, map_hash)) {
            // Leaves the lambda only: an identical map is already stored, so no new version is
            // made and ensure goes on.
            return;
        }
        db::StoryAdaptationMap row;
        row.id = new_id("MAP");
        row.project_id = ctx.project_id;
        row.source_archive_id = archive.id;
        row.map_hash = map_hash;
        row.version_no = static_cast<int>(
            db::scalar_int(conn, "SELECT MAX(version_no) FROM story_adaptation_maps WHERE project_id = ?",
                           ctx.project_id)
                .value_or(0) +
            1);
        row.schema_version = ADAPTATION_MAP_SCHEMA_VERSION;
        row.map_json = plain_json(payload);
        db::insert(conn, row);
    });

    auto publish = [&](const db::StoryContextProfile& row, const Json& whole) {
        // Once adaptation or production has an active revision, the ORIGINAL layer is left as it
        // is. The profile row is still saved and returned.
        if (dossier_->later_layer_active(ctx)) {
            return;
        }
        Json record = Json{{"record_type", "STORY_CONTEXT_PROFILE"},
                           {"source_document_id", in.document.id},
                           {"source_file_name", in.document.file_name},
                           {"source_hash", in.document.file_hash},
                           {"story_context_profile_id", row.id},
                           {"story_context_version", row.version_no},
                           {"facts_status", "ANALYZED"},
                           {"facts", whole}};
        dossier_->publish_original(ctx, record, fmt::format("建立全书理解档案v{}", row.version_no));
    };

    auto existing = sessions.read([&](db::Connection& conn) {
        return db::query_one<db::StoryContextProfile>(conn, "WHERE project_id = ? AND context_hash = ?",
                                                      ctx.project_id, context_hash);
    });
    if (existing) {
        // A row saved while the dossier failed is published now rather than never.
        if (!dossier_->profile_published(ctx, existing->id)) {
            // Publishes the profile as it was stored, so the dossier shows the same content as the
            // row it names.
            publish(*existing, json_text::loads(existing->profile_json));
        }
        emit(fmt::format("第5/5步｜已读取本剧全书理解档案 v{}，无需重复建档。", existing->version_no));
        return *existing;
    }

    // An archive with no profile, or with one that is not an object, still gives a usable profile
    // that holds the episode outline.
    Json whole = archive.profile_json ? json_text::loads(*archive.profile_json) : Json::object();
    if (!whole.is_object()) {
        whole = Json::object();
    }
    // Replaces a field of that name in the archive's profile, so the outline always comes from the
    // stored plans.
    whole["episode_arc_map"] = arc;
    Json compact = compact_profile(whole);
    emit("第4/5步｜改编映射已建立，正在保存本剧专属档案……");
    // Saved before it is published. If publishing throws, the row remains, and the next call finds
    // it by its hash and publishes it then.
    db::StoryContextProfile row = sessions.write([&](db::Connection& conn) {
        db::StoryContextProfile r;
        r.id = new_id("CTX");
        r.project_id = ctx.project_id;
        r.source_document_id = in.document.id;
        r.context_hash = context_hash;
        r.version_no = static_cast<int>(
            db::scalar_int(conn, "SELECT MAX(version_no) FROM story_context_profiles WHERE project_id = ?",
                           ctx.project_id)
                .value_or(0) +
            1);
        r.model = archive.model;
        r.schema_version = SCHEMA_VERSION;
        r.profile_json = plain_json(whole);
        r.prompt_summary = plain_json(compact);
        r.source_char_count = archive.source_char_count;
        r.chunk_count = archive.segment_count;
        db::insert(conn, r);
        return r;
    });
    publish(row, whole);
    emit(fmt::format("第5/5步｜本剧全书理解档案 v{} 已保存，开始生成剧本。", row.version_no));
    return row;
}

// Returns the highest version without comparing hashes, so it may describe plans or a source that
// have changed since. ensure is the call that brings the profile up to date.
std::optional<db::StoryContextProfile> StoryContextService::get_current(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& conn) {
        return db::query_one<db::StoryContextProfile>(
            conn, "WHERE project_id = ? ORDER BY version_no DESC LIMIT 1", ctx.project_id);
    });
}

// Cuts a stored profile down to what one episode needs: the outline of it and its neighbours, and
// the quotations from its chapters. Nothing is loaded from the database here.
Json StoryContextService::context_for_episode(const db::StoryContextProfile& profile,
                                              const db::EpisodePlan& plan) {
    Json whole;
    try {
        whole = json_text::loads(profile.profile_json);
    } catch (const std::exception&) {
        // Unreadable JSON gives empty lists instead of an error, so the caller still gets every
        // key.
        whole = Json::object();
    }
    if (!whole.is_object()) {
        whole = Json::object();
    }
    Json outline = Json::array();
    for (const auto& entry : whole.value("episode_arc_map", Json::array())) {
        if (!entry.is_object()) {
            continue;
        }
        long long idx = archive_adapter::read_int(entry.value("episode_index", Json())).value_or(0);
        // Keeps the episode and one on either side: for episode 5 the entries 4, 5 and 6.
        if (std::llabs(idx - plan.episode_index) <= 1) {
            outline.push_back(entry);
        }
    }
    Json ledger = Json::array();
    for (const auto& e : whole.value("source_evidence_index", Json::array())) {
        if (!e.is_object()) {
            continue;
        }
        Json entry = ledger_entry(e);
        long long ch = entry["chapter_index"].get<long long>();
        // Both ends are included: chapters 3 to 5 keep quotes from 3, 4 and 5 and drop those from
        // 2 and 6. The plan's offsets are not compared, so a quote from the first or last chapter
        // may lie outside the episode's own passage.
        if (ch >= plan.source_start_chapter_index && ch <= plan.source_end_chapter_index) {
            ledger.push_back(entry);
        }
    }
    // Assembled field by field, so the profile's model-made summaries and relations do not get in
    // unless they are named here.
    return Json{
        {"档案版本", profile.version_no},
        {"事实权威顺序", "本集授权原文 > 用户确认的定稿剧本 > 原著索引 > 模型理解；冲突时必须以原文为准。"},
        {"索引使用限制",
         "模型生成的摘要、人物目标、关系、因果、时间线、伏笔和禁止修改建议均已从写作硬约束中隔离。"},
        {"模型导航隔离", true},
        {"本集前后总纲", outline},
        {"原文凭证账本", ledger}};
}

// Gives the same context as script writing, so both work from the same quotations; the string
// argument does not affect it.
Json StoryContextService::optimization_context_for_episode(const db::StoryContextProfile& profile,
                                                           const db::EpisodePlan& plan, const std::string&) {
    return context_for_episode(profile, plan);
}

} // namespace zorvan
