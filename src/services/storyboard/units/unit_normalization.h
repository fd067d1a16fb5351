#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

// Turning one model answer into a storyboard unit: the plan item fixes what the unit is (index, core
// event, evidence, scenes, beats, duration); the answer only says how it is shot. Segments get a gapless
// timeline in tenths of a second, bindings the closed vocabularies, and every shot the script beats it
// shows. Local and deterministic; what cannot be repaired raises ValueError with the defect.
struct UnitNormalization {
    // The part of the "missing picture" message on which the pipeline makes its one structure repair.
    static constexpr std::string_view MISSING_IMAGE_MARKER = "缺少画面内容";
    static constexpr std::string_view DEFAULT_TIME_AND_LIGHT = "按当前剧情时间与环境连续执行";
    static constexpr std::string_view DEFAULT_CAMERA =
        "稳定镜头跟随当前核心动作，景别变化服务剧情，不做无意义炫技运镜";
    static constexpr std::string_view DEFAULT_AUDIO = "环境声保持连续，无人物台词";
    static constexpr std::string_view DEFAULT_PERFORMANCE = "按当前人物性格和情绪曲线自然表演";
    static constexpr std::string_view LOCAL_ORDERED = "LOCAL_ORDERED";

    // The finished unit of one answer (see the source for the later stages that join this sequence).
    static Json _normalize_single_unit(const Json& result, const Json& script, int duration_seconds,
                                       const Json& plan_item,
                                       std::optional<int> rule_duration_seconds = std::nullopt,
                                       std::optional<std::string> rule_pack_id = std::nullopt,
                                       std::string_view prompt_variant = "");
    // The answer's own part of a unit, bound to its plan item and to the script's beats: the steps of
    // _normalize_single_unit before the fidelity, density and prompt stages.
    static Json _normalize_unit_answer(const Json& result, const Json& script, int duration_seconds,
                                       const Json& plan_item,
                                       std::optional<int> rule_duration_seconds = std::nullopt,
                                       std::optional<std::string> rule_pack_id = std::nullopt,
                                       std::string_view prompt_variant = "");
    // Per unit of the answer's unit list: title, continuity, segments, bindings, negative rules, checks.
    static Json _normalize_episode(const Json& result, const Json& script, int duration_seconds);

    // A short title from the core event's first sentence ("第{n}单元" when nothing is left).
    static std::string _unit_title_from_event(const Json& value, long long unit_index = 1);

    // Shot ids and beat ids on the unit's segments, from the plan item's beats (in place).
    static Json& _bind_shots_to_script_beats(Json& unit, const Json& script, const Json& plan_item);

    static Json _normalize_segments(const Json& segments, double duration);
    // One (start, end) pair per mapping segment: the answer's times when they form a valid timeline,
    // else a redistribution by text weight in ticks of 0.1 s.
    static std::vector<std::pair<double, double>> _balanced_segment_ranges(const Json& segments,
                                                                           double duration);
    // The first two numbers of "time_range" (else "time"); both absent otherwise.
    static std::pair<std::optional<double>, std::optional<double>> _segment_range(const Json& segment);
    // 300 ticks shared: 20 each, the rest by each segment's excess over 2 s (in place).
    static void _rebalance_30s_segment_durations(Json& segments);

    static Json _normalize_assets(const Json& bindings);
    // A project-relative path in the form binding writes ("/" separators, no "..", no root or drive).
    static bool _is_safe_reference_path(std::string_view path);

    // Display form of a prompt text: internal field, decision and role keys as their Chinese labels, the
    // prompt schema name, and asset ids (keys of `asset_aliases`) as names.
    static std::string sanitize_display_text(const Json& value, const Json& asset_aliases = nullptr);
};

} // namespace zorvan::storyboard
