#pragma once

// The arithmetic of the rule draft: episodes per chapter, chapter groups, sentence-end cuts, titles,
// planned durations under the client's contract and the short story extracts. Pure computation.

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

class RuleDraftBuilder {
public:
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
};

} // namespace zorvan
