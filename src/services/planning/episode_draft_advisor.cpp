/*
 * Adds advisory data to episode drafts whose boundaries are already set: how the estimated adapted
 * length fits the reference duration, a beat plan, warnings about certainty the source does not
 * give, and warnings about quotes from another episode's text. Most steps find the planning blocks
 * that overlap a draft's span and write into the draft's notes. The duration estimate and the beat
 * plan share one retention mode, taken from the selected plan or the requirement. The checks
 * replace their own note keys on a repeated run and also return the findings of all drafts. A
 * `capacity_profile` must be in the notes before the duration estimate for it to count.
 */
#include "services/planning/episode_draft_advisor.h"

#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/planning/episode_plan_support.h"
#include "services/planning/planning_source_builder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <fmt/format.h>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

namespace zorvan {

namespace {

// `lower` and `upper` are source characters per minute, `compression` scales a block's or draft's
// nominal performance seconds, and `tolerance` is the highest ratio of low estimate to reference
// duration that passes without a review.
struct ModeInfo {
    const char* mode;
    const char* label;
    int lower;
    int upper;
    double compression;
    double tolerance;
    const char* instruction;
};

// The HIGH row has to stay first, because an unknown mode falls back to index 0. Stronger
// compression means more source per minute: 1000 characters give a lower bound of 149 seconds at
// 405 per minute, but 97 seconds at 620.
constexpr std::array<ModeInfo, 3> MODES = {{
    {"HIGH", "高剧情保留", 315, 405, 1.0, 1.25,
     "高保留：保留主要事件过程、人物动机、情绪变化和关键对白，只压缩重复说明。"},
    {"MEDIUM", "均衡压缩", 370, 500, 0.82, 1.45,
     "均衡压缩：保留主线因果、关键转折和情绪结果，合并同目标过程及重复叙述。"},
    {"LOW", "强压缩", 460, 620, 0.68, 1.65,
     "强压缩：保留不可缺少的起因、转折、结果和人物选择，其余过程可用动作、蒙太奇或短过渡概括。"},
}};

const ModeInfo& mode_info(const std::string& mode) {
    for (const auto& m : MODES) {
        if (mode == m.mode) {
            return m;
        }
    }
    return MODES[0];
}

const char* treatment_instruction(std::string_view treatment) {
    if (treatment == "DIALOGUE_CORE") {
        return "保留关键对话关系，用角色对白推进，不复述对话前后的同义说明。";
    }
    if (treatment == "VISUAL_ACTION") {
        return "把叙述转换成可见动作、反应和空间变化，避免旁白逐句复述。";
    }
    if (treatment == "MONTAGE_BRIDGE") {
        return "用蒙太奇、短旁白或明确转场压缩时间与地点变化。";
    }
    if (treatment == "COMPRESS_NARRATION") {
        return "只保留因果和情绪结果，压缩环境、心理及重复解释。";
    }
    if (treatment == "DRAMATIZE") {
        return "保留关键目标、阻力、转折和结果，改写成可表演的戏剧节拍。";
    }
    // Also serves merged beats: their `MIXED_ADAPTATION` matches no branch above.
    return "组合使用动作、对白和压缩过渡，只保留推进当前小弧线的信息。";
}

// One of these anywhere in an episode's source switches the certainty check on for that episode.
// The array size must match the entries: a size that is too large leaves null pointers, and the
// searches below would read through them.
const std::array<const char*, 31> AMBIGUITY_MARKERS = {
    "没说完", "没有说完", "没听完", "没有听完", "欲言又止", "沉默", "停顿", "停了一",
    "目光",   "视线",     "——",     "……",       "传闻",     "传言", "据说", "据传",
    "据称",   "听说",     "疑似",   "好像",     "似乎",     "可能", "也许", "或许",
    "猜",     "怀疑",     "不确定", "未确认",   "真假难辨", "梦境", "幻觉"};

// Words that state an outcome, a guilt or a cause as fact. The check reports one only when the
// episode's source does not contain the same word and no qualifier stands shortly before it.
const std::array<const char*, 30> CERTAINTY_TERMS = {
    "反对", "拒绝",     "否决",     "取消", "被迫", "导致", "致使", "造成", "因此", "从而",
    "凶手", "幕后主使", "真实身份", "亲生", "血脉", "杀害", "被杀", "死亡", "背叛", "欺骗",
    "陷害", "操控",     "故意",     "蓄意", "胜利", "失败", "成功", "破裂", "终止", "不了了之"};

// Besides words of doubt, the list holds negations and prohibitions, since a note such as one that
// begins with "避免" or "不是" does not assert the term that follows.
const std::array<const char*, 33> QUALIFIERS = {
    "可能",     "疑似", "似乎", "仿佛", "暗示", "猜",   "推测", "认为", "以为",   "未确认",   "尚不确定",
    "并未明说", "传闻", "传言", "据说", "据传", "据称", "听说", "怀疑", "不确定", "真假难辨", "梦中",
    "梦境",     "幻觉", "不能", "不得", "禁止", "避免", "不要", "并非", "不是",   "不应",     "防止"};

// These have to be spelled as in `CERTAINTY_TERMS`; an entry that is missing there has no effect.
const std::set<std::string> CAUSAL_TERMS = {"从而", "因此", "导致", "致使", "造成"};

// A listed key is skipped at any depth together with everything below it. `semantic_risk_flags`
// belongs here because its stored messages quote the flagged terms, and a second run would
// otherwise scan its own earlier findings.
const std::set<std::string> SKIPPED_NOTE_KEYS = {
    "boundary_risk",       "boundary_reason",     "generation_model",    "source_authority",
    "guidance_authority",  "semantic_authority",  "generation_provider", "semantic_risk_flags",
    "source_quote_ledger", "quality_gate_version"};

using plan_support::find_member;
using plan_support::notes_of;

// A missing, null or unreadable value counts as 0.0, so a block without `boundary_strength` is
// treated as having a weak boundary in `classify`.
double real_field(const Json& obj, const char* key) {
    const Json* v = find_member(obj, key);
    if (!v || v->is_null()) {
        return 0.0;
    }
    return py::read_float(*v).value_or(0.0);
}

// Joins without a separator, so that a phrase running across two adjacent blocks can still be
// found.
std::string blocks_text(const std::vector<const PlanningBlock*>& blocks) {
    std::string out;
    for (const auto* b : blocks) {
        out += b->text;
    }
    return out;
}

// Code-point view of a field for the look-back of qualifiers.
bool qualified(const std::u32string& field, std::size_t at, bool causal) {
    // The window is the 14 code points before the term, or fewer near the start of the field: a
    // term at 20 looks at positions 6 to 19. A qualifier that follows the term does not count.
    const std::size_t from = at > 14 ? at - 14 : 0;
    const std::string window = text::to_utf8(std::u32string_view(field).substr(from, at - from));
    for (const char* q : QUALIFIERS) {
        // A hint is not enough to soften a causal claim: "暗示" before "死亡" qualifies it, while "暗示"
        // before "导致" does not.
        if (causal && std::string_view(q) == "暗示") {
            continue;
        }
        if (window.find(q) != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct Field {
    std::string path;
    std::string text;
};

// Collects each non-blank string depth first and records where it was found, for example
// `episode.planning_notes.items[0].text`. Numbers, booleans and nulls are passed over.
void walk_notes(const Json& value, const std::string& path, std::vector<Field>& out) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (SKIPPED_NOTE_KEYS.count(it.key())) {
                continue;
            }
            walk_notes(it.value(), path + "." + it.key(), out);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            walk_notes(value[i], path + "[" + std::to_string(i) + "]", out);
        }
    } else if (value.is_string()) {
        std::string t = text::trim(value.get_ref<const std::string&>());
        if (!t.empty()) {
            out.push_back({path, std::move(t)});
        }
    }
}

// Group 1 is the quoted text, 6 to 160 characters without a closing mark. The opening and closing
// marks need not be of the same kind. The pattern is built on the first call and then shared.
const text::Regex& quotation() {
    static const text::Regex re(R"re([“「『‘"']([^”」』’"']{6,160})[”」』’"'])re");
    return re;
}

bool is_quote_sentence_end(char32_t c) {
    return c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?' || c == U'；' || c == U';';
}

// The first sentence of a text: the shortest run, line breaks included, ending in sentence ends with
// their closing marks, or the whole text.
std::u32string first_sentence(const std::u32string& t) {
    const std::size_t n = t.size();
    // Starting at 1 keeps a lone leading mark from becoming a sentence of its own. In "他走了。」她" the
    // scan stops at index 3, takes the mark and the closing quote, and returns the first five
    // characters.
    for (std::size_t p = 1; p < n; ++p) {
        if (is_quote_sentence_end(t[p])) {
            std::size_t q = p;
            while (q < n && is_quote_sentence_end(t[q])) {
                ++q;
            }
            while (q < n && plan_support::is_closing_quote(t[q])) {
                ++q;
            }
            return t.substr(0, q);
        }
    }
    return t;
}

// A run of consecutive source units. It begins as one block and grows when neighbours are merged;
// `treatments` keeps the distinct treatments in the order in which they were first met.
struct Beat {
    long long start = 0;
    long long end = 0;
    std::string anchor;
    std::vector<std::string> treatments;
    long long seconds = 0;

    std::string treatment() const { return treatments.size() == 1 ? treatments.front() : "MIXED_ADAPTATION"; }
};

// A draft's findings of one check replace those of the last review under `key` (no findings take the key
// off) and join the findings of every draft.
void keep_findings(Json& notes, const char* key, Json findings, Json& all) {
    if (findings.empty()) {
        notes.erase(key);
        return;
    }
    // The copies for the joint list must be made before `findings` is moved into the notes.
    for (const auto& f : findings) {
        all.push_back(f);
    }
    notes[key] = std::move(findings);
}

// Picks a treatment from a block's measured profile. The tests overlap and the first match wins,
// so their order is part of the rule: dialogue goes before transitions, transitions before action,
// and action before plain narration.
std::string classify(const Json& profile) {
    const double source =
        static_cast<double>(std::max(1LL, plan_support::loose_int(profile, "source_chars")));
    const long long dialogue = plan_support::loose_int(profile, "dialogue_chars");
    // A quarter of the source must be dialogue, but at least 12 characters: 200 source characters
    // need 50, while 40 need 12 rather than 10. The floor keeps a single short line from deciding
    // a small block.
    if (dialogue >= std::max(12LL, py::round_half_even(source * 0.25))) {
        return "DIALOGUE_CORE";
    }
    if (plan_support::loose_int(profile, "transition_cost") >= 2) {
        return "MONTAGE_BRIDGE";
    }
    // With 200 source characters the dialogue must stay under 36. A block with 40 characters of
    // dialogue and three action beats therefore fits neither this case nor the dialogue one and
    // goes on to the later tests.
    if (plan_support::loose_int(profile, "action_beats") >= 2 &&
        static_cast<double>(dialogue) < source * 0.18) {
        return "VISUAL_ACTION";
    }
    if (static_cast<double>(plan_support::loose_int(profile, "narrative_chars")) >= source * 0.82 &&
        real_field(profile, "boundary_strength") < 0.65) {
        return "COMPRESS_NARRATION";
    }
    return "DRAMATIZE";
}

} // namespace

// Returns pointers into `blocks`, which must outlive the result and must not be resized while it
// is in use. The blocks keep their input order.
std::vector<const PlanningBlock*>
EpisodeDraftAdvisor::_episode_blocks(const Json& draft, const std::vector<PlanningBlock>& blocks) {
    const std::pair<long long, long long> start{plan_support::loose_int(draft, "start_chapter"),
                                                plan_support::loose_int(draft, "start_offset")};
    const std::pair<long long, long long> end{plan_support::loose_int(draft, "end_chapter"),
                                              plan_support::loose_int(draft, "end_offset")};
    std::vector<const PlanningBlock*> out;
    for (const auto& b : blocks) {
        const std::pair<long long, long long> b_start{b.chapter_index, b.start_offset};
        const std::pair<long long, long long> b_end{b.chapter_index, b.end_offset};
        // Positions compare by chapter first, then by offset, and the ranges are half-open: a
        // block starting exactly at the draft's end is left out. A block that is cut by a boundary
        // is returned whole, so two neighbouring drafts can both receive it.
        if (b_end > start && b_start < end) {
            out.push_back(&b);
        }
    }
    return out;
}

// The selected plan's label decides first, and the requirement is asked only when no label rule
// matches. Without either the result is HIGH.
std::string EpisodeDraftAdvisor::_adaptation_retention_mode(const db::Requirement* requirement,
                                                            const db::AdaptationPlanSelection* selection) {
    const std::string label = selection ? selection->compression_label : std::string();
    // "高" alone is not enough, since it can also describe a strong compression; "高剧情保留" passes
    // this test because "压缩" is absent.
    if (text::contains(label, "高") && !text::contains(label, "压缩")) {
        return "HIGH";
    }
    if (text::contains(label, "强压缩") || text::contains(label, "明显压缩") ||
        text::contains(label, "重构")) {
        return "LOW";
    }
    if (text::contains(label, "适度压缩") || text::contains(label, "均衡") || text::contains(label, "接近")) {
        return "MEDIUM";
    }
    // Upper-casing accepts stored values such as "medium"; a value outside the three modes ends in
    // HIGH below.
    const std::string retention = requirement ? text::to_upper(requirement->plot_retention) : "HIGH";
    if (retention == "HIGH" || retention == "MEDIUM" || retention == "LOW") {
        return retention;
    }
    return "HIGH";
}

// Estimates a range of adapted seconds for each draft, stores it in the notes, and adds a review
// where the range does not fit the reference duration. It also sets the draft's
// `planned_duration_seconds`. Entries that are not objects are skipped.
Json EpisodeDraftAdvisor::_validate_source_distribution(Json& drafts, const std::vector<PlanningBlock>&, int,
                                                        const db::Requirement* requirement,
                                                        const db::AdaptationPlanSelection* selection) {
    Json reviews = Json::array();
    if (!drafts.is_array() || drafts.empty()) {
        return reviews;
    }
    const ModeInfo& mode = mode_info(_adaptation_retention_mode(requirement, selection));
    const double lower = mode.lower;
    const double upper = mode.upper;
    const double tolerance = mode.tolerance;
    // The reference duration comes from the selection, then the requirement, then 60 seconds; a
    // stored 0 means not set. The result is held between 10 and 600.
    long long customer = 60;
    if (selection && selection->episode_duration_seconds != 0) {
        customer = selection->episode_duration_seconds;
    } else if (requirement && requirement->episode_duration_seconds != 0) {
        customer = requirement->episode_duration_seconds;
    }
    customer = std::clamp(customer, 10LL, 600LL);

    for (auto& draft : drafts) {
        if (!draft.is_object()) {
            continue;
        }
        const long long count = std::max(1LL, plan_support::loose_int(draft, "source_char_count"));
        long long duration = customer;
        std::string authority = "CUSTOMER_INITIAL_REFERENCE";
        const Json* override_ = find_member(notes_of(draft), "user_duration_override");
        // A duration set by the user for this one episode wins over the common reference. A
        // missing or zero value leaves the common one in force, and other values get the same
        // limits.
        const long long user_seconds = override_ ? plan_support::loose_int(*override_, "seconds") : 0;
        if (user_seconds != 0) {
            duration = std::clamp(user_seconds, 10LL, 600LL);
            authority = "USER_ADJUSTED_REFERENCE";
        }
        // Members of an ordered mapping move when one is added: take the notes after the draft's own
        // writes.
        draft["planned_duration_seconds"] = duration;
        Json& notes = notes_of(draft);
        // Removed before the new estimate, so that an old review does not remain on a draft that
        // now fits.
        notes.erase("capacity_review");
        notes["duration_authority"] = authority;

        const double c = static_cast<double>(count);
        // The faster reading rate gives the shorter time. In HIGH mode 405 characters yield
        // ceil(405 / 405 * 60) = 60 seconds here and ceil(405 / 315 * 60) = 78 for the upper
        // bound.
        const long long source_low = std::max(1LL, static_cast<long long>(std::ceil(c / upper * 60)));
        const long long source_high = std::max(source_low, static_cast<long long>(std::ceil(c / lower * 60)));
        const Json* profile = find_member(notes, "capacity_profile");
        const double raw =
            profile ? static_cast<double>(plan_support::loose_int(*profile, "performance_seconds_nominal"))
                    : 0.0;
        // A profile's nominal seconds are scaled by the mode; without them the character-based
        // lower bound stands in, and the range then rests on the character count alone.
        const long long converted =
            raw != 0 ? std::max(1LL, py::round_half_even(raw * mode.compression)) : source_low;
        // The profile can raise both ends of the range but not lower them. In MEDIUM mode, 500
        // characters with 100 nominal seconds give a source range of 60 to 82 and 82 converted
        // seconds, so `low` is 74, `high` is 97 and the nominal value is 86.
        const long long low = std::max(source_low, py::round_half_even(static_cast<double>(converted) * 0.9));
        const long long high =
            std::max({low, source_high, py::round_half_even(static_cast<double>(converted) * 1.18)});
        const long long nominal = py::round_half_even(static_cast<double>(low + high) / 2);
        // Pressure asks whether even the shortest estimate is too long for the reference, slack
        // whether even the longest one is too short. The division is sound because `duration` is
        // at least 10 in each case.
        const double pressure = static_cast<double>(low) / static_cast<double>(duration);
        const double slack = static_cast<double>(high) / static_cast<double>(duration);

        Json feasibility = Json::object();
        feasibility["version"] = "DURATION_AUTHORITY_SPLIT_V23";
        feasibility["retention_mode"] = mode.mode;
        feasibility["retention_label"] = mode.label;
        feasibility["source_char_count"] = count;
        feasibility["source_chars_per_minute_range"] = Json::array({mode.lower, mode.upper});
        feasibility["estimated_seconds_low"] = low;
        feasibility["estimated_seconds_nominal"] = nominal;
        feasibility["estimated_seconds_high"] = high;
        feasibility["reference_seconds"] = duration;
        feasibility["reference_authority"] = authority;
        feasibility["boundary_decision_authority"] = false;
        feasibility["meaning"] = "边界确定后的第5步改编可行性粗估，不是原文口播时长";
        notes["adaptation_feasibility"] = std::move(feasibility);

        const char* severity = nullptr;
        const char* code = nullptr;
        if (pressure > tolerance) {
            // The red limit is 2.2 for HIGH and MEDIUM and 2.475 for LOW. A low estimate of 140
            // seconds against 60 is about 2.33: red in the first two modes, yellow in the last.
            if (pressure > std::max(2.2, tolerance * 1.5)) {
                severity = "RED";
                code = "ADAPTATION_CONTRACT_CONFLICT";
            } else {
                severity = "YELLOW";
                code = "ADAPTATION_TIME_TOO_SHORT";
            }
        } else if (slack < 0.45) {
            // For example, a high estimate of 78 seconds against a reference of 180 gives about
            // 0.43 and is reported.
            severity = "YELLOW";
            code = "ADAPTATION_TIME_TOO_LONG";
        }
        // The feasibility data written above stays on the draft even when there is nothing to
        // review.
        if (!code) {
            continue;
        }
        const long long episode_index = plan_support::loose_int(draft, "episode_index");
        Json review = Json::object();
        review["severity"] = severity;
        review["code"] = code;
        review["episode_index"] = episode_index;
        review["planned_duration_seconds"] = duration;
        review["source_char_count"] = count;
        review["adaptation_mode"] = mode.mode;
        review["adaptation_mode_label"] = mode.label;
        review["estimated_seconds_low"] = low;
        review["estimated_seconds_nominal"] = nominal;
        review["estimated_seconds_high"] = high;
        review["performance_seconds_nominal"] = nominal;
        review["performance_load_ratio"] = py::round_digits(pressure, 2);
        review["message"] = fmt::format("第{}集边界完整；按{}粗估可改编为约{}–{}秒，当前参考{}秒。",
                                        episode_index, mode.label, low, high, duration);
        // Copied here first, because the next statement moves the review away.
        notes["capacity_review"] = review;
        reviews.push_back(std::move(review));
    }
    return reviews;
}

// Turns the blocks of each draft into at most eight beats and writes them with a coverage ledger
// and an adaptation policy, replacing those three keys from an earlier run.
void EpisodeDraftAdvisor::_attach_adaptation_beat_plans(Json& drafts,
                                                        const std::vector<PlanningBlock>& blocks,
                                                        const db::Requirement* requirement,
                                                        const db::AdaptationPlanSelection* selection) {
    if (!drafts.is_array()) {
        return;
    }
    const ModeInfo& mode = mode_info(_adaptation_retention_mode(requirement, selection));
    const std::string retention = mode.instruction;
    // The fallback applies to an empty value only; other text is passed on in upper case without
    // being checked against a list.
    auto level = [](const std::string& value, const char* fallback) {
        const std::string up = text::to_upper(value);
        return up.empty() ? std::string(fallback) : up;
    };
    for (auto& draft : drafts) {
        if (!draft.is_object()) {
            continue;
        }
        const auto own = _episode_blocks(draft, blocks);
        std::vector<Beat> beats;
        for (const auto* b : own) {
            Beat beat;
            beat.start = b->unit_id;
            beat.end = b->unit_id;
            beat.anchor = PlanningSourceBuilder::_head_tail(text::normalized_key(b->text), 180);
            beat.treatments = {classify(b->capacity_profile)};
            // Rounded per block, so the sum over merged beats can differ slightly from rounding
            // the scaled total once.
            beat.seconds = py::round_half_even(static_cast<double>(plan_support::loose_int(
                                                   b->capacity_profile, "performance_seconds_nominal")) *
                                               mode.compression);
            beats.push_back(std::move(beat));
        }
        // Each pass joins one adjacent pair, so the loop ends after the number of blocks minus
        // eight. Only neighbours are joined, which keeps the beats in source order and without
        // overlap.
        while (beats.size() > 8) {
            std::size_t best = 0;
            std::pair<int, long long> best_key{2, 0};
            for (std::size_t i = 0; i + 1 < beats.size(); ++i) {
                // Pairs with the same treatment come first, then the shorter combined time: an
                // equal pair of 40 seconds beats an unequal pair of 10. On a tie the earlier pair
                // stays. Two mixed beats count as equal even if their treatment lists differ.
                const std::pair<int, long long> key{beats[i].treatment() == beats[i + 1].treatment() ? 0 : 1,
                                                    beats[i].seconds + beats[i + 1].seconds};
                if (i == 0 || key < best_key) {
                    best = i;
                    best_key = key;
                }
            }
            Beat& left = beats[best];
            // `right` refers into the vector, so everything needed from it must be taken before
            // the erase at the end of the pass.
            const Beat& right = beats[best + 1];
            left.end = right.end;
            for (const auto& t : right.treatments) {
                if (std::find(left.treatments.begin(), left.treatments.end(), t) == left.treatments.end()) {
                    left.treatments.push_back(t);
                }
            }
            left.anchor =
                PlanningSourceBuilder::_head_tail(text::trim(left.anchor + " " + right.anchor), 220);
            left.seconds += right.seconds;
            beats.erase(beats.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        }
        Json plan = Json::array();
        int number = 0;
        for (const auto& beat : beats) {
            Json entry = Json::object();
            entry["source_unit_start"] = PlanningSourceBuilder::_p_number(beat.start);
            entry["source_unit_end"] = PlanningSourceBuilder::_p_number(beat.end);
            entry["source_anchor"] = beat.anchor;
            entry["recommended_treatment"] = beat.treatment();
            entry["recommended_treatments"] = beat.treatments;
            entry["estimated_performance_seconds"] = beat.seconds;
            entry["instruction"] = retention + treatment_instruction(beat.treatment());
            entry["beat_no"] = ++number;
            plan.push_back(std::move(entry));
        }
        Json ledger = Json::object();
        // A draft that overlaps no block gets empty unit names here and an empty beat plan.
        ledger["start_unit"] =
            beats.empty() ? std::string() : PlanningSourceBuilder::_p_number(beats.front().start);
        ledger["end_unit"] =
            beats.empty() ? std::string() : PlanningSourceBuilder::_p_number(beats.back().end);
        // Counts the blocks before merging, so it can be larger than the number of beats.
        ledger["source_block_count"] = own.size();
        ledger["meaning"] = "原文归属与追溯范围，不代表逐句进入剧本";

        Json policy = Json::object();
        policy["source_is_not_script"] = true;
        policy["allowed_operations"] = Json::array(
            {"保留关键事件", "压缩重复叙述", "合并同目标过程", "对白化", "动作化", "蒙太奇或旁白带过"});
        policy["local_delete_decision"] = "PROHIBITED";
        policy["dialogue_level"] = level(requirement ? requirement->dialogue_level : "", "MEDIUM");
        policy["narration_level"] = level(requirement ? requirement->narration_level : "", "LOW");
        policy["retention_mode"] = mode.mode;
        policy["retention_instruction"] = retention;

        Json& notes = notes_of(draft);
        notes["source_coverage_ledger"] = std::move(ledger);
        notes["adaptation_beat_plan"] = std::move(plan);
        notes["adaptation_policy"] = std::move(policy);
    }
}

// Flags strong terms in the episode's texts that its source, which itself carries signals of
// doubt, does not contain. The flags are marked as not blocking.
Json EpisodeDraftAdvisor::_validate_epistemic_certainty(Json& drafts,
                                                        const std::vector<PlanningBlock>& blocks) {
    Json all = Json::array();
    if (!drafts.is_array()) {
        return all;
    }
    for (auto& draft : drafts) {
        if (!draft.is_object()) {
            continue;
        }
        // This reference is used to the end of the pass, so no member may be added to `draft` in
        // between.
        Json& notes = notes_of(draft);
        const std::string source = blocks_text(_episode_blocks(draft, blocks));
        const bool uncertain =
            std::any_of(AMBIGUITY_MARKERS.begin(), AMBIGUITY_MARKERS.end(),
                        [&](const char* m) { return source.find(m) != std::string::npos; });
        if (!uncertain) {
            // A source without doubt signals needs no check, and flags from an earlier run must
            // go.
            notes.erase("semantic_risk_flags");
            continue;
        }
        std::vector<Field> fields;
        for (const char* key : {"core_event", "opening_hook", "ending_suspense"}) {
            const Json* v = find_member(draft, key);
            if (v && v->is_string()) {
                std::string t = text::trim(v->get_ref<const std::string&>());
                if (!t.empty()) {
                    fields.push_back({std::string("episode.") + key, std::move(t)});
                }
            }
        }
        walk_notes(notes, "episode.planning_notes", fields);

        const long long episode_index = plan_support::loose_int(draft, "episode_index");
        Json flags = Json::array();
        for (const auto& field : fields) {
            const std::u32string wide = text::to_u32(field.text);
            for (const char* term : CERTAINTY_TERMS) {
                // A term that occurs anywhere in the episode's own source counts as supported,
                // whatever it refers to there.
                if (source.find(term) != std::string::npos) {
                    continue;
                }
                const std::u32string needle = text::to_u32(term);
                const bool causal = CAUSAL_TERMS.count(term) > 0;
                // Qualified occurrences are passed over until the first bare one, which is flagged
                // and ends the search. This gives at most one flag per term and field, however
                // often the term recurs.
                for (std::size_t at = wide.find(needle); at != std::u32string::npos;
                     at = wide.find(needle, at + 1)) {
                    if (qualified(wide, at, causal)) {
                        continue;
                    }
                    Json flag = Json::object();
                    flag["code"] = "POSSIBLE_CERTAINTY_UPGRADE";
                    flag["severity"] = "warning";
                    flag["blocking"] = false;
                    flag["episode_index"] = episode_index;
                    flag["field_path"] = field.path;
                    flag["term"] = term;
                    flag["message"] =
                        fmt::format("{}出现“{}”，原文同时含不确定信号；该项仅供复核，不作为生成失败依据。",
                                    field.path, term);
                    flags.push_back(std::move(flag));
                    break;
                }
            }
        }
        keep_findings(notes, "semantic_risk_flags", std::move(flags), all);
    }
    return all;
}

// Reports a quotation that occurs in the source as a whole but not in the blocks of the episode
// that uses it. Both sides are compared without whitespace, so line breaks and spacing do not hide
// a match.
Json EpisodeDraftAdvisor::_validate_episode_source_grounding(Json& drafts,
                                                             const std::vector<PlanningBlock>& blocks) {
    Json all = Json::array();
    if (!drafts.is_array()) {
        return all;
    }
    // Joined over all blocks once, before the loop, since it is the same for each draft and lets a
    // quotation run across a block edge.
    std::string whole;
    for (const auto& b : blocks) {
        whole += text::whitespace_free_key(b.text);
    }
    for (auto& draft : drafts) {
        if (!draft.is_object()) {
            continue;
        }
        Json& notes = notes_of(draft);
        const std::string local = text::whitespace_free_key(blocks_text(_episode_blocks(draft, blocks)));
        std::vector<Field> fields;
        // Turns a value into one searchable text: the direct values of an object are joined with
        // spaces under a single path, and a top-level array is ignored.
        auto add = [&](const Json* v, const std::string& path) {
            if (!v || v->is_null()) {
                return;
            }
            if (v->is_string()) {
                fields.push_back({path, v->get<std::string>()});
            } else if (v->is_object()) {
                std::vector<std::string> values;
                for (const auto& item : *v) {
                    if (item.is_string()) {
                        values.push_back(item.get<std::string>());
                    } else if (!item.is_null()) {
                        values.push_back(item.is_number() || item.is_boolean() ? py::scalar_str(item)
                                                                               : json_text::dumps(item));
                    }
                }
                fields.push_back({path, text::join(values, " ")});
            } else if (v->is_number() || v->is_boolean()) {
                fields.push_back({path, py::scalar_str(*v)});
            }
        };
        for (const char* key : {"core_event", "opening_hook", "ending_suspense"}) {
            add(find_member(draft, key), std::string("episode.") + key);
        }
        for (const char* key : {"episode_goal", "core_conflict", "character_state_change", "mid_escalation",
                                "turning_point", "stage_result", "handoff_to_next"}) {
            add(find_member(notes, key), std::string("episode.planning_notes.") + key);
        }
        const long long episode_index = plan_support::loose_int(draft, "episode_index");
        std::set<std::string> seen;
        Json findings = Json::array();
        for (const auto& field : fields) {
            for (const auto& m : quotation().find_all(field.text)) {
                const std::string quote = text::whitespace_free_key(m.str(1));
                // The length is tested again because removing whitespace can shorten a match below
                // six characters. A quotation repeated within the draft is reported once, under
                // the first field that has it.
                if (text::length(quote) < 6 || !seen.insert(quote).second) {
                    continue;
                }
                // Words found nowhere in the source are not reported here, as they may be newly
                // written dialogue; only a match outside the episode's own blocks is a finding.
                if (whole.find(quote) == std::string::npos || local.find(quote) != std::string::npos) {
                    continue;
                }
                Json finding = Json::object();
                finding["code"] = "CROSS_EPISODE_SOURCE_LEAK";
                finding["severity"] = "YELLOW";
                finding["blocking"] = false;
                finding["episode_index"] = episode_index;
                finding["field_path"] = field.path;
                finding["quote"] = text::left(quote, 48);
                finding["message"] =
                    field.path + "引用的原句属于其他分集原文，请复核是否把相邻集内容带入本集。";
                findings.push_back(std::move(finding));
            }
        }
        keep_findings(notes, "source_grounding_review", std::move(findings), all);
    }
    return all;
}

// Samples the opening sentence of up to three blocks of the draft and returns them as entries; the
// draft itself is not changed.
Json EpisodeDraftAdvisor::_source_quote_ledger(const Json& draft, const std::vector<PlanningBlock>& blocks) {
    Json ledger = Json::array();
    std::vector<const PlanningBlock*> own;
    // Blank blocks are dropped before the positions are chosen, so they cannot use up a sample.
    for (const auto* b : _episode_blocks(draft, blocks)) {
        if (!text::is_blank(b->text)) {
            own.push_back(b);
        }
    }
    if (own.empty()) {
        return ledger;
    }
    const std::size_t n = own.size();
    // First, middle and last block. Five blocks give 0, 2 and 4, two give 0 and 1, and one gives 0
    // alone after the duplicates are removed. `n - 1` cannot wrap, since an empty list has already
    // returned.
    std::vector<std::size_t> positions = {0, n / 2, n - 1};
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::set<std::string> seen;
    for (std::size_t p : positions) {
        const PlanningBlock& b = *own[p];
        const std::u32string collapsed = text::to_u32(text::normalized_key(b.text));
        const std::string quote = text::trim(text::to_utf8(first_sentence(collapsed)));
        // Blocks that open with the same sentence yield one entry, so the ledger can be shorter
        // than the list of positions.
        if (quote.empty() || !seen.insert(quote).second) {
            continue;
        }
        const std::u32string wide = text::to_u32(quote);
        const std::size_t at = collapsed.find(wide);
        const long long start = b.start_offset + static_cast<long long>(at == std::u32string::npos ? 0 : at);
        Json entry = Json::object();
        entry["start_offset"] = start;
        entry["end_offset"] = start + static_cast<long long>(wide.size());
        entry["quote"] = quote;
        entry["authority"] = "QUOTE_ONLY";
        ledger.push_back(std::move(entry));
    }
    return ledger;
}

} // namespace zorvan
