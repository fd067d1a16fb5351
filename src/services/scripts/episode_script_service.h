#pragma once

#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/json.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/scripts/episode_seed.h"
#include "services/storyboard/workspace/storyboard_work_summary.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

class RulePackService;
class StoryContextService;
class StoryDossierService;

// One row of the step-5 table: an episode plan, its newest script version and that version's
// story-context profile.
struct ScriptWorkspaceItem {
    db::EpisodePlan episode;
    std::optional<db::EpisodeScriptRevision> script;
    std::optional<std::string> context_profile_id;
};

// A hand edit named a script version that is no longer the newest of its episode.
class NewerScriptVersionError : public ValueError {
public:
    using ValueError::ValueError;
};

// One entry of a script's adaptation notes; a note that is not a mapping gives empty fields.
struct ScriptAdaptationChange {
    std::string type;
    std::string source;
    std::string adaptation;
    std::string reason;
};

// What the step-5 review panes show of one script version, read from its stored columns: lists hold
// each entry's text (a string as it is, any other non-null value as JSON text).
struct ScriptReviewFields {
    std::vector<std::string> issues;
    std::vector<std::string> auto_fixes;
    std::vector<std::string> source_evidence;
    std::vector<ScriptAdaptationChange> adaptation_changes;
    std::string end_state;          // the continuity ledger as indented JSON text ("{}" when unreadable)
    std::optional<int> scene_count; // nothing when the scenes are unreadable
};

// Neighbouring episodes whose length problem lies in the step-4 plan rather than in the scripts.
// What publishing changed scripts does to step 7's storyboards: the saved episodes whose approved script
// changed or is gone start again; the others carry over with their units, prompt edits, bindings and
// confirmation.
struct StoryboardRestart {
    std::vector<long long> restarted; // episode indices, ascending
    std::vector<long long> kept;
    StoryboardWorkSummary lost; // the user's work that starting them again sets aside
};

struct EpisodePlanImbalance {
    int overloaded_episode = 0;
    int underfilled_episode = 0;
    int overloaded_chars = 0;
    int underfilled_chars = 0;
    int recommended_min = 0;
    int recommended_max = 0;
};

// What one generation or optimisation reads from the project before it builds its prompts.
struct EpisodeInputs {
    db::EpisodePlan plan;
    db::Requirement requirement;
    std::string source_text;
    std::string neighbor_context;
    std::optional<db::EpisodeAiAnalysis> analysis;
    Json previous_ledger; // null when there is none
};

// The part of a text client that the script pipeline uses.
class ScriptTextClient {
public:
    virtual ~ScriptTextClient() = default;
    virtual Json generate(const std::string& system_prompt, const std::string& user_prompt) = 0;
    // Requests sent so far.
    virtual int request_count() const = 0;
    // The latest per-request metrics as a mapping, or null before the first request.
    virtual Json last_request_metrics() const = 0;
};

// How the pipeline wants one client built.
struct ScriptClientRequest {
    std::string provider;
    std::string api_key;
    std::string model;
    Json schema;
    std::function<void(const std::string&)> status_callback;
    CancelFlag cancel_event;
    std::optional<int> structure_attempts;    // the client's default when absent
    std::optional<int> max_completion_tokens; // the client's default when absent
};

using ScriptClientFactory = std::function<std::unique_ptr<ScriptTextClient>(const ScriptClientRequest&)>;

// The system's text-model client, configured as the pipeline asks (no fallback, streaming on).
std::unique_ptr<ScriptTextClient> make_script_client(const ScriptClientRequest& request);

using ScriptStatusCallback = std::function<void(const std::string&)>;

// Planning notes cleaned of must-keep clauses that name a year the episode's source does not name.
struct SanitizedPlanningNotes {
    Json notes = Json::object();
    std::vector<std::string> quarantined;
};

// Step 5: episode scripts. The static rules are pure local code (no model, no database): the answer
// shapes, the tolerant reader and strict check, the duration model, the beat sheet and the prompts. The
// instance operations keep the script versions (review, import, publishing) and run the generation
// pipeline; an instance holds only its collaborators and may serve several pool threads at once.
class EpisodeScriptService {
public:
    // The collaborators and clocks of the pipeline; every member has a production default.
    struct Options {
        std::shared_ptr<RulePackService> rule_packs; // built on first use when absent
        std::shared_ptr<StoryDossierService> dossier;
        std::shared_ptr<StoryContextService> story_context;
        ScriptClientFactory client_factory; // make_script_client when absent
        // The wait for a story archive that another request is building.
        std::chrono::milliseconds context_wait{300000};
        std::chrono::milliseconds context_poll{500};
        std::function<void(std::chrono::milliseconds)> sleep; // std::this_thread::sleep_for when absent
    };

    EpisodeScriptService();
    explicit EpisodeScriptService(Options options);
    virtual ~EpisodeScriptService() = default;
    EpisodeScriptService(const EpisodeScriptService&) = delete;
    EpisodeScriptService& operator=(const EpisodeScriptService&) = delete;

    // ---- constants ----------------------------------------------------------------------------
    static constexpr const char* RULE_PACK_ID = "novel_to_manga_self_check";
    static constexpr const char* MANUAL_IMPORT_RULE_PACK_ID = "manual_script_import";
    static constexpr const char* MANUAL_IMPORT_ISSUE =
        "客户导入剧本尚未经过AI智能引擎深度自检，可直接人工确认或按需智能优化。";
    static constexpr const char* PIPELINE_ENV = "PELMORA_SCRIPT_PIPELINE";
    static constexpr const char* GENERATION_TIMING_FILE = "script_generation_timing.jsonl";
    static constexpr const char* OPTIMIZATION_TIMING_FILE = "script_optimization_timing.jsonl";
    // The largest script file the import reads.
    static constexpr std::uintmax_t MAX_IMPORT_FILE_BYTES = 20ull * 1024 * 1024;
    static constexpr const char* EVIDENCE_ISSUE = "原文证据无法在本集授权原文中追溯。";
    static constexpr const char* MIXED_PHYSICAL_LOCATION_ISSUE =
        "单个剧本场景包含多个物理地点，建议拆成独立场景后再制作。";
    static constexpr const char* DEFAULT_EVIDENCE_QUESTION =
        "本集存在重大改编或证据问题，是否重新生成并收紧原文约束？";
    // Whitespace-free text ending in a word that introduces speech or writing, then a colon.
    static constexpr const char* DANGLING_INTRO_PATTERN =
        "(?:说|问|回答|写|写着|写道|显示|内容|消息|短信|信上|屏幕上|只有)[^。！？!?；;]{0,18}[：:]$";
    static constexpr const char* OPTIMIZATION_NOTE =
        "你现在执行的是剧本定向优化，不是从零改写。必须保留核心事件、人物关系、原文事实和结尾衔接，只修正明确"
        "列"
        "出的问题。优化后仍须输出完整JSON剧本以及director_report，供本地程序重新核对节拍覆盖和事实。";

    static const std::vector<std::string> LOCAL_ADVISORY_ISSUES;
    static const std::vector<std::string> MAJOR_ISSUE_SUBJECTS;
    static const std::vector<std::string> MAJOR_ISSUE_ACTIONS;
    static const std::vector<std::string> DURATION_MARKERS;
    static const std::map<std::string, int> RISK_RANK;
    // Answer schemas: the saved script shape and the creative answer with its director report.
    static const Json SCRIPT_SCHEMA;
    static const Json CREATIVE_SCRIPT_SCHEMA;

    // ---- reading and checking an answer -------------------------------------------------------
    // A new EpisodeScriptDocument read tolerantly from an answer; reads the episode's index and core
    // event. Fails with ValueError only.
    static Json _normalize_result_shape(const Json& result, const db::EpisodePlan& episode);
    // Checks a freshly normalised document in place, rewrites its self check, adds the three estimate
    // keys and returns the same mapping. Fails with ValueError only.
    static Json& _validate_and_check(Json& result, const std::string& source_text, int reference_seconds,
                                     int min_duration, int max_duration, bool allow_narration = true);

    // One DIALOGUE line split at speaker labels ("张三：…李四：…"); the line itself when nothing splits.
    static Json _split_labeled_dialogue(const Json& line);
    // "在{location}中推进：…" from the scene's location and lines.
    static std::string _derive_scene_purpose(const Json& scene, int scene_index);

    // ---- duration model -----------------------------------------------------------------------
    static int _episode_duration(const db::EpisodePlan& episode, const db::Requirement& requirement);
    static std::pair<int, int> _duration_bounds(const db::Requirement& requirement,
                                                const db::EpisodePlan* episode = nullptr);
    static std::pair<int, int> _spoken_bounds(int min_duration, int max_duration);
    // The contract's spoken_chars_min/max when usable, else the spoken bounds of the durations.
    static std::pair<int, int> _capacity_spoken_bounds(const EpisodeSeedV3* contract, int min_duration,
                                                       int max_duration);
    static int _estimate_duration_seconds(int spoken_chars, double action_seconds, int scene_count,
                                          int spoken_turns);
    static double _raw_performance_seconds(int spoken_chars, double action_seconds, int scene_count,
                                           int spoken_turns);
    static double _action_performance_seconds(const std::string& content);

    // ---- classifiers --------------------------------------------------------------------------
    static bool _is_duration_only_issue(const std::string& text);
    static bool _is_major_quality_issue(const std::string& text);
    static bool _has_multiple_physical_locations(const std::string& location);
    static bool _has_dangling_intro(const std::string& text);
    static bool _is_remote_character_label(const std::string& speaker);
    static bool _is_traceable_evidence(const std::string& evidence, const std::string& source_text);

    // ---- small rules --------------------------------------------------------------------------
    // Word characters only, lower-cased: the comparison key of quotes.
    static std::string _normalize_quote(const std::string& text);
    // Loose list reading: a string is one item, other scalars their text, duplicates kept.
    static std::vector<std::string> _string_list(const Json& value);
    static std::string _clean_episode_title(const std::string& title, int episode_index);
    // The value of the first listed key present with a non-null value, else the default.
    static Json _first_value(const Json& mapping, std::initializer_list<const char*> keys,
                             const Json& default_value = nullptr);

    // ---- beat sheet and planning notes --------------------------------------------------------
    static Json _build_episode_beat_sheet(const db::EpisodePlan& plan, const std::string& source_text,
                                          const Json& blueprint = nullptr);
    // Years a text names explicitly ("1998", "一九九八年"), as four ASCII digits.
    static std::set<std::string> _year_anchors(const std::string& text);
    static std::set<std::string> _year_anchors(const Json& value);
    static SanitizedPlanningNotes
    _sanitize_planning_notes_for_authorized_source(const Json& planning_notes,
                                                   const std::string& source_text);

    // ---- prompts ------------------------------------------------------------------------------
    // The "【旁白硬约束】" paragraph when the client forbids narration, else "".
    static std::string _narration_contract(const db::Requirement& requirement);
    // True when the requirement's narration level is NONE.
    static bool _narration_forbidden(const db::Requirement& requirement);
    static std::string _creative_system_prompt(const std::string& rule_text);
    static std::string _system_prompt(const std::string& rule_text);
    // The creative system prompt followed by the optimisation note.
    static std::string _optimization_system_prompt(const std::string& rule_text);
    // The creative user prompt when a seed is given, else the legacy one.
    static std::string _user_prompt(const ProjectContext& project, const db::EpisodePlan& plan,
                                    const db::Requirement& requirement, const std::string& source_text,
                                    const std::string& neighbor_context,
                                    const db::EpisodeAiAnalysis* analysis, const Json& previous_ledger,
                                    const Json& story_context, const Json& beat_sheet,
                                    const EpisodeSeedV3* seed);
    static std::string _creative_user_prompt(const ProjectContext& project,
                                             const db::Requirement& requirement,
                                             const std::string& source_text,
                                             const std::string& neighbor_context, const Json& story_context,
                                             const EpisodeSeedV3& seed);
    static std::string _optimization_prompt(const ProjectContext& project, const db::EpisodePlan& plan,
                                            const db::Requirement& requirement,
                                            const std::string& source_text,
                                            const std::string& neighbor_context, const Json& previous_ledger,
                                            const Json& story_context, const Json& current_payload,
                                            const std::vector<std::string>& current_issues,
                                            const Json& beat_sheet, const Json& guidance,
                                            const EpisodeSeedV3* seed);
    // Appended to the user prompt of the second generation attempt.
    static std::string _structure_repair_note(const std::string& failure_text,
                                              const db::Requirement& requirement);
    // Appended to the user prompt of the second optimisation attempt.
    static std::string _second_attempt_note(const std::vector<std::string>& best_issues);

    // ---- versions, review, import and publishing -------------------------------------------------
    std::vector<ScriptWorkspaceItem> list_latest(const ProjectContext& ctx) const;
    std::optional<db::EpisodeScriptRevision> get_latest(const ProjectContext& ctx,
                                                        const std::string& episode_plan_id) const;
    db::EpisodeScriptRevision approve(const ProjectContext& ctx, const std::string& revision_id) const;
    db::EpisodeScriptRevision mark_needs_revision(const ProjectContext& ctx,
                                                  const std::string& revision_id) const;
    // The hand-edited text replaces the text of `revision_id`, the version it was typed on; refused
    // when a newer version of the episode exists (the text would otherwise land on a version the user
    // did not see).
    db::EpisodeScriptRevision save_manual_text(const ProjectContext& ctx, const std::string& revision_id,
                                               const std::string& full_script_text) const;
    // The hand-edited text as a new version on top of `revision_id`, the newest version, which stays in
    // the history as it is (with its context link copied, so that the new version can be approved);
    // refused like save_manual_text when a still newer version exists or the episode awaits a redo.
    db::EpisodeScriptRevision save_manual_version(const ProjectContext& ctx, const std::string& revision_id,
                                                  const std::string& full_script_text) const;
    std::vector<db::EpisodeScriptRevision>
    import_existing_script_file(const ProjectContext& ctx, const std::filesystem::path& file_path,
                                std::optional<int> fallback_episode_index = std::nullopt) const;
    std::vector<db::EpisodeScriptRevision>
    import_existing_scripts(const ProjectContext& ctx, const std::string& text,
                            const std::string& source_name = "已有剧本.txt",
                            std::optional<int> fallback_episode_index = std::nullopt) const;
    static bool is_manual_import(const db::EpisodeScriptRevision* revision);
    static ScriptReviewFields review_fields(const db::EpisodeScriptRevision& revision);
    // The message of the retryable failure that the last batch noted on the plan ("" when the note has
    // none), or nothing without such a note.
    static std::optional<std::string> retryable_failure(const db::EpisodePlan& plan);
    int approve_all_safe(const ProjectContext& ctx) const;
    db::StoryDossierRevision publish_approved_adaptation(const ProjectContext& ctx) const;
    // What publish_approved_adaptation would do to step 7's storyboards if called now: set only when the
    // approved scripts differ from those the storyboard workspace was made on and starting the changed
    // episodes again sets aside some of the user's work.
    std::optional<StoryboardRestart> storyboard_work_replaced_by_publishing(const ProjectContext& ctx) const;
    std::vector<EpisodePlanImbalance> detect_episode_plan_imbalance(const ProjectContext& ctx) const;
    int recalibrate_saved_evidence_checks(const ProjectContext& ctx) const;
    int recalibrate_saved_quality_advisories(const ProjectContext& ctx) const;
    virtual void record_generation_failure(const ProjectContext& ctx, int episode_index,
                                           const std::string& message) const;

    db::EpisodeScriptRevision _save(const ProjectContext& ctx, const db::EpisodePlan& episode,
                                    const std::string& model, const std::string& rule_version,
                                    int duration_seconds, const std::string& story_context_profile_id,
                                    const Json& result) const;
    static std::string _render_script(int episode_index, const Json& result);
    static db::EpisodeScriptRevision _get_revision(db::Connection& conn, const std::string& project_id,
                                                   const std::string& revision_id);
    // Sections of an imported text by episode number (the longest of each number).
    static std::map<int, std::string> _split_imported_scripts(const std::string& text);
    // The episode's source passage; offsets are clipped to their chapters.
    static std::string _slice_source(const std::vector<db::SourceChapter>& chapters,
                                     const db::EpisodePlan& plan);

    // ---- generation and optimisation -----------------------------------------------------------
    virtual db::StoryContextProfile
    prepare_story_context(const ProjectContext& ctx, const std::string& api_key, const std::string& model,
                          const std::string& provider, const ScriptStatusCallback& status_callback = {},
                          CancelFlag stop = {}) const;
    virtual db::EpisodeScriptRevision generate_episode(const ProjectContext& ctx, int episode_index,
                                                       const std::string& api_key, const std::string& model,
                                                       const std::string& provider,
                                                       bool use_draft_previous_ledger = true,
                                                       const ScriptStatusCallback& status_callback = {},
                                                       CancelFlag stop = {}) const;
    virtual db::EpisodeScriptRevision optimize_episode(const ProjectContext& ctx, int episode_index,
                                                       const std::string& api_key, const std::string& model,
                                                       const std::string& provider,
                                                       const ScriptStatusCallback& status_callback = {},
                                                       CancelFlag stop = {},
                                                       const Json& optimization_guidance = nullptr) const;

    static std::array<int, 4> _quality_score(const Json& document);
    static Json _revision_payload(const db::EpisodeScriptRevision& revision);
    static void _clear_stale_local_advisories(Json& document);
    EpisodeInputs _load_inputs(const ProjectContext& ctx, int episode_index,
                               bool drafts_allowed = true) const;
    static std::string _neighbor_context(const std::vector<db::SourceChapter>& chapters,
                                         const db::EpisodePlan& plan, int window = 500);
    // Each returns the client's answer and appends its request record to `records` (also on failure).
    static Json _run_generation_request(ScriptTextClient& client, const std::string& system_prompt,
                                        const std::string& user_prompt, const std::string& label,
                                        const ScriptStatusCallback& status_callback, Json& records);
    static Json _run_optimization_request(ScriptTextClient& client, const std::string& system_prompt,
                                          const std::string& user_prompt, const std::string& label,
                                          const ScriptStatusCallback& status_callback, Json& records);
    static void _write_timing(const ProjectContext& ctx, const std::string& file_name, const Json& record);

private:
    // The project's pinned rule-pack version and text. Calls are serialised: the first use of a pack
    // writes the project's pin, which concurrent pool threads must not write at once.
    std::string pinned_rule_version(const ProjectContext& ctx) const;
    std::string pinned_rule_text(const ProjectContext& ctx) const;
    RulePackService& rule_packs() const;
    std::shared_ptr<StoryContextService> story_context() const { return story_context_; }
    std::unique_ptr<ScriptTextClient> make_client(const ScriptClientRequest& request) const;

    mutable std::mutex rule_packs_lock_;
    mutable std::shared_ptr<RulePackService> rule_packs_;
    std::shared_ptr<StoryDossierService> dossier_;
    std::shared_ptr<StoryContextService> story_context_;
    ScriptClientFactory client_factory_;
    std::chrono::milliseconds context_wait_;
    std::chrono::milliseconds context_poll_;
    std::function<void(std::chrono::milliseconds)> sleep_;

    static std::string _legacy_user_prompt(const ProjectContext& project, const db::EpisodePlan& plan,
                                           const db::Requirement& requirement, const std::string& source_text,
                                           const std::string& neighbor_context,
                                           const db::EpisodeAiAnalysis* analysis, const Json& previous_ledger,
                                           const Json& story_context, const Json& beat_sheet);
};

} // namespace zorvan
