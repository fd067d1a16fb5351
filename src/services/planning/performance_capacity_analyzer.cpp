#include "services/planning/performance_capacity_analyzer.h"

#include "core/files.h"
#include "core/py_values.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zorvan {

namespace {

constexpr std::array<const char*, 17> TIME_MARKERS = {
    "后来",     "次日", "第二天", "几天后", "多年后", "小时候", "当晚",   "清晨",  "傍晚",
    "与此同时", "转眼", "那一年", "第二年", "第三年", "翌日",   "片刻后", "不久后"};
constexpr std::array<const char*, 14> LOCATION_MARKERS = {"来到", "走进", "走出", "回到",   "赶到",
                                                          "离开", "抵达", "进入", "转身走", "推门",
                                                          "下车", "上车", "回家", "到达"};
constexpr std::array<const char*, 29> ACTION_MARKERS = {
    "看", "望",   "抬",   "低头", "转身", "走", "跑",   "站", "坐",   "拿",
    "放", "推",   "拉",   "打开", "关上", "递", "接",   "握", "松开", "哭",
    "笑", "点头", "摇头", "沉默", "停下", "拨", "挂断", "发", "回"};
constexpr std::array<const char*, 15> BOUNDARY_MARKERS = {"可是", "但是",   "然而", "却",   "从此",
                                                          "直到", "没想到", "最终", "决定", "离开",
                                                          "失去", "结束",   "答应", "拒绝", "消失"};

const std::u32string CLAUSE_SEPARATORS = U"。！？!?；;，,、\r\n";

// Quoted dialogue: “…”, 「…」, 『…』, or ASCII quotes not opened right after a Latin letter and not
// running over a line break.
const text::Regex& quoted_dialogue() {
    static const text::Regex re(
        R"re(“([^”]{1,500})”|「([^」]{1,500})」|『([^』]{1,500})』|(?<![A-Za-z])"([^"\r\n]{1,500})")re");
    return re;
}

// A speaker tag at the start of the text, after a sentence end or after a line break.
const text::Regex& speaker_line() {
    static const text::Regex re(
        R"re((?:^|[。！？!?；;]|[\r\n])([^。！？!?；;\r\n:：]{1,12})[：:]([^。！？!?；;\r\n]{1,300}))re");
    return re;
}

const text::Regex& terminal_ending() {
    static const text::Regex re(R"re([。！？!?][”」』）】]?$)re");
    return re;
}

std::u32string without_space(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        if (!text::is_space(c)) {
            out.push_back(c);
        }
    }
    return out;
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

bool contains_any(std::string_view haystack, const auto& markers) {
    return std::any_of(markers.begin(), markers.end(),
                       [&](const char* m) { return haystack.find(m) != std::string_view::npos; });
}

int rounded(double value) {
    return static_cast<int>(std::nearbyint(value));
}

// Two decimals as the shortest printed form reads them back (0.65, not 0.65000000000000002).
double round2(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return std::strtod(buf, nullptr);
}

std::string upper(std::string_view s) {
    return text::to_upper(s);
}

double dialogue_factor(std::string_view level) {
    const std::string l = upper(level);
    if (l == "LOW") {
        return 0.78;
    }
    if (l == "HIGH") {
        return 1.05;
    }
    return 0.92;
}

double narration_factor(std::string_view level) {
    const std::string l = upper(level);
    if (l == "NONE") {
        return 0.1;
    }
    if (l == "MEDIUM") {
        return 0.2;
    }
    if (l == "HIGH") {
        return 0.27;
    }
    return 0.14;
}

long long count_field(const Json& profile, const char* key) {
    auto it = profile.find(key);
    if (it == profile.end() || py::is_falsy(*it)) {
        return 0;
    }
    return py::read_int(*it).value_or(0);
}

double real_field(const Json& profile, const char* key) {
    auto it = profile.find(key);
    if (it == profile.end() || py::is_falsy(*it)) {
        return 0.0;
    }
    if (it->is_number() || it->is_boolean()) {
        return it->is_boolean() ? (it->get<bool>() ? 1.0 : 0.0) : it->get<double>();
    }
    if (it->is_string()) {
        const std::string s = text::trim(it->get<std::string>());
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(v)) {
            return v;
        }
    }
    return 0.0;
}

std::string hash_field(const Json& profile) {
    auto it = profile.find("source_hash");
    if (it == profile.end() || py::is_falsy(*it)) {
        return "";
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (it->is_number() || it->is_boolean()) {
        return py::scalar_str(*it);
    }
    return "";
}

constexpr std::array<const char*, 11> COUNT_FIELDS = {"source_chars",
                                                      "dialogue_chars",
                                                      "narrative_chars",
                                                      "action_beats",
                                                      "transition_cost",
                                                      "spoken_chars_low",
                                                      "spoken_chars_nominal",
                                                      "spoken_chars_high",
                                                      "performance_seconds_low",
                                                      "performance_seconds_nominal",
                                                      "performance_seconds_high"};

} // namespace

Json PerformanceCapacity::to_dict() const {
    Json out = Json::object();
    out["source_chars"] = source_chars;
    out["dialogue_chars"] = dialogue_chars;
    out["narrative_chars"] = narrative_chars;
    out["action_beats"] = action_beats;
    out["transition_cost"] = transition_cost;
    out["spoken_chars_low"] = spoken_chars_low;
    out["spoken_chars_nominal"] = spoken_chars_nominal;
    out["spoken_chars_high"] = spoken_chars_high;
    out["performance_seconds_low"] = performance_seconds_low;
    out["performance_seconds_nominal"] = performance_seconds_nominal;
    out["performance_seconds_high"] = performance_seconds_high;
    out["boundary_strength"] = boundary_strength;
    out["source_hash"] = source_hash;
    return out;
}

PerformanceCapacity PerformanceCapacityAnalyzer::analyze(std::string_view text_in,
                                                         std::string_view dialogue_level,
                                                         std::string_view narration_level) {
    PerformanceCapacity p;
    p.source_hash = files::sha256_hex(text_in);
    std::string repaired;
    std::string_view raw = text_in;
    if (!text::is_valid_utf8(raw)) {
        repaired = text::sanitize_utf8(raw);
        raw = repaired;
    }
    const std::u32string compact32 = without_space(text::to_u32(raw));
    const std::string compact = text::to_utf8(compact32);
    const long long source_chars = static_cast<long long>(compact32.size());

    // Spoken parts: quoted passages, then speaker lines; a tagged quote counts under both.
    long long spoken_total = 0;
    for (const auto& m : quoted_dialogue().find_all(raw)) {
        for (std::size_t g = 1; g <= 4; ++g) {
            if (m.matched(g)) {
                spoken_total += static_cast<long long>(without_space(text::to_u32(m.str(g))).size());
                break;
            }
        }
    }
    for (const auto& m : speaker_line().find_all(raw)) {
        spoken_total += static_cast<long long>(without_space(text::to_u32(m.str(2))).size());
    }
    const long long dialogue_chars = std::min(source_chars, spoken_total);
    const long long narrative_chars = std::max(0LL, source_chars - dialogue_chars);

    // Clauses of at least two characters that hold an action marker.
    long long explicit_actions = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= compact32.size(); ++i) {
        if (i < compact32.size() && CLAUSE_SEPARATORS.find(compact32[i]) == std::u32string::npos) {
            continue;
        }
        if (i - start >= 2) {
            const std::string clause = text::to_utf8(std::u32string_view(compact32).substr(start, i - start));
            if (contains_any(clause, ACTION_MARKERS)) {
                ++explicit_actions;
            }
        }
        start = i + 1;
    }
    long long action_beats = source_chars > 0 ? 1 : 0;
    action_beats = std::max(action_beats, explicit_actions);
    if (narrative_chars > 0) {
        action_beats = std::max(action_beats, static_cast<long long>(std::ceil(narrative_chars / 75.0)));
    }

    long long transitions = 0;
    for (const char* m : TIME_MARKERS) {
        transitions += static_cast<long long>(count_occurrences(compact, m));
    }
    for (const char* m : LOCATION_MARKERS) {
        transitions += static_cast<long long>(count_occurrences(compact, m));
    }
    const long long transition_cost = std::min(8LL, transitions);

    int nominal = rounded(static_cast<double>(dialogue_chars) * dialogue_factor(dialogue_level) +
                          static_cast<double>(narrative_chars) * narration_factor(narration_level));
    if (source_chars > 0) {
        nominal = std::max(8, nominal);
    }
    const int low = std::max(0, rounded(nominal * 0.72));
    const int high = std::max(low, rounded(nominal * 1.32));

    double seconds =
        nominal / 3.2 + static_cast<double>(action_beats) * 0.95 + static_cast<double>(transition_cost) * 1.4;
    seconds = std::max(seconds, source_chars > 0 ? 3.0 : 0.0);
    const int seconds_low = std::max(1, static_cast<int>(std::floor(seconds * 0.78)));
    const int seconds_high = std::max(seconds_low, static_cast<int>(std::ceil(seconds * 1.28)));

    const std::size_t tail = std::min<std::size_t>(80, compact32.size());
    const std::string ending = text::to_utf8(std::u32string_view(compact32).substr(compact32.size() - tail));
    int hits = 0;
    for (const char* m : BOUNDARY_MARKERS) {
        if (ending.find(m) != std::string::npos) {
            ++hits;
        }
    }
    const bool terminal = terminal_ending().search(compact).has_value();

    p.source_chars = static_cast<int>(source_chars);
    p.dialogue_chars = static_cast<int>(dialogue_chars);
    p.narrative_chars = static_cast<int>(narrative_chars);
    p.action_beats = static_cast<int>(action_beats);
    p.transition_cost = static_cast<int>(transition_cost);
    p.spoken_chars_low = low;
    p.spoken_chars_nominal = nominal;
    p.spoken_chars_high = high;
    p.performance_seconds_low = seconds_low;
    p.performance_seconds_nominal = rounded(seconds);
    p.performance_seconds_high = seconds_high;
    p.boundary_strength = round2(std::min(1.0, 0.25 + 0.22 * hits + (terminal ? 0.18 : 0.0)));
    return p;
}

Json PerformanceCapacityAnalyzer::aggregate(const Json& rows) {
    std::vector<const Json*> profiles;
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) {
                continue;
            }
            auto it = row.find("capacity_profile");
            if (it != row.end() && it->is_object()) {
                profiles.push_back(&*it);
            }
        }
    }
    if (profiles.empty()) {
        return analyze("").to_dict();
    }
    Json out = Json::object();
    for (const char* key : COUNT_FIELDS) {
        long long sum = 0;
        for (const Json* p : profiles) {
            sum += count_field(*p, key);
        }
        out[key] = sum;
    }
    out["boundary_strength"] = real_field(*profiles.back(), "boundary_strength");
    std::string joined;
    for (const Json* p : profiles) {
        joined += hash_field(*p);
    }
    out["source_hash"] = files::sha256_hex(joined);
    return out;
}

Json PerformanceCapacityAnalyzer::aggregate(const std::vector<Json>& rows) {
    Json array = Json::array();
    for (const auto& row : rows) {
        array.push_back(row);
    }
    return aggregate(array);
}

} // namespace zorvan
