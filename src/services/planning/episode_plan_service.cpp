/*
 * Builds the rule-based episode plan of a project and stores it, and acts as the single front for
 * the other planning parts. Only generate and list_episodes hold logic here; the other methods
 * pass their arguments on unchanged to the rule builder, source builder, normalizer, advisor,
 * candidate store or one of the two planners. generate reads its inputs, checks them, replaces the
 * stored rows inside one write block and then records a dossier revision. The AI and boundary
 * calls go through ai_planner_ and replanner_, which both receive the client factory given to the
 * constructor.
 */
#include "services/planning/episode_plan_service.h"

#include "core/errors.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/session.h"
#include "services/planning/ai_draft_normalizer.h"
#include "services/planning/episode_draft_advisor.h"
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

// Replaces the project's plan with a rule draft, without any text model. Each check throws
// ValueError before the first change to the database, so a rejected input leaves the old plan
// standing. The returned rows are the ones inserted, in episode order.
std::vector<db::EpisodePlan> EpisodePlanService::generate(const ProjectContext& ctx) const {
    // Declared outside the write block because the dossier record needs the selection after the
    // block has ended.
    db::AdaptationPlanSelection selection;
    std::vector<db::EpisodePlan> rows = db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        auto sel = db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ?", ctx.project_id);
        // Missing inputs are reported one at a time, in this order: adopted plan, requirement,
        // imported novel, authorised chapters. The user therefore sees the earliest step still to
        // be done.
        if (!sel) {
            throw ValueError("请先采纳一个改编方案。");
        }
        auto requirement = db::query_one<db::Requirement>(c, "WHERE project_id = ?", ctx.project_id);
        if (!requirement) {
            throw ValueError("请先保存客户需求。");
        }
        AuthorizedChapters authorized = authorized_chapters(c, ctx.project_id);
        if (!authorized.document) {
            throw ValueError("请先导入小说。");
        }
        // Differs from the check above: a novel has been imported, but none of its chapters is
        // authorised.
        if (authorized.chapters.empty()) {
            throw ValueError("没有可用于分集规划的正式授权章节。");
        }
        const int n = sel->episode_count;
        // Everything below relies on at least one episode, including the length check, which
        // rejects an empty source only because n is not zero.
        if (n < 1) {
            throw ValueError("已选方案的集数无效。");
        }
        // A blank chapter gives no episode text; its count is the length of the text it holds.
        std::vector<db::SourceChapter> chapters;
        // Wider than the int counts it adds up, so a very long novel cannot overflow the sum.
        long long total = 0;
        for (auto& ch : authorized.chapters) {
            if (text::is_blank(ch.raw_text)) {
                continue;
            }
            // Overwrites the stored count, so the total and the draft builder work from the text
            // as it is now and not from a figure saved earlier.
            ch.char_count = static_cast<int>(text::length(ch.raw_text));
            total += ch.char_count;
            // The chapter is moved, not copied, which leaves an emptied record in
            // authorized.chapters. Read only the filtered list from here on.
            chapters.push_back(std::move(ch));
        }
        const char* too_short = "授权正文过短，无法拆分为所选集数。";
        // Every episode needs at least one character: 5 characters for 6 episodes stop here, while
        // 6 for 6 go on to the blank check. If all chapters were blank, total is 0 and n at least
        // 1, so this also keeps an empty chapter list away from the draft builder.
        if (total < n) {
            throw ValueError(too_short);
        }
        const std::vector<RuleDraft> drafts = RuleDraftBuilder::_build_drafts(chapters, n);
        // Enough characters in total does not mean enough in each part, since a part may hold
        // nothing but white space. All drafts are checked before the old plan is deleted, so one
        // blank episode rejects the whole draft.
        for (const auto& d : drafts) {
            if (text::is_blank(d.text)) {
                throw ValueError(too_short);
            }
        }
        // The result is matched to the drafts by position further down, so it must hold one value
        // for each draft in the same order. The pointers refer to the two optionals above and are
        // valid only inside this block.
        const std::vector<int> seconds =
            RuleDraftBuilder::_allocate_planned_durations(drafts, &*sel, &*requirement);

        // The rule draft replaces every plan and, through the cascades, every script: keep a copy first.
        // The write lock is already ours, so the copy shows exactly what is about to go; a failed copy
        // fails the draft before anything is written.
        const bool has_plans =
            db::scalar_int(c, "SELECT COUNT(*) FROM episode_plans WHERE project_id = ?", ctx.project_id)
                .value_or(0) > 0;
        // A first draft has no plans to lose and so makes no copy.
        if (has_plans) {
            ProjectService().backup_database(ctx.root, backup_reason::BEFORE_RULE_DRAFT);
        }
        // Removes the rows of this project only. It has to come before the inserts, because the
        // new rows are numbered from 1 again and would otherwise stand beside old rows with the
        // same index.
        db::execute(c, "DELETE FROM episode_plans WHERE project_id = ?", ctx.project_id);

        std::vector<db::EpisodePlan> stored;
        for (std::size_t i = 0; i < drafts.size(); ++i) {
            const RuleDraft& d = drafts[i];
            db::EpisodePlan row;
            row.id = new_id("EP");
            row.project_id = ctx.project_id;
            row.selection_id = sel->id;
            // Episode numbers start at 1 while the loop starts at 0, so drafts[0] becomes episode
            // 1.
            row.episode_index = static_cast<int>(i) + 1;
            row.episode_title = d.title;
            row.source_start_chapter_index = d.start_chapter;
            row.source_end_chapter_index = d.end_chapter;
            row.source_chapter_title = d.chapter_title;
            row.source_start_offset = d.start_offset;
            row.source_end_offset = d.end_offset;
            // Measured on the text, since the offsets cannot simply be subtracted when an episode
            // crosses chapters. With a start at offset 900 of chapter 3 and an end at offset 200
            // of chapter 4, the difference would be -700.
            row.source_char_count = static_cast<int>(text::length(d.text));
            row.planned_duration_seconds = seconds[i];
            // These three fields are taken from the episode's own text by rule, so the same text
            // and the same rules give the same fields.
            row.core_event = RuleDraftBuilder::_core_event(d.text);
            row.opening_hook = RuleDraftBuilder::_opening_hook(d.text);
            row.ending_suspense = RuleDraftBuilder::_ending_suspense(d.text);
            // An empty object and not an empty string, so the column parses as JSON even though a
            // rule draft has no notes.
            row.planning_notes_json = "{}";
            row.authorization_status = "AUTHORIZED";
            row.plan_status = "DRAFT";
            // Insert first, then move: after the push_back below, row no longer holds its values.
            db::insert(c, row);
            stored.push_back(std::move(row));
        }
        // Belongs to the same write block as the rows, so the project status and the plan it
        // announces are written together.
        db::execute(c, "UPDATE projects SET project_status = ? WHERE id = ?",
                    std::string(project_status::EPISODE_PLAN_GENERATED), ctx.project_id);
        selection = *sel;
        return stored;
    });
    // Runs after the write block has returned, using the stored rows and the selection copied out
    // of it. An exception from here reaches the caller although the block that replaced the plan
    // has already finished.
    StoryDossierService().create_revision(ctx, dossier::ADAPTATION,
                                          RuleDraftBuilder::_plan_record(selection, rows),
                                          fmt::format("生成{}集改编规划草稿", rows.size()));
    return rows;
}

// Sorts by episode number, with rowid settling ties so that rows sharing a number keep a fixed
// order. A project without plans yields an empty list, not an error.
std::vector<db::EpisodePlan> EpisodePlanService::list_episodes(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return db::query<db::EpisodePlan>(c, "WHERE project_id = ? ORDER BY episode_index, rowid",
                                          ctx.project_id);
    });
}

// The factory is passed on twice, and only the second use may move it. Members are initialised in
// the order of their declaration, not of this list, so ai_planner_ must stay declared before
// replanner_, or it would be given a moved-from factory.
EpisodePlanService::EpisodePlanService(PlanningClientFactory client_factory)
    : ai_planner_(client_factory), replanner_(std::move(client_factory)) {}

Json EpisodePlanService::_plan_record(const db::AdaptationPlanSelection& selection,
                                      const std::vector<db::EpisodePlan>& rows,
                                      const std::optional<std::string>& candidate_id) {
    return RuleDraftBuilder::_plan_record(selection, rows, candidate_id);
}

// Does none of the preparation that generate does. A direct caller has to drop blank chapters,
// refresh their character counts and make sure the episode count is at least 1.
std::vector<RuleDraft> EpisodePlanService::_build_drafts(const std::vector<db::SourceChapter>& chapters,
                                                         int episode_count) {
    return RuleDraftBuilder::_build_drafts(chapters, episode_count);
}

std::vector<int> EpisodePlanService::_allocate_episodes(const std::vector<db::SourceChapter>& chapters,
                                                        int episode_count) {
    return RuleDraftBuilder::_allocate_episodes(chapters, episode_count);
}

std::vector<RuleDraft> EpisodePlanService::_group_chapters(const std::vector<db::SourceChapter>& chapters,
                                                           int episode_count) {
    return RuleDraftBuilder::_group_chapters(chapters, episode_count);
}

// The pieces hold code point positions with an exclusive end, not byte positions. Three Chinese
// characters take 9 bytes in UTF-8 but span 0 to 3 here, so do not use the numbers with substr on
// the same text.
std::vector<TextPiece> EpisodePlanService::_split_text(std::string_view text, int parts) {
    return RuleDraftBuilder::_split_text(text, parts);
}

std::string EpisodePlanService::_episode_title(const std::string& chapter_title, int part_index, int parts) {
    return RuleDraftBuilder::_episode_title(chapter_title, part_index, parts);
}

// Returns seconds for the whole plan and also for a single episode. The requirement comes first
// here, whereas _allocate_planned_durations takes the selection first.
DurationConstraints EpisodePlanService::_duration_constraints(const db::Requirement* requirement,
                                                              const db::AdaptationPlanSelection* selection) {
    return RuleDraftBuilder::_duration_constraints(requirement, selection);
}

// Results belong to the drafts by position, so reordering the drafts afterwards would give
// episodes the wrong length.
std::vector<int> EpisodePlanService::_allocate_planned_durations(const std::vector<RuleDraft>& drafts,
                                                                 const db::AdaptationPlanSelection* selection,
                                                                 const db::Requirement* requirement) {
    return RuleDraftBuilder::_allocate_planned_durations(drafts, selection, requirement);
}

std::string EpisodePlanService::_clean(std::string_view text) {
    return RuleDraftBuilder::_clean(text);
}

std::string EpisodePlanService::_core_event(std::string_view text) {
    return RuleDraftBuilder::_core_event(text);
}

std::string EpisodePlanService::_opening_hook(std::string_view text) {
    return RuleDraftBuilder::_opening_hook(text);
}

std::string EpisodePlanService::_ending_suspense(std::string_view text) {
    return RuleDraftBuilder::_ending_suspense(text);
}

// The requirement in the result is optional, whereas generate refuses to work without one, so test
// it before taking its address for the calls below.
PlanningInputs EpisodePlanService::_planning_inputs(const ProjectContext& ctx) {
    return PlanningSourceBuilder::_planning_inputs(ctx);
}

// A unit's text can be shorter than its span, because runs of white space shrink to one blank:
// "a", three blanks and "b" span 5 positions but leave a text of 3. Use the offsets, not the text
// length, to locate a unit in its chapter.
std::vector<StoryUnit>
EpisodePlanService::_build_story_units(const std::vector<db::SourceChapter>& chapters) {
    return PlanningSourceBuilder::_build_story_units(chapters);
}

// Changes the units in place. It has to run before the units are folded into blocks, because a
// block's profile is the aggregate of its units' profiles.
void EpisodePlanService::_attach_capacity_profiles(std::vector<StoryUnit>& units,
                                                   const db::Requirement* requirement) {
    return PlanningSourceBuilder::_attach_capacity_profiles(units, requirement);
}

// A block never crosses a chapter border, so its two offsets always refer to the same chapter
// text. Its text may be a sample, so take lengths from source_char_count.
std::vector<PlanningBlock> EpisodePlanService::_build_ai_planning_blocks(const std::vector<StoryUnit>& units,
                                                                         int episode_count) {
    return PlanningSourceBuilder::_build_ai_planning_blocks(units, episode_count);
}

// The source is shared and read-only. Copy the blocks before changing them.
std::shared_ptr<const PlanningSource> EpisodePlanService::_planning_source(const PlanningInputs& inputs) {
    return PlanningSourceBuilder::_planning_source(inputs);
}

std::string EpisodePlanService::_planning_index_level(long long source_chars) {
    return PlanningSourceBuilder::_planning_index_level(source_chars);
}

std::string EpisodePlanService::_render_ai_block(std::span<const StoryUnit> units) {
    return PlanningSourceBuilder::_render_ai_block(units);
}

std::string EpisodePlanService::_head_tail(std::string_view text, long long limit) {
    return PlanningSourceBuilder::_head_tail(text, limit);
}

// The answer is left untouched and the drafts come back as a new value. The checks and advisories
// further down edit such drafts in place.
Json EpisodePlanService::_normalize_ai_drafts(const Json& answer, const std::vector<PlanningBlock>& blocks,
                                              int target_count, const db::Requirement* requirement,
                                              const db::AdaptationPlanSelection* selection,
                                              std::optional<std::pair<int, int>> allowed_count_range) {
    return AiDraftNormalizer::_normalize_ai_drafts(answer, blocks, target_count, requirement, selection,
                                                   allowed_count_range);
}

// The boundaries come back just as the answer gave them and may not be numbers, so pass them
// through _parse_integer before calculating with them.
UnitBoundaries EpisodePlanService::_unit_boundaries(const Json& item) {
    return AiDraftNormalizer::_unit_boundaries(item);
}

// The result is wider than the int unit numbers of the records, so check its range before
// narrowing it.
long long EpisodePlanService::_parse_integer(const Json& value, const std::string& field_name,
                                             bool take_last) {
    return AiDraftNormalizer::_parse_integer(value, field_name, take_last);
}

std::string EpisodePlanService::_fallback_story_field(const std::string& prefix, std::string_view text,
                                                      bool from_tail) {
    return AiDraftNormalizer::_fallback_story_field(prefix, text, from_tail);
}

std::string EpisodePlanService::_canonical_event_text(const Json& value) {
    return AiDraftNormalizer::_canonical_event_text(value);
}

// Returns nothing, so its outcome can show only in the drafts or as an exception; the blueprint is
// read-only.
void EpisodePlanService::_validate_must_keep_event_assignment(Json& drafts, const Json& blueprint) {
    return AiDraftNormalizer::_validate_must_keep_event_assignment(drafts, blueprint);
}

void EpisodePlanService::_append_review(Json& notes, const std::string& key, const Json& entry) {
    return AiDraftNormalizer::_append_review(notes, key, entry);
}

void EpisodePlanService::_append_review_once(Json& notes, const std::string& key, const Json& entry) {
    return AiDraftNormalizer::_append_review_once(notes, key, entry);
}

bool EpisodePlanService::_is_placeholder_story_value(const Json& value) {
    return AiDraftNormalizer::_is_placeholder_story_value(value);
}

bool EpisodePlanService::_is_invalid_opening_hook(const Json& value) {
    return AiDraftNormalizer::_is_invalid_opening_hook(value);
}

// The pointers lead into the caller's vector, so it must outlive them and must not grow or be
// reordered meanwhile; never pass a temporary. Overlap is enough to be listed: with an episode
// border at offset 150, a block from 100 to 200 belongs to both neighbours.
std::vector<const PlanningBlock*>
EpisodePlanService::_episode_blocks(const Json& draft, const std::vector<PlanningBlock>& blocks) {
    return EpisodeDraftAdvisor::_episode_blocks(draft, blocks);
}

std::string EpisodePlanService::_adaptation_retention_mode(const db::Requirement* requirement,
                                                           const db::AdaptationPlanSelection* selection) {
    return EpisodeDraftAdvisor::_adaptation_retention_mode(requirement, selection);
}

// Gives two results: the drafts are edited in place and the reviews are returned. Ignoring the
// return value still leaves the drafts changed, so pass a copy if the originals matter.
Json EpisodePlanService::_validate_source_distribution(Json& drafts, const std::vector<PlanningBlock>& blocks,
                                                       int episode_count, const db::Requirement* requirement,
                                                       const db::AdaptationPlanSelection* selection) {
    return EpisodeDraftAdvisor::_validate_source_distribution(drafts, blocks, episode_count, requirement,
                                                              selection);
}

void EpisodePlanService::_attach_adaptation_beat_plans(Json& drafts, const std::vector<PlanningBlock>& blocks,
                                                       const db::Requirement* requirement,
                                                       const db::AdaptationPlanSelection* selection) {
    return EpisodeDraftAdvisor::_attach_adaptation_beat_plans(drafts, blocks, requirement, selection);
}

Json EpisodePlanService::_validate_epistemic_certainty(Json& drafts,
                                                       const std::vector<PlanningBlock>& blocks) {
    return EpisodeDraftAdvisor::_validate_epistemic_certainty(drafts, blocks);
}

Json EpisodePlanService::_validate_episode_source_grounding(Json& drafts,
                                                            const std::vector<PlanningBlock>& blocks) {
    return EpisodeDraftAdvisor::_validate_episode_source_grounding(drafts, blocks);
}

// Takes the draft as const, unlike the advisory passes above, so the ledger exists only in the
// return value until the caller stores it.
Json EpisodePlanService::_source_quote_ledger(const Json& draft, const std::vector<PlanningBlock>& blocks) {
    return EpisodeDraftAdvisor::_source_quote_ledger(draft, blocks);
}

std::string EpisodePlanService::_p_number(long long number) {
    return PlanningSourceBuilder::_p_number(number);
}

// Mind the order of the strings: model comes before provider here, but provider before model in
// adjust_candidate_boundaries, _save_pending_candidate and _route_history. All are plain strings,
// so a swap compiles without a warning.
Json EpisodePlanService::generate_ai_balanced(const ProjectContext& ctx, const std::string& api_key,
                                              const std::string& model, const std::string& provider,
                                              std::shared_ptr<TextModelClient> client,
                                              const AiBalanceOptions& options) const {
    return ai_planner_.generate_ai_balanced(ctx, api_key, model, provider, client, options);
}

void EpisodePlanService::_record_ai_attempt(const ProjectContext& ctx, int attempt, const Json& result,
                                            const std::optional<std::string>& error,
                                            const std::optional<std::string>& provider,
                                            const std::optional<std::string>& model) {
    return AiBalancedPlanner::_record_ai_attempt(ctx, attempt, result, error, provider, model);
}

// Covers only the total length of the plan; unlike _duration_constraints it carries no limits for
// a single episode.
AiDurationRange EpisodePlanService::_ai_duration_constraints(const db::Requirement* requirement,
                                                             const db::AdaptationPlanSelection* selection) {
    return AiBalancedPlanner::_ai_duration_constraints(requirement, selection);
}

std::string EpisodePlanService::_provider_display_name(const std::string& provider) {
    return AiBalancedPlanner::_provider_display_name(provider);
}

std::filesystem::path EpisodePlanService::candidate_path(const ProjectContext& ctx) {
    return PlanCandidateStore::candidate_path(ctx);
}

std::filesystem::path EpisodePlanService::candidate_history_dir(const ProjectContext& ctx) {
    return PlanCandidateStore::candidate_history_dir(ctx);
}

std::filesystem::path EpisodePlanService::attempt_log_path(const ProjectContext& ctx) {
    return PlanCandidateStore::attempt_log_path(ctx);
}

// Creates a new store for each call, as do the other candidate methods that need an object, so the
// service itself keeps no candidate between calls. An empty result means there is none to show.
std::optional<Json> EpisodePlanService::get_pending_candidate(const ProjectContext& ctx) const {
    return PlanCandidateStore().get_pending_candidate(ctx);
}

bool EpisodePlanService::discard_pending_candidate(const ProjectContext& ctx) const {
    return PlanCandidateStore().discard_pending_candidate(ctx);
}

Json EpisodePlanService::mark_candidate_for_adjustment(const ProjectContext& ctx,
                                                       const std::vector<int>& episode_indices,
                                                       const std::string& kind) const {
    return PlanCandidateStore().mark_candidate_for_adjustment(ctx, episode_indices, kind);
}

Json EpisodePlanService::update_candidate_duration(const ProjectContext& ctx, int episode_index,
                                                   int seconds) const {
    return PlanCandidateStore().update_candidate_duration(ctx, episode_index, seconds);
}

// The map allows one new duration for each episode index, so a batch cannot contain two competing
// values for the same episode.
Json EpisodePlanService::update_candidate_durations(const ProjectContext& ctx,
                                                    const std::map<int, int>& changes,
                                                    bool single_action) const {
    return PlanCandidateStore().update_candidate_durations(ctx, changes, single_action);
}

EpisodePlanService::AppliedCandidate
EpisodePlanService::apply_pending_candidate(const ProjectContext& ctx) const {
    return PlanCandidateStore().apply_pending_candidate(ctx);
}

std::optional<EpisodePlanService::CandidateRead>
EpisodePlanService::read_pending_candidate(const ProjectContext& ctx) const {
    return PlanCandidateStore().read_pending_candidate(ctx);
}

// Second half of a two-step apply: the caller first gets a CandidateRead from
// read_pending_candidate, checks that the optional holds one, and passes it in here. The overload
// without a read does the whole job in one call.
EpisodePlanService::AppliedCandidate EpisodePlanService::apply_pending_candidate(const ProjectContext& ctx,
                                                                                 const CandidateRead& read,
                                                                                 bool* reused) const {
    return PlanCandidateStore().apply_pending_candidate(ctx, read, reused);
}

Json EpisodePlanService::_save_pending_candidate(const ProjectContext& ctx, const Json& drafts,
                                                 const std::string& provider, const std::string& model,
                                                 const std::string& attempt_error) {
    return PlanCandidateStore::_save_pending_candidate(ctx, drafts, provider, model, attempt_error);
}

void EpisodePlanService::_write_candidate(const ProjectContext& ctx, const Json& candidate) {
    return PlanCandidateStore::_write_candidate(ctx, candidate);
}

std::vector<db::EpisodePlan> EpisodePlanService::_save_ai_drafts(const ProjectContext& ctx,
                                                                 const db::AdaptationPlanSelection& selection,
                                                                 const Json& drafts) {
    return PlanCandidateStore::_save_ai_drafts(ctx, selection, drafts);
}

Json EpisodePlanService::_candidate_audit(const Json& drafts) {
    return PlanCandidateStore::_candidate_audit(drafts);
}

Json EpisodePlanService::_route_history(const ProjectContext& ctx, const std::string& provider,
                                        const std::string& model) {
    return PlanCandidateStore::_route_history(ctx, provider, model);
}

void EpisodePlanService::_refresh_persisted_candidate_review(const ProjectContext& ctx, Json& candidate) {
    return PlanCandidateStore::_refresh_persisted_candidate_review(ctx, candidate);
}

// For callers that already hold the planning inputs. The candidate is edited in place in both
// overloads.
void EpisodePlanService::_refresh_persisted_candidate_review(const ProjectContext& ctx, Json& candidate,
                                                             const PlanningInputs* inputs) {
    return PlanCandidateStore::_refresh_persisted_candidate_review(ctx, candidate, inputs);
}

std::optional<Json> EpisodePlanService::_pending_candidate(const ProjectContext& ctx,
                                                           const PlanningInputs* inputs,
                                                           std::string* stored_text) {
    return PlanCandidateStore::_pending_candidate(ctx, inputs, stored_text);
}

EpisodePlanService::AppliedCandidate EpisodePlanService::_apply_candidate(const ProjectContext& ctx,
                                                                          const Json& candidate,
                                                                          const PlanningInputs& inputs) {
    return PlanCandidateStore::_apply_candidate(ctx, candidate, inputs);
}

// The drafts are passed as mutable, so treat them as possibly changed after the check. The
// overload below takes inputs already loaded instead of a project.
void EpisodePlanService::_validate_candidate_hard_boundaries(const ProjectContext& ctx, Json& drafts) {
    return PlanCandidateStore::_validate_candidate_hard_boundaries(ctx, drafts);
}

void EpisodePlanService::_validate_candidate_hard_boundaries(const PlanningInputs& inputs, Json& drafts) {
    return PlanCandidateStore::_validate_candidate_hard_boundaries(inputs, drafts);
}

// Gets no project context, so the change stays in the Json passed in until the caller writes it
// out.
void EpisodePlanService::_clear_adjustment_mark(Json& candidate, const std::vector<int>& handled) {
    return PlanCandidateStore::_clear_adjustment_mark(candidate, handled);
}

// Uses the replanner built with this service's client factory, so it needs an instance, unlike the
// static helpers around it.
Json EpisodePlanService::adjust_candidate_boundaries(
    const ProjectContext& ctx, const std::vector<int>& episode_indices, const std::string& api_key,
    const std::string& provider, const std::string& model, std::shared_ptr<TextModelClient> client,
    const PlanningStatusCallback& status_callback, CancelFlag cancel_event) const {
    return replanner_.adjust_candidate_boundaries(ctx, episode_indices, api_key, provider, model, client,
                                                  status_callback, cancel_event);
}

// Receives neither a project nor a text client, so it works from the episodes, blocks and
// requirement passed in, and returns its proposal without touching the selection given.
Json EpisodePlanService::_local_capacity_boundary_adjustment(const Json& selected,
                                                             const std::vector<PlanningBlock>& window,
                                                             const db::Requirement* requirement) {
    return BoundaryReplanner::_local_capacity_boundary_adjustment(selected, window, requirement);
}

// Capacities come before durations. Both are lists of double, so swapping them would compile and
// only show up as a wrong score.
double EpisodePlanService::partition_score(const std::vector<int>& cuts,
                                           const std::vector<double>& capacities,
                                           const std::vector<double>& durations) {
    return BoundaryReplanner::partition_score(cuts, capacities, durations);
}

} // namespace zorvan
