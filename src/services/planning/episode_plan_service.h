#pragma once

// Step 4's episode planning. The rule draft cuts the authorised chapters into the selected number of
// episodes without any model; the AI planning stands on the same source preparation: sentence units
// with capacity profiles, folded into P-numbered blocks (the only places where an episode may begin or
// end), the normalisation of a model's episode list over those blocks, and the beats, feasibility
// estimate and advisories that complete each episode's planning notes.
//
// Offsets and lengths are code points of one chapter's raw_text, so a source position is the pair
// (chapter index, offset). The planning inputs are read from the database on every call; the blocks made
// of them are kept for the next calls on the same source (every read of a candidate reviews it against
// them). Drafts and planning notes are JSON mappings: they travel into the pending candidate file and
// the stored plans as they are.

#include "core/cancel_flag.h"
#include "core/json.h"
#include "db/models.h"
#include "services/ai/ai_provider_catalogue.h"
#include "services/ai/text_model_client.h"
#include "services/planning/ai_balanced_planner.h"
#include "services/planning/boundary_replanner.h"
#include "services/planning/episode_plan_records.h"
#include "services/planning/plan_candidate_store.h"
#include "services/project/project_context.h"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan {

// The planning operations, each carried out by the part that owns it (source preparation, normalisation,
// advisories, the AI run, the boundary re-plan, the rule draft and the candidate store).
class EpisodePlanService : public EpisodePlanConstants {
public:
    // `client_factory` replaces the text client that the AI operations build when they are given none.
    explicit EpisodePlanService(PlanningClientFactory client_factory = {});
    // ---- rule draft ------------------------------------------------------------------------------
    // Replaces every episode plan of the project (and, through the cascades, every script) with the
    // rule draft; backs the database up first when plans exist. Returns the new rows in episode order.
    std::vector<db::EpisodePlan> generate(const ProjectContext& ctx) const;
    // Every plan of the project by episode index; no side effects.
    std::vector<db::EpisodePlan> list_episodes(const ProjectContext& ctx) const;
    // The ADAPTATION record of a plan: the rule draft's, or (with a candidate id) an AI plan's, whose
    // episodes also carry their source offsets.
    static Json _plan_record(const db::AdaptationPlanSelection& selection,
                             const std::vector<db::EpisodePlan>& rows,
                             const std::optional<std::string>& candidate_id = std::nullopt);
    // Exactly `episode_count` drafts in source order (chapters split, or grouped when fewer episodes
    // than chapters).
    static std::vector<RuleDraft> _build_drafts(const std::vector<db::SourceChapter>& chapters,
                                                int episode_count);
    // Episodes per chapter by largest remainder, never more than a chapter's characters.
    static std::vector<int> _allocate_episodes(const std::vector<db::SourceChapter>& chapters,
                                               int episode_count);
    static std::vector<RuleDraft> _group_chapters(const std::vector<db::SourceChapter>& chapters,
                                                  int episode_count);
    static std::vector<TextPiece> _split_text(std::string_view text, int parts);
    static std::string _episode_title(const std::string& chapter_title, int part_index, int parts);
    // Requirement and selection may be absent (nullptr).
    static DurationConstraints _duration_constraints(const db::Requirement* requirement,
                                                     const db::AdaptationPlanSelection* selection);
    static std::vector<int> _allocate_planned_durations(const std::vector<RuleDraft>& drafts,
                                                        const db::AdaptationPlanSelection* selection,
                                                        const db::Requirement* requirement);
    static std::string _clean(std::string_view text);
    static std::string _core_event(std::string_view text);
    static std::string _opening_hook(std::string_view text);
    static std::string _ending_suspense(std::string_view text);
    // ---- source preparation ----------------------------------------------------------------------
    // The plan selection, the requirement (absent allowed) and the authorised chapters, detached.
    static PlanningInputs _planning_inputs(const ProjectContext& ctx);
    static std::vector<StoryUnit> _build_story_units(const std::vector<db::SourceChapter>& chapters);
    static void _attach_capacity_profiles(std::vector<StoryUnit>& units, const db::Requirement* requirement);
    // The episode count is accepted and not used: blocks depend on the source alone.
    static std::vector<PlanningBlock> _build_ai_planning_blocks(const std::vector<StoryUnit>& units,
                                                                int episode_count = 0);
    // The blocks of the inputs' chapters with the capacity profiles of the requirement's dialogue and
    // narration levels: made once (the units of a long novel take a while) and kept for the calls that
    // follow on the same chapters and levels.
    static std::shared_ptr<const PlanningSource> _planning_source(const PlanningInputs& inputs);
    static std::string _planning_index_level(long long source_chars);
    static std::string _render_ai_block(std::span<const StoryUnit> units);
    static std::string _head_tail(std::string_view text, long long limit);
    // ---- normalisation of a model's episode list -------------------------------------------------
    // The answer's episodes as validated EpisodePlanDraft mappings (a JSON array). ValueError with the
    // message that also serves as the retry instruction. The allowed count range defaults to the target.
    static Json _normalize_ai_drafts(const Json& answer, const std::vector<PlanningBlock>& blocks,
                                     int target_count, const db::Requirement* requirement,
                                     const db::AdaptationPlanSelection* selection,
                                     std::optional<std::pair<int, int>> allowed_count_range = std::nullopt);
    static UnitBoundaries _unit_boundaries(const Json& item);
    static long long _parse_integer(const Json& value, const std::string& field_name, bool take_last = false);
    static std::string _fallback_story_field(const std::string& prefix, std::string_view text,
                                             bool from_tail = false);
    static std::string _canonical_event_text(const Json& value);
    // Reduces every draft's must_keep_events to the blueprint's compression_strategy.must_keep_events.
    static void _validate_must_keep_event_assignment(Json& drafts, const Json& blueprint);
    static void _append_review(Json& notes, const std::string& key, const Json& entry);
    static void _append_review_once(Json& notes, const std::string& key, const Json& entry);
    static bool _is_placeholder_story_value(const Json& value);
    static bool _is_invalid_opening_hook(const Json& value);
    // ---- beats, feasibility and advisories -------------------------------------------------------
    // The blocks whose span overlaps the draft's (chapter, offset) range, in block order.
    static std::vector<const PlanningBlock*> _episode_blocks(const Json& draft,
                                                             const std::vector<PlanningBlock>& blocks);
    static std::string _adaptation_retention_mode(const db::Requirement* requirement,
                                                  const db::AdaptationPlanSelection* selection);
    // Sets each draft's reference duration, its authority, feasibility and capacity review; returns
    // the capacity reviews made. The blocks and the count are not used.
    static Json _validate_source_distribution(Json& drafts, const std::vector<PlanningBlock>& blocks,
                                              int episode_count, const db::Requirement* requirement,
                                              const db::AdaptationPlanSelection* selection);
    static void _attach_adaptation_beat_plans(Json& drafts, const std::vector<PlanningBlock>& blocks,
                                              const db::Requirement* requirement,
                                              const db::AdaptationPlanSelection* selection);
    static Json _validate_epistemic_certainty(Json& drafts, const std::vector<PlanningBlock>& blocks);
    static Json _validate_episode_source_grounding(Json& drafts, const std::vector<PlanningBlock>& blocks);
    static Json _source_quote_ledger(const Json& draft, const std::vector<PlanningBlock>& blocks);
    // "P0012".
    static std::string _p_number(long long number);
    // ---- AI-balanced planning run ----------------------------------------------------------------
    // Lets the text model divide the authorised source into exactly the selection's target count and
    // stages the checked result as the pending candidate (returned). ValueError for inputs and failed
    // checks; ScriptGenerationError of the text client (cancellation included) passes through.
    Json generate_ai_balanced(const ProjectContext& ctx, const std::string& api_key,
                              const std::string& model = "qwen3.7-plus",
                              const std::string& provider = provider::BAILIAN,
                              std::shared_ptr<TextModelClient> client = nullptr,
                              const AiBalanceOptions& options = {}) const;
    // Appends one EpisodePlanAttemptRecord; a failing write is ignored.
    static void _record_ai_attempt(const ProjectContext& ctx, int attempt, const Json& result,
                                   const std::optional<std::string>& error,
                                   const std::optional<std::string>& provider,
                                   const std::optional<std::string>& model);
    static AiDurationRange _ai_duration_constraints(const db::Requirement* requirement,
                                                    const db::AdaptationPlanSelection* selection);
    // A provider's name in status texts and messages.
    static std::string _provider_display_name(const std::string& provider);
    // ---- pending plan candidate ------------------------------------------------------------------
    static std::filesystem::path candidate_path(const ProjectContext& ctx);
    static std::filesystem::path candidate_history_dir(const ProjectContext& ctx);
    static std::filesystem::path attempt_log_path(const ProjectContext& ctx);
    // The pending candidate with refreshed advisories (written back only when that changed it), or
    // nothing for a missing, unreadable, foreign, applied or discarded file.
    std::optional<Json> get_pending_candidate(const ProjectContext& ctx) const;
    // Moves the pending candidate into the history folder; false when there is none.
    bool discard_pending_candidate(const ProjectContext& ctx) const;
    Json mark_candidate_for_adjustment(const ProjectContext& ctx, const std::vector<int>& episode_indices,
                                       const std::string& kind) const;
    Json update_candidate_duration(const ProjectContext& ctx, int episode_index, int seconds) const;
    Json update_candidate_durations(const ProjectContext& ctx, const std::map<int, int>& changes,
                                    bool single_action = false) const;
    using AppliedCandidate = PlanCandidateStore::AppliedCandidate;
    // Stores the candidate's episodes as the formal plans.
    AppliedCandidate apply_pending_candidate(const ProjectContext& ctx) const;
    // What a read of the pending candidate saw: the candidate as get_pending_candidate returns it, the
    // candidate file's text as the read left it, and the planning inputs it was reviewed over (null
    // when they could not be read). An adoption right after the read (the answer to its question)
    // starts from it instead of reading, reviewing and parsing all again.
    using CandidateRead = PlanCandidateStore::CandidateRead;
    // get_pending_candidate, with what the read saw.
    std::optional<CandidateRead> read_pending_candidate(const ProjectContext& ctx) const;
    // Stores the candidate of `read` as the formal plans while neither the candidate file nor the
    // planning inputs have changed since it was read; else as apply_pending_candidate(ctx), from what is
    // stored now. `reused` (when given) tells whether `read` was taken.
    AppliedCandidate apply_pending_candidate(const ProjectContext& ctx, const CandidateRead& read,
                                             bool* reused = nullptr) const;
    static Json _save_pending_candidate(const ProjectContext& ctx, const Json& drafts,
                                        const std::string& provider, const std::string& model,
                                        const std::string& attempt_error);
    static void _write_candidate(const ProjectContext& ctx, const Json& candidate);
    static std::vector<db::EpisodePlan> _save_ai_drafts(const ProjectContext& ctx,
                                                        const db::AdaptationPlanSelection& selection,
                                                        const Json& drafts);
    static Json _candidate_audit(const Json& drafts);
    static Json _route_history(const ProjectContext& ctx, const std::string& provider,
                               const std::string& model);
    static void _refresh_persisted_candidate_review(const ProjectContext& ctx, Json& candidate);
    // The same over inputs the caller has read (nullptr: read here).
    static void _refresh_persisted_candidate_review(const ProjectContext& ctx, Json& candidate,
                                                    const PlanningInputs* inputs);
    // get_pending_candidate reviewing over inputs the caller has read (nullptr: read here);
    // `stored_text`, when given, receives the candidate file's text as the read leaves it.
    static std::optional<Json> _pending_candidate(const ProjectContext& ctx, const PlanningInputs* inputs,
                                                  std::string* stored_text = nullptr);
    // Stores the reviewed `candidate` as the formal plans over `inputs` and marks it applied.
    static AppliedCandidate _apply_candidate(const ProjectContext& ctx, const Json& candidate,
                                             const PlanningInputs& inputs);
    // Orders the drafts by episode number and rewrites their spans from the current blocks.
    static void _validate_candidate_hard_boundaries(const ProjectContext& ctx, Json& drafts);
    static void _validate_candidate_hard_boundaries(const PlanningInputs& inputs, Json& drafts);
    static void _clear_adjustment_mark(Json& candidate, const std::vector<int>& handled);
    // ---- boundary re-plan of a candidate window --------------------------------------------------
    // Re-plans the inner boundaries of two or three adjacent candidate episodes (one model request, a
    // local capacity search when the answer is unusable), writes the candidate and returns it.
    Json adjust_candidate_boundaries(const ProjectContext& ctx, const std::vector<int>& episode_indices,
                                     const std::string& api_key, const std::string& provider,
                                     const std::string& model,
                                     std::shared_ptr<TextModelClient> client = nullptr,
                                     const PlanningStatusCallback& status_callback = {},
                                     CancelFlag cancel_event = {}) const;
    // The window's drafts with the inner cuts that fit the episodes' durations best; ValueError when no
    // cut is clearly better than the current one.
    static Json _local_capacity_boundary_adjustment(const Json& selected,
                                                    const std::vector<PlanningBlock>& window,
                                                    const db::Requirement* requirement);
    // Σ (ln r)² over the episodes of the partition given by the inner cuts (1-based block positions).
    static double partition_score(const std::vector<int>& cuts, const std::vector<double>& capacities,
                                  const std::vector<double>& durations);

private:
    AiBalancedPlanner ai_planner_;
    BoundaryReplanner replanner_;
};

} // namespace zorvan
