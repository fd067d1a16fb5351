/*
 * Builds the one-line look stored in a dossier's style profile and derives a short art direction
 * for assets from it. Loosely typed stored values go through local helpers first: bracketed text
 * is parsed as JSON or as a Python literal, reduced to its confirmed part, stripped of markers and
 * cut to length. The enrichment uses these helpers to collect facts about places, clothes and
 * props, while a user's style replaces the line outright. A source mark beside the line decides
 * whether it may be rebuilt and how the asset text is cut, so line and mark have to be written
 * together.
 */
#include "services/storyboard/knowledge/visual_style.h"

#include "core/json_text.h"
#include "core/text.h"
#include "services/project/project_context.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "services/storyboard/records/dossier_records.h"
#include "services/storyboard/records/readers.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace zorvan::storyboard {

namespace {

// This stands first in the automatic line and holds no comma or semicolon, so _asset_style_text
// returns exactly this clause for such a line. Putting a comma in it, or another clause before it,
// changes what asset prompts receive.
constexpr std::string_view QUALITY_LINE = "高品质影视化漫剧视觉表达";
constexpr std::string_view CRAFT_LINE = "统一角色设计与比例、清晰空间透视、细腻材质层次、自然且有层次的光影";
constexpr std::string_view FACTS_ONLY_LINE = "只使用当前作品已确认事实，不擅自套用其他题材、时代或媒介";

// Reads a Python literal as models and older stores write lists and mappings: strings in single or
// double quotes, numbers, True, False, None, lists, tuples, sets and dicts. Absent on anything else.
class PythonLiteralReader {
public:
    // Only a view is kept, so the text has to outlive the reader. The position is not rewound, so
    // one reader serves one read().
    explicit PythonLiteralReader(std::string_view s) : s_(s) {}

    // The whole text must be a single literal: only blanks may follow the value, so "[1] x" is
    // absent and not [1].
    std::optional<Json> read() {
        auto value = parse_value(0);
        skip_blanks();
        if (!value || pos_ != s_.size()) {
            return std::nullopt;
        }
        return value;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;

    void skip_blanks() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // Skips blanks before comparing and advances only on a match, so callers can test several
    // characters in turn at the same place.
    bool take(char c) {
        skip_blanks();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Chooses the parser by the first character and leaves the position just behind the value. A
    // failure is passed up as an absent result through every level, so one bad item makes the
    // whole literal absent.
    std::optional<Json> parse_value(int depth) {
        // The outermost value has depth 0 and each nested list or mapping adds one. Refusing depth
        // 65 bounds the recursion, so deeply nested input cannot exhaust the stack.
        if (depth > 64) {
            return std::nullopt;
        }
        skip_blanks();
        if (pos_ >= s_.size()) {
            return std::nullopt;
        }
        char c = s_[pos_];
        if (c == '\'' || c == '"') {
            auto str = parse_string();
            return str ? std::optional<Json>(Json(*str)) : std::nullopt;
        }
        if (c == '[' || c == '(') {
            ++pos_;
            return parse_sequence(c == '[' ? ']' : ')', depth);
        }
        if (c == '{') {
            ++pos_;
            return parse_braces(depth);
        }
        // Only the prefix is compared. In "[Truex]" the word True is taken, then the x is neither
        // a comma nor the closing bracket, so the caller rejects the list.
        for (auto [word, value] : {std::pair<std::string_view, Json>{"True", true},
                                   std::pair<std::string_view, Json>{"False", false},
                                   std::pair<std::string_view, Json>{"None", nullptr}}) {
            if (s_.substr(pos_, word.size()) == word) {
                pos_ += word.size();
                return value;
            }
        }
        return parse_number();
    }

    // Expects the position on the opening quote and remembers which kind it was, so the other kind
    // may appear inside unescaped. Bytes are copied one by one, which keeps multi-byte UTF-8 text
    // intact. Reaching the end without the closing quote gives an absent result.
    std::optional<std::string> parse_string() {
        char quote = s_[pos_++];
        std::string out;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == quote) {
                return out;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= s_.size()) {
                return std::nullopt;
            }
            char e = s_[pos_++];
            switch (e) {
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'u': {
                if (pos_ + 4 > s_.size()) {
                    return std::nullopt;
                }
                // Four hex digits are gathered from the left: 4e2d grows as 4, 78, 1250, 20013,
                // which is the code point of 中.
                char32_t cp = 0;
                for (int i = 0; i < 4; ++i) {
                    char h = s_[pos_++];
                    int v = (h >= '0' && h <= '9')   ? h - '0'
                            : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                            : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                     : -1;
                    if (v < 0) {
                        return std::nullopt;
                    }
                    cp = cp * 16 + static_cast<char32_t>(v);
                }
                out += text::to_utf8(cp);
                break;
            }
            // An escaped quote or backslash stands for itself, so the backslash is dropped and the
            // character kept.
            default:
                out.push_back(e);
            }
        }
        return std::nullopt;
    }

    // Scans generously for characters that can occur in a number and leaves the verdict on the
    // form to the JSON parser, whose exception becomes an absent result.
    std::optional<Json> parse_number() {
        std::size_t start = pos_;
        if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) {
            ++pos_;
        }
        // A sign inside the number counts only right after an exponent letter, as in 1e-5. Looking
        // back one position is in range: a leading sign was already consumed above, so the sign
        // test is reached only after at least one character.
        while (pos_ < s_.size() &&
               (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' || s_[pos_] == 'e' ||
                s_[pos_] == 'E' ||
                ((s_[pos_] == '-' || s_[pos_] == '+') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))) {
            ++pos_;
        }
        // Nothing was consumed, so the text starts with something that is no literal at all, such
        // as a bare word.
        if (pos_ == start) {
            return std::nullopt;
        }
        try {
            return json_text::loads(s_.substr(start, pos_ - start));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Called with the opening bracket already consumed. Tuples and lists both become JSON arrays;
    // the closing character is the only difference between them.
    std::optional<Json> parse_sequence(char close, int depth) {
        Json items = Json::array();
        if (take(close)) {
            return items;
        }
        while (true) {
            auto item = parse_value(depth + 1);
            if (!item) {
                return std::nullopt;
            }
            items.push_back(std::move(*item));
            if (take(close)) {
                return items;
            }
            if (!take(',')) {
                return std::nullopt;
            }
            // A comma may be the last thing before the bracket, so "(1,)" gives [1].
            if (take(close)) {
                return items;
            }
        }
    }

    // A dict, or a set (read as a list).
    std::optional<Json> parse_braces(int depth) {
        // Empty braces are a mapping, as in Python, where {} is a dict and not a set.
        if (take('}')) {
            return Json::object();
        }
        auto first = parse_value(depth + 1);
        if (!first) {
            return std::nullopt;
        }
        // What follows the first value decides the kind: a colon makes it the first key of a
        // mapping, anything else the first item of a set.
        if (!take(':')) {
            // Set items keep their written order, and repeated ones are not merged.
            Json items = Json::array({std::move(*first)});
            while (true) {
                if (take('}')) {
                    return items;
                }
                if (!take(',')) {
                    return std::nullopt;
                }
                if (take('}')) {
                    return items;
                }
                auto item = parse_value(depth + 1);
                if (!item) {
                    return std::nullopt;
                }
                items.push_back(std::move(*item));
            }
        }
        Json mapping = Json::object();
        std::optional<Json> key = std::move(first);
        while (true) {
            auto value = parse_value(depth + 1);
            if (!value) {
                return std::nullopt;
            }
            // JSON keys must be strings, so other keys are turned into text. When a key occurs
            // twice, the later value replaces the earlier one.
            mapping[key->is_string() ? key->get<std::string>() : Readers::_as_text(*key)] = std::move(*value);
            if (take('}')) {
                return mapping;
            }
            if (!take(',')) {
                return std::nullopt;
            }
            if (take('}')) {
                return mapping;
            }
            key = parse_value(depth + 1);
            if (!key || !take(':')) {
                return std::nullopt;
            }
        }
    }
};

// A bracketed text read back as the list or mapping it renders; absent when it is not one.
std::optional<Json> read_back(const std::string& t) {
    // A cheap test that spares ordinary prose both parsers. It does not pair the brackets; a text
    // like "[a}" passes here and is then rejected by the parsers.
    bool bracketed = (text::starts_with(t, "[") || text::starts_with(t, "{")) &&
                     (text::ends_with(t, "]") || text::ends_with(t, "}"));
    if (!bracketed) {
        return std::nullopt;
    }
    // JSON is tried first because the Python reader knows True but not true. A text such as
    // "['冷灰', '雾蓝']" fails here on its single quotes and is read by the second parser.
    try {
        Json parsed = json_text::loads(t);
        if (parsed.is_array() || parsed.is_object()) {
            return parsed;
        }
    } catch (const std::exception&) {
        // Not JSON: read below as the Python literal a list or mapping may also be written as.
    }
    auto literal = PythonLiteralReader(t).read();
    if (literal && (literal->is_array() || literal->is_object())) {
        return literal;
    }
    return std::nullopt;
}

// A stored style field reduced to its confirmed facts as one short text.
std::string compact_text(const Json& value, std::size_t limit = 280) {
    Json v = value;
    if (v.is_string()) {
        if (auto parsed = read_back(text::trim(v.get_ref<const std::string&>()))) {
            v = std::move(*parsed);
        }
    }
    // Only the confirmed part survives: {"confirmed": ["冷灰", "雾蓝"], "推断": ["霓虹"]} ends as "冷灰；雾蓝".
    // An object with neither key is turned into text as a whole.
    if (v.is_object()) {
        if (auto it = v.find("confirmed"); it != v.end()) {
            // The iterator points into v, so the member is copied out before v is overwritten.
            v = Json(*it);
        } else if (auto it2 = v.find("确认"); it2 != v.end()) {
            v = Json(*it2);
        }
    }
    if (v.is_array()) {
        std::vector<std::string> items;
        for (const auto& item : v) {
            items.push_back(Readers::_as_text(item));
        }
        v = text::join(items, "；");
    }
    static const text::Regex episode_marker("\\[第[^\\]]*\\]");
    static const text::Regex evidence_words("\\b(?:inferred_but_unconfirmed|confirmed|确认|推断)\\s*[:：]?",
                                            text::Regex::IGNORECASE);
    static const text::Regex brackets("[{}\\[\\]']");
    static const text::Regex blanks("\\s+");
    std::string t = text_of(v);
    // Episode markers such as "[第3集]" must go before the bracket pass, because the pattern
    // recognises them by their brackets. Blanks are collapsed after the removals to close the gaps
    // these leave, and the cut comes last so that the limit counts only text that is kept.
    t = episode_marker.sub(t, "");
    t = evidence_words.sub(t, "");
    t = brackets.sub(t, "");
    t = blanks.sub(t, " ");
    t = text::strip_chars(t, "，,;；", true);
    return text::left(t, limit);
}

// Tells whether a material field should be filled again: when nothing readable is left of it, or
// when the line came from the enrichment and the field has 180 or more characters. The read limit
// of 400 lies above that threshold, so the cut cannot hide a long field.
bool needs_repair(const Json& value, std::string_view source) {
    std::string t = compact_text(value, 400);
    return t.empty() || (source == VisualStyle::AUTO_STORY_FACTS && text::length(t) >= 180);
}

// Clauses from the start of a text, as many of the first `count` as fit in `limit` together.
std::string first_clauses(const Json& value, std::size_t count, std::size_t limit = 180) {
    static const text::Regex cut("[\\r\\n。；;]");
    std::vector<std::string> clauses;
    // Reading twice the limit leaves room for clauses to be dropped. List items were joined with
    // "；" by compact_text, so each item becomes a clause of its own here.
    for (const auto& raw : cut.split(compact_text(value, 2 * limit))) {
        std::string clause = text::strip_chars(raw, "，,;；", true);
        if (!clause.empty()) {
            clauses.push_back(std::move(clause));
        }
    }
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < clauses.size() && i < count; ++i) {
        std::vector<std::string> trial = kept;
        trial.push_back(clauses[i]);
        // The length is measured on the joined text, separators included. The first clause that
        // does not fit ends the search, even if a later one would.
        if (text::length(text::join(trial, "；")) <= limit) {
            kept = std::move(trial);
            continue;
        }
        // A first clause that is too long is shortened so that the result is not empty. It ends at
        // its last comma or blank if that lies at position 20 or later: with the default limit, a
        // last comma at 150 leaves 150 characters, while one at 12 is ignored and all 180 stay.
        if (kept.empty()) {
            std::u32string cut_clause = text::to_u32(text::left(clauses[i], limit));
            std::size_t back = cut_clause.find_last_of(U"，,、 ");
            if (back != std::u32string::npos && back >= 20) {
                cut_clause.resize(back);
            }
            kept.push_back(text::to_utf8(cut_clause));
        }
        break;
    }
    return text::join(kept, "；");
}

// Joins facts while they fit the limit. The first is kept whatever its length; with facts of 100
// and 90 characters the join would be 191, so only the first remains.
std::string joined_facts(const std::vector<std::string>& facts, std::size_t limit = 180) {
    std::vector<std::string> kept;
    for (const auto& fact : facts) {
        std::vector<std::string> trial = kept;
        trial.push_back(fact);
        if (!kept.empty() && text::length(text::join(trial, "；")) > limit) {
            break;
        }
        kept = std::move(trial);
    }
    return text::join(kept, "；");
}

// Takes one clause per location from its layout, or from the prompt of its first usable view when
// the layout gives nothing.
std::string location_facts(const Json& locations) {
    std::vector<std::string> facts;
    if (locations.is_array()) {
        for (const auto& location : locations) {
            // Counts facts collected, not locations visited, so a location that adds no fact does
            // not use up one of the two places.
            if (facts.size() >= 2) {
                break;
            }
            if (!location.is_object()) {
                continue;
            }
            std::string fact = first_clauses(Readers::_member(location, "spatial_layout"), 1);
            if (fact.empty()) {
                const Json& views = Readers::_member(location, "view_prompts");
                if (views.is_array()) {
                    auto view =
                        std::find_if(views.begin(), views.end(), [](const Json& v) { return v.is_object(); });
                    if (view != views.end()) {
                        fact = first_clauses(Readers::_member(*view, "prompt"), 1);
                    }
                }
            }
            add_distinct(facts, std::move(fact));
        }
    }
    return joined_facts(facts);
}

// Picks clothing clauses out of the characters' state descriptions by keyword. The maximum of
// three is shared by all characters, so the earlier ones in the list are served first.
std::string clothing_facts(const Json& characters) {
    static const std::vector<std::string> words = {"穿",     "服装", "衣着", "校服", "工作服", "外套",
                                                   "羽绒服", "长裤", "裙",   "鞋",   "头饰"};
    static const text::Regex cut("[，,；;。\\r\\n]");
    std::vector<std::string> facts;
    if (characters.is_array()) {
        for (const auto& character : characters) {
            if (!character.is_object()) {
                continue;
            }
            for (const auto& state :
                 DossierRecords::_state_descriptions(Readers::_member(character, "possible_states"))) {
                if (facts.size() >= 3) {
                    break;
                }
                // Commas separate clauses here too, which isolates the garment: "短发，穿蓝色校服，背书包"
                // yields "穿蓝色校服". Only the first matching clause of a state is taken.
                for (const auto& raw : cut.split(state)) {
                    std::string clause = text::trim(raw);
                    if (std::any_of(words.begin(), words.end(),
                                    [&](const std::string& w) { return text::contains(clause, w); })) {
                        add_distinct(facts, std::move(clause));
                        break;
                    }
                }
            }
        }
    }
    return joined_facts(facts);
}

// Takes the first clause of each prop's main description until two distinct facts are found,
// keeping the field a sample and not a full prop list.
std::string prop_facts(const Json& props) {
    std::vector<std::string> facts;
    if (props.is_array()) {
        for (const auto& prop : props) {
            if (facts.size() >= 2) {
                break;
            }
            if (prop.is_object()) {
                add_distinct(
                    facts,
                    first_clauses(
                        Readers::_first_value(prop, {"master_prompt", "consistency_anchor", "道具母版"}), 1));
            }
        }
    }
    return joined_facts(facts);
}

std::string unwrap_trim(std::string_view t) {
    return text::strip_chars(t, "，,;；", true);
}

bool is_style_label(std::string_view t) {
    const auto& labels = VisualStyle::STYLE_FIELD_LABELS();
    return std::find(labels.begin(), labels.end(), t) != labels.end();
}

} // namespace

// A stored style equal to one of these counts as no style. "视觉媒介" is also a field label, so a
// value that merely repeats that label is ignored.
const std::vector<std::string>& VisualStyle::PLACEHOLDER_STYLES() {
    static const std::vector<std::string> styles = {"适配当前作品的高品质漫剧视觉风格", "视觉媒介",
                                                    "按当前作品设定", "按当前定稿剧本识别"};
    return styles;
}

// Labels that _unwrap_style_clause may remove. The ones written by _concrete_visual_style and by
// the enrichment have to be listed here, otherwise they would remain in the asset text.
const std::vector<std::string>& VisualStyle::STYLE_FIELD_LABELS() {
    static const std::vector<std::string> labels = {
        "时代与社会环境", "题材与叙事基调", "时代",     "色彩",     "题材",     "世界规则", "建筑体系",
        "服装体系",       "服装材质",       "空间材质", "视觉媒介", "道具体系", "道具材质", "建筑与空间材质"};
    return labels;
}

bool VisualStyle::_is_placeholder_style(std::string_view style) {
    const auto& placeholders = PLACEHOLDER_STYLES();
    return std::find(placeholders.begin(), placeholders.end(), style) != placeholders.end() ||
           text::contains(style, "适配当前作品");
}

// Uses the answer's own style line unless it is empty or a placeholder. Otherwise it assembles one
// from the single fields as "label：value" clauses, such as "题材：悬疑；色彩：冷灰", and falls back to a
// fixed sentence when no field has a usable value.
std::string VisualStyle::_concrete_visual_style(const Json& style_source) {
    std::string raw = text_of(Readers::_first_value(style_source, {"visual_style", "style", "画面风格"}));
    if (!raw.empty() && !_is_placeholder_style(raw)) {
        return raw;
    }
    static const std::vector<std::pair<std::string, std::vector<std::string>>> fields = {
        {"题材", {"genre", "story_type", "题材", "类型"}},
        {"时代", {"era", "period", "时代", "时代背景"}},
        {"视觉媒介", {"visual_medium", "medium", "媒介", "视觉媒介"}},
        {"色彩", {"color_system", "palette", "color_palette", "色彩体系"}},
        {"建筑与空间材质", {"architecture_system", "architecture", "建筑体系"}},
        {"服装材质", {"clothing_system", "clothing", "服装体系"}},
        {"道具材质", {"prop_system", "props", "道具体系"}},
        {"世界规则", {"world_rules", "world_setting", "世界规则"}}};
    const auto& placeholders = PLACEHOLDER_STYLES();
    std::vector<std::string> contributions;
    for (const auto& [label, keys] : fields) {
        std::string v = text_of(Readers::_first_value(style_source, keys));
        // Each value is cut to 180 characters, so one long field cannot crowd out the others.
        if (!v.empty() && std::find(placeholders.begin(), placeholders.end(), v) == placeholders.end()) {
            contributions.push_back(label + "：" + text::left(v, 180));
        }
    }
    return contributions.empty() ? std::string(VISUAL_STYLE_FALLBACK) : text::join(contributions, "；");
}

void VisualStyle::_enrich_auto_visual_style(Json& dossier, const Json& profile_in) {
    if (!dossier.is_object()) {
        return;
    }
    // The profile is usually the dossier's own style profile: read it from a copy before any write.
    const Json profile = profile_in;
    auto found = dossier.find("style_profile");
    if (found == dossier.end() || !found->is_object()) {
        dossier["style_profile"] = Json::object();
    }
    Json& style = dossier["style_profile"];
    std::string current = text_of(Readers::_member(style, "visual_style"));
    std::string source = text_of(Readers::_member(style, "visual_style_source"));
    // Also skips the material systems below: with a concrete line from another source the profile
    // stays as it is. A line marked as automatic passes on, so every run rebuilds it from the
    // current genre and era.
    if (!current.empty() && !_is_placeholder_style(current) && source != AUTO_STORY_FACTS) {
        return;
    }
    std::string genre = compact_text(
        Readers::_first_value(profile, {"genre_tone", "genre", "primary_genre", "题材", "类型"}));
    // The given profile has priority over the era already in the dossier; the genre has no such
    // second source.
    std::string era = compact_text(Readers::_first_value(profile, {"era", "period", "时代", "时代背景"}));
    if (era.empty()) {
        era = compact_text(Readers::_member(style, "era"));
    }
    const Json& as_read = dossier;
    // When no fact is found an empty text is stored, which counts as needing repair, so a later
    // run tries again once the dossier has locations.
    if (needs_repair(Readers::_member(style, "architecture_system"), source)) {
        style["architecture_system"] = location_facts(Readers::_member(as_read, "locations"));
    }
    // Clothing and colour are filled only when empty. Unlike architecture and props, a long value
    // is not replaced.
    if (compact_text(Readers::_member(style, "clothing_system")).empty()) {
        style["clothing_system"] = clothing_facts(Readers::_member(as_read, "characters"));
    }
    if (needs_repair(Readers::_member(style, "prop_system"), source)) {
        style["prop_system"] = prop_facts(Readers::_member(as_read, "props"));
    }
    if (compact_text(Readers::_member(style, "color_system")).empty()) {
        style["color_system"] = std::string(AUTO_COLOR_SYSTEM);
    }
    // The two fixed clauses come first and the restriction last; genre and era appear between them
    // only when known, so no bare label is written.
    std::vector<std::string> line = {std::string(QUALITY_LINE), std::string(CRAFT_LINE)};
    if (!genre.empty()) {
        line.push_back("题材与叙事基调：" + genre);
    }
    if (!era.empty()) {
        line.push_back("时代与社会环境：" + era);
    }
    line.emplace_back(FACTS_ONLY_LINE);
    style["visual_style"] = text::join(line, "；");
    style["visual_style_source"] = std::string(AUTO_STORY_FACTS);
}

// Blank input changes nothing, so an earlier override stays in place. The text is copied before
// the first write, so the argument may even be a view into the dossier.
void VisualStyle::_apply_visual_style_override(Json& dossier, std::string_view user_style) {
    std::string style_text = text::trim(user_style);
    if (style_text.empty() || !dossier.is_object()) {
        return;
    }
    auto found = dossier.find("style_profile");
    if (found == dossier.end() || !found->is_object()) {
        dossier["style_profile"] = Json::object();
    }
    Json& style = dossier["style_profile"];
    style["visual_style"] = style_text;
    style["visual_style_source"] = std::string(USER_CUSTOM);
    style["visual_style_override"] = style_text;
}

// Removes a prefix only if it is a known label: "色彩：冷灰" becomes "冷灰", while "风格：水墨" stays whole
// because 风格 is not listed.
std::string VisualStyle::_unwrap_style_clause(std::string_view clause) {
    std::string t = unwrap_trim(clause);
    if (t.empty() || is_style_label(t)) {
        return {};
    }
    static const text::Regex labelled("^([^:：\\r\\n]{1,20}?)[ \\t]*[:：]");
    if (auto m = labelled.search(t); m && is_style_label(m->str(1))) {
        // The offset is in bytes, matching substr, and lies behind the colon. A remainder that is
        // itself a label, as in "时代：视觉媒介", carries no content and gives "".
        std::string rest = unwrap_trim(std::string_view(t).substr(m->groups[0].byte_end));
        return is_style_label(rest) ? std::string() : rest;
    }
    return t;
}

std::string VisualStyle::_asset_style_text(const Json& dossier) {
    const Json& style = Readers::_member(dossier, "style_profile");
    std::string t = text_of(Readers::_member(style, "visual_style"));
    // A user's style is taken in full; the clause selection and the 80-character cut below apply
    // to other lines only.
    if (text_of(Readers::_member(style, "visual_style_source")) == USER_CUSTOM) {
        return _unwrap_style_clause(t);
    }
    static const text::Regex cut("[；;\\r\\n]");
    static const text::Regex material("^(?:空间材质|建筑体系|服装材质|服装体系|道具材质|道具体系)[:：]");
    std::vector<std::string> kept;
    for (const auto& part : cut.split(t)) {
        // Clothing and prop material belongs to single assets and would leak into all of them, so
        // "题材：悬疑；服装材质：棉麻" leaves only "悬疑".
        if (material.contains_in(unwrap_trim(part))) {
            continue;
        }
        std::string clause = _unwrap_style_clause(part);
        if (!clause.empty()) {
            kept.push_back(std::move(clause));
        }
    }
    if (!kept.empty()) {
        std::string first = kept.front();
        // Only the part before the first comma of the first kept clause is used: "色彩：冷灰，低饱和" gives
        // "冷灰". Without a comma, find returns npos and substr keeps everything.
        std::string head = first.substr(0, first.find("，"));
        head = head.substr(0, head.find(','));
        head = text::left(text::trim(head), 80);
        return head.empty() ? text::left(first, 80) : head;
    }
    // Reached when each clause was dropped. "服装体系：棉麻" alone still yields "棉麻" here, so a line made
    // only of material clauses is not lost.
    return _unwrap_style_clause(text::left(t, 360));
}

std::string VisualStyle::_project_camera_style(const ProjectContext* ctx) {
    if (ctx == nullptr) {
        return {};
    }
    return VisualStylePreferenceService::normalize_camera_style(
        VisualStylePreferenceService::get(*ctx).camera_style);
}

} // namespace zorvan::storyboard
