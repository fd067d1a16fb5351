#pragma once

// The boundary re-plan of two or three adjacent candidate episodes: only the inner boundaries of the
// window move; its first start, last end, episode count, order and continuous coverage stay, and every
// episode outside it stays untouched. One model request; when it fails or its answer cannot be used, a
// local search moves the inner cuts to the partition whose performance load fits the episodes' reference
// durations best.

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

class BoundaryReplanner {
public:
    // `client_factory` replaces the text client that the AI operations build when they are given none.
    explicit BoundaryReplanner(PlanningClientFactory client_factory = {});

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
    PlanningClientFactory client_factory_;
};

} // namespace zorvan
