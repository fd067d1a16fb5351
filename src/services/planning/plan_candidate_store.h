#pragma once

// The pending plan candidate: an AI planning run stages its result in "cache/episode_plan_candidate.json"
// and the user reviews, marks, retimes, re-plans and finally applies or discards it. Every read re-derives
// the advisories from the current source without any model call, so an older candidate always shows the
// current checks; the formal episode plans change only when the candidate is applied.

#include "core/cancel_flag.h"
#include "core/json.h"
#include "db/models.h"
#include "services/planning/episode_plan_records.h"
#include "services/project/project_context.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan {

class PlanCandidateStore {
public:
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
    struct AppliedCandidate {
        std::vector<db::EpisodePlan> plans; // in episode order
        // The database backup made first (only when scripts exist and the episode count changes).
        std::optional<std::filesystem::path> backup;
        // How many kept episodes had their newest script sent back for revision.
        int marked_scripts = 0;
    };
    // Stores the candidate's episodes as the formal plans.
    AppliedCandidate apply_pending_candidate(const ProjectContext& ctx) const;
    // What a read of the pending candidate saw: the candidate as get_pending_candidate returns it, the
    // candidate file's text as the read left it, and the planning inputs it was reviewed over (null
    // when they could not be read). An adoption right after the read (the answer to its question)
    // starts from it instead of reading, reviewing and parsing all again.
    struct CandidateRead {
        Json candidate;
        std::string stored_text;
        std::shared_ptr<const PlanningInputs> inputs;
    };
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
};

} // namespace zorvan
