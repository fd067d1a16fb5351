#pragma once

// Turning a model's episode list into validated episode drafts over the planning blocks: tolerant
// reading (Chinese and alternative keys, P or U prefixes, zero-based numbering, a one-block overlap),
// messages that double as the retry instruction, local completion of story fields, the tail fallback,
// and the planning notes each draft opens with.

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

class AiDraftNormalizer {
public:
    // ---- normalisation of a model's episode list -------------------------------------------------
    // The answer's episodes as validated EpisodePlanDraft mappings (a JSON array). ValueError with the
    // message that also serves as the retry instruction. The allowed count range defaults to the target.
    static Json _normalize_ai_drafts(const Json& answer, const std::vector<PlanningBlock>& blocks,
                                     int target_count, const db::Requirement* requirement,
                                     const db::AdaptationPlanSelection* selection,
                                     std::optional<std::pair<int, int>> allowed_count_range = std::nullopt);
    static UnitBoundaries _unit_boundaries(const Json& item);
    static long long _parse_integer(const Json& value, const std::string& field_name, bool take_last = false);
    static std::string _fallback_story_field(const std::string& prefix, std::string_view text,
                                             bool from_tail = false);
    static std::string _canonical_event_text(const Json& value);
    // Reduces every draft's must_keep_events to the blueprint's compression_strategy.must_keep_events.
    static void _validate_must_keep_event_assignment(Json& drafts, const Json& blueprint);
    static void _append_review(Json& notes, const std::string& key, const Json& entry);
    static void _append_review_once(Json& notes, const std::string& key, const Json& entry);
    static bool _is_placeholder_story_value(const Json& value);
    static bool _is_invalid_opening_hook(const Json& value);
};

} // namespace zorvan
