#pragma once

// Source preparation for AI planning: the planning inputs, sentence units with their capacity profiles,
// and the P-numbered blocks the model plans over (the complete source up to 20000 characters, navigation
// samples beyond).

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

class PlanningSourceBuilder {
public:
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
    // "P0012".
    static std::string _p_number(long long number);
};

} // namespace zorvan
