// EpisodeScriptService: the pipeline (the story-context wait, the loading of an episode's inputs, one
// generation or optimisation with its request runners and quality score, and the two timing logs); the
// other operations are carried out by the parts named in the header.

#include "services/scripts/episode_script_service.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "db/mapping.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/script_generation_client.h"
#include "services/planning/adaptation_blueprint_service.h"
#include "services/project/story_dossier_service.h"
#include "services/rules/rule_pack_service.h"
#include "services/scripts/episode_beat_sheet.h"
#include "services/scripts/script_answer_reader.h"
#include "services/scripts/script_checks.h"
#include "services/scripts/script_duration_model.h"
#include "services/scripts/script_prompts.h"
#include "services/scripts/script_publisher.h"
#include "services/scripts/script_revision_store.h"
#include "services/scripts/script_text_rules.h"
#include "services/source/story_context_service.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <tuple>

namespace zorvan {

using script_rules::member;
using script_rules::stripped;
using script_rules::text_form;

namespace {

// Stage labels for a run's requests. run_request stores the label as the record's "stage" and also
// puts it in front of the progress messages, so changing a text here changes both the timing log
// and what the status callback receives. Optimisation uses one label for both of its attempts.
constexpr const char* GENERATE_FIRST = "首次生成";
constexpr const char* GENERATE_REPAIR = "结构修复";
constexpr const char* OPTIMIZE_LABEL = "完整优化";

// Adapts ScriptGenerationClient to the narrow ScriptTextClient interface, so the pipeline depends
// only on generate, the request counter and the metrics. It owns the wrapped client, which lives
// exactly as long as the adapter.
class DefaultScriptClient : public ScriptTextClient {
public:
    explicit DefaultScriptClient(std::unique_ptr<ScriptGenerationClient> client)
        : client_(std::move(client)) {}
    Json generate(const std::string& system_prompt, const std::string& user_prompt) override {
        return client_->generate(system_prompt, user_prompt);
    }
    int request_count() const override { return client_->request_count(); }
    Json last_request_metrics() const override {
        // The wrapped client hands out a pointer that may be null. Null becomes a null Json here,
        // which is how run_request recognises that there are no metrics and falls back to its own
        // measurements.
        const ClientRequestMetrics* m = client_->last_request_metrics();
        return m != nullptr ? m->to_json() : Json();
    }

private:
    std::unique_ptr<ScriptGenerationClient> client_;
};

// Seconds on the steady clock, so a change of the system time during a long request cannot distort
// a measured duration. The value has no meaning as a date; only the difference of two readings
// does. The logs take their start time from utcnow instead.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Keeps milliseconds in the logged durations: 12.34567 is scaled to 12345.67, rounded to 12346 and
// divided back to 12.346.
double round3(double seconds) {
    return std::nearbyint(seconds * 1000.0) / 1000.0;
}

// An empty callback means that the caller wants no progress messages. Calling an empty
// std::function would throw std::bad_function_call, so progress texts go through this check.
void notify(const ScriptStatusCallback& callback, const std::string& text) {
    if (callback) {
        callback(text);
    }
}

// Chooses the pipeline for generate_episode from the environment. Surrounding blanks and letter
// case do not matter, so " Legacy " selects the old one; an unset variable or other text selects
// the creative one. The variable is read on each call, not cached. optimize_episode does not
// consult it and uses the creative schema in both cases.
bool legacy_pipeline() {
    const char* value = std::getenv(EpisodeScriptConstants::PIPELINE_ENV);
    return value != nullptr && text::to_lower(text::trim(value)) == "legacy";
}

std::string pack_version(const Json& pack) {
    const Json& version = member(pack, "version");
    // A null version is recorded as "unknown" instead of failing the run, because the version only
    // labels the saved script and does not steer the generation.
    if (version.is_null()) {
        return "unknown";
    }
    return text_form(version);
}

// Adds up the requests really sent in a run, which can exceed the number of records because one
// generate call may send several. Records with counts 1 and 3 give 4. A record without a numeric
// count is taken as one request.
int request_sum(const Json& records) {
    int total = 0;
    for (const auto& r : records) {
        const Json& n = member(r, "request_count");
        total += n.is_number() ? n.get<int>() : 1;
    }
    return total;
}

// Null and an empty object both mean that the user gave no guidance. Other values count as
// guidance, which in optimize_episode lifts the refusal of an already green script and loosens the
// acceptance rule.
bool is_blank_guidance(const Json& guidance) {
    return guidance.is_null() || (guidance.is_object() && guidance.empty());
}

// What generation and optimisation build before the first request.
struct EpisodePlanPrep {
    // The seed is built from the other fields, so they must be complete before it. The separate
    // copies remain because the prompts and the checks also read the story context, the beat sheet
    // and the duration limits directly.
    Json story_context;
    Json blueprint;
    Json beat_sheet;
    int reference_seconds = 0;
    int min_duration = 0;
    int max_duration = 0;
    EpisodeSeedV3 seed;
};

// Shared first half of generation and optimisation: turns the loaded inputs into the context,
// blueprint, beat sheet, duration limits and finally the seed. Both operations use the same
// derivation, so an optimised script is measured against limits computed in the same way as those
// of a generated one.
EpisodePlanPrep prepare_episode(const db::StoryContextProfile& profile, const EpisodeInputs& in,
                                const ProjectContext& ctx, const ScriptSeriesInputs* series) {
    EpisodePlanPrep p;
    p.story_context = StoryContextService::context_for_episode(profile, in.plan);
    // Passed as a function rather than as a result, so a series object can decide whether and when
    // the blueprint is ensured. The lambda holds ctx by reference and must therefore not be kept
    // beyond this call.
    const auto ensure_blueprint = [&ctx] { return AdaptationBlueprintService().ensure(ctx); };
    p.blueprint = series != nullptr ? series->blueprint(ensure_blueprint) : ensure_blueprint();
    p.beat_sheet = EpisodeBeatSheet::_build_episode_beat_sheet(in.plan, in.source_text, p.blueprint);
    // A blank notes column stands for "no notes" and must not reach the JSON parser, since an
    // empty text is not a JSON document.
    const Json notes = text::trim(in.plan.planning_notes_json).empty()
                           ? Json::object()
                           : json_text::loads(in.plan.planning_notes_json);
    // The notes are filtered against the episode's own source before they enter the seed. Only the
    // cleaned notes are passed on below; the quarantined clauses are not used here.
    const SanitizedPlanningNotes sanitized =
        EpisodeBeatSheet::_sanitize_planning_notes_for_authorized_source(notes, in.source_text);
    p.reference_seconds = ScriptDurationModel::_episode_duration(in.plan, in.requirement);
    // The pair arrives as minimum, then maximum. The same two numbers go into the seed and later
    // into _validate_and_check, so the model is asked for the range that its answer is checked
    // against.
    std::tie(p.min_duration, p.max_duration) =
        ScriptDurationModel::_duration_bounds(in.requirement, &in.plan);
    EpisodeSeedInputs seed_in;
    seed_in.episode = in.plan;
    seed_in.source_text = in.source_text;
    seed_in.beat_sheet = p.beat_sheet;
    seed_in.previous_ledger = in.previous_ledger;
    seed_in.story_context = p.story_context;
    seed_in.target_seconds = p.reference_seconds;
    seed_in.duration_min_seconds = p.min_duration;
    seed_in.duration_max_seconds = p.max_duration;
    seed_in.planning_notes = sanitized.notes;
    seed_in.adaptation_blueprint = p.blueprint;
    // Must come last: the builder reads the inputs assembled above, and the resulting seed_hash is
    // written to the generation log to identify what the request was based on.
    p.seed = EpisodeSeedBuilder::build(seed_in);
    return p;
}

// Sends one request and keeps its measurements in records, whether it succeeds or fails. The
// answer is returned unchecked; normalising and validating it is up to the caller. An exception
// from the client is recorded and passed on, so the caller's retry loop decides what happens next.
Json run_request(ScriptTextClient& client, const std::string& system_prompt, const std::string& user_prompt,
                 const std::string& label, const ScriptStatusCallback& status_callback, Json& records) {
    // The client's counter runs over its whole lifetime and the same client serves both attempts,
    // so one call's share is a difference: 1 before and 3 after means that this call sent 2. The
    // result is raised to at least 1 below.
    const int before = client.request_count();
    const double started = monotonic_seconds();
    // Counts the characters of both prompts as text::length defines them, the same measure used
    // below for the length of the answer.
    const long long prompt_chars =
        static_cast<long long>(text::length(system_prompt) + text::length(user_prompt));
    // The record is added before the request and starts as not succeeded. Whatever interrupts the
    // call, the run's log then still shows that this request was begun.
    records.push_back(
        Json{{"stage", label}, {"prompt_chars", prompt_chars}, {"request_count", 1}, {"succeeded", false}});
    // Remembers the position instead of a reference, and the record is looked up again after the
    // call. A reference into a JSON array becomes invalid if the array grows and reallocates.
    const std::size_t at = records.size() - 1;
    notify(status_callback,
           label + "请求开始，正在发送约" + text::group_thousands(prompt_chars) + "字上下文……");
    Json result;
    try {
        result = client.generate(system_prompt, user_prompt);
    } catch (const std::exception& error) {
        // The record keeps "succeeded": false from its creation; only the elapsed time, the
        // shortened error and the number of requests are added. The bare throw below preserves the
        // exception's type, on which the catch clauses of the callers depend.
        Json& record = records[at];
        record["output_complete_seconds"] = round3(monotonic_seconds() - started);
        // Limits the logged message to 500 characters so that a long error text cannot swell the
        // log line. The exception itself travels on with its full text.
        record["error"] = text::left(error.what(), 500);
        record["request_count"] = std::max(1, client.request_count() - before);
        throw;
    }
    const double elapsed = monotonic_seconds() - started;
    Json& record = records[at];
    record["output_complete_seconds"] = round3(elapsed);
    record["request_count"] = std::max(1, client.request_count() - before);
    const Json metrics = client.last_request_metrics();
    // Stays null when the client offers no metrics, so the log can tell an unmeasured first output
    // from one that took 0 seconds.
    Json first_output;
    long long output_chars = 0;
    if (metrics.is_object()) {
        first_output = metrics.value("first_output_seconds", Json());
        const Json& chars = member(metrics, "output_chars");
        output_chars = chars.is_number() ? chars.get<long long>() : 0;
    }
    // Without a usable count from the client, the length of the answer written as JSON stands in.
    // This is an approximation: it measures the parsed and re-serialised answer, not the text as
    // it was received.
    if (output_chars <= 0) {
        output_chars = static_cast<long long>(text::length(json_text::dumps(result)));
    }
    record["first_output_seconds"] = first_output;
    record["output_chars"] = output_chars;
    // Set only after the metrics have been read. It says that the request delivered an answer, not
    // that the script passed its checks; those run later in the caller.
    record["succeeded"] = true;
    notify(status_callback, label + "输出完成，用时" + fmt::format("{:.1f}", elapsed) + "秒，正在本地校验……");
    return result;
}

// Reads the risk level inside self_check as text, so that the optimisation loop can compare it
// with "GREEN" without examining the JSON types itself.
std::string risk_of(const Json& document) {
    return text_form(member(member(document, "self_check"), "risk_level"));
}

} // namespace

// The default client factory. It can be replaced through the service options, in which case the
// pipeline never builds a ScriptGenerationClient through this function.
std::unique_ptr<ScriptTextClient> make_script_client(const ScriptClientRequest& request) {
    ScriptGenerationOptions options;
    options.status_callback = request.status_callback;
    options.cancel_event = request.cancel_event;
    // With fallback off, an answer comes from the provider and model that the caller chose. The
    // model name stored with the script and written to the generation log relies on this.
    options.auto_fallback = false;
    options.stream_response = true;
    // The two limits are copied only when they were requested, so an absent value leaves the
    // default of ScriptGenerationOptions in force. Writing a zero instead would replace that
    // default.
    if (request.structure_attempts) {
        options.structure_attempts = *request.structure_attempts;
    }
    if (request.max_completion_tokens) {
        options.max_completion_tokens = *request.max_completion_tokens;
    }
    return std::make_unique<DefaultScriptClient>(std::make_unique<ScriptGenerationClient>(
        request.provider, request.api_key, request.model, request.schema, std::move(options)));
}

// ---- service object ----------------------------------------------------------------------------

EpisodeScriptService::EpisodeScriptService() : EpisodeScriptService(Options{}) {}

// Each collaborator missing from the options gets its normal implementation. The rule packs are
// the exception: the pointer stays empty and is filled by rule_packs() on first use. Wait time,
// poll interval and sleep function can be set from outside, so the waiting loop can run without
// real pauses.
EpisodeScriptService::EpisodeScriptService(Options options)
    : rule_packs_(std::move(options.rule_packs)),
      publisher_(options.dossier ? std::move(options.dossier) : std::make_shared<StoryDossierService>()),
      story_context_(options.story_context ? std::move(options.story_context)
                                           : std::make_shared<StoryContextService>()),
      client_factory_(options.client_factory ? std::move(options.client_factory)
                                             : ScriptClientFactory(make_script_client)),
      context_wait_(options.context_wait), context_poll_(options.context_poll),
      sleep_(options.sleep ? std::move(options.sleep)
                           : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

RulePackService& EpisodeScriptService::rule_packs() const {
    // Built on first use (the caller holds rule_packs_lock_): a cloud-mode setup problem then surfaces
    // as the generation's error.
    if (!rule_packs_) {
        // The check and the assignment are not atomic by themselves. Both callers in this service,
        // pinned_rule_version and pinned_rule_text, take the lock first, and a new caller has to
        // do the same or two threads could each build an instance.
        rule_packs_ = std::make_shared<RulePackService>();
    }
    return *rule_packs_;
}

std::string EpisodeScriptService::pinned_rule_version(const ProjectContext& ctx) const {
    // The lock covers both the first construction and the use of the service. std::mutex is not
    // recursive, so neither of the two pinned_ methods may be called while the other's lock is
    // held by the same thread.
    std::lock_guard<std::mutex> guard(rule_packs_lock_);
    return pack_version(rule_packs().get_pack(RULE_PACK_ID, ctx));
}

std::string EpisodeScriptService::pinned_rule_text(const ProjectContext& ctx) const {
    std::lock_guard<std::mutex> guard(rule_packs_lock_);
    // Returns the text by value, so the caller can go on building prompts after the lock has been
    // released.
    return rule_packs().load(RULE_PACK_ID, ctx);
}

std::unique_ptr<ScriptTextClient>
EpisodeScriptService::make_client(const ScriptClientRequest& request) const {
    // The one place where the pipeline obtains a client. Each generation or optimisation asks for
    // its own, which keeps the request counter and the metrics of parallel episodes apart as long
    // as the factory returns a new object.
    return client_factory_(request);
}

// ---- story context -----------------------------------------------------------------------------

db::StoryContextProfile EpisodeScriptService::prepare_story_context(
    const ProjectContext& ctx, const std::string& api_key, const std::string& model,
    const std::string& provider, const ScriptStatusCallback& status_callback, CancelFlag stop) const {
    // Keeps a copy of the first refusal. It is thrown later if the wait ends without a result, so
    // the caller learns that the archive was busy and does not get an unrelated timeout error.
    std::optional<ArchiveAlreadyRunningError> busy;
    try {
        // The normal path: ensure returns the profile and the waiting loop is not entered. Only
        // the "already running" refusal is caught; other errors, such as a failed request, reach
        // the caller immediately.
        return story_context_->ensure(ctx, api_key, model, provider, nullptr, status_callback, stop);
    } catch (const ArchiveAlreadyRunningError& error) {
        busy = error;
    }
    notify(status_callback, "本剧全书理解档案正在其他请求中建立，当前集将在后台等待并复用结果……");
    // The limit is set once, before the loop, so repeated refusals do not extend it. With a wait
    // of zero the loop body does not run at all and the first refusal is thrown at once.
    const auto deadline = std::chrono::steady_clock::now() + context_wait_;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked at the start of each round. A stop request that arrives during a pause is
        // therefore noticed after that pause, at most one poll interval later.
        if (is_set(stop)) {
            throw ValueError("剧本生成任务已停止。");
        }
        const auto archive = story_context_->get_original_archive(ctx, true);
        // A ready status alone is not enough: the profile text must also be present and not empty.
        // Until both hold, the loop goes on polling and does not call ensure.
        if (archive && StoryContextService::READY_STATUSES.count(archive->status) && archive->profile_json &&
            !archive->profile_json->empty()) {
            try {
                return story_context_->ensure(ctx, api_key, model, provider, nullptr, status_callback, stop);
            } catch (const ArchiveAlreadyRunningError&) {
                // Episodes of one batch take the lock in turns to read the finished archive; being
                // refused again only means another episode is reading it now, so keep waiting.
            }
        }
        // Once the archive has failed, further waiting in this loop is given up and the original
        // refusal is thrown without using the rest of the time allowed.
        if (archive && archive->status == "FAILED") {
            throw *busy;
        }
        sleep_(context_poll_);
    }
    throw *busy;
}

// ---- inputs ------------------------------------------------------------------------------------

EpisodeInputs EpisodeScriptService::_load_inputs(const ProjectContext& ctx, int episode_index,
                                                 bool drafts_allowed) const {
    // All reads of one episode run inside a single read call on the project database, and the
    // result leaves it by value. Nothing in EpisodeInputs refers to the connection afterwards.
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        auto plan = db::query_one<db::EpisodePlan>(c, "WHERE project_id = ? AND episode_index = ?",
                                                   ctx.project_id, episode_index);
        // When a project has several requirement rows, the oldest is used, with rowid settling
        // equal timestamps. The source document below is picked the other way round: the most
        // recent import wins.
        auto requirement = db::query_one<db::Requirement>(
            c, "WHERE project_id = ? ORDER BY created_at, rowid LIMIT 1", ctx.project_id);
        if (!plan || !requirement) {
            throw ValueError("分集规划或客户需求不完整。");
        }
        auto document = db::query_one<db::SourceDocument>(
            c, "WHERE project_id = ? ORDER BY imported_at DESC, rowid DESC LIMIT 1", ctx.project_id);
        if (!document) {
            throw ValueError("找不到小说原文。");
        }
        // The chapter range includes both ends. The order matters to the helpers below, because
        // _neighbor_context takes the front element as the first chapter and the back element as
        // the last.
        const auto chapters = db::query<db::SourceChapter>(c,
                                                           "WHERE document_id = ? AND chapter_index >= ? AND "
                                                           "chapter_index <= ? ORDER BY chapter_index, rowid",
                                                           document->id, plan->source_start_chapter_index,
                                                           plan->source_end_chapter_index);
        EpisodeInputs in;
        in.source_text = _slice_source(chapters, *plan);
        in.neighbor_context = _neighbor_context(chapters, *plan);
        in.analysis = db::query_one<db::EpisodeAiAnalysis>(
            c, "WHERE project_id = ? AND episode_plan_id = ? ORDER BY updated_at DESC, rowid DESC LIMIT 1",
            ctx.project_id, plan->id);
        // An analysis older than the last change to the plan describes earlier episode boundaries,
        // so it is dropped. With equal timestamps it is kept. The prompt then works without an
        // analysis; this is not an error.
        if (in.analysis && in.analysis->updated_at < plan->updated_at) {
            in.analysis.reset();
        }
        // Continuity comes from the episode directly before: episode 5 looks at episode 4 and no
        // further back. Episode 1 has no predecessor. A missing plan or script for the predecessor
        // leaves previous_ledger null and does not stop the run.
        if (episode_index > 1) {
            auto previous = db::query_one<db::EpisodePlan>(c, "WHERE project_id = ? AND episode_index = ?",
                                                           ctx.project_id, episode_index - 1);
            if (previous) {
                // An approved version takes precedence even if a newer draft exists. With version
                // 2 approved and version 3 still open, the ledger of version 2 is used.
                auto source = db::query_one<db::EpisodeScriptRevision>(
                    c, "WHERE episode_plan_id = ? AND status = 'APPROVED' ORDER BY version_no DESC LIMIT 1",
                    previous->id);
                // Only reached without an approved version, and only if the caller accepts drafts.
                // The newest version that is not rated RED is taken, so a script with the worst
                // rating does not pass its continuity on to the next episode.
                if (!source && drafts_allowed) {
                    source = db::query_one<db::EpisodeScriptRevision>(
                        c,
                        "WHERE episode_plan_id = ? AND risk_level <> 'RED' ORDER BY version_no DESC LIMIT 1",
                        previous->id);
                }
                if (source) {
                    // Unreadable JSON becomes null here, and valid JSON that is not an object is
                    // refused by the next check. Users of previous_ledger can therefore rely on
                    // getting either an object or null.
                    Json ledger = json_text::loads_or(source->continuity_ledger_json, nullptr);
                    if (ledger.is_object()) {
                        in.previous_ledger = std::move(ledger);
                    }
                }
            }
        }
        // The plan is moved only now because the queries and comparisons above still read it
        // through the optional. A query added below this line would see a moved-from plan.
        in.plan = std::move(*plan);
        in.requirement = std::move(*requirement);
        return in;
    });
}

std::string EpisodeScriptService::_neighbor_context(const std::vector<db::SourceChapter>& chapters,
                                                    const db::EpisodePlan& plan, int window) {
    // front() and back() on an empty vector are undefined behaviour, so an episode without
    // chapters leaves here with an empty context.
    if (chapters.empty()) {
        return "";
    }
    const std::string& first = chapters.front().raw_text;
    const std::string& last = chapters.back().raw_text;
    const long long first_len = static_cast<long long>(text::length(first));
    const long long last_len = static_cast<long long>(text::length(last));
    // Limits the stored offset to the length of the chapter, so that an offset beyond the end or
    // below zero cannot lead to an invalid range.
    const long long start = std::clamp<long long>(plan.source_start_offset, 0, first_len);
    // Takes up to window characters directly before the episode. With start 1000 and a window of
    // 300, characters 700 to 999 are used; with start 100, begin stops at 0 and the count shrinks
    // to 100.
    const long long begin = std::max<long long>(0, start - window);
    const std::string before = text::trim(text::substr(first, begin, start - begin));
    // source_end_offset refers to the last chapter, not to the joined text, so it is limited by
    // that chapter's length. Both excerpts stay inside the first and last chapter; text from
    // neighbouring chapters is not added.
    const long long end = std::clamp<long long>(plan.source_end_offset, 0, last_len);
    const std::string after = text::trim(text::substr(last, end, window));
    // Each excerpt gets its own label, so the model can tell what comes before the episode from
    // what follows it. A side that is blank after trimming is left out together with its label.
    std::vector<std::string> parts;
    if (!before.empty()) {
        parts.push_back("前文衔接：" + before);
    }
    if (!after.empty()) {
        parts.push_back("后文衔接：" + after);
    }
    return text::join(parts, "\n");
}

// ---- scores and payloads -----------------------------------------------------------------------

std::array<int, 4> EpisodeScriptService::_quality_score(const Json& document) {
    // Builds the measure by which optimisation compares versions: risk rank, number of issues,
    // number of local advisories, and 100 for each scene with several places. std::array compares
    // from left to right and smaller counts as better, so {0,3,0,0} beats {1,0,0,0}: the issue
    // count matters only when the risk is equal.
    const Json& check = member(document, "self_check");
    // A missing or unknown risk level gets rank 2 below, so a damaged self-check does not earn a
    // top rank merely because its level cannot be read.
    const auto rank = RISK_RANK.find(text_form(member(check, "risk_level")));
    const std::vector<std::string> issues = _string_list(member(check, "issues"));
    int advisories = 0;
    for (const auto& issue : issues) {
        // An advisory is counted here as well as in the total of issues. Of two versions with
        // equal risk and three issues each, the one with fewer of these fixed texts ranks better.
        advisories += script_rules::contains(LOCAL_ADVISORY_ISSUES, issue) ? 1 : 0;
    }
    int mixed = 0;
    const Json& scenes = member(document, "scenes");
    if (scenes.is_array()) {
        for (const auto& scene : scenes) {
            // Two scenes that each name several places give 200. As the last element, this value
            // decides a plain comparison only if the three before it are equal; under guidance it
            // is tested on its own.
            mixed += _has_multiple_physical_locations(text_form(member(scene, "location"))) ? 1 : 0;
        }
    }
    return {rank == RISK_RANK.end() ? 2 : rank->second, static_cast<int>(issues.size()), advisories,
            100 * mixed};
}

Json EpisodeScriptService::_revision_payload(const db::EpisodeScriptRevision& revision) {
    // Rebuilds a stored version in the shape of a normalised answer, so _quality_score can rate
    // old and new scripts alike and the optimisation prompt can show the current script.
    // Unreadable columns become empty arrays or objects. The key estimated_duration_seconds is
    // filled from target_duration_seconds and is also the key read before _save.
    return Json{{"title", revision.script_title},
                {"opening_hook", revision.opening_hook},
                {"scenes", json_text::loads_or(revision.scenes_json, Json::array())},
                {"ending_cliffhanger", revision.ending_cliffhanger},
                {"source_evidence", json_text::loads_or(revision.source_evidence_json, Json::array())},
                {"adaptation_changes", json_text::loads_or(revision.adaptation_changes_json, Json::array())},
                {"continuity_ledger", json_text::loads_or(revision.continuity_ledger_json, Json::object())},
                {"self_check", json_text::loads_or(revision.self_check_json, Json::object())},
                {"estimated_spoken_chars", revision.estimated_spoken_chars},
                {"estimated_duration_seconds", revision.target_duration_seconds}};
}

void EpisodeScriptService::_clear_stale_local_advisories(Json& document) {
    // Removes the program's own fixed advisory texts from an optimised answer before it is checked
    // again. Otherwise a model that repeats the issues it was shown would keep a solved problem
    // alive. A document without a self_check object is left unchanged.
    if (!document.is_object()) {
        return;
    }
    auto it = document.find("self_check");
    if (it == document.end() || !it->is_object()) {
        return;
    }
    // A reference into the document, so the changes below apply directly to the caller's JSON.
    Json& check = *it;
    std::vector<std::string> kept;
    for (const auto& issue : _string_list(member(check, "issues"))) {
        // Only exact matches with the known advisory texts are dropped. Issues worded by the model
        // stay, in their original order.
        if (!script_rules::contains(LOCAL_ADVISORY_ISSUES, issue)) {
            kept.push_back(issue);
        }
    }
    check["issues"] = kept;
    // A yellow rating is lifted only if nothing supports it any longer: no issue is left and no
    // decision question is open. One remaining issue keeps it YELLOW, and a RED rating is not
    // touched here. The validation that follows in optimize_episode works on this cleaned state.
    if (text_form(member(check, "risk_level")) == "YELLOW" && kept.empty() &&
        stripped(member(check, "decision_question")).empty()) {
        check["risk_level"] = "GREEN";
    }
}

// ---- request runners and timing ----------------------------------------------------------------

Json EpisodeScriptService::_run_generation_request(ScriptTextClient& client, const std::string& system_prompt,
                                                   const std::string& user_prompt, const std::string& label,
                                                   const ScriptStatusCallback& status_callback,
                                                   Json& records) {
    // Generation and optimisation share run_request, so their log records have the same fields and
    // differ only in the stage label.
    return run_request(client, system_prompt, user_prompt, label, status_callback, records);
}

Json EpisodeScriptService::_run_optimization_request(ScriptTextClient& client,
                                                     const std::string& system_prompt,
                                                     const std::string& user_prompt, const std::string& label,
                                                     const ScriptStatusCallback& status_callback,
                                                     Json& records) {
    // Appends its record to the end of records, which is why optimize_episode can attach the
    // validation time to requests.back() afterwards.
    return run_request(client, system_prompt, user_prompt, label, status_callback, records);
}

// Appends one JSON line for a whole run to a file in the project's logs folder. Standard
// exceptions stop here, so callers may write the log after saving, or while handling an error,
// without a full disk hiding the real result.
void EpisodeScriptService::_write_timing(const ProjectContext& ctx, const std::string& file_name,
                                         const Json& record) {
    try {
        const std::filesystem::path folder = ctx.root / "logs";
        // Does nothing if the folder already exists, so it can run before each write.
        std::filesystem::create_directories(folder);
        files::append_jsonl(folder / file_name, record, json_text::Profile::plain);
    } catch (const std::exception&) {
        // The log is a diagnostic aid; the script itself is what the caller needs.
    }
}

// ---- generation --------------------------------------------------------------------------------

db::EpisodeScriptRevision EpisodeScriptService::generate_episode(
    const ProjectContext& ctx, int episode_index, const std::string& api_key, const std::string& model,
    const std::string& provider, bool use_draft_previous_ledger, const ScriptStatusCallback& status_callback,
    CancelFlag stop, const ScriptSeriesInputs* series) const {
    // Rejects an unsupported combination before an archive is built, the database is read or a
    // request is sent. optimize_episode starts with the same check.
    if (!is_supported_model(provider, model)) {
        throw ValueError("不支持的智能引擎服务或模型。");
    }
    // In a series run the profile comes from the shared series object. A single episode ensures it
    // here, which can mean building the archive or waiting for another request to finish it.
    const db::StoryContextProfile profile =
        series != nullptr ? series->story_context()
                          : prepare_story_context(ctx, api_key, model, provider, status_callback, stop);
    // The flag lets the caller decide whether the previous episode's unapproved script may supply
    // the continuity ledger. Optimisation, by contrast, always allows it.
    const EpisodeInputs in = _load_inputs(ctx, episode_index, use_draft_previous_ledger);
    const EpisodePlanPrep prep = prepare_episode(profile, in, ctx, series);
    const bool creative = !legacy_pipeline();

    // The version is read before the request and stored with the script by _save, so a saved
    // revision names the rules of its run.
    const std::string rule_version = pinned_rule_version(ctx);
    const std::string rule_text = pinned_rule_text(ctx);
    // One structure attempt is requested because the loop below does its own repair round with the
    // reason for the failure; more attempts inside the client would multiply the requests. The
    // schema must match the pipeline choice, as only creative answers are completed by the
    // compiler afterwards.
    auto client = make_client(ScriptClientRequest{provider, api_key, model,
                                                  creative ? CREATIVE_SCRIPT_SCHEMA : SCRIPT_SCHEMA,
                                                  status_callback, stop, 1, 5000});
    const std::string system_prompt =
        creative ? _creative_system_prompt(rule_text) : _system_prompt(rule_text);
    // The creative prompt gets the plan, beat sheet and ledger through the seed. The legacy prompt
    // receives them one by one and has no seed. The analysis goes to the legacy prompt only, as a
    // null pointer if there is none or it was out of date.
    const std::string user_prompt =
        creative ? _creative_user_prompt(ctx, in.requirement, in.source_text, in.neighbor_context,
                                         prep.story_context, prep.seed)
                 : _user_prompt(ctx, in.plan, in.requirement, in.source_text, in.neighbor_context,
                                in.analysis ? &*in.analysis : nullptr, in.previous_ledger, prep.story_context,
                                prep.beat_sheet, nullptr);

    const double started = monotonic_seconds();
    const std::string started_at = iso_utc(utcnow());
    Json requests = Json::array();
    // Writes the log line for either outcome. It captures by reference, so requests holds the
    // records collected up to the moment of the call. tail_key is "error" for a failed run and
    // "risk_level" for a saved one.
    auto finish_timing = [&](const std::string& outcome, const char* tail_key, const std::string& tail) {
        Json record = Json::object();
        record["started_at"] = started_at;
        record["episode_index"] = episode_index;
        record["provider"] = provider;
        record["model"] = model;
        record["episode_seed_schema"] = prep.seed.schema_version;
        record["episode_seed_hash"] = prep.seed.seed_hash;
        record["creative_schema"] = creative ? "CREATIVE_SCRIPT_V7" : "LEGACY_SCRIPT_V1";
        record["requests"] = requests;
        record["outcome"] = outcome;
        record[tail_key] = tail;
        record["total_seconds"] = round3(monotonic_seconds() - started);
        record["request_count"] = request_sum(requests);
        _write_timing(ctx, GENERATION_TIMING_FILE, record);
    };

    const bool allow_narration = !_narration_forbidden(in.requirement);
    // Filled only after an answer has passed all steps of the loop, so a value here means a
    // checked document. An empty result after the loop means that both attempts failed.
    std::optional<Json> result;
    std::string last_error;
    // At most two attempts: the first with the plain prompt, the second only if the first answer
    // could not be used. Success on the first sets result and ends the loop before a second
    // request is sent.
    for (int attempt = 0; attempt < 2 && !result; ++attempt) {
        // The repair note is added to the original prompt, so the model sees the full task again
        // plus the reason for the failure. last_error is always set at this point, because the
        // second round is reached only through one of the catch blocks.
        const std::string prompt =
            attempt == 0 ? user_prompt : user_prompt + _structure_repair_note(last_error, in.requirement);
        try {
            const Json answer = _run_generation_request(*client, system_prompt, prompt,
                                                        attempt == 0 ? GENERATE_FIRST : GENERATE_REPAIR,
                                                        status_callback, requests);
            // A creative answer holds only part of a script; the compiler completes it with the
            // seed, the previous ledger and the source. A legacy answer already has the saved
            // shape and goes straight on to normalising.
            const Json compiled =
                creative
                    ? CreativeScriptCompiler::complete(answer, prep.seed, in.previous_ledger, in.source_text)
                    : answer;
            Json document = _normalize_result_shape(compiled, in.plan);
            // Works on the document by reference, and the same object is saved afterwards.
            // Normalising has to come first, so that the check meets the expected shape.
            _validate_and_check(document, in.source_text, prep.reference_seconds, prep.min_duration,
                                prep.max_duration, allow_narration);
            result = std::move(document);
        } catch (const ValueError& error) {
            // ValueError and JSON errors mean that the answer was unusable, and they lead to the
            // repair round. An exception of another type leaves the method at once, without a
            // second request.
            last_error = error.what();
        } catch (const Json::exception& error) {
            last_error = error.what();
        }
    }
    if (!result) {
        // The log is written before the throw, since the method ends here. The log gets at most
        // 500 characters of the error; the exception carries it in full.
        finish_timing("failed", "error", text::left(last_error, 500));
        throw ValueError("剧本结构连续两次未通过检查：" + last_error);
    }
    // The duration is taken from the checked document, not from the reference length in the plan.
    // The cast cuts off the fraction: 95.8 becomes 95.
    const int duration =
        static_cast<int>(script_rules::number_of(member(*result, "estimated_duration_seconds")));
    db::EpisodeScriptRevision revision =
        _save(ctx, in.plan, model, rule_version, duration, profile.id, *result);
    // Written only after _save has returned, so the outcome "saved" is not logged for a script
    // that could not be stored. The risk level comes from the stored revision.
    finish_timing("saved", "risk_level", revision.risk_level);
    return revision;
}

// ---- optimisation ------------------------------------------------------------------------------

db::EpisodeScriptRevision EpisodeScriptService::optimize_episode(
    const ProjectContext& ctx, int episode_index, const std::string& api_key, const std::string& model,
    const std::string& provider, const ScriptStatusCallback& status_callback, CancelFlag stop,
    const Json& optimization_guidance, const ScriptSeriesInputs* series) const {
    if (!is_supported_model(provider, model)) {
        throw ValueError("不支持的智能引擎服务或模型。");
    }
    const db::StoryContextProfile profile =
        series != nullptr ? series->story_context()
                          : prepare_story_context(ctx, api_key, model, provider, status_callback, stop);
    // Drafts of the previous episode are accepted, so optimisation also works while the earlier
    // episode is still waiting for approval.
    const EpisodeInputs in = _load_inputs(ctx, episode_index, true);
    const auto latest = get_latest(ctx, in.plan.id);
    if (!latest) {
        throw ValueError("本集尚未生成，请先生成完整剧本。");
    }
    // This status means that the plan changed after the script was written. Optimisation keeps the
    // existing events and boundaries, so it would carry the old ones forward; only a new
    // generation follows the new plan.
    if (latest->human_review_status == "NEEDS_REVISION") {
        throw ValueError("分集规划已经更新，请重新生成本集，不能优化旧边界剧本。");
    }
    // The stored version in answer form. It serves twice: as the basis for the current score and
    // as the script that the model is asked to improve.
    const Json payload = _revision_payload(*latest);
    const std::vector<std::string> current_issues =
        _string_list(json_text::loads_or(latest->issues_json, Json::array()));
    const bool guided = !is_blank_guidance(optimization_guidance);
    const Json guidance = guided ? optimization_guidance : Json::object();
    // A green script without issues offers nothing to improve, so the request is refused before it
    // costs anything. Guidance from the user is reason enough to go on.
    if (latest->risk_level == "GREEN" && current_issues.empty() && !guided) {
        throw ValueError("本集已经通过自动检查，无需再次优化。");
    }
    const std::string rule_version = pinned_rule_version(ctx);
    const EpisodePlanPrep prep = prepare_episode(profile, in, ctx, series);
    // The bar that a new version has to clear. It is calculated from the stored version before the
    // first request and does not change during the loop.
    const std::array<int, 4> current = _quality_score(payload);

    const std::string started_at = iso_utc(utcnow());
    const double started = monotonic_seconds();
    Json requests = Json::array();
    // Counterpart of finish_timing for the optimisation log. The error field is added only when
    // there is one, so a saved run has no such key.
    auto write_record = [&](const std::string& outcome, const std::optional<std::string>& error) {
        Json record = Json::object();
        record["started_at"] = started_at;
        record["episode_index"] = episode_index;
        record["mode"] = "full";
        record["fallback_used"] = false;
        record["requests"] = requests;
        record["outcome"] = outcome;
        if (error) {
            record["error"] = text::left(*error, 500);
        }
        record["total_seconds"] = round3(monotonic_seconds() - started);
        record["request_count"] = request_sum(requests);
        _write_timing(ctx, OPTIMIZATION_TIMING_FILE, record);
    };
    // With guidance, an equally good version is acceptable because the user asked for a change,
    // not for a better score. Risk, issue count and scenes with several places must each not rise;
    // advisories (index 2) are ignored. From {1,2,1,0}, a result of {1,2,2,0} passes here although
    // the plain comparison rejects it.
    auto no_worse_under_guidance = [&](const std::array<int, 4>& score) {
        return guided && score[0] <= current[0] && score[1] <= current[1] && score[3] <= current[3];
    };

    // From here on, each standard exception is logged as a failed run and then passed on. The
    // refusals above lie outside the block and leave no log line.
    try {
        // Joins the texts that this optimisation deals with, so the story context can be selected
        // by relevance to them. A null ledger is written as an empty object.
        const std::string relevance =
            text::join({in.source_text, in.neighbor_context, json_text::dumps(payload),
                        json_text::dumps(in.previous_ledger.is_null() ? Json::object() : in.previous_ledger)},
                       "\n");
        const Json story_context =
            StoryContextService::optimization_context_for_episode(profile, in.plan, relevance);
        const std::string rule_text = pinned_rule_text(ctx);
        // Unlike generation, both limits are left to the client's defaults. The creative schema is
        // fixed here, since each answer goes through the compiler and needs the seed.
        auto client = make_client(ScriptClientRequest{provider, api_key, model, CREATIVE_SCRIPT_SCHEMA,
                                                      status_callback, stop, std::nullopt, std::nullopt});
        const std::string system_prompt = _optimization_system_prompt(rule_text);
        const std::string user_prompt = _optimization_prompt(
            ctx, in.plan, in.requirement, in.source_text, in.neighbor_context, in.previous_ledger,
            story_context, payload, current_issues, prep.beat_sheet, guidance, &prep.seed);
        const bool allow_narration = !_narration_forbidden(in.requirement);

        // Holds the best checked answer so far. Until it is set, best_score has no meaning, which
        // is why the comparison in the loop tests best first.
        std::optional<Json> best;
        std::array<int, 4> best_score{};
        std::string last_error;
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The second prompt names the remaining issues only if the first round gave a usable
            // script. If the first answer failed its checks, the same prompt is sent again without
            // a note.
            const std::string prompt =
                attempt == 1 && best
                    ? user_prompt +
                          _second_attempt_note(_string_list(member(member(*best, "self_check"), "issues")))
                    : user_prompt;
            try {
                const Json answer = _run_optimization_request(*client, system_prompt, prompt, OPTIMIZE_LABEL,
                                                              status_callback, requests);
                // Measures the local work after the answer: completing, normalising, cleaning and
                // checking. The time is added to the request's record only if all of these steps
                // succeed.
                const double checking = monotonic_seconds();
                Json document = _normalize_result_shape(
                    CreativeScriptCompiler::complete(answer, prep.seed, in.previous_ledger, in.source_text),
                    in.plan);
                // Must run before the check. The old advisories are removed first, and the check
                // then judges the new text; in the reverse order, advisories found by the check
                // itself would be deleted.
                _clear_stale_local_advisories(document);
                _validate_and_check(document, in.source_text, prep.reference_seconds, prep.min_duration,
                                    prep.max_duration, allow_narration);
                requests.back()["validation_seconds"] = round3(monotonic_seconds() - checking);
                const std::array<int, 4> score = _quality_score(document);
                // Ends the loop early only for a green result that also beats the current version
                // or satisfies the guidance rule. A better result that is still yellow is kept,
                // but a second attempt is made. The value is computed before the document is moved
                // below.
                const bool ends =
                    risk_of(document) == "GREEN" && (score < current || no_worse_under_guidance(score));
                // Strictly smaller, so on a tie the earlier answer stays. With scores {1,1,0,0}
                // and then {1,1,1,0}, the first is kept, since the second has more advisories.
                if (!best || score < best_score) {
                    best = std::move(document);
                    best_score = score;
                }
                if (ends) {
                    break;
                }
            } catch (const ValueError& error) {
                // A failed second attempt does not discard a usable first one: best stays as it is
                // and is judged after the loop.
                last_error = error.what();
            } catch (const Json::exception& error) {
                last_error = error.what();
            }
        }
        if (!best) {
            throw ValueError("AI智能引擎优化结果未通过结构检查：" + last_error);
        }
        // Final decision against the stored version. The best of two answers may still be worse
        // than the current script, and in that case nothing is saved. For example, {1,3,0,0}
        // against a current {1,2,1,0} fails because the issue count decides before the advisories.
        if (!(best_score < current || no_worse_under_guidance(best_score))) {
            throw ValueError("本次AI智能引擎结果没有比当前版本更好，系统已保留原版，请稍后重试。");
        }
        notify(status_callback, "完整优化校验完成，正在保存新版本……");
        const int duration =
            static_cast<int>(script_rules::number_of(member(*best, "estimated_duration_seconds")));
        // Stores the result through the same _save as generation. An exception here also reaches
        // the catch block below and is logged as failed.
        db::EpisodeScriptRevision revision =
            _save(ctx, in.plan, model, rule_version, duration, profile.id, *best);
        write_record("saved", std::nullopt);
        return revision;
    } catch (const std::exception& error) {
        // Copies the message into the log and rethrows the original exception, so the caller still
        // sees its concrete type.
        write_record("failed", std::string(error.what()));
        throw;
    }
}

// ---- the parts' operations --------------------------------------------------------------------

Json EpisodeScriptService::_normalize_result_shape(const Json& result, const db::EpisodePlan& episode) {
    // Both pipelines pass through here before checking, so the later steps read one document shape
    // whichever schema the answer followed.
    return ScriptAnswerReader::_normalize_result_shape(result, episode);
}

Json& EpisodeScriptService::_validate_and_check(Json& result, const std::string& source_text,
                                                int reference_seconds, int min_duration, int max_duration,
                                                bool allow_narration) {
    // Takes the document by reference and returns a reference, which must not outlive the document
    // passed in. The pipeline ignores the return value and goes on using its own object.
    return ScriptChecks::_validate_and_check(result, source_text, reference_seconds, min_duration,
                                             max_duration, allow_narration);
}

Json EpisodeScriptService::_split_labeled_dialogue(const Json& line) {
    return ScriptAnswerReader::_split_labeled_dialogue(line);
}

std::string EpisodeScriptService::_derive_scene_purpose(const Json& scene, int scene_index) {
    return ScriptAnswerReader::_derive_scene_purpose(scene, scene_index);
}

int EpisodeScriptService::_episode_duration(const db::EpisodePlan& episode,
                                            const db::Requirement& requirement) {
    // Gives the reference length that prepare_episode puts into the seed as target_seconds and
    // that the check receives as reference_seconds.
    return ScriptDurationModel::_episode_duration(episode, requirement);
}

std::pair<int, int> EpisodeScriptService::_duration_bounds(const db::Requirement& requirement,
                                                           const db::EpisodePlan* episode) {
    // The episode is passed as a pointer, unlike in _episode_duration; prepare_episode passes the
    // address of the loaded plan.
    return ScriptDurationModel::_duration_bounds(requirement, episode);
}

std::pair<int, int> EpisodeScriptService::_spoken_bounds(int min_duration, int max_duration) {
    return ScriptDurationModel::_spoken_bounds(min_duration, max_duration);
}

std::pair<int, int> EpisodeScriptService::_capacity_spoken_bounds(const EpisodeSeedV3* contract,
                                                                  int min_duration, int max_duration) {
    return ScriptDurationModel::_capacity_spoken_bounds(contract, min_duration, max_duration);
}

int EpisodeScriptService::_estimate_duration_seconds(int spoken_chars, double action_seconds, int scene_count,
                                                     int spoken_turns) {
    return ScriptDurationModel::_estimate_duration_seconds(spoken_chars, action_seconds, scene_count,
                                                           spoken_turns);
}

double EpisodeScriptService::_raw_performance_seconds(int spoken_chars, double action_seconds,
                                                      int scene_count, int spoken_turns) {
    return ScriptDurationModel::_raw_performance_seconds(spoken_chars, action_seconds, scene_count,
                                                         spoken_turns);
}

double EpisodeScriptService::_action_performance_seconds(const std::string& content) {
    return ScriptDurationModel::_action_performance_seconds(content);
}

bool EpisodeScriptService::_is_duration_only_issue(const std::string& text) {
    return ScriptChecks::_is_duration_only_issue(text);
}

bool EpisodeScriptService::_is_major_quality_issue(const std::string& text) {
    return ScriptChecks::_is_major_quality_issue(text);
}

bool EpisodeScriptService::_has_multiple_physical_locations(const std::string& location) {
    // Also feeds the last element of _quality_score, so a change to this rule shifts how old and
    // new versions compare, not only which advisories appear.
    return ScriptChecks::_has_multiple_physical_locations(location);
}

bool EpisodeScriptService::_has_dangling_intro(const std::string& text) {
    return ScriptChecks::_has_dangling_intro(text);
}

bool EpisodeScriptService::_is_remote_character_label(const std::string& speaker) {
    return ScriptAnswerReader::_is_remote_character_label(speaker);
}

bool EpisodeScriptService::_is_traceable_evidence(const std::string& evidence,
                                                  const std::string& source_text) {
    return ScriptChecks::_is_traceable_evidence(evidence, source_text);
}

std::string EpisodeScriptService::_normalize_quote(const std::string& text) {
    return ScriptChecks::_normalize_quote(text);
}

std::vector<std::string> EpisodeScriptService::_string_list(const Json& value) {
    // Turns a JSON list into texts for scoring, for cleaning the advisories and for the issue
    // lists in the prompts. These places must read issues in the same way, or their counts would
    // not match.
    return ScriptAnswerReader::_string_list(value);
}

std::string EpisodeScriptService::_clean_episode_title(const std::string& title, int episode_index) {
    return ScriptAnswerReader::_clean_episode_title(title, episode_index);
}

Json EpisodeScriptService::_first_value(const Json& mapping, std::initializer_list<const char*> keys,
                                        const Json& default_value) {
    return ScriptAnswerReader::_first_value(mapping, keys, default_value);
}

Json EpisodeScriptService::_build_episode_beat_sheet(const db::EpisodePlan& plan,
                                                     const std::string& source_text, const Json& blueprint) {
    return EpisodeBeatSheet::_build_episode_beat_sheet(plan, source_text, blueprint);
}

std::set<std::string> EpisodeScriptService::_year_anchors(const std::string& text) {
    return EpisodeBeatSheet::_year_anchors(text);
}

std::set<std::string> EpisodeScriptService::_year_anchors(const Json& value) {
    return EpisodeBeatSheet::_year_anchors(value);
}

SanitizedPlanningNotes
EpisodeScriptService::_sanitize_planning_notes_for_authorized_source(const Json& planning_notes,
                                                                     const std::string& source_text) {
    // prepare_episode calls the same EpisodeBeatSheet function directly, so a change made only in
    // this forwarding method would not affect the pipeline.
    return EpisodeBeatSheet::_sanitize_planning_notes_for_authorized_source(planning_notes, source_text);
}

std::string EpisodeScriptService::_narration_contract(const db::Requirement& requirement) {
    return ScriptPrompts::_narration_contract(requirement);
}

bool EpisodeScriptService::_narration_forbidden(const db::Requirement& requirement) {
    // The pipeline negates the answer and hands it to the check as allow_narration, so the ban
    // follows from the customer's requirement and not from the model's answer.
    return ScriptPrompts::_narration_forbidden(requirement);
}

std::string EpisodeScriptService::_creative_system_prompt(const std::string& rule_text) {
    return ScriptPrompts::_creative_system_prompt(rule_text);
}

std::string EpisodeScriptService::_system_prompt(const std::string& rule_text) {
    return ScriptPrompts::_system_prompt(rule_text);
}

std::string EpisodeScriptService::_optimization_system_prompt(const std::string& rule_text) {
    return ScriptPrompts::_optimization_system_prompt(rule_text);
}

std::string EpisodeScriptService::_user_prompt(const ProjectContext& project, const db::EpisodePlan& plan,
                                               const db::Requirement& requirement,
                                               const std::string& source_text,
                                               const std::string& neighbor_context,
                                               const db::EpisodeAiAnalysis* analysis,
                                               const Json& previous_ledger, const Json& story_context,
                                               const Json& beat_sheet, const EpisodeSeedV3* seed) {
    // Prompt of the legacy pipeline. generate_episode passes a null seed here and may pass a null
    // analysis.
    return ScriptPrompts::_user_prompt(project, plan, requirement, source_text, neighbor_context, analysis,
                                       previous_ledger, story_context, beat_sheet, seed);
}

std::string EpisodeScriptService::_creative_user_prompt(
    const ProjectContext& project, const db::Requirement& requirement, const std::string& source_text,
    const std::string& neighbor_context, const Json& story_context, const EpisodeSeedV3& seed) {
    // Takes the seed by reference because the creative pipeline cannot work without one: the
    // compiler later completes the answer from the same seed.
    return ScriptPrompts::_creative_user_prompt(project, requirement, source_text, neighbor_context,
                                                story_context, seed);
}

std::string EpisodeScriptService::_optimization_prompt(
    const ProjectContext& project, const db::EpisodePlan& plan, const db::Requirement& requirement,
    const std::string& source_text, const std::string& neighbor_context, const Json& previous_ledger,
    const Json& story_context, const Json& current_payload, const std::vector<std::string>& current_issues,
    const Json& beat_sheet, const Json& guidance, const EpisodeSeedV3* seed) {
    // Receives the current script and its known issues along with the source, so the model revises
    // an existing text. An empty guidance object stands for "no guidance".
    return ScriptPrompts::_optimization_prompt(project, plan, requirement, source_text, neighbor_context,
                                               previous_ledger, story_context, current_payload,
                                               current_issues, beat_sheet, guidance, seed);
}

std::string EpisodeScriptService::_structure_repair_note(const std::string& failure_text,
                                                         const db::Requirement& requirement) {
    // Used only by the second generation attempt; it turns the failure text of the first attempt
    // into an addition to the prompt.
    return ScriptPrompts::_structure_repair_note(failure_text, requirement);
}

std::string EpisodeScriptService::_second_attempt_note(const std::vector<std::string>& best_issues) {
    // Used only by the second optimisation attempt, with the issues that the best script so far
    // still has.
    return ScriptPrompts::_second_attempt_note(best_issues);
}

std::vector<ScriptWorkspaceItem> EpisodeScriptService::list_latest(const ProjectContext& ctx) const {
    // The store is created for this one call and dropped afterwards. The service keeps no script
    // state of its own between calls; what must last is in the project named by ctx.
    return ScriptRevisionStore().list_latest(ctx);
}

std::optional<db::EpisodeScriptRevision>
EpisodeScriptService::get_latest(const ProjectContext& ctx, const std::string& episode_plan_id) const {
    // optimize_episode relies on this call to find the version it improves; an empty result means
    // that the episode has no script yet.
    return ScriptRevisionStore().get_latest(ctx, episode_plan_id);
}

db::EpisodeScriptRevision EpisodeScriptService::approve(const ProjectContext& ctx,
                                                        const std::string& revision_id) const {
    return ScriptRevisionStore().approve(ctx, revision_id);
}

db::EpisodeScriptRevision EpisodeScriptService::mark_needs_revision(const ProjectContext& ctx,
                                                                    const std::string& revision_id) const {
    return ScriptRevisionStore().mark_needs_revision(ctx, revision_id);
}

db::EpisodeScriptRevision EpisodeScriptService::save_manual_text(const ProjectContext& ctx,
                                                                 const std::string& revision_id,
                                                                 const std::string& full_script_text) const {
    return ScriptRevisionStore().save_manual_text(ctx, revision_id, full_script_text);
}

db::EpisodeScriptRevision
EpisodeScriptService::save_manual_version(const ProjectContext& ctx, const std::string& revision_id,
                                          const std::string& full_script_text) const {
    return ScriptRevisionStore().save_manual_version(ctx, revision_id, full_script_text);
}

std::vector<db::EpisodeScriptRevision>
EpisodeScriptService::import_existing_script_file(const ProjectContext& ctx,
                                                  const std::filesystem::path& file_path,
                                                  std::optional<int> fallback_episode_index) const {
    return ScriptRevisionStore().import_existing_script_file(ctx, file_path, fallback_episode_index);
}

std::vector<db::EpisodeScriptRevision>
EpisodeScriptService::import_existing_scripts(const ProjectContext& ctx, const std::string& text,
                                              const std::string& source_name,
                                              std::optional<int> fallback_episode_index) const {
    return ScriptRevisionStore().import_existing_scripts(ctx, text, source_name, fallback_episode_index);
}

bool EpisodeScriptService::is_manual_import(const db::EpisodeScriptRevision* revision) {
    return ScriptRevisionStore::is_manual_import(revision);
}

ScriptReviewFields EpisodeScriptService::review_fields(const db::EpisodeScriptRevision& revision) {
    return ScriptRevisionStore::review_fields(revision);
}

std::optional<std::string> EpisodeScriptService::retryable_failure(const db::EpisodePlan& plan) {
    return ScriptRevisionStore::retryable_failure(plan);
}

int EpisodeScriptService::approve_all_safe(const ProjectContext& ctx) const {
    return ScriptRevisionStore().approve_all_safe(ctx);
}

db::StoryDossierRevision EpisodeScriptService::publish_approved_adaptation(const ProjectContext& ctx) const {
    // Publishing goes through the long-lived publisher_, which was given the dossier service in
    // the constructor, so a dossier set through the options takes effect here.
    return publisher_.publish_approved_adaptation(ctx);
}

std::optional<StoryboardRestart>
EpisodeScriptService::storyboard_work_replaced_by_publishing(const ProjectContext& ctx) const {
    // Asks the same publisher that carries out the publishing, so the preview and the action rest
    // on one object and one dossier service.
    return publisher_.storyboard_work_replaced_by_publishing(ctx);
}

std::vector<EpisodePlanImbalance>
EpisodeScriptService::detect_episode_plan_imbalance(const ProjectContext& ctx) const {
    return ScriptRevisionStore().detect_episode_plan_imbalance(ctx);
}

int EpisodeScriptService::recalibrate_saved_evidence_checks(const ProjectContext& ctx) const {
    return ScriptRevisionStore().recalibrate_saved_evidence_checks(ctx);
}

int EpisodeScriptService::recalibrate_saved_quality_advisories(const ProjectContext& ctx) const {
    return ScriptRevisionStore().recalibrate_saved_quality_advisories(ctx);
}

void EpisodeScriptService::record_generation_failure(const ProjectContext& ctx, int episode_index,
                                                     const std::string& message) const {
    return ScriptRevisionStore().record_generation_failure(ctx, episode_index, message);
}

db::EpisodeScriptRevision
EpisodeScriptService::_save(const ProjectContext& ctx, const db::EpisodePlan& episode,
                            const std::string& model, const std::string& rule_version, int duration_seconds,
                            const std::string& story_context_profile_id, const Json& result) const {
    // Common end of generation and optimisation. Both pass the rule version and profile id of
    // their run, which ties the stored script to the rules and the story context it was made with.
    return ScriptRevisionStore()._save(ctx, episode, model, rule_version, duration_seconds,
                                       story_context_profile_id, result);
}

std::string EpisodeScriptService::_render_script(int episode_index, const Json& result) {
    return ScriptRevisionStore::_render_script(episode_index, result);
}

db::EpisodeScriptRevision EpisodeScriptService::_get_revision(db::Connection& conn,
                                                              const std::string& project_id,
                                                              const std::string& revision_id) {
    // Works on the caller's connection, so the lookup takes part in whatever transaction is
    // already open there.
    return ScriptRevisionStore::_get_revision(conn, project_id, revision_id);
}

std::map<int, std::string> EpisodeScriptService::_split_imported_scripts(const std::string& text) {
    return ScriptRevisionStore::_split_imported_scripts(text);
}

std::string EpisodeScriptService::_slice_source(const std::vector<db::SourceChapter>& chapters,
                                                const db::EpisodePlan& plan) {
    // _load_inputs uses this to cut the episode's authorised text from the ordered chapters. The
    // same text then serves the prompts, the compiler and the checks, so evidence is looked up in
    // exactly what the model was given as source.
    return ScriptRevisionStore::_slice_source(chapters, plan);
}

} // namespace zorvan
