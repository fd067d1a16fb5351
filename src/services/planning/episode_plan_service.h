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
    // Carried out by RuleDraftBuilder, which describes each.
    static Json _plan_record(const db::AdaptationPlanSelection& selection,
                             const std::vector<db::EpisodePlan>& rows,
                             const std::optional<std::string>& candidate_id = std::nullopt);
    static std::vector<RuleDraft> _build_drafts(const std::vector<db::SourceChapter>& chapters,
                                                int episode_count);
    static std::vector<int> _allocate_episodes(const std::vector<db::SourceChapter>& chapters,
                                               int episode_count);
    static std::vector<RuleDraft> _group_chapters(const std::vector<db::SourceChapter>& chapters,
                                                  int episode_count);
    static std::vector<TextPiece> _split_text(std::string_view text, int parts);
    static std::string _episode_title(const std::string& chapter_title, int part_index, int parts);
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
    // Carried out by PlanningSourceBuilder, which describes each.
    static PlanningInputs _planning_inputs(const ProjectContext& ctx);
    static std::vector<StoryUnit> _build_story_units(const std::vector<db::SourceChapter>& chapters);
    static void _attach_capacity_profiles(std::vector<StoryUnit>& units, const db::Requirement* requirement);
    static std::vector<PlanningBlock> _build_ai_planning_blocks(const std::vector<StoryUnit>& units,
                                                                int episode_count = 0);
    static std::shared_ptr<const PlanningSource> _planning_source(const PlanningInputs& inputs);
    static std::string _planning_index_level(long long source_chars);
    static std::string _render_ai_block(std::span<const StoryUnit> units);
    static std::string _head_tail(std::string_view text, long long limit);
    // ---- normalisation of a model's episode list -------------------------------------------------
    // Carried out by AiDraftNormalizer, which describes each.
    static Json _normalize_ai_drafts(const Json& answer, const std::vector<PlanningBlock>& blocks,
                                     int target_count, const db::Requirement* requirement,
                                     const db::AdaptationPlanSelection* selection,
                                     std::optional<std::pair<int, int>> allowed_count_range = std::nullopt);
    static UnitBoundaries _unit_boundaries(const Json& item);
    static long long _parse_integer(const Json& value, const std::string& field_name, bool take_last = false);
    static std::string _fallback_story_field(const std::string& prefix, std::string_view text,
                                             bool from_tail = false);
    static std::string _canonical_event_text(const Json& value);
    static void _validate_must_keep_event_assignment(Json& drafts, const Json& blueprint);
    static void _append_review(Json& notes, const std::string& key, const Json& entry);
    static void _append_review_once(Json& notes, const std::string& key, const Json& entry);
    static bool _is_placeholder_story_value(const Json& value);
    static bool _is_invalid_opening_hook(const Json& value);
    // ---- beats, feasibility and advisories -------------------------------------------------------
    // Carried out by EpisodeDraftAdvisor, which describes each.
    static std::vector<const PlanningBlock*> _episode_blocks(const Json& draft,
                                                             const std::vector<PlanningBlock>& blocks);
    static std::string _adaptation_retention_mode(const db::Requirement* requirement,
                                                  const db::AdaptationPlanSelection* selection);
    static Json _validate_source_distribution(Json& drafts, const std::vector<PlanningBlock>& blocks,
                                              int episode_count, const db::Requirement* requirement,
                                              const db::AdaptationPlanSelection* selection);
    static void _attach_adaptation_beat_plans(Json& drafts, const std::vector<PlanningBlock>& blocks,
                                              const db::Requirement* requirement,
                                              const db::AdaptationPlanSelection* selection);
    static Json _validate_epistemic_certainty(Json& drafts, const std::vector<PlanningBlock>& blocks);
    static Json _validate_episode_source_grounding(Json& drafts, const std::vector<PlanningBlock>& blocks);
    static Json _source_quote_ledger(const Json& draft, const std::vector<PlanningBlock>& blocks);
    // Carried out by PlanningSourceBuilder, which describes each.
    static std::string _p_number(long long number);
    // ---- AI-balanced planning run ----------------------------------------------------------------
    // Carried out by AiBalancedPlanner, which describes each.
    Json generate_ai_balanced(const ProjectContext& ctx, const std::string& api_key,
                              const std::string& model = "qwen3.7-plus",
                              const std::string& provider = provider::BAILIAN,
                              std::shared_ptr<TextModelClient> client = nullptr,
                              const AiBalanceOptions& options = {}) const;
    static void _record_ai_attempt(const ProjectContext& ctx, int attempt, const Json& result,
                                   const std::optional<std::string>& error,
                                   const std::optional<std::string>& provider,
                                   const std::optional<std::string>& model);
    static AiDurationRange _ai_duration_constraints(const db::Requirement* requirement,
                                                    const db::AdaptationPlanSelection* selection);
    static std::string _provider_display_name(const std::string& provider);
    // ---- pending plan candidate ------------------------------------------------------------------
    // Carried out by PlanCandidateStore, which describes each.
    static std::filesystem::path candidate_path(const ProjectContext& ctx);
    static std::filesystem::path candidate_history_dir(const ProjectContext& ctx);
    static std::filesystem::path attempt_log_path(const ProjectContext& ctx);
    std::optional<Json> get_pending_candidate(const ProjectContext& ctx) const;
    bool discard_pending_candidate(const ProjectContext& ctx) const;
    Json mark_candidate_for_adjustment(const ProjectContext& ctx, const std::vector<int>& episode_indices,
                                       const std::string& kind) const;
    Json update_candidate_duration(const ProjectContext& ctx, int episode_index, int seconds) const;
    Json update_candidate_durations(const ProjectContext& ctx, const std::map<int, int>& changes,
                                    bool single_action = false) const;
    using AppliedCandidate = PlanCandidateStore::AppliedCandidate;
    // Carried out by PlanCandidateStore, which describes each.
    AppliedCandidate apply_pending_candidate(const ProjectContext& ctx) const;
    // What a read of the pending candidate saw: the candidate as get_pending_candidate returns it, the
    // candidate file's text as the read left it, and the planning inputs it was reviewed over (null
    // when they could not be read). An adoption right after the read (the answer to its question)
    // starts from it instead of reading, reviewing and parsing all again.
    using CandidateRead = PlanCandidateStore::CandidateRead;
    // Carried out by PlanCandidateStore, which describes each.
    std::optional<CandidateRead> read_pending_candidate(const ProjectContext& ctx) const;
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
    static void _refresh_persisted_candidate_review(const ProjectContext& ctx, Json& candidate,
                                                    const PlanningInputs* inputs);
    static std::optional<Json> _pending_candidate(const ProjectContext& ctx, const PlanningInputs* inputs,
                                                  std::string* stored_text = nullptr);
    static AppliedCandidate _apply_candidate(const ProjectContext& ctx, const Json& candidate,
                                             const PlanningInputs& inputs);
    static void _validate_candidate_hard_boundaries(const ProjectContext& ctx, Json& drafts);
    static void _validate_candidate_hard_boundaries(const PlanningInputs& inputs, Json& drafts);
    static void _clear_adjustment_mark(Json& candidate, const std::vector<int>& handled);
    // ---- boundary re-plan of a candidate window --------------------------------------------------
    // Carried out by BoundaryReplanner, which describes each.
    Json adjust_candidate_boundaries(const ProjectContext& ctx, const std::vector<int>& episode_indices,
                                     const std::string& api_key, const std::string& provider,
                                     const std::string& model,
                                     std::shared_ptr<TextModelClient> client = nullptr,
                                     const PlanningStatusCallback& status_callback = {},
                                     CancelFlag cancel_event = {}) const;
    static Json _local_capacity_boundary_adjustment(const Json& selected,
                                                    const std::vector<PlanningBlock>& window,
                                                    const db::Requirement* requirement);
    static double partition_score(const std::vector<int>& cuts, const std::vector<double>& capacities,
                                  const std::vector<double>& durations);

private:
    AiBalancedPlanner ai_planner_;
    BoundaryReplanner replanner_;
};

} // namespace zorvan
