/*
 * Turns a model's loosely shaped answer into storyboard units with fixed fields, a gap-free shot
 * timeline, asset bindings and links to script beats. A single unit goes through
 * _normalize_single_unit, which calls _normalize_unit_answer; that one stamps the plan's facts on
 * the answer, wraps it as a one-unit episode for _normalize_episode and then binds its shots to
 * beats. The episode step hands shots to _normalize_segments and assets to _normalize_assets, and
 * computes the first checks from the results. Times are shared out in whole ticks of 0.1 s so that
 * neighbouring shots meet exactly. No state is kept between calls apart from patterns compiled
 * once. Unusable answers raise ValueError, while smaller gaps are filled with defaults.
 */
#include "services/storyboard/units/unit_normalization.h"

#include "core/errors.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/prompt_timing.h"
#include "services/storyboard/knowledge/script_ledger.h"
#include "services/storyboard/prompts/copy_prompt.h"
#include "services/storyboard/prompts/video_prompt.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"
#include "services/storyboard/units/script_fidelity.h"
#include "services/storyboard/units/unit_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace zorvan::storyboard {

namespace {

using prompt_timing::seconds_of;

// The first non-empty of the aliases as description text.
std::string first_filled_text(const Json& raw, std::initializer_list<std::string_view> keys) {
    return Readers::_description_text(Readers::_first_non_empty(raw, keys));
}

// The first non-empty of the aliases as plain trimmed text (names, codes and paths).
std::string first_plain(const Json& raw, std::initializer_list<std::string_view> keys) {
    return text::trim(Readers::_as_text(Readers::_first_non_empty(raw, keys)));
}

// A positive whole number of seconds (flags excluded).
std::optional<int> positive_seconds(const Json& value) {
    // Null and flags are turned away before the number is read, so a true in the plan cannot pass
    // as a duration of one second.
    if (value.is_null() || value.is_boolean()) {
        return std::nullopt;
    }
    auto number = py::read_int(value);
    // The upper bound also keeps the cast to int below within range.
    if (!number || *number <= 0 || *number > 100000) {
        return std::nullopt;
    }
    return static_cast<int>(*number);
}

// Truncates, so 30.0 to 30.9 count as thirty and 29.9 does not. The current callers derive the
// total from whole seconds or from a duration rounded to one decimal.
bool is_thirty(double total) {
    return std::trunc(total) == 30.0;
}

// Whole ticks handed out by largest fractional remainder, ties to the earlier position.
std::vector<long long> share_ticks(long long spare, const std::vector<double>& weights) {
    // Each position first gets the floor of its proportional share, then the ticks left over go
    // one by one to the largest fractions. For 5 ticks and weights 1, 1, 2 the shares are 1.25,
    // 1.25 and 2.5, the floors use 4 ticks, and the last one goes to the third position: 1, 1, 3.
    // The result sums to `spare`, which callers rely on to fill the timeline.
    std::size_t n = weights.size();
    std::vector<long long> extra(n, 0);
    if (n == 0 || spare <= 0) {
        return extra;
    }
    double sum = std::accumulate(weights.begin(), weights.end(), 0.0);
    std::vector<double> remainder(n, 0.0);
    long long given = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // With all weights at zero the ticks are split evenly instead of dividing by zero.
        double share = sum > 0 ? static_cast<double>(spare) * weights[i] / sum
                               : static_cast<double>(spare) / static_cast<double>(n);
        extra[i] = static_cast<long long>(std::floor(share));
        remainder[i] = share - static_cast<double>(extra[i]);
        given += extra[i];
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The sort must be stable: equal fractions keep their index order, which makes the result
    // repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return remainder[a] > remainder[b]; });
    for (std::size_t k = 0; k < order.size() && given < spare; ++k, ++given) {
        ++extra[order[k]];
    }
    return extra;
}

// Runs of two or more CJK ideographs and of three or more ASCII letters, every occurrence.
std::vector<std::string> content_runs(std::string_view content) {
    // Single ideographs and one- or two-letter words are too common to show that a shot matches a
    // beat. "He 推门 and 走" yields 推门 and "and".
    static const text::Regex pattern("[\\x{4E00}-\\x{9FFF}]{2,}|[A-Za-z]{3,}");
    std::vector<std::string> runs;
    for (const auto& m : pattern.find_all(content)) {
        runs.push_back(m.str());
    }
    return runs;
}

// Ids in the order of `order`, each once.
Json in_order(const std::vector<std::string>& order, const std::vector<std::string>& held) {
    // Walks the plan's order rather than the held one, so an id that is not in `order` drops out
    // of the result.
    Json ids = Json::array();
    for (const auto& id : order) {
        if (std::find(held.begin(), held.end(), id) != held.end()) {
            ids.push_back(id);
        }
    }
    return ids;
}

} // namespace

// ---- one unit -----------------------------------------------------------------------------------

Json UnitNormalization::_normalize_single_unit(const Json& result, const Json& script, int duration_seconds,
                                               const Json& plan_item,
                                               std::optional<int> rule_duration_seconds,
                                               std::optional<std::string> rule_pack_id,
                                               std::string_view prompt_variant) {
    // The order matters: the beat checks need the bound shots, and the two prompt steps come last
    // so that they work on the unit after its text has been sanitised and its density annotated.
    Json unit = _normalize_unit_answer(result, script, duration_seconds, plan_item, rule_duration_seconds,
                                       rule_pack_id, prompt_variant);
    ScriptFidelity::_validate_segment_beat_bindings(unit, script, plan_item);
    ScriptFidelity::_sanitize_unlicensed_fact_text(unit, script, plan_item);
    UnitChecks::_annotate_narrative_density(unit);
    // Adds one key to the checks object that _normalize_episode built, leaving the other checks as
    // they are.
    unit["checks"]["unit_structure_valid"] =
        Readers::_segments_timeline_valid(member(unit, "segments"), member(unit, "duration_seconds"));
    CopyPrompt::_ensure_prompt_blocks(unit);
    CopyPrompt::_refresh_copy_prompt(unit);
    return unit;
}

// Accepts three shapes of answer: a list of units, of which the first is taken, a unit under a
// singular key, or the unit itself at the top level. An empty list falls through to the other two.
Json UnitNormalization::_normalize_unit_answer(const Json& result, const Json& script, int duration_seconds,
                                               const Json& plan_item,
                                               std::optional<int> rule_duration_seconds,
                                               std::optional<std::string> rule_pack_id,
                                               std::string_view prompt_variant) {
    Json unwrapped = Readers::_unwrap_result(result);
    const Json* units = Readers::_first_present(unwrapped, Readers::UNIT_LIST_KEYS());
    Json raw;
    if (units && units->is_array() && !units->empty()) {
        raw = units->front();
    } else {
        const Json* single = Readers::_first_present(unwrapped, {"unit", "storyboard_unit", "当前单元"});
        raw = single && single->is_object() ? *single : unwrapped;
    }
    if (!raw.is_object()) {
        throw ValueError("AI智能引擎没有返回当前分镜单元。");
    }

    // What the unit is comes from the plan item and the caller, never from the answer.
    long long unit_index = py::read_int(member(plan_item, "unit_index")).value_or(1);
    // Set on the raw answer before normalisation, because _normalize_episode copies the keys it
    // does not rewrite; that is how these values reach the finished unit. A plan item without a
    // readable index gives 1.
    raw["unit_index"] = unit_index;
    raw["core_event"] = Readers::_description_text(member(plan_item, "core_event"));
    raw["script_evidence"] = Readers::_description_text(member(plan_item, "script_evidence"));
    raw["source_scene_nos"] =
        ScriptLedger::_normalize_source_scene_nos(member(plan_item, "source_scene_nos"));
    raw["source_beat_ids"] = ScriptLedger::_normalize_source_beat_ids(member(plan_item, "source_beat_ids"));
    raw["duration_seconds"] = duration_seconds;
    // The caller's rule duration wins if positive, then the plan item's, then the unit's real
    // length. With a 10-second unit, no argument and 15 in the plan, the rules for 15 seconds
    // apply while the shots still fill 10.
    int rule_duration = duration_seconds;
    if (rule_duration_seconds && *rule_duration_seconds > 0) {
        rule_duration = *rule_duration_seconds;
    } else if (auto planned = positive_seconds(member(plan_item, "rule_duration_seconds"))) {
        rule_duration = *planned;
    }
    raw["rule_duration_seconds"] = rule_duration;
    if (rule_pack_id && !rule_pack_id->empty()) {
        raw["rule_pack_id"] = *rule_pack_id;
    }
    raw["prompt_variant"] = text::trim(prompt_variant);

    // The wrapped list holds one object, so the episode step either throws or returns exactly one
    // unit and at(0) is present.
    Json normalized =
        _normalize_episode(Json{{"units", Json::array({std::move(raw)})}}, script, duration_seconds);
    Json unit = std::move(normalized.at(0));
    // The answer's own continuity text is preferred; the plan's opening and ending states only
    // fill blanks.
    if (member(unit, "opening_continuity") == "") {
        unit["opening_continuity"] = Readers::_description_text(member(plan_item, "opening_state"));
    }
    if (member(unit, "ending_continuity") == "") {
        unit["ending_continuity"] = Readers::_description_text(member(plan_item, "ending_state"));
    }
    // Computed again because _normalize_episode set this check before the plan's states were
    // filled in. It can still be false if the plan has no text either.
    unit["checks"]["continuity_checked"] =
        member(unit, "opening_continuity") != "" && member(unit, "ending_continuity") != "";
    if (UnitChecks::_is_generic_unit_title(Readers::_as_text(member(unit, "title")))) {
        unit["title"] = _unit_title_from_event(member(unit, "core_event"), unit_index);
    }
    // Needs the rebuilt segments and the rule duration set above, so it cannot move ahead of the
    // normalisation.
    _bind_shots_to_script_beats(unit, script, plan_item);
    return unit;
}

// Takes a bare array or an object holding a list under one of the unit keys. Without a list it
// returns an empty array rather than failing, but one entry that is not an object fails the whole
// episode.
Json UnitNormalization::_normalize_episode(const Json& result, const Json& /*script*/, int duration_seconds) {
    const Json* listed =
        result.is_array() ? &result : Readers::_first_present(result, Readers::UNIT_LIST_KEYS());
    Json units = Json::array();
    if (!listed || !listed->is_array()) {
        return units;
    }
    for (const auto& raw : *listed) {
        if (!raw.is_object()) {
            throw ValueError("AI智能引擎没有返回当前分镜单元。");
        }
        // Starting from a copy keeps the fields not rewritten below, among them the index, the
        // rule duration and the plan's evidence.
        Json unit = raw;
        unit["title"] = Readers::_description_text(member(raw, "title"));
        unit["opening_continuity"] = Readers::_description_text(member(raw, "opening_continuity"));
        unit["ending_continuity"] = Readers::_description_text(member(raw, "ending_continuity"));
        std::string time_and_light = Readers::_description_text(member(raw, "time_and_light"));
        unit["time_and_light"] =
            time_and_light.empty() ? std::string(DEFAULT_TIME_AND_LIGHT) : time_and_light;
        unit["segments"] = _normalize_segments(member(raw, "segments"), duration_seconds);
        unit["asset_bindings"] = _normalize_assets(member(raw, "asset_bindings"));
        unit["negative_constraints"] =
            Readers::_normalize_negative_constraints(member(raw, "negative_constraints"));

        // Only bindings that need a reference picture count, so a unit with none passes both
        // checks. A skipped binding satisfies `bound`, yet it still needs an image prompt to
        // satisfy `prepared`.
        bool prepared = true;
        bool bound = true;
        for (const auto& binding : unit["asset_bindings"]) {
            if (!Readers::_asset_requires_reference(binding)) {
                continue;
            }
            prepared = prepared && member(binding, "image_prompt") != "";
            const Json& status = member(binding, "preparation_status");
            bound = bound && (status == "BOUND" || status == "SKIPPED");
        }
        // Replaces whatever checks the answer carried, so a model cannot report its own results
        // here.
        unit["checks"] = Json{{"source_checked", true},
                              {"script_checked", true},
                              {"continuity_checked", member(unit, "opening_continuity") != "" &&
                                                         member(unit, "ending_continuity") != ""},
                              {"assets_prepared", prepared},
                              {"assets_bound", bound}};
        units.push_back(std::move(unit));
    }
    return units;
}

// ---- titles -------------------------------------------------------------------------------------

std::string UnitNormalization::_unit_title_from_event(const Json& value, long long unit_index) {
    // Builds a short title from the first clause of the core event: 随后林舟推开门。雨停了 becomes 林舟推开门.
    // Working on code points rather than UTF-8 bytes means that neither the cut nor the length
    // limit can split a character.
    std::u32string event = text::to_u32(text::whitespace_free_key(Readers::_as_text(value)));
    auto stop = event.find_first_of(U"。！？；;");
    if (stop != std::u32string::npos) {
        event.resize(stop);
    }
    // At most one linking word is removed; in 随后然后 the second one stays.
    for (std::u32string lead : {U"随后", U"接着", U"然后"}) {
        if (event.starts_with(lead)) {
            event.erase(0, lead.size());
            break;
        }
    }
    std::u32string kept;
    for (char32_t c : event) {
        bool ascii_alnum = (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
        // The limit of 14 counts kept characters only, so dropped punctuation does not shorten the
        // title.
        if ((text::is_cjk(c) || ascii_alnum || c == U'·') && kept.size() < 14) {
            kept.push_back(c);
        }
    }
    if (kept.empty()) {
        // Reached when the event is empty, starts with a stop mark or holds nothing but dropped
        // characters. Index 0 is shown as 1.
        return fmt::format("第{}单元", unit_index == 0 ? 1 : unit_index);
    }
    return text::to_utf8(kept);
}

// ---- beat binding -------------------------------------------------------------------------------

Json& UnitNormalization::_bind_shots_to_script_beats(Json& unit, const Json& script, const Json& plan_item) {
    // Gives each shot its beats in up to three steps: the ids the answer named, filtered by the
    // plan; else the planned beat whose wording best matches the shot; else, in short units, a
    // beat by position. A second pass then places planned beats that no shot holds. Without
    // planned beats or a segment array the unit is returned untouched.
    std::vector<std::string> planned =
        ScriptLedger::_normalize_source_beat_ids(member(plan_item, "source_beat_ids"));
    if (planned.empty() || !unit.is_object()) {
        return unit;
    }
    auto segments_it = unit.find("segments");
    if (segments_it == unit.end() || !segments_it->is_array()) {
        return unit;
    }
    Json& segments = *segments_it;
    std::map<std::string, std::string> contents;
    for (const auto& row : ScriptLedger::_script_beat_ledger(script)) {
        // If the ledger repeats an id, the later row's content is the one used for matching.
        contents[Readers::_as_text(member(row, "beat_id"))] = Readers::_as_text(member(row, "content"));
    }
    const Json& rule = member(unit, "rule_duration_seconds");
    // The rule duration decides the mode; the real duration is consulted only when no rule
    // duration is set.
    bool short_mode = Readers::_is_short_unit(rule.is_null() ? member(unit, "duration_seconds") : rule);
    long long unit_index = py::read_int(member(plan_item, "unit_index")).value_or(0);
    const std::size_t n = segments.size();
    const std::size_t e = planned.size();

    std::vector<std::vector<std::string>> held(n);
    for (std::size_t s = 0; s < n; ++s) {
        Json& segment = segments[s];
        if (!segment.is_object()) {
            continue;
        }
        // Overwritten from the position, counting from 1, so an id supplied earlier for this shot
        // does not survive.
        segment["shot_id"] = WorkspaceRecords::_shot_id(unit_index, static_cast<long long>(s + 1));
        // The model's beat ids are hints: only the plan's beats count.
        std::vector<std::string> candidates;
        for (const auto& id : ScriptLedger::_normalize_source_beat_ids(member(segment, "source_beat_ids"))) {
            if (std::find(planned.begin(), planned.end(), id) != planned.end()) {
                candidates.push_back(id);
            }
        }
        // Text matching is tried only if none of the shot's own ids is in the plan; one valid id
        // is enough to skip it.
        if (candidates.empty()) {
            std::string shot_text =
                Readers::_join_prompt({member(segment, "image"), member(segment, "action"),
                                       member(segment, "performance"), member(segment, "audio")});
            long long best_score = 0;
            std::string best;
            for (const auto& id : planned) {
                auto content = contents.find(id);
                if (content == contents.end() || content->second.empty()) {
                    continue;
                }
                long long score = 0;
                for (const auto& run : content_runs(content->second)) {
                    if (text::contains(shot_text, run)) {
                        // A run counts only if the shot contains it whole, and at most 8 points
                        // each, so one long phrase cannot outweigh several matches. For the beat
                        // 林舟推开门，Rain a shot with both runs scores 5 + 4 = 9. A run repeated in the
                        // beat is counted each time.
                        score += static_cast<long long>(std::min<std::size_t>(text::length(run), 8));
                    }
                }
                // Strictly greater, so on a tie the beat that comes earlier in the plan wins.
                if (score > best_score) {
                    best_score = score;
                    best = id;
                }
            }
            if (best_score > 0) {
                candidates.push_back(best);
            }
        }
        // In a 30-second unit an unmatched shot is left with an empty list instead of being given
        // a guessed beat.
        if (candidates.empty() && short_mode) {
            // Spreads beats over shots in order: with 4 shots and 2 beats, shots 0 and 1 get beat
            // 0 and shots 2 and 3 get beat 1. `planned` is not empty here, so e - 1 cannot wrap
            // around.
            std::size_t position = std::min(e - 1, s * e / n);
            candidates.push_back(planned[position]);
            segment["beat_binding_repaired"] = true;
            segment["beat_binding_repair_mode"] = LOCAL_ORDERED;
        }
        held[s] = candidates;
        segment["source_beat_ids"] = in_order(planned, candidates);
    }
    // Must come before the placement below, where n - 1 on an unsigned zero would wrap to a huge
    // index.
    if (n == 0) {
        return unit;
    }
    // Beats that no shot shows still belong to the unit: placed by plan position (short units) or on
    // the last shot (30-second units).
    for (std::size_t p = 0; p < e; ++p) {
        const std::string& id = planned[p];
        bool shown = std::any_of(held.begin(), held.end(), [&](const std::vector<std::string>& ids) {
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        });
        if (shown) {
            continue;
        }
        // The reverse mapping, from beat to shot: with 5 shots and 2 beats, beat 1 goes to shot 1
        // * 5 / 2 = 2, the third one.
        std::size_t target = short_mode ? std::min(n - 1, p * n / e) : n - 1;
        Json& segment = segments[target];
        if (!segment.is_object()) {
            continue;
        }
        // Added to `held` first, then the list is rebuilt in plan order: a shot holding C that
        // receives A ends up with A, C. Updating `held` also keeps the beat when a later one lands
        // on the same shot.
        held[target].push_back(id);
        segment["source_beat_ids"] = in_order(planned, held[target]);
        segment["beat_binding_repaired"] = true;
        if (short_mode) {
            segment["beat_binding_repair_mode"] = LOCAL_ORDERED;
        }
    }
    return unit;
}

// ---- segments -----------------------------------------------------------------------------------

Json UnitNormalization::_normalize_segments(const Json& value, double duration) {
    // Rebuilds each shot from a fixed set of fields, looked up under English and Chinese aliases;
    // other keys in the answer are dropped. Throws if there are no shots, if a shot has nothing to
    // show or if the times do not cover the unit.
    if (!value.is_array() || value.empty()) {
        throw ValueError("分镜缺少可执行的时间段。");
    }
    Json raw = Json::array();
    for (const auto& element : value) {
        if (element.is_object()) {
            raw.push_back(element);
        }
    }
    double total = py::round_digits(duration, 1);
    // Counted after entries that are not objects have been dropped, so those do not help to reach
    // the minimum of 4.
    if (is_thirty(total) && (raw.size() < 4 || raw.size() > 7)) {
        throw ValueError("30秒叙事分镜必须包含4至7个可执行镜头段。");
    }
    // Returns one range for each element of `raw`, in the same order, which is what makes
    // ranges[i] valid in the loop.
    auto ranges = _balanced_segment_ranges(raw, duration);
    Json segments = Json::array();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const Json& source = raw[i];
        // The action aliases close the list, so a shot described only by its action still gets a
        // picture. In the other direction, an empty action takes the image text further down.
        std::string image = first_filled_text(
            source, {"image", "visual_description", "visual", "scene_description", "content", "画面",
                     "画面描述", "画面内容", "action", "character_action", "人物动作", "动作"});
        if (image.empty()) {
            throw ValueError(fmt::format("第{}个时间段缺少画面内容，系统不会保存空分镜。", i + 1));
        }
        std::string action =
            first_filled_text(source, {"action", "action_details", "character_action", "character_actions",
                                       "movement", "movements", "人物动作", "动作", "动作描述"});
        std::string camera = first_filled_text(
            source, {"camera", "camera_movement", "shot", "cinematography", "运镜", "镜头", "镜头运动"});
        std::string audio = first_filled_text(source, {"audio", "audio_content", "声音", "音频"});
        std::string performance = first_filled_text(source, {"performance", "acting", "台词表演", "表演"});
        segments.push_back(Json{
            {"start_sec", ranges[i].first},
            {"end_sec", ranges[i].second},
            {"image", image},
            {"action", action.empty() ? image : action},
            {"camera", camera.empty() ? std::string(DEFAULT_CAMERA) : camera},
            {"audio", audio.empty() ? std::string(DEFAULT_AUDIO) : audio},
            {"performance", performance.empty() ? std::string(DEFAULT_PERFORMANCE) : performance},
            {"scene_id", first_filled_text(source, {"scene_id", "location_id", "场景ID", "地点ID"})},
            {"scene_name",
             first_filled_text(source, {"scene_name", "location_name", "场景名称", "地点名称"})},
            {"scene_transition",
             first_filled_text(source, {"scene_transition", "transition", "转场", "场景转场"})},
            {"source_beat_ids", ScriptLedger::_normalize_source_beat_ids(Readers::_first_non_empty(
                                    source, {"source_beat_ids", "sourceBeatIds", "剧本节拍编号"}))},
        });
    }
    if (!Readers::_segments_timeline_valid(segments, Json(duration))) {
        throw ValueError("分镜时间段没有完整覆盖本镜头时长。");
    }
    // The answer's own times are kept by _balanced_segment_ranges without its 2-second minimum
    // being applied, so a short shot can get this far. One is enough to have all the shots timed
    // again.
    if (is_thirty(total)) {
        bool short_shot = std::any_of(segments.begin(), segments.end(), [](const Json& s) {
            return s["end_sec"].get<double>() - s["start_sec"].get<double>() < 2.0;
        });
        if (short_shot) {
            _rebalance_30s_segment_durations(segments);
        }
    }
    // Holds the last scene that was named, by id or else by name. A shot without a scene does not
    // clear it, so the next named scene is still compared with the one before the gap.
    std::string previous_scene;
    for (auto& segment : segments) {
        // A transition given in the answer is kept. Kinds other than memory and location leave the
        // field empty.
        if (segment["scene_transition"] == "") {
            std::string kind = VideoPrompt::_classify_shot_transition(segment, previous_scene);
            if (kind == VideoPrompt::SHOT_MEMORY) {
                segment["scene_transition"] = std::string(WorkspaceRecords::TRANSITION_MEMORY);
            } else if (kind == VideoPrompt::SHOT_LOCATION) {
                segment["scene_transition"] = std::string(WorkspaceRecords::TRANSITION_LOCATION);
            }
        }
        std::string scene = text::trim(segment["scene_id"].get<std::string>());
        if (scene.empty()) {
            scene = text::trim(segment["scene_name"].get<std::string>());
        }
        if (!scene.empty()) {
            previous_scene = scene;
        }
    }
    return segments;
}

// Reads the first two numbers of a range text, so "0-3.5秒" gives 0 and 3.5. The pattern takes no
// sign, which lets the hyphen act as a separator. The result is both values or neither, and the
// caller tests only the start.
std::pair<std::optional<double>, std::optional<double>>
UnitNormalization::_segment_range(const Json& segment) {
    static const text::Regex number("\\d+(?:\\.\\d+)?");
    std::string range = Readers::_as_text(Readers::_first_non_empty(segment, {"time_range", "time"}));
    auto numbers = number.find_all(range);
    if (numbers.size() >= 2) {
        auto start = py::read_float(Json(numbers[0].str()));
        auto end = py::read_float(Json(numbers[1].str()));
        if (start && end && std::isfinite(*start) && std::isfinite(*end)) {
            return {start, end};
        }
    }
    return {std::nullopt, std::nullopt};
}

std::vector<std::pair<double, double>> UnitNormalization::_balanced_segment_ranges(const Json& segments,
                                                                                   double duration) {
    // Prefers the answer's own times and falls back to sharing out the whole duration by content.
    // The fallback discards all the given times, not just the faulty ones, so the ranges never mix
    // the two sources.
    std::vector<std::pair<double, double>> ranges;
    if (!segments.is_array() || segments.empty()) {
        return ranges;
    }
    const std::size_t n = segments.size();
    const double total = py::round_digits(duration, 1);

    // The answer's own times, kept when they already form a valid timeline.
    std::vector<std::optional<double>> starts, ends;
    std::optional<double> last_end;
    for (std::size_t i = 0; i < n; ++i) {
        auto [start, end] = _segment_range(segments[i]);
        // A readable range text takes precedence over start_sec and end_sec. A missing start
        // continues from the latest known end: after a shot that ends at 3, the next one starts at
        // 3.
        if (!start) {
            start = seconds_of(member(segments[i], "start_sec"));
            if (!start) {
                start = i == 0 ? 0.0 : last_end.value_or(0.0);
            }
            end = seconds_of(member(segments[i], "end_sec"));
        }
        if (end) {
            last_end = end;
        }
        starts.push_back(start);
        ends.push_back(end);
    }
    // One shot without an end sends the whole list to redistribution.
    if (std::all_of(ends.begin(), ends.end(), [](const auto& e) { return e.has_value(); })) {
        Json proposal = Json::array();
        for (std::size_t i = 0; i < n; ++i) {
            // Rounded to 0.1 s before the test, so that what is validated is exactly what is
            // returned.
            proposal.push_back(Json{{"start_sec", py::round_digits(*starts[i], 1)},
                                    {"end_sec", py::round_digits(*ends[i], 1)}});
        }
        if (Readers::_segments_timeline_valid(proposal, Json(duration))) {
            for (const auto& p : proposal) {
                ranges.emplace_back(p["start_sec"].get<double>(), p["end_sec"].get<double>());
            }
            return ranges;
        }
    }

    // Redistribution in ticks of 0.1 s, weighted by how much each shot has to show.
    double minimum = is_thirty(total) ? 2.0 : std::min(1.0, total / static_cast<double>(n));
    long long ticks = std::max<long long>(1, static_cast<long long>(std::nearbyint(total * 10)));
    long long m = std::max<long long>(1, static_cast<long long>(std::nearbyint(minimum * 10)));
    const long long count = static_cast<long long>(n);
    // Rounding the minimum can overshoot the total. For 4 s and 7 shots, 0.571 s rounds to 6 ticks
    // and 7 * 6 = 42 exceeds 40, so the minimum drops to 40 / 7 = 5, leaving 5 ticks to share.
    if (m * count > ticks) {
        m = std::max<long long>(1, ticks / count);
    }
    long long spare = std::max<long long>(0, ticks - m * count);
    std::vector<double> weights;
    for (const auto& segment : segments) {
        std::string joined = Readers::_join_prompt(
            {Readers::_first_non_empty(segment, {"image", "visual_description", "visual"}),
             Readers::_first_non_empty(segment, {"action", "character_action"}), member(segment, "audio")});
        // The square root dampens long descriptions, and the clamp keeps any shot within three
        // times another's weight: up to 25 characters weigh 1, 100 weigh 2, and 225 or more weigh
        // 3.
        double weight = std::sqrt(static_cast<double>(text::length(joined))) / 5.0;
        weights.push_back(std::clamp(weight, 1.0, 3.0));
    }
    // For 10 s and two shots of weight 1 and 2, 100 ticks less 2 * 10 leave 80, shared as 27 and
    // 53. The ranges become 0 to 3.7 and 3.7 to 10.
    std::vector<long long> extra = share_ticks(spare, weights);
    long long cursor = 0;
    for (std::size_t i = 0; i < n; ++i) {
        long long start = cursor;
        // The last shot is pinned to the total, so the timeline ends exactly on the duration.
        long long end = i + 1 == n ? ticks : cursor + m + extra[i];
        ranges.emplace_back(static_cast<double>(start) / 10.0, static_cast<double>(end) / 10.0);
        cursor = end;
    }
    return ranges;
}

// Gives every shot 2 s and shares the rest of the 300 ticks by how far each one exceeded 2 s.
// Shots of 1, 9, 10 and 10 s have excesses of 0, 7, 8 and 8; the 220 spare ticks split into 0, 67,
// 77 and 76, giving 2.0, 8.7, 9.7 and 9.6 s. The caller has already limited the count to 4 to 7,
// so the minimums fit.
void UnitNormalization::_rebalance_30s_segment_durations(Json& segments) {
    if (!segments.is_array() || segments.empty()) {
        return;
    }
    const long long n = static_cast<long long>(segments.size());
    long long spare = std::max<long long>(0, 300 - 20 * n);
    std::vector<double> excess;
    for (const auto& segment : segments) {
        double start = seconds_of(member(segment, "start_sec")).value_or(0.0);
        double end = seconds_of(member(segment, "end_sec")).value_or(0.0);
        excess.push_back(std::max(0.0, end - start - 2.0));
    }
    std::vector<long long> extra = share_ticks(spare, excess);
    long long cursor = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        long long end = cursor + 20 + extra[i];
        if (segments[i].is_object()) {
            segments[i]["start_sec"] = static_cast<double>(cursor) / 10.0;
            segments[i]["end_sec"] = static_cast<double>(end) / 10.0;
        }
        cursor = end;
    }
}

// ---- bindings -----------------------------------------------------------------------------------

bool UnitNormalization::_is_safe_reference_path(std::string_view path) {
    // Judges the text alone and never touches the disk, so an accepted path may still name no
    // file. An empty path is refused too, which the caller treats the same as having none.
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos) {
        return false;
    }
    // Catches drive prefixes even without a slash after them, as in "C:x.png", which the test for
    // a leading slash misses.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        return false;
    }
    for (const auto& part : text::split(path, "/")) {
        // Compares whole parts, so "shots/a..b.png" is accepted and "shots/../b.png" is not.
        if (part == "..") {
            return false;
        }
    }
    return true;
}

Json UnitNormalization::_normalize_assets(const Json& value) {
    Json bindings = Json::array();
    if (!value.is_array()) {
        return bindings;
    }
    long long reference_no = 0;
    for (const auto& raw : value) {
        // Counted before any entry is skipped, so the number is the position in the answer: if the
        // second of three entries has no name, the third still carries 3.
        ++reference_no;
        if (!raw.is_object()) {
            continue;
        }
        std::string name = first_plain(raw, {"name", "asset_name", "名称"});
        if (name.empty()) {
            continue;
        }
        Json type_word = Readers::_first_non_empty(raw, {"asset_type", "type", "类型"});
        std::string asset_type =
            WorkspaceRecords::_normalize_asset_type(type_word.is_null() ? Json("PROP") : type_word);
        Json decision_word = Readers::_first_non_empty(raw, {"decision", "asset_decision", "处理"});
        std::string decision = WorkspaceRecords::_normalize_asset_decision(
            decision_word.is_null() ? Json("NEW") : decision_word);
        std::string asset_id = text::trim(Readers::_as_text(member(raw, "asset_id")));
        // An id from the answer is kept as given; otherwise one is derived from the normalised
        // type and the name, which is why both are worked out first.
        if (asset_id.empty()) {
            asset_id = WorkspaceRecords::_binding_asset_id(asset_type, name);
        }
        std::string state_name = first_plain(raw, {"state_name", "state", "剧情状态"});
        // A path is kept only in the form binding writes; anything else would let an answer point
        // export or canvas push at files outside the project.
        std::string path = text::trim(Readers::_as_text(member(raw, "reference_image_path")));
        // A refused path empties the field but keeps the binding, and the preparation status below
        // is worked out from the emptied path. A status supplied by the answer is not read.
        if (!_is_safe_reference_path(path)) {
            path.clear();
        }
        Json binding = {
            {"asset_id", asset_id},
            {"asset_type", asset_type},
            {"name", name},
            {"decision", decision},
            {"state_name", state_name.empty() ? std::string(WorkspaceRecords::BASE_STATE_NAME) : state_name},
            {"reason", first_filled_text(raw, {"reason", "decision_reason", "原因"})},
            {"image_prompt", first_filled_text(raw, {"image_prompt", "prompt", "generation_prompt",
                                                     "生图提示词", "正向提示词"})},
            {"consistency_anchor",
             first_filled_text(raw, {"consistency_anchor", "consistency", "一致性锚点", "锁定特征"})},
            {"negative_prompt",
             first_filled_text(raw, {"negative_prompt", "negative", "负面提示词", "避免出现"})},
            {"evidence_basis", WorkspaceRecords::_normalize_evidence_basis(member(raw, "evidence_basis"))},
            {"reference_no", reference_no},
            {"reference_image_path", path},
            {"preparation_status", WorkspaceRecords::_initial_preparation_status(decision, path)},
        };
        // The key is present only for characters with a filled voice lock; for the others it is
        // left out rather than stored empty.
        if (asset_type == "CHARACTER") {
            std::string voice_lock = Readers::_description_text(member(raw, "voice_lock"));
            if (!voice_lock.empty()) {
                binding["voice_lock"] = voice_lock;
            }
        }
        bindings.push_back(std::move(binding));
    }
    return bindings;
}

// ---- display ------------------------------------------------------------------------------------

std::string UnitNormalization::sanitize_display_text(const Json& value, const Json& asset_aliases) {
    // Replaces internal keys by their labels, then the schema version, then asset ids by names.
    // The replacements run one after another on the same string, so a later one also sees text
    // that an earlier one inserted.
    std::string s = value.is_string() ? value.get<std::string>() : Readers::_as_text(value);
    // Compiled once: one pattern per internal key, in table order.
    struct LabelledKey {
        std::string key;
        text::Regex pattern;
        std::string label;
    };
    static const std::vector<LabelledKey> labelled_keys = [] {
        std::vector<LabelledKey> patterns;
        for (const LabelTable* table : {&Readers::DISPLAY_FIELDS(), &WorkspaceRecords::DISPLAY_DECISIONS(),
                                        &WorkspaceRecords::DISPLAY_ROLES()}) {
            for (const auto& [key, label] : *table) {
                patterns.push_back(
                    {key,
                     text::Regex("(?<![A-Za-z0-9_])" + text::Regex::escape(key) + "(?=\\s*[\"']?\\s*[:=])"),
                     label});
            }
        }
        return patterns;
    }();
    // A pattern can only match where its key stands, so a text without the key is left as it is
    // without running the pattern (a shot's prompt shows often and holds few of these keys).
    for (const LabelledKey& entry : labelled_keys) {
        if (s.find(entry.key) == std::string::npos) {
            continue;
        }
        s = entry.pattern.sub(s, [&entry](const text::Match&) { return entry.label; });
    }
    s = text::replace_all(s, WorkspaceRecords::PROMPT_SCHEMA_VERSION, WorkspaceRecords::PROMPT_SCHEMA_LABEL);
    // Aliases are optional; anything but an object ends the work here with the labels already
    // replaced.
    if (!asset_aliases.is_object()) {
        return s;
    }
    static const text::Regex ascii_letter("[A-Za-z]");
    for (auto it = asset_aliases.begin(); it != asset_aliases.end(); ++it) {
        std::string id = text::trim(it.key());
        std::string name = text::trim(Readers::_as_text(it.value()));
        // Besides saving the pattern's cost, this skips blank ids, which would match between
        // characters, and blank names, which would erase the id.
        if (id.empty() || name.empty() || s.find(id) == std::string::npos) {
            continue;
        }
        // An id stands alone: no ASCII letter, digit or "_" beside it; an id without letters (a bare
        // number) also never sits inside a word of any script, so "图1" keeps its reference number.
        std::string edge = ascii_letter.contains_in(id) ? "[A-Za-z0-9_]" : "[\\p{L}\\p{N}_]";
        text::Regex pattern("(?<!" + edge + ")" + text::Regex::escape(id) + "(?!" + edge + ")");
        s = pattern.sub(s, [&name](const text::Match&) { return name; });
    }
    return s;
}

} // namespace zorvan::storyboard
