#pragma once

// The AI-balanced planning run: the text model divides the authorised source into exactly the customer's
// number of episodes over the P-numbered planning blocks, choosing boundaries and story fields but never
// durations. Its answer is normalised and checked locally, retried once with the failure as instruction,
// completed with the adaptation layer and the quote ledger, and always staged as the pending candidate;
// the formal plans change only when the user applies it.

#include "core/cancel_flag.h"
#include "core/json.h"
#include "db/models.h"
#include "services/ai/ai_provider_catalogue.h"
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

class AiBalancedPlanner {
public:
    // `client_factory` replaces the text client that the AI operations build when they are given none.
    explicit AiBalancedPlanner(PlanningClientFactory client_factory = {});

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

private:
    PlanningClientFactory client_factory_;
};

} // namespace zorvan
