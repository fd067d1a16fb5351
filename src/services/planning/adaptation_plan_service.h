#pragma once

// Step 3's delivery schemes: A (the recommended centre), B (the recommended minimum) and C (the client's
// own target), derived from the stored assessment. Adopting one keeps the project's single
// AdaptationPlanSelection row, records the decision as an ADAPTATION draft in the story dossier and
// builds the adaptation blueprint. Changing the scheme code removes the episode plans (and, through the
// database's cascades, their scripts), after a database backup when there are any.

#include "core/json.h"
#include "db/models.h"
#include "services/project/project_context.h"

#include <optional>
#include <string>
#include <vector>

namespace zorvan {

struct PlanOption {
    std::string scheme_code;
    std::string title;
    int episode_count = 0;
    int episode_duration_seconds = 0;
    int total_duration_seconds = 0;
    std::string compression_label;
    std::string risk_level;
    std::string rationale;
};

class AdaptationPlanService {
public:
    static constexpr const char* DECISION_RECORD_TYPE = "ADAPTATION_PLAN_DECISION";

    // A, B and C in this order. ValueError without an assessment or a requirement.
    std::vector<PlanOption> list_options(const ProjectContext& ctx) const;
    // Stores the adoption and returns the stored row; the decision record and the blueprint follow the
    // committed adoption, so their failures reach the caller while the adoption stays stored.
    db::AdaptationPlanSelection select(const ProjectContext& ctx, const std::string& scheme_code) const;
    std::optional<db::AdaptationPlanSelection> get_selection(const ProjectContext& ctx) const;

    // The AdaptationPlanDecisionRecord of a stored selection.
    static Json decision_record(const db::AdaptationPlanSelection& selection);
    // Scheme C's label by the target-to-recommended percentage.
    static std::string compression_label_for(int target_to_recommended_percent);
};

} // namespace zorvan
