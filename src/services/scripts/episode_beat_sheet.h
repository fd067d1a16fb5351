#pragma once

// The episode beat sheet (from the step-4 beat plan, else cut from the source) and the planning notes
// cleaned of must-keep clauses that name years outside the authorised passage.

#include "core/json.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/scripts/episode_script_records.h"
#include "services/scripts/episode_seed_v3.h"

#include <array>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

class EpisodeBeatSheet {
public:
    // ---- beat sheet and planning notes --------------------------------------------------------
    static Json _build_episode_beat_sheet(const db::EpisodePlan& plan, const std::string& source_text,
                                          const Json& blueprint = nullptr);
    // Years a text names explicitly ("1998", "一九九八年"), as four ASCII digits.
    static std::set<std::string> _year_anchors(const std::string& text);
    static std::set<std::string> _year_anchors(const Json& value);
    static SanitizedPlanningNotes
    _sanitize_planning_notes_for_authorized_source(const Json& planning_notes,
                                                   const std::string& source_text);
};

} // namespace zorvan
