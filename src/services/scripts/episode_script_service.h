/*
 * Declares one class through which a project's episode scripts are generated, checked, stored,
 * reviewed and published. Most of its static functions are forwarding points to helper classes, so
 * callers use a single name while the rules live elsewhere. The types suggest the path of one
 * generation: a plan and its inputs become prompt strings, a client turns these into a Json
 * answer, the answer is normalised, checked and scored, and a revision record comes back. Approval
 * and publishing are separate calls on stored revisions. Const methods can run on several threads
 * because the one lazily filled field has a mutex beside it.
 */
#pragma once

#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/json.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/scripts/episode_script_constants.h"
#include "services/scripts/episode_script_records.h"
#include "services/scripts/episode_seed.h"
#include "services/scripts/script_publisher.h"
#include "services/scripts/script_series_inputs.h"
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

// Forward declarations are enough for these three because this header only holds them in
// shared_ptr or refers to them by reference. A source file that constructs one or calls its
// methods has to include the full header.
class RulePackService;
class StoryContextService;
class StoryDossierService;

// Step 5: episode scripts. The static rules are pure local code (no model, no database): the answer
// shapes, the tolerant reader and strict check, the duration model, the beat sheet and the prompts. The
// instance operations keep the script versions (review, import, publishing) and run the generation
// pipeline; an instance holds only its collaborators and may serve several pool threads at once.
class EpisodeScriptService : public EpisodeScriptConstants {
public:
    // The collaborators and clocks of the pipeline; every member has a production default.
    struct Options {
        std::shared_ptr<RulePackService> rule_packs; // built on first use when absent
        std::shared_ptr<StoryDossierService> dossier;
        std::shared_ptr<StoryContextService> story_context;
        ScriptClientFactory client_factory; // make_script_client when absent
        // The wait for a story archive that another request is building.
        std::chrono::milliseconds context_wait{300000};
        // With the defaults, the 300000 ms wait has room for 600 intervals of 500 ms, five minutes
        // in total.
        std::chrono::milliseconds context_poll{500};
        // Replacing this lets a caller run the waiting code without real delays. One instance can
        // serve several threads, so the callable must tolerate being invoked from more than one at
        // a time.
        std::function<void(std::chrono::milliseconds)> sleep; // std::this_thread::sleep_for when absent
    };

    // A separate overload rather than a default argument on the next constructor: the default
    // member initializers of a nested struct are not usable until the enclosing class is complete,
    // so common compilers reject "Options options = {}" here.
    EpisodeScriptService();
    explicit EpisodeScriptService(Options options);
    // The class has virtual operations that subclasses may replace, so deleting through a base
    // pointer has to reach the derived destructor.
    virtual ~EpisodeScriptService() = default;
    // No move operations are declared either, and the mutex field could not be moved anyway. Share
    // an instance by reference or pointer.
    EpisodeScriptService(const EpisodeScriptService&) = delete;
    EpisodeScriptService& operator=(const EpisodeScriptService&) = delete;

    // ---- reading and checking an answer -------------------------------------------------------
    // Carried out by ScriptAnswerReader, which describes each.
    static Json _normalize_result_shape(const Json& result, const db::EpisodePlan& episode);
    // Carried out by ScriptChecks, which describes each.
    static Json& _validate_and_check(Json& result, const std::string& source_text, int reference_seconds,
                                     int min_duration, int max_duration, bool allow_narration = true);

    // Carried out by ScriptAnswerReader, which describes each.
    static Json _split_labeled_dialogue(const Json& line);
    static std::string _derive_scene_purpose(const Json& scene, int scene_index);

    // ---- duration model -----------------------------------------------------------------------
    // Carried out by ScriptDurationModel, which describes each.
    static int _episode_duration(const db::EpisodePlan& episode, const db::Requirement& requirement);
    // The episode is optional so that bounds can be asked for a requirement alone. Code behind
    // this has to handle the null default.
    static std::pair<int, int> _duration_bounds(const db::Requirement& requirement,
                                                const db::EpisodePlan* episode = nullptr);
    static std::pair<int, int> _spoken_bounds(int min_duration, int max_duration);
    // The contract is a pointer without a default, so each caller has to decide explicitly what to
    // pass, even when it has none.
    static std::pair<int, int> _capacity_spoken_bounds(const EpisodeSeedV3* contract, int min_duration,
                                                       int max_duration);
    // Three of the four arguments are int, and scene_count and spoken_turns stand side by side, so
    // swapped arguments compile without complaint and only the number comes out wrong.
    static int _estimate_duration_seconds(int spoken_chars, double action_seconds, int scene_count,
                                          int spoken_turns);
    // Takes the same inputs in the same order as _estimate_duration_seconds but returns a double,
    // so fractions of a second can survive here that the int result cannot carry.
    static double _raw_performance_seconds(int spoken_chars, double action_seconds, int scene_count,
                                           int spoken_turns);
    static double _action_performance_seconds(const std::string& content);

    // ---- classifiers --------------------------------------------------------------------------
    // Carried out by ScriptChecks, which describes each.
    static bool _is_duration_only_issue(const std::string& text);
    // The message text is the only input here and in _is_duration_only_issue, so rewording an
    // issue message can change how it is classified. Check both classifiers whenever such a text
    // is edited.
    static bool _is_major_quality_issue(const std::string& text);
    static bool _has_multiple_physical_locations(const std::string& location);
    static bool _has_dangling_intro(const std::string& text);
    // Carried out by ScriptAnswerReader, which describes each.
    static bool _is_remote_character_label(const std::string& speaker);
    // Carried out by ScriptChecks, which describes each.
    static bool _is_traceable_evidence(const std::string& evidence, const std::string& source_text);

    // ---- small rules --------------------------------------------------------------------------
    static std::string _normalize_quote(const std::string& text);
    // Carried out by ScriptAnswerReader, which describes each.
    static std::vector<std::string> _string_list(const Json& value);
    static std::string _clean_episode_title(const std::string& title, int episode_index);
    // Returns by value because an omitted default_value is a temporary that ends with the calling
    // expression; a returned reference to it would dangle. The key list is just as short-lived and
    // must not be kept.
    static Json _first_value(const Json& mapping, std::initializer_list<const char*> keys,
                             const Json& default_value = nullptr);

    // ---- beat sheet and planning notes --------------------------------------------------------
    // Carried out by EpisodeBeatSheet, which describes each.
    static Json _build_episode_beat_sheet(const db::EpisodePlan& plan, const std::string& source_text,
                                          const Json& blueprint = nullptr);
    // A std::string argument matches this overload exactly and never goes through a conversion to
    // Json. The set holds each anchor once, however often the text repeats it.
    static std::set<std::string> _year_anchors(const std::string& text);
    static std::set<std::string> _year_anchors(const Json& value);
    static SanitizedPlanningNotes
    _sanitize_planning_notes_for_authorized_source(const Json& planning_notes,
                                                   const std::string& source_text);

    // ---- prompts ------------------------------------------------------------------------------
    // Carried out by ScriptPrompts, which describes each.
    static std::string _narration_contract(const db::Requirement& requirement);
    static bool _narration_forbidden(const db::Requirement& requirement);
    static std::string _creative_system_prompt(const std::string& rule_text);
    static std::string _system_prompt(const std::string& rule_text);
    static std::string _optimization_system_prompt(const std::string& rule_text);
    // Three Json arguments stand in a row (previous_ledger, story_context, beat_sheet), so the
    // compiler cannot catch a wrong order. The analysis and the seed are pointers, which lets a
    // call express that there is none.
    static std::string _user_prompt(const ProjectContext& project, const db::EpisodePlan& plan,
                                    const db::Requirement& requirement, const std::string& source_text,
                                    const std::string& neighbor_context,
                                    const db::EpisodeAiAnalysis* analysis, const Json& previous_ledger,
                                    const Json& story_context, const Json& beat_sheet,
                                    const EpisodeSeedV3* seed);
    // The seed is a reference here, so this prompt cannot be built without one, unlike
    // _user_prompt and _optimization_prompt, which take a pointer.
    static std::string _creative_user_prompt(const ProjectContext& project,
                                             const db::Requirement& requirement,
                                             const std::string& source_text,
                                             const std::string& neighbor_context, const Json& story_context,
                                             const EpisodeSeedV3& seed);
    // Beyond what _user_prompt receives, this takes the existing script as current_payload, its
    // known issues and the guidance. Five of the arguments are Json, so keep to the declared order
    // when adding or moving one.
    static std::string _optimization_prompt(const ProjectContext& project, const db::EpisodePlan& plan,
                                            const db::Requirement& requirement,
                                            const std::string& source_text,
                                            const std::string& neighbor_context, const Json& previous_ledger,
                                            const Json& story_context, const Json& current_payload,
                                            const std::vector<std::string>& current_issues,
                                            const Json& beat_sheet, const Json& guidance,
                                            const EpisodeSeedV3* seed);
    static std::string _structure_repair_note(const std::string& failure_text,
                                              const db::Requirement& requirement);
    static std::string _second_attempt_note(const std::vector<std::string>& best_issues);

    // ---- versions, review, import and publishing -------------------------------------------------
    // Carried out by ScriptRevisionStore, which describes each.
    std::vector<ScriptWorkspaceItem> list_latest(const ProjectContext& ctx) const;
    // The optional makes a missing script an ordinary result that callers must test before use.
    std::optional<db::EpisodeScriptRevision> get_latest(const ProjectContext& ctx,
                                                        const std::string& episode_plan_id) const;
    // Const here speaks for the service object, which stores no revisions itself; the project's
    // stored data can still change. The returned record is a value, so later changes to the stored
    // revision do not show up in it.
    db::EpisodeScriptRevision approve(const ProjectContext& ctx, const std::string& revision_id) const;
    db::EpisodeScriptRevision mark_needs_revision(const ProjectContext& ctx,
                                                  const std::string& revision_id) const;
    db::EpisodeScriptRevision save_manual_text(const ProjectContext& ctx, const std::string& revision_id,
                                               const std::string& full_script_text) const;
    // Has exactly the same signature as save_manual_text, so calling one in place of the other
    // compiles.
    db::EpisodeScriptRevision save_manual_version(const ProjectContext& ctx, const std::string& revision_id,
                                                  const std::string& full_script_text) const;
    // One file can yield several revisions, hence the vector. Leaving out fallback_episode_index
    // passes nullopt, which is distinct from any real index, including 0.
    std::vector<db::EpisodeScriptRevision>
    import_existing_script_file(const ProjectContext& ctx, const std::filesystem::path& file_path,
                                std::optional<int> fallback_episode_index = std::nullopt) const;
    std::vector<db::EpisodeScriptRevision>
    import_existing_scripts(const ProjectContext& ctx, const std::string& text,
                            const std::string& source_name = "已有剧本.txt",
                            std::optional<int> fallback_episode_index = std::nullopt) const;
    // Carried out by ScriptRevisionStore, which describes each.
    static bool is_manual_import(const db::EpisodeScriptRevision* revision);
    static ScriptReviewFields review_fields(const db::EpisodeScriptRevision& revision);
    static std::optional<std::string> retryable_failure(const db::EpisodePlan& plan);
    int approve_all_safe(const ProjectContext& ctx) const;
    // Carried out by ScriptPublisher, which describes each.
    db::StoryDossierRevision publish_approved_adaptation(const ProjectContext& ctx) const;
    // publish_approved_adaptation returns only the dossier revision, so a caller that wants this
    // information has to ask for it with this separate call.
    std::optional<StoryboardRestart> storyboard_work_replaced_by_publishing(const ProjectContext& ctx) const;
    // Carried out by ScriptRevisionStore, which describes each.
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
    // Works on the caller's connection, so a lookup and a following change can share it. The
    // result is not optional, so unlike get_latest this cannot report a missing revision as an
    // empty value.
    static db::EpisodeScriptRevision _get_revision(db::Connection& conn, const std::string& project_id,
                                                   const std::string& revision_id);
    // The map iterates in ascending key order and holds one text per key, so two sections with the
    // same number cannot both have an entry.
    static std::map<int, std::string> _split_imported_scripts(const std::string& text);
    // Receives chapters that are already loaded and no connection, so the vector has to contain
    // every chapter the plan needs.
    static std::string _slice_source(const std::vector<db::SourceChapter>& chapters,
                                     const db::EpisodePlan& plan);

    // ---- generation and optimisation -----------------------------------------------------------
    virtual db::StoryContextProfile
    prepare_story_context(const ProjectContext& ctx, const std::string& api_key, const std::string& model,
                          const std::string& provider, const ScriptStatusCallback& status_callback = {},
                          CancelFlag stop = {}) const;
    // The API key arrives with each call and has no field in the class, so one instance can serve
    // calls with different keys. Default arguments of a virtual method come from the static type
    // of the object expression, so an override should repeat these values or calls through the
    // base will behave differently.
    virtual db::EpisodeScriptRevision
    generate_episode(const ProjectContext& ctx, int episode_index, const std::string& api_key,
                     const std::string& model, const std::string& provider,
                     bool use_draft_previous_ledger = true, const ScriptStatusCallback& status_callback = {},
                     CancelFlag stop = {}, const ScriptSeriesInputs* series = nullptr) const;
    // The callback is the sixth argument here but the seventh in generate_episode, whose sixth is
    // a bool. A captureless lambda passed sixth there converts silently to true instead of
    // reporting progress, so take care when copying a call from one to the other.
    virtual db::EpisodeScriptRevision optimize_episode(
        const ProjectContext& ctx, int episode_index, const std::string& api_key, const std::string& model,
        const std::string& provider, const ScriptStatusCallback& status_callback = {}, CancelFlag stop = {},
        const Json& optimization_guidance = nullptr, const ScriptSeriesInputs* series = nullptr) const;

    // std::array compares element by element from the front, so with the built-in operators {1, 0,
    // 0, 0} is greater than {0, 9, 9, 9}. Later entries only break ties, which makes their order
    // part of the meaning.
    static std::array<int, 4> _quality_score(const Json& document);
    static Json _revision_payload(const db::EpisodeScriptRevision& revision);
    // Edits the document it is given, so pass a copy if the earlier state is still needed.
    static void _clear_stale_local_advisories(Json& document);
    // Drafts are admitted unless the caller passes false, matching the default of
    // use_draft_previous_ledger in generate_episode.
    EpisodeInputs _load_inputs(const ProjectContext& ctx, int episode_index,
                               bool drafts_allowed = true) const;
    static std::string _neighbor_context(const std::vector<db::SourceChapter>& chapters,
                                         const db::EpisodePlan& plan, int window = 500);
    // Each returns the client's answer and appends its request record to `records` (also on failure).
    static Json _run_generation_request(ScriptTextClient& client, const std::string& system_prompt,
                                        const std::string& user_prompt, const std::string& label,
                                        const ScriptStatusCallback& status_callback, Json& records);
    // The records belong to the caller and so outlast an exception thrown here, which lets a
    // failed request still be written out afterwards. The public operations default the callback
    // to {}, so code reporting progress has to cope with one that was not given.
    static Json _run_optimization_request(ScriptTextClient& client, const std::string& system_prompt,
                                          const std::string& user_prompt, const std::string& label,
                                          const ScriptStatusCallback& status_callback, Json& records);
    // The caller chooses file_name, so threads working on the same project need different names if
    // their records are to stay apart.
    static void _write_timing(const ProjectContext& ctx, const std::string& file_name, const Json& record);

private:
    // The project's pinned rule-pack version and text. Calls are serialised: the first use of a pack
    // writes the project's pin, which concurrent pool threads must not write at once.
    std::string pinned_rule_version(const ProjectContext& ctx) const;
    std::string pinned_rule_text(const ProjectContext& ctx) const;
    // Const although it may have to build the service, which is why the field behind it is
    // mutable. The reference relies on rule_packs_ keeping the object alive, so that field must
    // not be replaced while one is in use.
    RulePackService& rule_packs() const;
    // Hands out a shared_ptr copy, so the caller holds its own share of ownership for as long as
    // it uses the service.
    std::shared_ptr<StoryContextService> story_context() const { return story_context_; }
    // The caller owns the client outright, and the request functions only borrow it by reference,
    // so it must stay alive until the last of them returns.
    std::unique_ptr<ScriptTextClient> make_client(const ScriptClientRequest& request) const;

    // std::mutex is not recursive: a method that holds it must not call another that locks it, or
    // the thread deadlocks.
    mutable std::mutex rule_packs_lock_;
    mutable std::shared_ptr<RulePackService> rule_packs_;
    // Held by value, so its full header is needed above. Fields are initialised in declaration
    // order, so this one is constructed before story_context_ and must not read that field while
    // being built.
    ScriptPublisher publisher_;
    std::shared_ptr<StoryContextService> story_context_;
    // This field and those after it are not mutable, so const methods can read them without a
    // lock. The factory itself may be called from several threads at once.
    ScriptClientFactory client_factory_;
    std::chrono::milliseconds context_wait_;
    std::chrono::milliseconds context_poll_;
    std::function<void(std::chrono::milliseconds)> sleep_;
};

} // namespace zorvan
