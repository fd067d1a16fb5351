/*
 * Turns the step-2 form into a stored requirement. In save, the duration bounds are worked out
 * first, because _validate measures the form against them, and both steps finish before the write
 * session opens. The arithmetic is done in double and brought back to int by helpers that
 * saturate, so extreme form values can't overflow on the way. Apart from the constant code sets,
 * the class holds no state; what lasts is in the project's database.
 */
#include "services/planning/requirement_service.h"

#include "core/errors.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/session.h"
#include "services/planning/action_emphasis.h"
#include "services/project/project_service.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <fmt/format.h>

namespace zorvan {

namespace {

// A double result as a whole number; absurd form values saturate instead of wrapping.
int to_int(double value) {
    // The test is negated so that NaN, which fails each ordered comparison, lands in this branch
    // and becomes 0. Converting an out-of-range double to int is undefined in C++, hence the two
    // bounds before the cast.
    if (!(value < static_cast<double>(INT_MAX))) {
        return std::isnan(value) ? 0 : INT_MAX;
    }
    if (!(value > static_cast<double>(INT_MIN))) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// The products are taken in double first, so ceil(50 * 1.1) is 56.
int ceil_of(double value) {
    // In double, 50 * 1.1 comes out slightly above 55, and the ceiling turns that trace into a
    // whole extra unit.
    return to_int(std::ceil(value));
}
int floor_of(double value) {
    return to_int(std::floor(value));
}

// Treats 0 like a field left blank. A negative number counts as given and is passed on.
int given_or(const std::optional<int>& value, int fallback) {
    return value && *value != 0 ? *value : fallback;
}

bool is_action_emphasis(const std::string& value) {
    const auto& values = ACTION_EMPHASIS_VALUES();
    return std::find(values.begin(), values.end(), value) != values.end();
}

} // namespace

const std::set<std::string> RequirementService::ADAPTATION_TYPES = {"COMPRESSION", "EQUIVALENT", "EXPANSION",
                                                                    "HYBRID"};
const std::set<std::string> RequirementService::LEVELS = {"LOW", "MEDIUM", "HIGH"};
// Kept apart from LEVELS because "NONE" is accepted for narration but refused for plot retention
// and dialogue.
const std::set<std::string> RequirementService::NARRATION_LEVELS = {"NONE", "LOW", "MEDIUM", "HIGH"};
const std::set<std::string> RequirementService::PACING = {"SLOW", "BALANCED", "FAST"};
const std::set<std::string> RequirementService::DURATION_MODES = {"SMART", "RANGE", "FIXED"};

DurationRanges RequirementService::normalized_duration_ranges(const RequirementInput& input) {
    const int target = input.target_total_minutes;
    const int preferred = input.episode_duration_seconds;
    if (input.duration_mode == "FIXED") {
        // A preferred 60 seconds gives margins of max(5, 5) and max(8, 8), so 55 to 68. The centre
        // is raised to 15, but the form value isn't changed, so a preferred 10 still fails in
        // _validate.
        const int centre = std::max(15, preferred);
        const int min_episode = std::max(15, centre - std::max(5, ceil_of(centre * 0.08)));
        const int max_episode = std::min(600, centre + std::max(8, ceil_of(centre * 0.13)));
        return {target, target, min_episode, max_episode};
    }
    // A target of 60 minutes with 60-second episodes gives 54 to 66 minutes and 45 to 75 seconds.
    // Rounding goes outwards, so the target stays inside its own range.
    const DurationRanges defaults{
        std::max(1, floor_of(target * 0.9)),
        std::max(target, ceil_of(target * 1.1)),
        std::max(15, preferred - 15),
        std::min(600, preferred + 15),
    };
    if (input.duration_mode == "SMART") {
        return defaults;
    }
    // Bounds fall back one by one, so a form may set just one of them. An unknown mode also ends
    // up here and is refused later by _validate.
    return {
        given_or(input.min_total_minutes, defaults.min_total_minutes),
        given_or(input.max_total_minutes, defaults.max_total_minutes),
        given_or(input.min_episode_seconds, defaults.min_episode_seconds),
        given_or(input.max_episode_seconds, defaults.max_episode_seconds),
    };
}

// Rounds the lower count down and the upper count up. For 60 minutes at 100 seconds with 54 to 66
// minutes allowed, the raw counts 32.4, 36 and 39.6 become 32, 36 and 40.
EpisodeCountRange RequirementService::estimate_episode_range(int target_minutes,
                                                             int preferred_episode_seconds,
                                                             int min_total_minutes, int max_total_minutes) {
    // The function can be called on input that hasn't been validated, so a duration of 0 must not
    // reach the divisions below.
    const int preferred = std::max(1, preferred_episode_seconds);
    const int centre = std::max(1, ceil_of(target_minutes * 60.0 / preferred));
    const int minimum = std::max(1, floor_of(min_total_minutes * 60.0 / preferred));
    const int maximum = std::max(minimum, ceil_of(max_total_minutes * 60.0 / preferred));
    return {minimum, centre, maximum};
}

void RequirementService::_validate(const RequirementInput& input, const DurationRanges& ranges) {
    if (text::is_blank(input.raw_request)) {
        throw ValueError("请填写客户的原始需求。");
    }
    if (input.target_total_minutes < 1) {
        throw ValueError("目标总时长必须大于 0。");
    }
    if (input.episode_duration_seconds < 1) {
        throw ValueError("单集时长必须大于 0。");
    }
    if (!DURATION_MODES.count(input.duration_mode)) {
        throw ValueError("时长规划模式无效。");
    }
    // Also catches a range entered the wrong way round: when the minimum exceeds the maximum, no
    // target can satisfy both tests.
    if (input.target_total_minutes < ranges.min_total_minutes ||
        input.target_total_minutes > ranges.max_total_minutes) {
        throw ValueError(
            fmt::format("成片总时长为{}分钟，但当前允许范围是{}—{}分钟。请调整总时长或高级范围。",
                        input.target_total_minutes, ranges.min_total_minutes, ranges.max_total_minutes));
    }
    // In "SMART" and "FIXED" mode the bounds are held to 15 and 600, so this is where a preferred
    // 10 or 700 seconds is refused.
    if (input.episode_duration_seconds < ranges.min_episode_seconds ||
        input.episode_duration_seconds > ranges.max_episode_seconds) {
        throw ValueError(fmt::format(
            "建议单集时长为{}秒，但当前允许范围是{}—{}秒。请调整建议时长或高级范围。",
            input.episode_duration_seconds, ranges.min_episode_seconds, ranges.max_episode_seconds));
    }
    // Only bounds typed in for "RANGE" can get this far outside the limits, as the derived ones
    // are already clamped.
    if (ranges.min_episode_seconds < 15 || ranges.max_episode_seconds > 600) {
        throw ValueError("单集时长范围必须在15至600秒之间。");
    }
    if (!ADAPTATION_TYPES.count(input.adaptation_type)) {
        throw ValueError("改编类型无效。");
    }
    if (!LEVELS.count(input.plot_retention)) {
        throw ValueError("剧情保留程度无效。");
    }
    if (!LEVELS.count(input.dialogue_level)) {
        throw ValueError("对白强度无效。");
    }
    if (!NARRATION_LEVELS.count(input.narration_level)) {
        throw ValueError("旁白设置无效。");
    }
    if (!is_action_emphasis(input.action_emphasis)) {
        throw ValueError("动作与战斗表现设置无效。");
    }
    if (!PACING.count(input.pacing)) {
        throw ValueError("节奏要求无效。");
    }
}

db::Requirement RequirementService::save(const ProjectContext& ctx, const RequirementInput& input) const {
    // The ranges come from unchecked input, which works because the range arithmetic has no
    // divisor taken from the form.
    const DurationRanges ranges = normalized_duration_ranges(input);
    _validate(input, ranges);
    // Dividing is possible only after _validate has ruled out a duration below 1. A partial
    // episode counts as one: 61 minutes at 100 seconds is 36.6, stored as 37.
    const int estimated = ceil_of(input.target_total_minutes * 60.0 / input.episode_duration_seconds);

    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        auto existing = db::query_one<db::Requirement>(c, "WHERE project_id = ?", ctx.project_id);
        // Starting from the stored row keeps its id, its project and whatever else the form
        // doesn't carry.
        db::Requirement row = existing ? *existing : db::Requirement{};
        row.raw_request = text::trim(input.raw_request);
        row.target_total_minutes = input.target_total_minutes;
        row.episode_duration_seconds = input.episode_duration_seconds;
        row.duration_mode = input.duration_mode;
        row.min_total_minutes = ranges.min_total_minutes;
        row.max_total_minutes = ranges.max_total_minutes;
        row.min_episode_seconds = ranges.min_episode_seconds;
        row.max_episode_seconds = ranges.max_episode_seconds;
        row.adaptation_type = input.adaptation_type;
        row.plot_retention = input.plot_retention;
        row.pacing = input.pacing;
        row.dialogue_level = input.dialogue_level;
        row.narration_level = input.narration_level;
        row.action_emphasis = input.action_emphasis;
        row.expansion_allowed = input.expansion_allowed;
        row.strengthen_opening_hook = input.strengthen_opening_hook;
        row.estimated_episode_count = estimated;
        if (existing) {
            db::update(c, row);
        } else {
            row.id = new_id("REQ");
            row.project_id = ctx.project_id;
            db::insert(c, row);
        }
        // A project already at the storyboard keeps that status: step 7 is reached only through it, and
        // changed requirements do not undo a storyboard that is stored.
        const auto project = db::get_by_id<db::Project>(c, ctx.project_id);
        // A missing project takes this branch too; the update then matches no row.
        if (!project || !is_storyboard_status(project->project_status)) {
            db::execute(c, "UPDATE projects SET project_status = ? WHERE id = ?",
                        std::string(project_status::REQUIREMENTS_CONFIRMED), ctx.project_id);
        }
        return row;
    });
}

// Gives an empty optional when no requirement has been saved for the project.
std::optional<db::Requirement> RequirementService::get(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return db::query_one<db::Requirement>(c, "WHERE project_id = ?", ctx.project_id);
    });
}

} // namespace zorvan
