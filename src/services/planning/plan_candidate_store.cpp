/*
 * Keeps one proposed episode split per project as a JSON file, lets the user adjust, discard or
 * adopt it, and on adoption turns it into episode plan rows. Reading the pending file parses it,
 * turns away other schemas and finished statuses, reruns the review against the current authorised
 * text and writes the file back when the review changed it. User edits start from that refreshed
 * document, append a log entry and replace the whole file. Adoption first proves that the episodes
 * tile the source blocks without gap or overlap, then saves the rows in one write transaction, and
 * only after that marks the file applied. Writers go through write_document, which holds a
 * process-wide lock and drops the cached parse.
 */
#include "services/planning/plan_candidate_store.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/session.h"
#include "services/planning/adaptation_blueprint_service.h"
#include "services/planning/ai_draft_normalizer.h"
#include "services/planning/episode_draft_advisor.h"
#include "services/planning/episode_plan_support.h"
#include "services/planning/planning_source_builder.h"
#include "services/planning/rule_draft_builder.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "services/source/authorized_chapters.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <fmt/format.h>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

namespace zorvan {

namespace fs = std::filesystem;
using namespace plan_support;

namespace {

// READY and REVIEW_REQUIRED come from the audit, and both leave the candidate pending. APPLIED and
// DISCARDED are final: read_pending hides a file that carries either.
constexpr const char* STATUS_READY = "READY";
constexpr const char* STATUS_REVIEW = "REVIEW_REQUIRED";
constexpr const char* STATUS_APPLIED = "APPLIED";
constexpr const char* STATUS_DISCARDED = "DISCARDED";

// Members of an episode's notes whose entries the audit lists as issues. A key added here can turn
// a candidate from READY to REVIEW_REQUIRED, since a single entry is enough.
constexpr std::array<const char*, 4> ISSUE_KEYS = {"field_review", "capacity_review", "semantic_risk_flags",
                                                   "source_grounding_review"};
// Members of the notes that the refresh tests for placeholder text. The last episode's
// handoff_to_next is treated apart, because no episode follows it.
constexpr std::array<const char*, 8> STORY_FIELDS = {
    "episode_goal",  "core_conflict", "character_state_change", "mid_escalation",
    "turning_point", "stage_result",  "handoff_to_next",        "boundary_reason"};
// Looked for as substrings of the case-folded error text, so Latin entries must stay in lower
// case. An error such as "HTTP 503" is counted as upstream through the entry "503".
constexpr std::array<const char*, 13> UPSTREAM_MARKERS = {
    "timeout", "timed out", "连接", "网络", "upstream",     "overloaded", "429",
    "502",     "503",       "504",  "鉴权", "unauthorized", "forbidden"};

// Writers of the candidate share its fixed temporary name; within the process they take turns.
std::mutex& candidate_write_lock() {
    static std::mutex lock;
    return lock;
}

// The pending candidate as this process last read it: its text and what that text parses to. The
// adoption reads the file that its question has just read, and parsing is most of that read; the text
// must be the same, byte for byte, for the parse to be taken again. Any write forgets it.
struct ReadCandidate {
    // Guards the three members below, which must change together: a path paired with another
    // file's text would defeat the comparison in parse_candidate.
    std::mutex lock;
    fs::path path;
    std::string text;
    // Null while nothing is kept. Callers get a copy and not this pointer, because the refresh
    // edits the document it is given.
    std::shared_ptr<const Json> document;
};

ReadCandidate& last_read_candidate() {
    static ReadCandidate read;
    return read;
}

// Empties the single slot only when it holds this path, so writing one project's candidate leaves
// the kept parse of another in place.
void forget_read_candidate(const fs::path& path) {
    ReadCandidate& read = last_read_candidate();
    std::lock_guard<std::mutex> guard(read.lock);
    if (read.path == path) {
        read.path.clear();
        // Swapping with an empty temporary hands the buffer over to be freed, whereas clear() may
        // keep the capacity of a large text.
        std::string().swap(read.text);
        read.document.reset();
    }
}

// Returns a copy of the kept document when path and text both match; otherwise it parses the text
// and takes over the slot. Text that does not parse throws before the slot is touched, so the
// earlier entry survives.
Json parse_candidate(const fs::path& path, std::string text) {
    ReadCandidate& read = last_read_candidate();
    {
        std::lock_guard<std::mutex> guard(read.lock);
        if (read.document && read.path == path && read.text == text) {
            return *read.document;
        }
    }
    // Parsing runs without the lock, so a large file does not hold up other readers. Two threads
    // may then parse the same text, and the later one simply fills the slot again.
    Json document = json_text::loads(text);
    // A second copy is kept, since the caller is free to change the one returned.
    auto kept = std::make_shared<const Json>(document);
    std::lock_guard<std::mutex> guard(read.lock);
    read.path = path;
    read.text = std::move(text);
    read.document = std::move(kept);
    return document;
}

// Writes the document; the text written.
std::string write_document(const fs::path& target, const Json& document) {
    // The suffix is appended to the whole name, so "episode_plan_candidate.json" gives
    // "episode_plan_candidate.json.tmp" in the same folder. The name is the same for every writer
    // of that target, hence the lock below.
    fs::path temporary = target;
    temporary += ".tmp";
    // Serialised before the lock is taken, which keeps the time under the lock down to the file
    // work.
    std::string text = json_text::dumps(document, json_text::Profile::pretty);
    std::lock_guard<std::mutex> guard(candidate_write_lock());
    // Forgotten before the write, so a write that throws leaves no kept parse either. The slot's
    // lock is taken inside the write lock; parse_candidate takes only the slot's lock, so the two
    // cannot wait for each other.
    forget_read_candidate(target);
    files::atomic_write(target, text, temporary);
    return text;
}

// The candidate file as a pending document, or nothing: missing, unreadable, no JSON object, another
// schema, applied or discarded. Nothing is deleted.
// `text`, when given, receives the file's text.
std::optional<Json> read_pending(const fs::path& path, std::string* text = nullptr) {
    // With an error code the test reports false where it would otherwise throw, so an inaccessible
    // path reads as no candidate.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    Json document;
    try {
        // The text is handed out before it is parsed, so a caller may receive it even when the
        // result is nothing.
        std::string bytes = files::read_bytes(path);
        if (text != nullptr) {
            *text = bytes;
        }
        document = parse_candidate(path, std::move(bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A file without a schema version is refused just like one with another version.
    const Json* schema = find_member(document, "schema_version");
    if (!schema || *schema != EpisodePlanConstants::CANDIDATE_SCHEMA_VERSION) {
        return std::nullopt;
    }
    // A missing status counts as pending; only the two final ones hide the file.
    const Json* status = find_member(document, "status");
    if (status && (*status == STATUS_APPLIED || *status == STATUS_DISCARDED)) {
        return std::nullopt;
    }
    return document;
}

// Anything but RED and ORANGE ranks 1, unknown words included. The audit starts at rank 0 for
// GREEN, so any issue at all lifts it off GREEN.
int severity_rank(const std::string& severity) {
    if (severity == "RED") {
        return 3;
    }
    if (severity == "ORANGE") {
        return 2;
    }
    return 1;
}

// A missing or falsy severity becomes YELLOW, and so does WARNING in any case. Other values are
// kept upper-cased, so "red" gives "RED" and an unknown word stays visible in the issue.
std::string issue_severity(const Json& entry) {
    const Json* given = find_member(entry, "severity");
    if (!given || py::is_falsy(*given)) {
        return "YELLOW";
    }
    std::string severity = text::to_upper(py::text_form(*given));
    return severity == "WARNING" ? "YELLOW" : severity;
}

// The episodes of the document as a list; nothing when the member is not a non-empty list.
Json* episodes_of(Json& candidate) {
    auto it = candidate.find("episodes");
    // An empty array passes this test and is returned as it is; the review refresh checks for it
    // on its own.
    if (it == candidate.end() || !it->is_array()) {
        return nullptr;
    }
    return &*it;
}

// The set both orders and removes repeats: 5, 4, 5 becomes 4, 5. The check for consecutive
// episodes relies on both, since it compares only the first, the last and the count.
std::vector<int> sorted_unique(const std::vector<int>& numbers) {
    std::set<int> unique(numbers.begin(), numbers.end());
    return {unique.begin(), unique.end()};
}

bool has_episode(const Json& episodes, long long number) {
    return std::any_of(episodes.begin(), episodes.end(), [&](const Json& e) {
        return e.is_object() && whole_number(e, "episode_index") == number;
    });
}

// Finds the block that begins exactly where the episode begins. An offset inside a block matches
// none, so a boundary that no longer fits the current text shows up as no result.
std::optional<std::size_t> block_at_start(const std::vector<PlanningBlock>& blocks, const Json& episode) {
    const auto chapter = whole_number(episode, "start_chapter");
    const auto offset = whole_number(episode, "start_offset");
    if (!chapter || !offset) {
        return std::nullopt;
    }
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].chapter_index == *chapter && blocks[i].start_offset == *offset) {
            if (found) {
                // Two blocks with the same start would leave the episode's place in the sequence
                // open, so this counts as no match.
                return std::nullopt; // exactly one block must match
            }
            found = i;
        }
    }
    return found;
}

// The counterpart for the episode's end, compared with the blocks' end offsets under the same rule
// of exactly one match.
std::optional<std::size_t> block_at_end(const std::vector<PlanningBlock>& blocks, const Json& episode) {
    const auto chapter = whole_number(episode, "end_chapter");
    const auto offset = whole_number(episode, "end_offset");
    if (!chapter || !offset) {
        return std::nullopt;
    }
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].chapter_index == *chapter && blocks[i].end_offset == *offset) {
            if (found) {
                return std::nullopt;
            }
            found = i;
        }
    }
    return found;
}

// Clamps where a plain cast could wrap: 3000000000 becomes 2147483647 and not a negative number.
int as_int(long long v) {
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// The order of the tests is the precedence. A draft with both a count review and a field fallback
// reports only the count review.
std::string plan_status_of(const Json& draft) {
    auto flag = [&](const char* key) {
        const Json* v = find_member(draft, key);
        return v && !py::is_falsy(*v);
    };
    if (flag("count_review_required")) {
        return "AI_BALANCED_COUNT_REVIEW";
    }
    if (flag("used_boundary_fallback")) {
        return "AI_BALANCED_WITH_BOUNDARY_FALLBACK";
    }
    if (flag("used_field_fallback")) {
        return "AI_BALANCED_WITH_FALLBACK";
    }
    return "AI_BALANCED";
}

// Fills only what comes from the draft. Id, project, selection and episode number stay with the
// caller, so an updated row keeps its identity. Notes that are not a mapping are stored as "{}".
void fill_row(db::EpisodePlan& row, const Json& draft) {
    row.episode_title = text_form(draft, "title");
    row.source_start_chapter_index = as_int(loose_int(draft, "start_chapter"));
    row.source_end_chapter_index = as_int(loose_int(draft, "end_chapter"));
    row.source_chapter_title = text_form(draft, "chapter_title");
    row.source_start_offset = as_int(loose_int(draft, "start_offset"));
    row.source_end_offset = as_int(loose_int(draft, "end_offset"));
    row.source_char_count = as_int(loose_int(draft, "source_char_count"));
    row.planned_duration_seconds = as_int(loose_int(draft, "planned_duration_seconds"));
    row.core_event = text_form(draft, "core_event");
    row.opening_hook = text_form(draft, "opening_hook");
    row.ending_suspense = text_form(draft, "ending_suspense");
    const Json* notes = find_member(draft, "planning_notes");
    row.planning_notes_json = notes && notes->is_object() ? json_text::dumps(*notes) : "{}";
    row.authorization_status = "AUTHORIZED";
    row.plan_status = plan_status_of(draft);
}

// _save_ai_drafts inside the caller's write transaction; `marked_scripts` counts the scripts sent back.
std::vector<db::EpisodePlan> save_drafts_in(db::Connection& c, const ProjectContext& ctx,
                                            const db::AdaptationPlanSelection& selection, const Json& drafts,
                                            int* marked_scripts = nullptr) {
    // All plans of the project before the save. Further down this list serves for matching by
    // episode number and for choosing the scripts to send back, so it must be read before any row
    // changes.
    std::vector<db::EpisodePlan> existing =
        db::query<db::EpisodePlan>(c, "WHERE project_id = ? ORDER BY episode_index, rowid", ctx.project_id);
    const bool existed = !existing.empty();
    const bool count_changed = existed && existing.size() != drafts.size();
    std::set<long long> indexes;
    for (const auto& d : drafts) {
        indexes.insert(loose_int(d, "episode_index"));
    }
    // Rows are removed only when the number of episodes changes. Going from 12 plans to 10 drafts
    // deletes rows 11 and 12, while rows 1 to 10 are rewritten in place.
    if (count_changed) {
        // The cascades take the scripts, their context links, the analyses and the review notes along.
        std::vector<db::EpisodePlan> kept;
        for (auto& row : existing) {
            if (indexes.count(row.episode_index) == 0) {
                db::execute(c, "DELETE FROM episode_plans WHERE id = ?", row.id);
            } else {
                kept.push_back(std::move(row));
            }
        }
        // Only the surviving rows stay listed, so the script loop below does not visit plans that
        // were just deleted.
        existing = std::move(kept);
    }
    std::vector<db::EpisodePlan> saved;
    db::RowUpdate<db::EpisodePlan> update_plan(c);
    for (const auto& draft : drafts) {
        const long long index = loose_int(draft, "episode_index");
        // Matching by episode number keeps the row's id, and with it the scripts that refer to the
        // plan through episode_plan_id.
        auto found = std::find_if(existing.begin(), existing.end(),
                                  [&](const db::EpisodePlan& r) { return r.episode_index == index; });
        if (found != existing.end()) {
            // Changed on a copy, because `existing` is searched again for the next draft and
            // walked once more for the scripts.
            db::EpisodePlan row = *found;
            fill_row(row, draft);
            update_plan(row);
            saved.push_back(std::move(row));
        } else {
            db::EpisodePlan row;
            row.id = new_id("EP");
            row.project_id = ctx.project_id;
            row.selection_id = selection.id;
            row.episode_index = as_int(index);
            fill_row(row, draft);
            db::insert(c, row);
            saved.push_back(std::move(row));
        }
    }
    if (existed) {
        // Every plan that was there before sends its newest script back for revision, changed or not.
        // Only the two states and the time change: the scripts' texts are not read or written again.
        const UtcTime now = utcnow();
        // The subquery takes the highest version and, among equal versions, the row inserted last.
        // A plan without a script gives no id, so nothing is updated and the count grows by zero.
        SQLite::Statement mark(c, "UPDATE episode_script_revisions SET status = 'DRAFT', "
                                  "human_review_status = 'NEEDS_REVISION', "
                                  "updated_at = ? WHERE id = (SELECT id FROM "
                                  "episode_script_revisions WHERE episode_plan_id = ? "
                                  "ORDER BY version_no DESC, rowid DESC LIMIT 1)");
        for (const auto& row : existing) {
            // A stepped SQLite statement must be reset before new values can be bound and it can
            // run again.
            mark.reset();
            db::bind_all(mark, now, row.id);
            const int marked = mark.exec();
            if (marked_scripts != nullptr) {
                *marked_scripts += marked;
            }
        }
    }
    // Updated in the same transaction as the rows, so the selection's episode count cannot
    // disagree with the plans saved. The blueprint composed during adoption already assumes this
    // number.
    db::execute(c, "UPDATE adaptation_plan_selections SET episode_count = ?, updated_at = ? WHERE id = ?",
                static_cast<long long>(saved.size()), utcnow(), selection.id);
    db::execute(c, "UPDATE projects SET project_status = ? WHERE id = ?",
                std::string(project_status::EPISODE_PLAN_AI_BALANCED), ctx.project_id);
    return saved;
}

} // namespace

// One fixed path per project: saving a new candidate replaces the pending one, and no history copy
// is made in that case.
fs::path PlanCandidateStore::candidate_path(const ProjectContext& ctx) {
    return ctx.root / "cache" / "episode_plan_candidate.json";
}

fs::path PlanCandidateStore::candidate_history_dir(const ProjectContext& ctx) {
    return ctx.root / "cache" / "episode_plan_candidate_history";
}

// One JSON object per line; _route_history reads it back to summarise earlier attempts.
fs::path PlanCandidateStore::attempt_log_path(const ProjectContext& ctx) {
    return ctx.root / "logs" / "episode_plan_ai_attempts.jsonl";
}

// ---- staging, audit, history -------------------------------------------------------------------------

Json PlanCandidateStore::_save_pending_candidate(const ProjectContext& ctx, const Json& drafts,
                                                 const std::string& provider, const std::string& model,
                                                 const std::string& attempt_error) {
    // The audit comes first because the candidate's status is taken from it. The drafts are stored
    // as given; whether their boundaries fit the source is decided at adoption.
    Json audit = _candidate_audit(drafts);
    Json candidate = Json::object();
    candidate["schema_version"] = EpisodePlanConstants::CANDIDATE_SCHEMA_VERSION;
    candidate["candidate_id"] = new_id("EPC");
    // Copied before the audit is moved into the candidate further down; after the move it would no
    // longer be there to read.
    candidate["status"] = audit["status"];
    candidate["created_at"] = now_text();
    candidate["provider"] = provider;
    candidate["model"] = model;
    candidate["episodes"] = drafts;
    candidate["audit"] = std::move(audit);
    candidate["attempt_error"] = attempt_error;
    candidate["route_history"] = _route_history(ctx, provider, model);
    candidate["audit_log"] = Json::array();
    _write_candidate(ctx, candidate);
    return candidate;
}

void PlanCandidateStore::_write_candidate(const ProjectContext& ctx, const Json& candidate) {
    write_document(candidate_path(ctx), candidate);
}

// Works from the episodes and their notes alone, without storage, so it can be rerun after any
// edit. Drafts that are not an array count as no episodes: status READY, severity GREEN and 0
// percent of fields complete.
Json PlanCandidateStore::_candidate_audit(const Json& drafts) {
    const Json empty = Json::array();
    const Json& episodes = drafts.is_array() ? drafts : empty;
    long long total = 0;
    long long complete = 0;
    Json counts = Json::object();
    counts["normal"] = 0;
    counts["underfilled"] = 0;
    counts["dense"] = 0;
    counts["overloaded"] = 0;
    Json issues = Json::array();
    std::string highest = "GREEN";
    int highest_rank = 0;
    for (const auto& episode : episodes) {
        const Json& notes = notes_view(episode);
        total += loose_int(episode, "planned_duration_seconds");
        // An episode counts as complete when its field review is missing or empty. Other kinds of
        // issue do not lower the completion figure.
        const Json* review = find_member(notes, "field_review");
        if (!review || py::is_falsy(*review)) {
            ++complete;
        }
        const Json* capacity = find_member(notes, "capacity_review");
        const Json* code = capacity ? find_member(*capacity, "code") : nullptr;
        // The code speaks of the time and the bucket of the content: a time that is too long means
        // an underfilled episode, one that is too short a dense one. An unknown or missing code
        // stays "normal", so the four counts add up to the number of episodes.
        const char* bucket = "normal";
        if (code && *code == "ADAPTATION_TIME_TOO_LONG") {
            bucket = "underfilled";
        } else if (code && *code == "ADAPTATION_CONTRACT_CONFLICT") {
            bucket = "overloaded";
        } else if (code && *code == "ADAPTATION_TIME_TOO_SHORT") {
            bucket = "dense";
        }
        counts[bucket] = counts[bucket].get<long long>() + 1;

        const Json* number = find_member(episode, "episode_index");
        for (const char* key : ISSUE_KEYS) {
            const Json* value = find_member(notes, key);
            if (!value || value->is_null()) {
                continue;
            }
            // A single mapping is wrapped into a list of one, so both stored shapes take the same
            // loop; entries that are no mapping are skipped there.
            const Json entries = value->is_array() ? *value : Json::array({*value});
            for (const auto& entry : entries) {
                if (!entry.is_object()) {
                    continue;
                }
                Json issue = Json::object();
                issue["episode_index"] = number ? *number : Json(0);
                // The entry's members are copied over the episode number set above, so an entry
                // with its own episode_index keeps it. The severity is written after this loop so
                // that the normalised form replaces the raw one.
                for (auto it = entry.begin(); it != entry.end(); ++it) {
                    issue[it.key()] = it.value();
                }
                const std::string severity = issue_severity(entry);
                issue["severity"] = severity;
                const int rank = severity_rank(severity);
                // Strictly greater, so the value changes only when a worse issue turns up. An
                // unknown severity keeps its word in the issue but raises the highest to YELLOW at
                // most.
                if (rank > highest_rank) {
                    highest_rank = rank;
                    highest = rank == 3 ? "RED" : rank == 2 ? "ORANGE" : "YELLOW";
                }
                issues.push_back(std::move(issue));
            }
        }
    }
    // Used as a floating-point divisor below, where the floor of 1 avoids dividing by zero when
    // there are no episodes.
    const double n = static_cast<double>(episodes.size());
    Json audit = Json::object();
    audit["status"] = issues.empty() ? STATUS_READY : STATUS_REVIEW;
    audit["episode_count"] = episodes.size();
    audit["total_duration_seconds"] = total;
    // Written as a constant and not measured here; that the episodes cover the blocks is tested in
    // _validate_candidate_hard_boundaries before adoption.
    audit["source_coverage_percent"] = 100;
    // Rounds to the nearest whole percent, with ties going to the even number in the default
    // rounding mode: 7 of 12 gives 58, and 1 of 8 is 12.5 and gives 12.
    audit["field_completion_percent"] =
        static_cast<long long>(std::nearbyint(100.0 * static_cast<double>(complete) / std::max(1.0, n)));
    audit["capacity_counts"] = std::move(counts);
    audit["highest_severity"] = highest;
    audit["issues"] = std::move(issues);
    return audit;
}

Json PlanCandidateStore::_route_history(const ProjectContext& ctx, const std::string& provider,
                                        const std::string& model) {
    // Returned when the log is missing or cannot be read. It lacks the hard and upstream failure
    // counts of a full summary, so a reader of the result must allow for their absence.
    Json nothing = Json::object();
    nothing["sample_count"] = 0;
    nothing["candidate_returns"] = 0;
    nothing["error_records"] = 0;
    const fs::path path = attempt_log_path(ctx);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return nothing;
    }
    std::vector<Json> matching;
    try {
        std::istringstream lines(files::read_bytes(path));
        for (std::string line; std::getline(lines, line);) {
            if (text::is_blank(line)) {
                continue;
            }
            // A line that does not parse throws out of the whole loop, and the result is then the
            // empty summary and not a partial one.
            Json record = json_text::loads(line);
            const Json* p = find_member(record, "provider");
            const Json* m = find_member(record, "model");
            if (p && m && *p == provider && *m == model) {
                matching.push_back(std::move(record));
            }
        }
    } catch (const std::exception&) {
        return nothing;
    }
    // Keeps the last ten matching records in file order. With 14 matches the first 4 are dropped,
    // and sample_count reports 10.
    if (matching.size() > 10) {
        matching.erase(matching.begin(), matching.end() - 10);
    }
    long long returns = 0;
    long long errors = 0;
    long long upstream = 0;
    for (const auto& record : matching) {
        const Json* result = find_member(record, "result");
        // Returns and errors are counted independently. A record with both adds to both, and one
        // with neither adds only to the sample count.
        if (result && result->is_object()) {
            ++returns;
        }
        const Json* error = find_member(record, "error");
        if (!error || py::is_falsy(*error)) {
            continue;
        }
        ++errors;
        // Folded so that "Timed Out" and "timed out" meet the same marker.
        const std::string folded = text::casefold(py::text_form(*error));
        if (std::any_of(UPSTREAM_MARKERS.begin(), UPSTREAM_MARKERS.end(),
                        [&](const char* marker) { return folded.find(marker) != std::string::npos; })) {
            ++upstream;
        }
    }
    Json history = Json::object();
    history["sample_count"] = matching.size();
    history["candidate_returns"] = returns;
    history["error_records"] = errors;
    // Errors that matched no marker: 4 errors of which 1 names a timeout give 3 hard and 1
    // upstream.
    history["hard_failure_records"] = errors - upstream;
    history["upstream_failure_records"] = upstream;
    return history;
}

// ---- reading with the review refresh ----------------------------------------------------------------

void PlanCandidateStore::_refresh_persisted_candidate_review(const ProjectContext& ctx, Json& candidate) {
    _refresh_persisted_candidate_review(ctx, candidate, nullptr);
}

// Edits the candidate in place. With `read` null it loads the planning inputs itself; callers that
// already hold them pass them in, which spares loading the chapters twice.
void PlanCandidateStore::_refresh_persisted_candidate_review(const ProjectContext& ctx, Json& candidate,
                                                             const PlanningInputs* read) {
    if (!candidate.is_object()) {
        return;
    }
    Json* listed = episodes_of(candidate);
    if (!listed || listed->empty()) {
        return;
    }
    Json& episodes = *listed;
    std::shared_ptr<const PlanningSource> source;
    std::optional<PlanningInputs> own;
    // Points either at the caller's inputs or at `own`, which must therefore live as long as the
    // function. It can still be null after a failed load, but then there are no blocks either and
    // it is not used.
    const PlanningInputs* inputs = read;
    try {
        if (!inputs) {
            own = PlanningSourceBuilder::_planning_inputs(ctx);
            inputs = &*own;
        }
        source = PlanningSourceBuilder::_planning_source(*inputs);
    } catch (const std::exception&) {
        // Without current inputs the checks that need the source are skipped.
        source.reset();
    }
    // Gives the reference something lasting to bind to when there is no source; the steps that
    // need blocks then see an empty list.
    static const std::vector<PlanningBlock> no_blocks;
    const std::vector<PlanningBlock>& blocks = source ? source->blocks : no_blocks;
    if (!blocks.empty()) {
        // The requirement is optional, and a null pointer stands for its absence.
        const db::Requirement* requirement = inputs->requirement ? &*inputs->requirement : nullptr;
        EpisodeDraftAdvisor::_validate_episode_source_grounding(episodes, blocks);
        EpisodeDraftAdvisor::_attach_adaptation_beat_plans(episodes, blocks, requirement, &inputs->selection);
        EpisodeDraftAdvisor::_validate_source_distribution(
            episodes, blocks, static_cast<int>(episodes.size()), requirement, &inputs->selection);
    }
    const std::size_t n = episodes.size();
    for (std::size_t i = 0; i < n; ++i) {
        Json& episode = episodes[i];
        if (!episode.is_object()) {
            continue;
        }
        // The place in the list, counted from 1. It serves the message and the test for the last
        // episode, independently of the stored episode_index.
        const std::size_t position = i + 1;
        const Json* hook = find_member(episode, "opening_hook");
        // A missing hook is judged as a null value. Without blocks there is no text to build a
        // replacement from, so the hook is then left as it stands.
        if (AiDraftNormalizer::_is_invalid_opening_hook(hook ? *hook : Json()) && !blocks.empty()) {
            const auto own = EpisodeDraftAdvisor::_episode_blocks(episode, blocks);
            if (!own.empty()) {
                // The replacement is made from the first block of this episode, so it comes from
                // the episode's own source text.
                episode["opening_hook"] =
                    AiDraftNormalizer::_fallback_story_field("开场：", own.front()->text);
                // Read at adoption by plan_status_of, which reports the fallback in the saved
                // plan's status unless a stronger flag is set.
                episode["used_field_fallback"] = true;
                Json entry = Json::object();
                entry["severity"] = "YELLOW";
                entry["code"] = "INVALID_OPENING_HOOK_COMPLETED_LOCALLY";
                entry["fields"] = Json::array({"opening_hook"});
                entry["message"] = "模型把标题、序号或占位内容当作开场钩子，系统已依据本集授权原文安全补全。";
                // The refresh runs on every pending read, so entries added without regard to
                // earlier ones would pile up and cause a new write each time.
                AiDraftNormalizer::_append_review_once(notes_of(episode), "field_review", entry);
            }
        }
        Json& notes = notes_of(episode);
        std::vector<std::string> reported;
        for (const char* key : STORY_FIELDS) {
            const Json* value = find_member(notes, key);
            const bool placeholder = AiDraftNormalizer::_is_placeholder_story_value(value ? *value : Json());
            // The last episode has nothing to hand over to. A placeholder there is replaced by the
            // fixed closing text and noted as completed, and it is not reported as missing.
            if (std::string_view(key) == "handoff_to_next" && position == n) {
                if (placeholder) {
                    notes["handoff_to_next"] = plan_support::LAST_HANDOFF;
                    AiDraftNormalizer::_append_review(notes, "auto_completed_fields", "handoff_to_next");
                }
                continue;
            }
            if (placeholder) {
                reported.emplace_back(key);
            }
        }
        // One placeholder among the events is enough to report the whole field; a missing or
        // non-list member is not reported here.
        const Json* events = find_member(notes, "must_keep_events");
        if (events && events->is_array() && std::any_of(events->begin(), events->end(), [](const Json& e) {
                return AiDraftNormalizer::_is_placeholder_story_value(e);
            })) {
            reported.emplace_back("must_keep_events");
        }
        if (!reported.empty()) {
            Json entry = Json::object();
            entry["severity"] = "YELLOW";
            entry["code"] = "MODEL_STORY_FIELDS_INCOMPLETE";
            entry["missing_fields"] = Json::array();
            entry["invalid_fields"] = reported;
            entry["message"] =
                fmt::format("第{}集剧情字段使用无效占位内容：{}。", position, text::join(reported, "、"));
            AiDraftNormalizer::_append_review_once(notes, "field_review", entry);
        }
    }
    // Recomputed last, after the steps above have added their reviews, so that status and issues
    // match the episodes as they now stand.
    Json audit = _candidate_audit(episodes);
    candidate["status"] = audit["status"];
    candidate["audit"] = std::move(audit);
}

// Although it only asks for the candidate, this call may write the file: a review that comes out
// differently is stored at once.
std::optional<Json> PlanCandidateStore::get_pending_candidate(const ProjectContext& ctx) const {
    return _pending_candidate(ctx, nullptr);
}

// Shared by the plain read and the adoption. Null `inputs` makes the refresh load them itself;
// `stored_text`, when given, ends up holding the text on disk after the call.
std::optional<Json> PlanCandidateStore::_pending_candidate(const ProjectContext& ctx,
                                                           const PlanningInputs* inputs,
                                                           std::string* stored_text) {
    std::optional<Json> candidate = read_pending(candidate_path(ctx), stored_text);
    if (!candidate) {
        return std::nullopt;
    }
    // The text before and after the refresh is compared in one canonical form, so the file is
    // rewritten only when the content changed and not because of its layout.
    const std::string before = json_text::dumps(*candidate, json_text::Profile::canonical);
    _refresh_persisted_candidate_review(ctx, *candidate, inputs);
    if (json_text::dumps(*candidate, json_text::Profile::canonical) != before) {
        // The text on disk is now this one. Passing it on matters, because candidate_unchanged
        // later compares the file byte for byte with stored_text.
        std::string written = write_document(candidate_path(ctx), *candidate);
        if (stored_text != nullptr) {
            *stored_text = std::move(written);
        }
    }
    return candidate;
}

std::optional<PlanCandidateStore::CandidateRead>
PlanCandidateStore::read_pending_candidate(const ProjectContext& ctx) const {
    // Held by a shared pointer to const, so copies of the result share the large chapter texts and
    // cannot alter them.
    std::shared_ptr<const PlanningInputs> inputs;
    try {
        inputs = std::make_shared<const PlanningInputs>(PlanningSourceBuilder::_planning_inputs(ctx));
    } catch (const std::exception&) {
        // Reviewed without them, as get_pending_candidate would; the adoption reads them again.
    }
    CandidateRead read;
    // A null pointer after a failed load makes the refresh try once more for itself, and it skips
    // the source checks if that fails too.
    std::optional<Json> candidate = _pending_candidate(ctx, inputs.get(), &read.stored_text);
    if (!candidate) {
        return std::nullopt;
    }
    read.candidate = std::move(*candidate);
    // May be null. The adoption tests for that and then takes the full path, reading file and
    // inputs again.
    read.inputs = std::move(inputs);
    return read;
}

// ---- user actions ----------------------------------------------------------------------------------

bool PlanCandidateStore::discard_pending_candidate(const ProjectContext& ctx) const {
    std::optional<Json> candidate = get_pending_candidate(ctx);
    if (!candidate) {
        return false;
    }
    // Taken once, so the member and the log entry carry the same time.
    const std::string at = now_text();
    (*candidate)["status"] = STATUS_DISCARDED;
    (*candidate)["discarded_at"] = at;
    append_audit_log(*candidate, Json{{"action", "DISCARD"}, {"at", at}});

    // The id comes from a file: only a well-formed one names the history file.
    static const text::Regex id_pattern(R"(EPC_[0-9A-F]{12})");
    const Json* id = find_member(*candidate, "candidate_id");
    // The whole string must match: "EPC_0A1B2C3D4E5F" qualifies, while an id with a slash, dots or
    // lower-case letters falls back to the fixed name candidate.json.
    const bool usable =
        id && id->is_string() && id_pattern.fullmatch(id->get_ref<const std::string&>()).has_value();
    const fs::path folder = candidate_history_dir(ctx);
    const fs::path target =
        folder / (usable ? id->get<std::string>() + ".json" : std::string("candidate.json"));
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Checked on the finished path before anything is written, as a second barrier besides the
    // pattern.
    if (!files::is_inside(folder, target)) {
        throw ValueError("候选历史文件路径无效。");
    }
    // The history copy is written before the pending file is removed. If the write throws, the
    // candidate is still pending and nothing is lost.
    write_document(target, *candidate);
    fs::remove(candidate_path(ctx), ec);
    return true;
}

// Only records which episodes the user wants changed and how; the episodes themselves stay as they
// are. The mark goes away again through _clear_adjustment_mark.
Json PlanCandidateStore::mark_candidate_for_adjustment(const ProjectContext& ctx,
                                                       const std::vector<int>& episode_indices,
                                                       const std::string& kind) const {
    std::optional<Json> candidate = get_pending_candidate(ctx);
    if (!candidate) {
        throw ValueError("当前没有待调整的AI分集候选。");
    }
    const std::vector<int> numbers = sorted_unique(episode_indices);
    const Json* episodes = find_member(*candidate, "episodes");
    // An empty selection is refused together with unknown numbers, which also makes front() and
    // back() below valid.
    const bool all_known =
        !numbers.empty() && episodes && episodes->is_array() &&
        std::all_of(numbers.begin(), numbers.end(), [&](int n) { return has_episode(*episodes, n); });
    if (!all_known) {
        throw ValueError("所选集数与当前候选不一致，请重新选择。");
    }
    const std::string upper = text::to_upper(kind);
    if (upper == "DURATION") {
        if (numbers.size() != 1) {
            throw ValueError("调整时长只能标记一集。");
        }
    } else if (upper == "BOUNDARY") {
        // Relies on the numbers being sorted and distinct. For 4, 5, 6 the span is 6 - 4 + 1 = 3
        // and equals the count; for 4, 6 it is 3 against 2 and is refused.
        if (numbers.size() < 2 || numbers.size() > 3 ||
            numbers.back() - numbers.front() + 1 != static_cast<int>(numbers.size())) {
            throw ValueError("调整分界只能标记2–3个连续分集。");
        }
    } else {
        throw ValueError("不支持的调整类型。");
    }
    Json mark = Json::object();
    mark["episode_indices"] = numbers;
    mark["kind"] = upper;
    mark["recorded_at"] = now_text();
    Json entry = Json::object();
    entry["action"] = "MARK_FOR_ADJUSTMENT";
    // Copied into the log entry before the mark is moved into the candidate below. A later mark
    // replaces the member, while the log keeps each one.
    for (auto it = mark.begin(); it != mark.end(); ++it) {
        entry[it.key()] = it.value();
    }
    (*candidate)["adjustment_mark"] = std::move(mark);
    append_audit_log(*candidate, std::move(entry));
    _write_candidate(ctx, *candidate);
    return *candidate;
}

// Drops the mark only when every marked episode was handled. A mark on 4 and 5 survives a change
// to 4 alone and goes when 4, 5 and 9 are changed together.
void PlanCandidateStore::_clear_adjustment_mark(Json& candidate, const std::vector<int>& handled) {
    const Json* mark = find_member(candidate, "adjustment_mark");
    const Json* numbers = mark ? find_member(*mark, "episode_indices") : nullptr;
    if (!numbers || !numbers->is_array() || numbers->empty()) {
        return;
    }
    for (const auto& n : *numbers) {
        // A marked value that is no whole number can never count as handled, so the mark then
        // stays.
        const auto number = whole_number(&n);
        if (!number || std::find(handled.begin(), handled.end(), *number) == handled.end()) {
            return;
        }
    }
    candidate.erase("adjustment_mark");
}

Json PlanCandidateStore::update_candidate_duration(const ProjectContext& ctx, int episode_index,
                                                   int seconds) const {
    // The flag only alters the form of the log entry; checks and changes are those of the general
    // method.
    return update_candidate_durations(ctx, {{episode_index, seconds}}, true);
}

// Checks all changes before applying one, and writes the file only at the end. An exception
// anywhere in between therefore leaves the stored candidate as the initial read left it.
Json PlanCandidateStore::update_candidate_durations(const ProjectContext& ctx,
                                                    const std::map<int, int>& changes,
                                                    bool single_action) const {
    std::optional<Json> candidate = get_pending_candidate(ctx);
    if (!candidate) {
        throw ValueError("当前没有待处理的AI分集候选。");
    }
    if (changes.empty()) {
        throw ValueError("没有需要调整的分集时长。");
    }
    for (const auto& [number, seconds] : changes) {
        // Both limits are allowed values: 10 and 600 pass, 9 and 601 do not.
        if (seconds < 10 || seconds > 600) {
            throw ValueError("单集参考时长必须处于10–600秒。");
        }
    }
    Json* episodes = episodes_of(*candidate);
    // Collected in full, so that the message names all unknown episodes at once. A candidate
    // without an episode list makes every number missing, so the throw below also protects the
    // dereference in the loop that follows.
    std::vector<std::string> missing;
    for (const auto& [number, seconds] : changes) {
        if (!episodes || !has_episode(*episodes, number)) {
            missing.push_back(std::to_string(number));
        }
    }
    if (!missing.empty()) {
        throw ValueError(fmt::format("候选中不存在第{}集。", text::join(missing, "、")));
    }
    const std::string at = now_text();
    for (auto& episode : *episodes) {
        if (!episode.is_object()) {
            continue;
        }
        const auto number = whole_number(episode, "episode_index");
        const auto change = number ? changes.find(static_cast<int>(*number)) : changes.end();
        // The lookup key was narrowed to int, so the full number is compared again: 4294967297 may
        // narrow to 1, but it is not episode 1.
        if (!number || change == changes.end() || *number != change->first) {
            continue;
        }
        episode["planned_duration_seconds"] = change->second;
        // Recorded in the notes beside the new duration, so it stays visible that the value was
        // set by the user and when.
        Json override_ = Json::object();
        override_["seconds"] = change->second;
        override_["recorded_at"] = at;
        notes_of(episode)["user_duration_override"] = std::move(override_);
    }
    // Unlike in the review refresh, a failure to load the inputs is not caught here: the update
    // ends with the exception and the file is not written.
    const PlanningInputs inputs = PlanningSourceBuilder::_planning_inputs(ctx);
    const db::Requirement* requirement = inputs.requirement ? &*inputs.requirement : nullptr;
    // Called with an empty block list, after the durations have changed. The audit must follow it,
    // so that it reads the notes as this call leaves them.
    EpisodeDraftAdvisor::_validate_source_distribution(*episodes, {}, static_cast<int>(episodes->size()),
                                                       requirement, &inputs.selection);

    Json audit = _candidate_audit(*episodes);
    (*candidate)["status"] = audit["status"];
    (*candidate)["audit"] = std::move(audit);
    std::vector<int> handled;
    Json changed = Json::object();
    for (const auto& [number, seconds] : changes) {
        handled.push_back(number);
        changed[std::to_string(number)] = seconds;
    }
    // Goes by the episode numbers alone: changing the durations of all marked episodes clears a
    // BOUNDARY mark as well.
    _clear_adjustment_mark(*candidate, handled);
    Json entry = Json::object();
    entry["action"] = single_action ? "UPDATE_DURATION" : "UPDATE_DURATIONS";
    entry["changes"] = std::move(changed);
    entry["at"] = at;
    // A single change is logged twice over, in the map and as plain members. The map is known not
    // to be empty, so begin() is valid.
    if (single_action) {
        entry["episode_index"] = changes.begin()->first;
        entry["seconds"] = changes.begin()->second;
    }
    append_audit_log(*candidate, std::move(entry));
    _write_candidate(ctx, *candidate);
    return *candidate;
}

// ---- apply -----------------------------------------------------------------------------------------

void PlanCandidateStore::_validate_candidate_hard_boundaries(const ProjectContext& ctx, Json& drafts) {
    // For callers that hold no inputs; it loads them, and a failure to do so is passed on.
    _validate_candidate_hard_boundaries(PlanningSourceBuilder::_planning_inputs(ctx), drafts);
}

void PlanCandidateStore::_validate_candidate_hard_boundaries(const PlanningInputs& inputs, Json& drafts) {
    // Only the blocks' spans are read here, which their capacity profiles do not change.
    const std::shared_ptr<const PlanningSource> source = PlanningSourceBuilder::_planning_source(inputs);
    // The blocks are in reading order, and an episode must begin and end on block edges. The
    // checks below work with positions in this list and not with offsets.
    const std::vector<PlanningBlock>& blocks = source->blocks;
    if (blocks.empty()) {
        throw ValueError("当前授权原文没有可验证的连续事件块。");
    }
    // The episodes in number order, by position; the drafts are changed only once every check passed.
    std::vector<std::size_t> order;
    // Anything but an array leaves the order empty, which the coverage test further down refuses.
    if (drafts.is_array()) {
        order.resize(drafts.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
    }
    // Sorting positions leaves the drafts untouched while a check may still throw. Equal numbers
    // keep their order here and are refused by the next loop.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return episode_number(drafts[a]) < episode_number(drafts[b]);
    });
    // The numbers must run 1, 2, 3 without a gap or repeat. For 1, 2, 2 the third place expects 3
    // and finds 2.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (episode_number(drafts[order[i]]) != static_cast<long long>(i) + 1) {
            throw ValueError("候选集号不连续，不能采用。");
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    spans.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t position = i + 1;
        const Json& episode = drafts[order[i]];
        const auto start = block_at_start(blocks, episode);
        const auto end = block_at_end(blocks, episode);
        if (!start || !end) {
            throw ValueError(fmt::format("第{}集边界已无法映射到当前授权原文，不能采用。", position));
        }
        // Each episode must begin at the block right after the previous end. If episode 1 spans
        // blocks 0 to 3, episode 2 must start at 4: a start at 5 leaves one out, a start at 3
        // repeats one.
        const std::size_t expected = spans.empty() ? 0 : spans.back().second + 1;
        if (*start != expected || *end < *start) {
            throw ValueError(fmt::format("第{}集与相邻集存在遗漏、重叠或逆序，不能采用。", position));
        }
        spans.emplace_back(*start, *end);
    }
    // The start at 0 and the joins are proven above, so only the end is left to test: with 10
    // blocks the last episode must end at block 9. No episodes at all fail here too.
    if (spans.empty() || spans.back().second + 1 != blocks.size()) {
        throw ValueError("候选没有完整覆盖全部授权原文，不能采用。");
    }
    Json ordered = Json::array();
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Moved out, which leaves an empty shell in `drafts` until the ordered list replaces it at
        // the end; this is why no check may follow from here on.
        Json episode = std::move(drafts[order[i]]);
        const auto [start, end] = spans[i];
        const PlanningBlock& first = blocks[start];
        const PlanningBlock& last = blocks[end];
        // Summed over the blocks, because subtracting the episode's two offsets would be wrong
        // across chapters. Blocks 100 to 600 in one chapter and 0 to 400 in the next give 900, not
        // 300.
        long long chars = 0;
        for (std::size_t b = start; b <= end; ++b) {
            chars += blocks[b].end_offset - blocks[b].start_offset;
        }
        // Chapter, title, offsets and count are rewritten from the blocks, so the saved values
        // follow the current source and not what the candidate file said.
        episode["start_chapter"] = first.chapter_index;
        episode["end_chapter"] = last.chapter_index;
        episode["chapter_title"] = first.chapter_index == last.chapter_index
                                       ? first.chapter_title
                                       : first.chapter_title + "至" + last.chapter_title;
        episode["start_offset"] = first.start_offset;
        episode["end_offset"] = last.end_offset;
        episode["source_char_count"] = chars;
        ordered.push_back(std::move(episode));
    }
    drafts = std::move(ordered);
}

std::vector<db::EpisodePlan> PlanCandidateStore::_save_ai_drafts(const ProjectContext& ctx,
                                                                 const db::AdaptationPlanSelection& selection,
                                                                 const Json& drafts) {
    // Opens its own write transaction. The adoption calls save_drafts_in directly, because its
    // backup has to fall under the same lock as the save.
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        return save_drafts_in(c, ctx, selection, drafts);
    });
}

namespace {

// Equal in every column.
template <class Row> bool same_row(const Row& a, const Row& b) {
    // Walks the row type's own column list, so a column added there is compared without a change
    // here. The comparison stops at the first difference.
    return std::apply([&](const auto&... f) { return ((a.*(f.member) == b.*(f.member)) && ...); },
                      Row::COLUMNS);
}

// Whether the planning inputs stored now are `inputs`: the same selection and requirement, and the same
// authorised chapters (a chapter row never changes: another text is another chapter).
bool inputs_unchanged(const ProjectContext& ctx, const PlanningInputs& inputs) {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        const auto selection =
            db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ?", ctx.project_id);
        const auto requirement = db::query_one<db::Requirement>(c, "WHERE project_id = ?", ctx.project_id);
        // A missing selection counts as changed, while a requirement absent on both sides counts
        // as equal. Presence is compared before the contents, so neither optional is dereferenced
        // empty.
        if (!selection || !same_row(*selection, inputs.selection) ||
            requirement.has_value() != inputs.requirement.has_value() ||
            (requirement && !same_row(*requirement, *inputs.requirement))) {
            return false;
        }
        const std::optional<db::SourceDocument> document = latest_source_document(c, ctx.project_id);
        if (!document) {
            return false;
        }
        // EXISTS yields a chapter once even when several active ranges cover it; a join would
        // repeat it and upset the comparison by position.
        SQLite::Statement st(c,
                             "SELECT id FROM source_chapters WHERE document_id = ? AND EXISTS (SELECT 1 "
                             "FROM license_ranges r WHERE r.project_id = ? AND r.is_active = 1 AND "
                             "r.adaptation_permission = 'AUTHORIZED' AND source_chapters.chapter_index "
                             "BETWEEN r.start_chapter_index AND r.end_chapter_index) ORDER BY chapter_index");
        db::bind_all(st, document->id, ctx.project_id);
        std::size_t i = 0;
        while (st.executeStep()) {
            // Catches an additional chapter as well as a different one in the same place. Only ids
            // are fetched, so the chapter texts are not loaded.
            if (i >= inputs.chapters.size() || st.getColumn(0).getString() != inputs.chapters[i].id) {
                return false;
            }
            ++i;
        }
        // Fails when fewer chapters are stored now than were read: with 8 now against 10 before,
        // the loop ends at 8.
        return i == inputs.chapters.size();
    });
}

// Whether the candidate file still holds `text`.
bool candidate_unchanged(const fs::path& path, const std::string& text) {
    try {
        // Compared byte for byte, so even a change of layout alone counts as a change and leads to
        // the full path.
        return files::read_bytes(path) == text;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

PlanCandidateStore::AppliedCandidate
PlanCandidateStore::apply_pending_candidate(const ProjectContext& ctx) const {
    // The inputs are read once for the review, the checks and the blueprint (the chapters are large);
    // when they cannot be read, the review goes without them and the adoption fails after it, as a
    // review reading them for itself would.
    std::optional<PlanningInputs> read;
    std::exception_ptr unreadable;
    try {
        read = PlanningSourceBuilder::_planning_inputs(ctx);
    } catch (...) {
        // Kept for later, so that a missing candidate is reported first and the load error only
        // when there is something to adopt.
        unreadable = std::current_exception();
    }
    std::optional<Json> candidate = _pending_candidate(ctx, read ? &*read : nullptr);
    if (!candidate) {
        throw ValueError("当前没有待采用的AI分集候选。");
    }
    if (unreadable) {
        std::rethrow_exception(unreadable);
    }
    // `read` holds a value here, since a failed load has already been thrown again above.
    return _apply_candidate(ctx, *candidate, *read);
}

PlanCandidateStore::AppliedCandidate PlanCandidateStore::apply_pending_candidate(const ProjectContext& ctx,
                                                                                 const CandidateRead& read,
                                                                                 bool* reused) const {
    // What the question read is taken while neither the candidate nor the inputs changed since.
    const bool same = read.inputs && candidate_unchanged(candidate_path(ctx), read.stored_text) &&
                      inputs_unchanged(ctx, *read.inputs);
    if (reused != nullptr) {
        *reused = same;
    }
    // On any difference the candidate is read and reviewed anew, so what gets adopted may then
    // differ from what the question showed.
    return same ? _apply_candidate(ctx, read.candidate, *read.inputs) : apply_pending_candidate(ctx);
}

PlanCandidateStore::AppliedCandidate PlanCandidateStore::_apply_candidate(const ProjectContext& ctx,
                                                                          const Json& candidate,
                                                                          const PlanningInputs& inputs) {
    const Json* listed = find_member(candidate, "episodes");
    if (!listed || !listed->is_array() || listed->empty()) {
        throw ValueError("候选没有可采用的分集。");
    }
    // The blueprint is composed beside the checks and the save, from what the save does not change: the
    // adopted scheme's episode count is the one thing, and it becomes the number of drafts. It is stored
    // in its place, after the candidate file; a failure to compose it shows there, as before.
    std::future<AdaptationBlueprintService::Composed> blueprint =
        std::async(std::launch::async, [&ctx, &inputs, count = static_cast<int>(listed->size())] {
            // The task refers to ctx and inputs, which must outlive it. They do even when a step
            // below throws, because the destructor of a future from std::async waits for the task.
            // The count is captured by value.
            return AdaptationBlueprintService().compose_ahead(ctx, inputs.chapters, count);
        });
    // A copy, because the check below reorders and rewrites the drafts while the candidate itself
    // is const.
    Json drafts = *listed;
    _validate_candidate_hard_boundaries(inputs, drafts);

    std::optional<fs::path> backup;
    int marked_scripts = 0;
    const std::vector<db::EpisodePlan> rows =
        db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
            const long long plans =
                db::scalar_int(c, "SELECT COUNT(*) FROM episode_plans WHERE project_id = ?", ctx.project_id)
                    .value_or(0);
            // Plans, and their scripts with them, are deleted only when the episode count changes,
            // so both conditions must hold for a backup. With scripts present, going from 12 plans
            // to 10 makes one, while replacing 12 by 12 does not.
            const bool scripts =
                db::scalar_int(c, "SELECT COUNT(*) FROM episode_script_revisions WHERE project_id = ?",
                               ctx.project_id)
                    .value_or(0) > 0;
            // The write lock is ours, so the copy holds exactly what is about to change; a failed copy
            // fails the apply before anything is stored.
            if (scripts && plans != static_cast<long long>(drafts.size())) {
                backup =
                    ProjectService().backup_database(ctx.root, backup_reason::BEFORE_EPISODE_CANDIDATE_APPLY);
            }
            // Uses the selection from the same inputs the boundaries were checked against, and
            // runs in the transaction that counted the plans.
            return save_drafts_in(c, ctx, inputs.selection, drafts, &marked_scripts);
        });

    // Records which findings the user accepted. They come from the candidate's stored audit, and a
    // missing value is logged as null.
    const Json* audit = find_member(candidate, "audit");
    const Json* review_status = audit ? find_member(*audit, "status") : nullptr;
    const Json* highest = audit ? find_member(*audit, "highest_severity") : nullptr;
    const std::string at = now_text();
    Json entry = Json::object();
    entry["action"] = "APPLY";
    entry["accepted_review_status"] = review_status ? *review_status : Json();
    entry["accepted_highest_severity"] = highest ? *highest : Json();
    entry["at"] = at;
    // The stored candidate: every member as read but the episodes, which are the adopted drafts.
    Json applied = Json::object();
    for (auto it = candidate.begin(); it != candidate.end(); ++it) {
        if (it.key() == "episodes") {
            // Moved, not copied, so `drafts` must not be used after this loop.
            applied["episodes"] = std::move(drafts);
        } else {
            applied[it.key()] = it.value();
        }
    }
    append_audit_log(applied, std::move(entry));
    // Set after the loop, which has copied the old status along with the other members.
    applied["status"] = STATUS_APPLIED;
    applied["applied_at"] = at;
    applied["backup_path"] = backup ? backup->string() : std::string();
    // Written after the transaction has ended, so the file never says APPLIED for rows that were
    // not saved. From now on read_pending finds no candidate here.
    _write_candidate(ctx, applied);

    // get() waits for the task and throws again whatever it threw; by then the rows and the
    // candidate file are already stored.
    AdaptationBlueprintService().store_composed(ctx, blueprint.get());
    // A missing or non-text id is passed on as an empty string and does not stop the revision from
    // being recorded.
    const Json* id = find_member(applied, "candidate_id");
    StoryDossierService().create_revision(
        ctx, dossier::ADAPTATION,
        RuleDraftBuilder::_plan_record(inputs.selection, rows,
                                       id && id->is_string() ? id->get<std::string>() : ""),
        fmt::format("用户采用AI分集候选，共{}集", rows.size()));
    return {rows, backup, marked_scripts};
}

} // namespace zorvan
