#pragma once

// What completes an episode draft once its boundaries are fixed, without moving a boundary or failing a
// plan: the reference duration and its authority, a rough adaptation-feasibility estimate, adaptation
// beats with recommended treatments, certainty and cross-episode quotation advisories, and a ledger of
// first-sentence quotes.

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

class EpisodeDraftAdvisor {
public:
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
};

} // namespace zorvan
