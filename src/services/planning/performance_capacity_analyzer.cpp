/*
 * Estimates from plain text how many characters would be spoken and how many seconds a performance
 * would take, using regexes, marker lists and fixed factors, with no model call. One analysis
 * strips whitespace, splits the text into dialogue and narration, counts action beats and scene
 * changes, and turns these into low, nominal and high figures plus a score for how well the text's
 * end serves as a cut. Aggregation works on the JSON form of such results: it adds the counts, but
 * takes the score from the last profile, so callers must pass profiles in source order. The marker
 * tables and regexes are built on first use and then only read.
 */
#include "services/planning/performance_capacity_analyzer.h"

#include "core/files.h"
#include "core/py_values.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zorvan {

namespace {

// Time and location hits are added together in analyze as the transition count. Every marker in
// these lists must be non-empty, because MarkerTable indexes it by its first character.
constexpr std::array<const char*, 17> TIME_MARKERS = {
    "后来",     "次日", "第二天", "几天后", "多年后", "小时候", "当晚",   "清晨",  "傍晚",
    "与此同时", "转眼", "那一年", "第二年", "第三年", "翌日",   "片刻后", "不久后"};
constexpr std::array<const char*, 14> LOCATION_MARKERS = {"来到", "走进", "走出", "回到",   "赶到",
                                                          "离开", "抵达", "进入", "转身走", "推门",
                                                          "下车", "上车", "回家", "到达"};
// These only answer whether a clause holds an action at all, so a clause with three of them still
// counts as one beat. Single characters also match inside longer words.
constexpr std::array<const char*, 29> ACTION_MARKERS = {
    "看", "望",   "抬",   "低头", "转身", "走", "跑",   "站", "坐",   "拿",
    "放", "推",   "拉",   "打开", "关上", "递", "接",   "握", "松开", "哭",
    "笑", "点头", "摇头", "沉默", "停下", "拨", "挂断", "发", "回"};
// Looked for only near the end of a text. 离开 is also a location marker, so one occurrence there
// raises both the transition count and the boundary score.
constexpr std::array<const char*, 15> BOUNDARY_MARKERS = {"可是", "但是",   "然而", "却",   "从此",
                                                          "直到", "没想到", "最终", "决定", "离开",
                                                          "失去", "结束",   "答应", "拒绝", "消失"};

const std::u32string CLAUSE_SEPARATORS = U"。！？!?；;，,、\r\n";

// Quoted dialogue: “…”, 「…」, 『…』, or ASCII quotes not opened right after a Latin letter and not
// running over a line break.
const text::Regex& quoted_dialogue() {
    // Each alternative has its own capture group, and analyze reads whichever one matched. Adding
    // a quote style means adding a group and raising the group limit in that loop. Empty quotes
    // and quotes of more than 500 characters do not match.
    static const text::Regex re(
        R"re(“([^”]{1,500})”|「([^」]{1,500})」|『([^』]{1,500})』|(?<![A-Za-z])"([^"\r\n]{1,500})")re");
    return re;
}

// A speaker tag at the start of the text, after a sentence end or after a line break.
const text::Regex& speaker_line() {
    // Group 1 is the speaker and group 2 the speech, which stops before the first sentence end:
    // 李明：我不去。你走吧。 yields only 我不去, three characters.
    static const text::Regex re(
        R"re((?:^|[。！？!?；;]|[\r\n])([^。！？!?；;\r\n:：]{1,12})[：:]([^。！？!?；;\r\n]{1,300}))re");
    return re;
}

// The text ends in a sentence end, optionally followed by one closing mark.
bool terminal_ending(std::u32string_view t) {
    auto is_end = [](char32_t c) { return c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?'; };
    auto is_closing = [](char32_t c) {
        return c == U'”' || c == U'」' || c == U'』' || c == U'）' || c == U'】';
    };
    // Callers pass text without whitespace, so a trailing line break cannot hide the ending. The n
    // > 1 test keeps n - 2 from wrapping on a lone closing mark.
    const std::size_t n = t.size();
    return n > 0 && (is_end(t[n - 1]) || (n > 1 && is_closing(t[n - 1]) && is_end(t[n - 2])));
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

// A fixed marker list searched in one pass over code points: a marker can only start at a character that
// begins one of them, so most positions are rejected by one bit test. (Scanning the UTF-8 text once per
// marker made the analysis of a whole novel's units far slower than its text warrants.)
class MarkerTable {
public:
    template <std::size_t N> explicit MarkerTable(const std::array<const char*, N>& markers) {
        for (const char* m : markers) {
            markers_.push_back(text::to_u32(m));
        }
        for (std::size_t i = 0; i < markers_.size(); ++i) {
            const char32_t c = markers_[i].front();
            firsts_.emplace_back(c, i);
            // One bit per first character, taken from its low 16 bits: the upper ten pick the word
            // and the lower six the bit within it.
            bits_[(c >> 6) & (BITS - 1)] |= std::uint64_t{1} << (c & 63);
        }
        // Sorting by character puts markers with the same first character side by side, which the
        // binary search in scan depends on.
        std::sort(firsts_.begin(), firsts_.end());
    }

    // True when any marker occurs in the text.
    bool any_in(std::u32string_view t) const {
        bool found = false;
        scan(t, [&](std::size_t, std::size_t) {
            found = true;
            return false;
        });
        return found;
    }

    // Sum over the markers of each one's non-overlapping occurrences, counted from the left.
    long long count_in(std::u32string_view t) const {
        // Holds, for each marker, the first position where it may count again. Overlap is blocked
        // only within one marker: 几天后来 counts both 几天后 and 后来.
        std::vector<std::size_t> next(markers_.size(), 0);
        long long count = 0;
        scan(t, [&](std::size_t at, std::size_t m) {
            if (at >= next[m]) {
                ++count;
                next[m] = at + markers_[m].size();
            }
            return true;
        });
        return count;
    }

    // How many of the markers occur at least once.
    int distinct_in(std::u32string_view t) const {
        std::vector<bool> seen(markers_.size(), false);
        int count = 0;
        scan(t, [&](std::size_t, std::size_t m) {
            if (!seen[m]) {
                seen[m] = true;
                ++count;
            }
            return true;
        });
        return count;
    }

private:
    static constexpr std::size_t BITS = 1024; // 65536 bits; other code points share their low bits

    // Calls hit(position, marker) for every occurrence, left to right, until it answers false.
    template <class F> void scan(std::u32string_view t, F&& hit) const {
        for (std::size_t i = 0; i < t.size(); ++i) {
            const char32_t c = t[i];
            // A set bit means only that a marker may start here. U+1770B, for instance, shares its
            // bit with 看 (U+770B); the exact comparison below then finds no entry for it.
            if (!((bits_[(c >> 6) & (BITS - 1)] >> (c & 63)) & 1)) {
                continue;
            }
            // Index 0 is the smallest possible second value, so the search lands on the first
            // marker that begins with c.
            auto it =
                std::lower_bound(firsts_.begin(), firsts_.end(), std::pair<char32_t, std::size_t>{c, 0});
            for (; it != firsts_.end() && it->first == c; ++it) {
                if (t.substr(i).starts_with(markers_[it->second]) && !hit(i, it->second)) {
                    return;
                }
            }
        }
    }

    std::vector<std::u32string> markers_;
    std::vector<std::pair<char32_t, std::size_t>> firsts_;
    std::array<std::uint64_t, BITS> bits_{};
};

const MarkerTable& action_markers() {
    static const MarkerTable table(ACTION_MARKERS);
    return table;
}

const MarkerTable& time_markers() {
    static const MarkerTable table(TIME_MARKERS);
    return table;
}

const MarkerTable& location_markers() {
    static const MarkerTable table(LOCATION_MARKERS);
    return table;
}

const MarkerTable& boundary_markers() {
    static const MarkerTable table(BOUNDARY_MARKERS);
    return table;
}

// Halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
int rounded_int(double value) {
    return static_cast<int>(py::round_half_even(value));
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

// Share of the dialogue characters counted as spoken. Case is ignored, and any level other than
// LOW or HIGH, an empty one included, gets the middle factor.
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

// Share of the narrative characters counted as spoken. NONE still keeps a tenth of them, and an
// unrecognised level falls to 0.14, between NONE and MEDIUM.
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

// A missing, falsy or unreadable count reads as 0, so one malformed profile lowers a sum instead
// of stopping the aggregation.
long long count_field(const Json& profile, const char* key) {
    auto it = profile.find(key);
    if (it == profile.end() || py::is_falsy(*it)) {
        return 0;
    }
    return py::read_int(*it).value_or(0);
}

double profile_real(const Json& profile, const char* key) {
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
        // The whole trimmed text must parse: "0.65" is accepted while "0.65x" gives 0. The empty
        // check is needed because strtod on an empty text also stops at its end.
        if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(v)) {
            return v;
        }
    }
    return 0.0;
}

// Lists, objects and missing values give an empty text, which adds nothing to the joined hashes.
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

// Keys that aggregation sums. They must match the names written by to_dict, since a key absent
// from a profile silently counts as 0. The boundary score and hash are left out because they are
// not additive.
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
    // Hashed before any repair or whitespace removal, so the hash identifies the exact bytes
    // given; a changed space changes it although the counts stay the same.
    p.source_hash = files::sha256_hex(text_in);
    // Declared outside the branch because raw may point into it for the rest of the method.
    std::string repaired;
    std::string_view raw = text_in;
    if (!text::is_valid_utf8(raw)) {
        repaired = text::sanitize_utf8(raw);
        raw = repaired;
    }
    const std::u32string compact32 = without_space(text::to_u32(raw));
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
    // The cap matters because of the double count. In 他说：“我今天不回家。” the quote gives 7 and the
    // speaker line another 7, but the text has only 12 characters, so dialogue is 12 and narration
    // 0.
    const long long dialogue_chars = std::min(source_chars, spoken_total);
    const long long narrative_chars = std::max(0LL, source_chars - dialogue_chars);

    // Clauses of at least two characters that hold an action marker.
    long long explicit_actions = 0;
    std::size_t start = 0;
    // Runs one step past the end so that a last clause without a separator is closed too. In
    // 他转身，走。 the first clause counts, while 走 is too short, giving one action.
    for (std::size_t i = 0; i <= compact32.size(); ++i) {
        if (i < compact32.size() && CLAUSE_SEPARATORS.find(compact32[i]) == std::u32string::npos) {
            continue;
        }
        if (i - start >= 2 &&
            action_markers().any_in(std::u32string_view(compact32).substr(start, i - start))) {
            ++explicit_actions;
        }
        start = i + 1;
    }
    // The largest of three estimates, not their sum: one beat for any non-empty text, the clauses
    // with actions, and one beat per started 75 narrative characters (150 give 2, 151 give 3).
    long long action_beats = source_chars > 0 ? 1 : 0;
    action_beats = std::max(action_beats, explicit_actions);
    if (narrative_chars > 0) {
        action_beats = std::max(action_beats, static_cast<long long>(std::ceil(narrative_chars / 75.0)));
    }

    // Counted over the whole text and capped at 8, so a passage dense with markers cannot dominate
    // the time estimate.
    const long long transitions = time_markers().count_in(compact32) + location_markers().count_in(compact32);
    const long long transition_cost = std::min(8LL, transitions);

    // With default levels, 100 dialogue and 100 narrative characters give 92 + 14 = 106 spoken,
    // with a range of 76 to 140. Non-empty text never goes below 8.
    int nominal = rounded_int(static_cast<double>(dialogue_chars) * dialogue_factor(dialogue_level) +
                              static_cast<double>(narrative_chars) * narration_factor(narration_level));
    if (source_chars > 0) {
        nominal = std::max(8, nominal);
    }
    const int low = std::max(0, rounded_int(nominal * 0.72));
    const int high = std::max(low, rounded_int(nominal * 1.32));

    // Speech at 3.2 characters a second, plus 0.95 seconds a beat and 1.4 a transition. The 106
    // characters above with 2 beats and no transition take 33.125 + 1.9 = 35.025 seconds, stored
    // as 35 with a range of 27 to 45.
    double seconds =
        nominal / 3.2 + static_cast<double>(action_beats) * 0.95 + static_cast<double>(transition_cost) * 1.4;
    seconds = std::max(seconds, source_chars > 0 ? 3.0 : 0.0);
    // Rounded outwards, down for the low bound and up for the high one. Both are at least 1, even
    // for empty text, whose nominal value is 0.
    const int seconds_low = std::max(1, static_cast<int>(std::floor(seconds * 0.78)));
    const int seconds_high = std::max(seconds_low, static_cast<int>(std::ceil(seconds * 1.28)));

    // Only the last 80 non-space characters speak for the cut; the minimum keeps the start offset
    // valid for shorter texts.
    const std::size_t tail = std::min<std::size_t>(80, compact32.size());
    const int hits =
        boundary_markers().distinct_in(std::u32string_view(compact32).substr(compact32.size() - tail));
    const bool terminal = terminal_ending(compact32);

    p.source_chars = static_cast<int>(source_chars);
    p.dialogue_chars = static_cast<int>(dialogue_chars);
    p.narrative_chars = static_cast<int>(narrative_chars);
    p.action_beats = static_cast<int>(action_beats);
    p.transition_cost = static_cast<int>(transition_cost);
    p.spoken_chars_low = low;
    p.spoken_chars_nominal = nominal;
    p.spoken_chars_high = high;
    p.performance_seconds_low = seconds_low;
    p.performance_seconds_nominal = rounded_int(seconds);
    p.performance_seconds_high = seconds_high;
    // Two different markers and a sentence end give 0.25 + 0.44 + 0.18 = 0.87; three with a
    // sentence end would reach 1.09 and are held at 1. Repeats of one marker add nothing.
    p.boundary_strength = round2(std::min(1.0, 0.25 + 0.22 * hits + (terminal ? 0.18 : 0.0)));
    return p;
}

// Reads the capacity_profile member of each row and skips rows without one. The collected pointers
// refer into rows, so it must stay unchanged until the call below returns.
Json PerformanceCapacityAnalyzer::aggregate(const Json& rows) {
    std::vector<const Json*> profiles;
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) {
                continue;
            }
            auto it = row.find("capacity_profile");
            if (it != row.end()) {
                profiles.push_back(&*it);
            }
        }
    }
    return aggregate_profiles(profiles);
}

Json PerformanceCapacityAnalyzer::aggregate_profiles(const std::vector<const Json*>& given) {
    std::vector<const Json*> profiles;
    for (const Json* p : given) {
        if (p && p->is_object()) {
            profiles.push_back(p);
        }
    }
    if (profiles.empty()) {
        // With no usable profile the result is that of empty text, so callers still get every key.
        return analyze("").to_dict();
    }
    Json out = Json::object();
    // Limits applied per passage are not applied again to the sum: two profiles with a transition
    // cost of 8 give 16.
    for (const char* key : COUNT_FIELDS) {
        long long sum = 0;
        for (const Json* p : profiles) {
            sum += count_field(*p, key);
        }
        out[key] = sum;
    }
    // A joined span ends where its last profile ends, so only that one describes the cut.
    out["boundary_strength"] = profile_real(*profiles.back(), "boundary_strength");
    std::string joined;
    for (const Json* p : profiles) {
        joined += hash_field(*p);
    }
    // A hash of the joined hashes, not of the joined text: the order of the profiles matters, and
    // even a single profile gets a hash different from its own.
    out["source_hash"] = files::sha256_hex(joined);
    return out;
}

// Copies the rows into a JSON array in the same order, which keeps the last row as the source of
// the boundary score.
Json PerformanceCapacityAnalyzer::aggregate(const std::vector<Json>& rows) {
    Json array = Json::array();
    for (const auto& row : rows) {
        array.push_back(row);
    }
    return aggregate(array);
}

} // namespace zorvan
