/*
 * Turns an approved script into a scene index and then into a ledger of numbered beats, each with
 * the physical place it happens in. Scenes come from the structured list or, failing that, from
 * the headings of the rendered text; their headings supply place candidates, and each beat is then
 * assigned a place from its own wording and from where earlier beats stood. Index and ledger are
 * cached together per thread for the last script, and the ledger is built from the cached index.
 * Other functions work backwards, tracing a piece of evidence to beat ids or scene numbers, and
 * the normalisers bring loosely written references into the forms the ledger uses.
 */
#include "services/storyboard/knowledge/script_ledger.h"

#include "core/errors.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/scene_vocabulary.h"
#include "services/storyboard/records/readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

namespace zorvan::storyboard {

namespace {

using text::contains_any;

// Scene heading of a rendered script: "【场景3…】" anywhere, or a line "场景3：…".
const text::Regex& SCENE_HEADING() {
    // The number lands in group 1 for the bracket form and in group 2 for the line form, so a
    // reader must check which one matched. The class [^\S\n] is whitespace without line breaks,
    // which keeps a line heading from running into the next line.
    static const text::Regex pattern("【场景\\s*(\\d+)[^】]*】|^场景[^\\S\\n]*(\\d+)[^\\S\\n]*[：:][^\\n]*",
                                     text::Regex::MULTILINE);
    return pattern;
}

// A structured scene number: missing, zero and empty values give the position; anything else that is
// not a whole number (or a text of one) is a script this step cannot trust.
long long structured_scene_no(const Json& value, long long position) {
    if (py::is_falsy(value) || (value.is_string() && text::is_blank(value.get_ref<const std::string&>()))) {
        return position;
    }
    std::optional<long long> number;
    // Booleans that are true and non-empty arrays or objects are not read at all, so they end in
    // the error below.
    if (value.is_number() || value.is_string()) {
        number = py::read_int(value);
    }
    if (!number) {
        throw ValueError(fmt::format("定稿剧本第{}个场景的编号无法识别，请返回第5步检查剧本。", position));
    }
    // Catches a zero that only shows after reading, such as the text "0".
    return *number == 0 ? position : *number;
}

// Runs of two or more CJK ideographs and of three or more ASCII letters, every occurrence.
std::vector<std::string> evidence_tokens(std::string_view lowered) {
    // Expects lower-cased input, since the pattern knows only a-z. Digits, punctuation and single
    // ideographs merely separate the runs.
    static const text::Regex pattern("[\\x{4E00}-\\x{9FFF}]{2,}|[a-z]{3,}");
    std::vector<std::string> tokens;
    for (const auto& m : pattern.find_all(lowered)) {
        tokens.push_back(m.str());
    }
    return tokens;
}

// Applied to the evidence and to the scene text alike, so differences in spacing or case do not
// prevent a match.
std::string comparison_key(std::string_view s) {
    return text::to_lower(text::whitespace_free_key(s));
}

// The reduced beats of one scene: mapping beats with content, else the scene text's lines.
Json ledger_beats(const Json& scene) {
    Json beats = Json::array();
    const Json& raw = member(scene, "beats");
    if (raw.is_array()) {
        for (const auto& beat : raw) {
            if (!beat.is_object()) {
                continue;
            }
            std::string content = trimmed(member(beat, "content"));
            if (content.empty()) {
                continue;
            }
            std::string type = trimmed(member(beat, "type"));
            // A beat without a type counts as ACTION. That matters later, because a beat that is
            // not spoken may move the scene to another place.
            beats.push_back(Json{{"type", type.empty() ? "ACTION" : type},
                                 {"speaker", trimmed(member(beat, "speaker"))},
                                 {"content", content}});
        }
    }
    // The scene text is used only when no structured beat had content; the two sources are never
    // mixed.
    if (!beats.empty()) {
        return beats;
    }
    // Models sometimes leave a literal backslash-n where a line break belongs.
    static const text::Regex line_break("\\r?\\n|\\\\n");
    std::string scene_text = Readers::_as_text(member(scene, "text"));
    for (const auto& line : line_break.split(scene_text)) {
        std::string content = text::trim(line);
        if (!content.empty()) {
            beats.push_back(Json{{"type", "SCRIPT_LINE"}, {"speaker", ""}, {"content", content}});
        }
    }
    // Reached when splitting leaves nothing although the text is not blank, for instance a text
    // made only of literal backslash-n marks.
    if (beats.empty() && !text::is_blank(scene_text)) {
        beats.push_back(Json{{"type", "SCRIPT_SCENE"}, {"speaker", ""}, {"content", text::trim(scene_text)}});
    }
    return beats;
}

std::string scene_location(const Json& scene) {
    std::string location = trimmed(member(scene, "heading"));
    if (location.empty()) {
        location = fmt::format("场景{}", Readers::_as_text(member(scene, "scene_no")));
    }
    return location;
}

std::size_t shared_count(const SceneTerms& a, const SceneTerms& b) {
    return static_cast<std::size_t>(
        std::count_if(a.begin(), a.end(), [&](const std::string& term) { return b.count(term) > 0; }));
}

// Whether the presence of `alias` is stated anywhere in `content`: as a clause of its own, after a
// presence or arrival verb, or at a clause start with a position word and an existence verb.
bool states_presence(std::string_view content, const std::string& alias) {
    // Authored place names reach this pattern as well and may hold brackets or other regex
    // characters, so the alias is escaped.
    const std::string a = text::Regex::escape(alias);
    const std::string position = "[内中里外上下前后]";
    const std::string clause_start = "(?:^|[，,。！？；;])\\s*";
    // Three branches joined by "|". 教室里， fits the first as a clause of its own, 来到车站 the second
    // through its verb, and 走廊里仍亮着灯 the third through 里, 仍 and 亮着. 路过车站 fits none, because passing
    // by does not establish a place.
    const std::string pattern = clause_start + a + position + "?\\s*(?:[，,：:]|$)" +
                                "|(?:在|位于|身处|置身于|来到|到达|抵达|进入|走进|回到|返回|赶到|走到|移到|"
                                "停在|坐在|站在|躺在|留在|待在)"
                                "\\s*" +
                                a + "|" + clause_start + a + position +
                                "(?:却|仍|还|只|已经|已|依然|仍然|正|正在)?只?" +
                                "(?:剩|出现|站|坐|躺|停|摆|放|留|聚集|空着|亮着|传来|响起|发生|有|没有)";
    return text::Regex(pattern).contains_in(content);
}

// Whether the occurrence of an alias at code point `at` of `content` may establish a place: not a
// destination ("前往车站") nor something read or remembered ("路线上的车站") unless the clause moves on.
bool occurrence_survives(const std::u32string& content, std::size_t at) {
    static const text::Regex toward(
        "(?:准备|即将|计划|打算|想要|决定)?\\s*(?:前往|去往|驶向|赶往|奔赴|通往)\\s*$");
    static const text::Regex reference_tail(
        "(?:路线|地址|地图|纸条|信件|信中|信上|来信|屏幕|文字|提到|写|写道|"
        "写着|说|说道|标注|回忆|想起)[\\s\\S]{0,12}$");
    static const text::Regex clause_reference(
        "路线|地址|地图|信中|信上|提到|写道|写着|标注|回忆|想起|(?:纸条|信件|来信|屏幕|文字)[上里中]");
    static const text::Regex transition(
        "随后|然后|接着|转眼|次日|第二天|画面切至|镜头切到|切到|来到|到达|抵达|"
        "进入|走进|回到|返回|赶到");
    // Looks at no more than the 16 characters before the alias. The comparison keeps the unsigned
    // subtraction from wrapping near the start of the text.
    std::size_t window_start = at >= 16 ? at - 16 : 0;
    std::string window = text::to_utf8(content.substr(window_start, at - window_start));
    // A travel verb counts only directly before the alias, as in 他准备前往车站, while a reference word
    // may stand up to 12 characters away from it.
    if (toward.contains_in(window) || reference_tail.contains_in(window)) {
        return false;
    }
    std::size_t clause = 0;
    // Walks back to the nearest sentence end, semicolon or line break. Commas do not end the
    // stretch, so a reference in an earlier comma clause still applies.
    for (std::size_t i = at; i > 0; --i) {
        char32_t c = content[i - 1];
        if (c == U'。' || c == U'！' || c == U'？' || c == U'；' || c == U';' || c == U'\n') {
            clause = i;
            break;
        }
    }
    std::string prefix = text::to_utf8(content.substr(clause, at - clause));
    auto references = clause_reference.find_all(prefix);
    if (references.empty()) {
        return true;
    }
    // Only a transition after the last reference word brings the place back. In
    // 看着纸条上的地图沉默良久然后一路小跑终于来到车站 the last reference is 地图, 14 characters before the alias, so the
    // window test passes; 然后 follows it, and the occurrence survives.
    std::string after = prefix.substr(references.back().groups[0].byte_end);
    return transition.contains_in(after);
}

} // namespace

// ---- beat types ---------------------------------------------------------------------------------

const std::vector<std::string>& ScriptLedger::SPOKEN_BEAT_TYPES() {
    // Holds the dialogue and the narration words together, so a word added to either of those
    // lists belongs here too. Latin entries must be in upper case, because the type is upper-cased
    // before the lookup.
    static const std::vector<std::string> types = {
        "VO", "DIALOG", "DIALOGUE", "NARRATION", "VOICEOVER", "VOICE_OVER", "台词", "对白", "旁白", "V.O."};
    return types;
}

const std::vector<std::string>& ScriptLedger::DIALOGUE_BEAT_TYPES() {
    static const std::vector<std::string> types = {"DIALOG", "DIALOGUE", "台词", "对白"};
    return types;
}

const std::vector<std::string>& ScriptLedger::NARRATION_BEAT_TYPES() {
    static const std::vector<std::string> types = {"VO",         "NARRATION", "VOICEOVER",
                                                   "VOICE_OVER", "旁白",      "V.O."};
    return types;
}

bool ScriptLedger::_is_spoken_beat_type(const Json& type) {
    std::string word = text::to_upper(trimmed(type));
    const auto& spoken = SPOKEN_BEAT_TYPES();
    return std::find(spoken.begin(), spoken.end(), word) != spoken.end();
}

// ---- scene index --------------------------------------------------------------------------------

namespace {

// Every stage of a unit reads the index and the ledger of the same approved script again: both are
// kept for the last script seen on this thread while it is unchanged (compared as a document, since
// callers pass copies).
struct ScriptFacts {
    std::optional<Json> script;
    std::optional<Json> index;
    std::optional<Json> ledger;
};

// Returns a reference to this thread's single slot. A call with a different script empties it, so
// a reference must not be relied on across such a call.
ScriptFacts& facts_of(const Json& script) {
    thread_local ScriptFacts facts;
    if (!facts.script || *facts.script != script) {
        facts = ScriptFacts{};
        // Stores a copy, so a caller that edits its script afterwards gets a fresh slot instead of
        // stale results.
        facts.script = script;
    }
    return facts;
}

Json build_scene_index(const Json& script) {
    Json index = Json::array();
    const Json& scenes = member(script, "scenes");
    if (scenes.is_array() && !scenes.empty()) {
        long long position = 0;
        for (const auto& scene : scenes) {
            // Entries that are not objects still use up a position. With an unnumbered scene, a
            // null and another unnumbered scene, the two scenes become 1 and 3.
            ++position;
            if (!scene.is_object()) {
                continue;
            }
            long long scene_no = structured_scene_no(member(scene, "scene_no"), position);
            std::string heading = trimmed(member(scene, "location"));
            if (heading.empty()) {
                heading = fmt::format("场景{}", scene_no);
            }
            const Json& raw_beats = member(scene, "beats");
            // The beats are kept raw here; dropping empty ones and filling in types is left to
            // ledger_beats.
            Json beats = raw_beats.is_array() ? raw_beats : Json::array();
            std::vector<std::string> contents;
            for (const auto& beat : beats) {
                if (beat.is_object()) {
                    std::string content = trimmed(member(beat, "content"));
                    if (!content.empty()) {
                        contents.push_back(std::move(content));
                    }
                }
            }
            index.push_back(Json{{"scene_no", scene_no},
                                 {"heading", heading},
                                 {"text", text::join(contents, " ")},
                                 {"beats", std::move(beats)}});
        }
        // A list without a single object falls through to the rendered text, as if there were no
        // structured scenes.
        if (!index.empty()) {
            return index;
        }
    }
    std::string body = ScriptLedger::_formal_script_body(Readers::_as_text(member(script, "full_script")));
    auto headings = SCENE_HEADING().find_all(body);
    for (std::size_t i = 0; i < headings.size(); ++i) {
        const auto& m = headings[i];
        const std::string& digits = m.matched(1) ? m.str(1) : m.str(2);
        // A number that cannot be read falls back to the heading's position among the headings
        // found.
        long long scene_no = py::read_digits(digits).value_or(static_cast<long long>(i + 1));
        std::size_t from = m.groups[0].byte_end;
        // A scene's text runs from the end of its heading to the start of the next, or to the end
        // of the body. Its beats stay empty, which makes ledger_beats take them from the lines of
        // this text.
        std::size_t to = i + 1 < headings.size() ? headings[i + 1].groups[0].byte_start : body.size();
        index.push_back(Json{{"scene_no", scene_no},
                             {"heading", text::trim(m.str())},
                             {"text", text::trim(std::string_view(body).substr(from, to - from))},
                             {"beats", Json::array()}});
    }
    return index;
}

// Needs two passes. The first gathers the place candidates of every scene, because a beat in an
// early scene may already move to a place that only a later heading names; the second assigns the
// places with that full list.
Json build_beat_ledger(const Json& script) {
    Json index = ScriptLedger::_script_scene_index(script);
    std::vector<Json> scene_beats;
    std::vector<std::string> authored;
    for (const auto& scene : index) {
        scene_beats.push_back(ledger_beats(scene));
        for (const auto& candidate :
             ScriptLedger::_physical_location_candidates(scene_location(scene), scene_beats.back())) {
            add_distinct(authored, text::trim(candidate));
        }
    }
    Json ledger = Json::array();
    for (std::size_t i = 0; i < index.size(); ++i) {
        const Json& scene = index[i];
        const Json& beats = scene_beats[i];
        std::string location = scene_location(scene);
        // Gives one place per beat, which the indexing by b below depends on.
        std::vector<std::string> places = ScriptLedger::_beat_physical_locations(location, beats, authored);
        std::string scene_no = Readers::_as_text(member(scene, "scene_no"));
        for (std::size_t b = 0; b < beats.size(); ++b) {
            const std::string& place = places[b];
            SceneTerms terms = SceneVocabulary::_scene_terms(place); // a sorted set: code-point order
            // Ids count the reduced beats, not the raw ones. If the second of three beats in scene
            // 4 is empty, the others become S4-B1 and S4-B2.
            ledger.push_back(
                Json{{"beat_id", fmt::format("S{}-B{}", scene_no, b + 1)},
                     {"scene_no", member(scene, "scene_no")},
                     {"location", location},
                     {"physical_location", place},
                     {"physical_scene_terms", Json(std::vector<std::string>(terms.begin(), terms.end()))},
                     {"type", beats[b]["type"]},
                     {"speaker", beats[b]["speaker"]},
                     {"content", beats[b]["content"]}});
        }
    }
    return ledger;
}

} // namespace

Json ScriptLedger::_script_scene_index(const Json& script) {
    ScriptFacts& facts = facts_of(script);
    if (!facts.index) {
        // If a scene number cannot be recognised, the build throws before anything is stored, so
        // the next call tries again and throws again.
        facts.index = build_scene_index(script);
    }
    return *facts.index;
}

// Picks the usable script out of a rendered text in order of preference: from the first scene
// heading on, else after the full-script marker, else everything. Line ends are unified first so
// that the line-based patterns see plain line breaks.
std::string ScriptLedger::_formal_script_body(std::string_view rendered) {
    std::string s = text::trim(text::replace_all(rendered, "\r\n", "\n"));
    if (s.empty()) {
        return s;
    }
    if (auto first = SCENE_HEADING().search(s)) {
        static const text::Regex task_label("^[^\\S\\n]*场景任务[^\\S\\n]*[：:]", text::Regex::MULTILINE);
        static const text::Regex cliffhanger("^[^\\S\\n]*结尾悬念[^\\S\\n]*[：:]", text::Regex::MULTILINE);
        // Text before the first heading is dropped and each task label at a line start becomes an
        // action label.
        std::string body = task_label.sub(s.substr(first->groups[0].byte_start),
                                          [](const text::Match&) { return std::string("动作："); });
        // Searched in the rewritten body, because the label replacement has shifted the offsets.
        // Everything from the cliffhanger line on is cut.
        if (auto cut = cliffhanger.search(body)) {
            body.resize(cut->groups[0].byte_start);
        }
        return text::trim(body);
    }
    static const text::Regex full_marker("完整分集剧本\\s*[：:]");
    if (auto marker = full_marker.search(s)) {
        return text::trim(std::string_view(s).substr(marker->groups[0].byte_end));
    }
    return s;
}

// ---- ledger -------------------------------------------------------------------------------------

Json ScriptLedger::_script_beat_ledger(const Json& script) {
    ScriptFacts& facts = facts_of(script);
    if (!facts.ledger) {
        // Building the ledger asks for the index of the same script. That nested call finds an
        // equal script and does not reset the slot, so facts still refers to the right entry.
        facts.ledger = build_beat_ledger(script);
    }
    return *facts.ledger;
}

// Turns a scene heading into the places it passes through, in written order. The beats are needed
// only to decide whether a 与 joins two places or belongs to one name.
std::vector<std::string> ScriptLedger::_physical_location_candidates(std::string_view heading,
                                                                     const Json& beats) {
    static const text::Regex note("[（(][^（）()]*[）)]");
    static const text::Regex arrow("\\s*(?:→|➡|➜|->|=>)\\s*");
    // Only bracketed notes about time jumps or transitions are removed; other notes stay part of
    // the name. 教室（时空转场）→操场 gives 教室 and 操场.
    std::string cleaned = text::trim(note.sub(heading, [](const text::Match& m) {
        return contains_any(m.str(), {"时空", "转场", "压缩"}) ? std::string() : m.str();
    }));
    std::vector<std::string> parts;
    for (const auto& piece : arrow.split(cleaned)) {
        std::string part = text::strip_chars(piece, "，,、", true);
        if (!part.empty()) {
            parts.push_back(std::move(part));
        }
    }
    // A heading that is empty or made only of arrows and commas still supplies one part.
    if (parts.empty()) {
        parts.push_back(cleaned);
    }
    std::vector<std::string> contents;
    if (beats.is_array()) {
        for (const auto& beat : beats) {
            contents.push_back(Readers::_as_text(member(beat, "content")));
        }
    }
    std::string all_contents = text::join(contents, " ");
    std::vector<std::string> candidates;
    for (const auto& part : parts) {
        std::vector<std::string> pieces;
        for (const auto& piece : text::split(part, "与")) {
            pieces.push_back(text::trim(piece));
        }
        // Splits at 与 only if every piece appears in the beats or has a place category. 教室与走廊
        // becomes two places, while 光与影工作室 stays whole unless the beats mention both of its
        // halves.
        bool split_up =
            pieces.size() >= 2 && std::all_of(pieces.begin(), pieces.end(), [&](const std::string& p) {
                return text::contains(all_contents, p) || !SceneVocabulary::_scene_terms(p).empty();
            });
        for (const auto& place : split_up ? pieces : std::vector<std::string>{part}) {
            add_distinct(candidates, place);
        }
    }
    // A camera moving through one space names its sub-areas; they are the same physical place.
    static const text::Regex camera_move("(?:镜头|机位).{0,8}?(?:平移|横移|推移|摇移|跟随|移动)",
                                         text::Regex::DOTALL);
    if (candidates.size() >= 2 && camera_move.contains_in(heading)) {
        const std::string enclosing = candidates.front();
        SceneTerms enclosing_terms = SceneVocabulary::_scene_terms(enclosing);
        for (std::size_t i = 1; i < candidates.size(); ++i) {
            bool sub_area = false;
            for (const char* word :
                 {"前", "旁", "边", "角", "处", "附近", "一侧", "中央", "入口", "座位", "区域"}) {
                sub_area = sub_area || text::ends_with(candidates[i], word);
            }
            SceneTerms terms = SceneVocabulary::_scene_terms(candidates[i]);
            // A sub-area without any category, such as 窗边, counts as inside, since all_of is true
            // for an empty set. One with a category the enclosing place lacks remains a place of
            // its own.
            bool inside = std::all_of(terms.begin(), terms.end(),
                                      [&](const std::string& t) { return enclosing_terms.count(t) > 0; });
            if (sub_area && inside) {
                // The entry is overwritten, not removed, so the list keeps its length and the
                // order of the camera's path.
                candidates[i] = enclosing;
            }
        }
    }
    return candidates;
}

// Walks the beats with a cursor on the current candidate. For each beat it tries a candidate named
// in full, then an explicit move to another known place, then the best score, and otherwise stays
// where it is. Every branch adds exactly one place, so the result lines up with the beats.
std::vector<std::string>
ScriptLedger::_beat_physical_locations(std::string_view heading, const Json& beats,
                                       const std::vector<std::string>& authored_locations) {
    std::vector<std::string> places;
    if (!beats.is_array()) {
        return places;
    }
    std::vector<std::string> candidates = _physical_location_candidates(heading, beats);
    if (candidates.empty()) {
        places.assign(beats.size(), text::trim(heading));
        return places;
    }
    std::vector<SceneTerms> candidate_terms;
    std::vector<SceneTerms> candidate_landmarks;
    SceneTerms scene_terms;
    bool residence = false;
    for (const auto& candidate : candidates) {
        candidate_terms.push_back(SceneVocabulary::_scene_terms(candidate));
        candidate_landmarks.push_back(SceneVocabulary::_scene_landmarks(candidate));
        // Collects the kinds of place the scene already covers; the alias search skips those
        // categories.
        scene_terms.insert(candidate_terms.back().begin(), candidate_terms.back().end());
        for (const auto& word : SceneVocabulary::RESIDENCE_WORDS()) {
            residence = residence || text::contains(candidate, word);
        }
    }
    // Dwelling words such as 公寓 carry no category of their own. Without this, a beat that enters
    // the 卧室 of a flat would count as a move to a new place.
    if (residence) {
        scene_terms.insert("房间");
    }
    // Kept from one beat to the next, so a beat without any clue stays at the last candidate
    // reached.
    std::size_t cursor = 0;
    for (const auto& beat : beats) {
        std::string content = trimmed(member(beat, "content"));
        // A place named outright wins, the longest (the later one on equal length).
        std::optional<std::size_t> named;
        // Looks at all candidates, including those before the cursor, so naming a place in full is
        // the way back to an earlier one.
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (!candidates[i].empty() && text::contains(content, candidates[i]) &&
                (!named || text::length(candidates[i]) >= text::length(candidates[*named]))) {
                named = i;
            }
        }
        if (named) {
            cursor = *named;
            places.push_back(candidates[cursor]);
            continue;
        }
        // Spoken lines are left out because a speaker can mention a place without being there.
        if (!_is_spoken_beat_type(member(beat, "type"))) {
            std::string alias =
                _explicit_current_location_alias(content, scene_terms, authored_locations, candidates);
            if (!alias.empty()) {
                // The cursor does not move for an alias. Under the heading 教室, a beat 来到车站 is
                // placed at 车站, and a following 他坐下 is back at 教室.
                places.push_back(alias);
                continue;
            }
        }
        SceneTerms content_terms = SceneVocabulary::_scene_terms(content);
        SceneTerms content_landmarks = SceneVocabulary::_scene_landmarks(content);
        long long best_score = -1;
        std::size_t best = cursor;
        // Starts at the cursor, so scores only ever move the scene forward. With 教室 and 走廊 as
        // candidates, 过道尽头的海报 scores 20 for 走廊 through the shared category; after that, a mention
        // of 黑板 cannot lead back to 教室.
        for (std::size_t i = cursor; i < candidates.size(); ++i) {
            long long score =
                20 * static_cast<long long>(shared_count(candidate_terms[i], content_terms)) +
                2 * static_cast<long long>(shared_count(candidate_landmarks[i], content_landmarks));
            // The strict comparison keeps the earliest candidate on a tie, which means staying put
            // if the current one is as good.
            if (score > best_score) {
                best_score = score;
                best = i;
            }
        }
        // A best score of 0 means the beat shares nothing with any remaining candidate, so the
        // cursor must not move.
        if (best_score > 0) {
            cursor = best;
        }
        places.push_back(candidates[cursor]);
    }
    return places;
}

// Finds a place outside the scene's own candidates that a beat states it is in now, or returns an
// empty text. Possible names are the aliases of the other categories and the authored places of
// the whole script.
std::string ScriptLedger::_explicit_current_location_alias(std::string_view content,
                                                           const SceneTerms& scene_terms,
                                                           const std::vector<std::string>& authored_locations,
                                                           const std::vector<std::string>& scene_candidates) {
    if (content.empty()) {
        return {};
    }
    std::vector<std::vector<std::string>> groups;
    for (const auto& category : SceneVocabulary::_scene_vocabulary()) {
        // The scene's own kind of place is never newly established.
        if (!scene_terms.count(category.key)) {
            groups.push_back(category.aliases);
        }
    }
    std::vector<std::string> authored;
    for (const auto& name : authored_locations) {
        add_distinct(authored, text::trim(name));
    }
    if (!authored.empty()) {
        groups.push_back(authored);
    }
    // Positions are taken in code points, because occurrence_survives counts characters and not
    // bytes.
    const std::u32string wide = text::to_u32(content);
    struct Found {
        std::size_t at;
        std::string alias;
    };
    std::vector<Found> found;
    for (const auto& group : groups) {
        for (const auto& alias : group) {
            if (alias.empty() || !text::contains(content, alias)) {
                continue;
            }
            // The authored list includes this scene's own places, often in a slightly different
            // form. They are skipped here because they are not a move elsewhere.
            bool own_place =
                std::any_of(scene_candidates.begin(), scene_candidates.end(), [&](const std::string& c) {
                    return SceneVocabulary::_location_text_matches(Json(c), Json(alias));
                });
            if (own_place) {
                continue;
            }
            const std::u32string needle = text::to_u32(alias);
            // Looks for the first occurrence that survives. In 他准备前往车站，随后来到车站 the one at 5 is
            // rejected as a destination and the one at 12 is accepted.
            for (std::size_t at = wide.find(needle); at != std::u32string::npos;
                 at = wide.find(needle, at + 1)) {
                if (!occurrence_survives(wide, at)) {
                    continue;
                }
                if (states_presence(content, alias)) {
                    found.push_back({at, alias});
                }
                // Stops at the first surviving occurrence whether or not presence was stated; the
                // presence test reads the whole content, so a later occurrence would get the same
                // answer.
                break;
            }
        }
    }
    if (found.empty()) {
        return {};
    }
    // The earliest place wins and, at the same start, the longest. In 来到车站广场 both 车站 and 车站广场 are
    // found at 2, and 车站广场 is returned.
    auto best = std::min_element(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.at != b.at) {
            return a.at < b.at;
        }
        std::size_t la = text::length(a.alias), lb = text::length(b.alias);
        if (la != lb) {
            return la > lb;
        }
        return a.alias < b.alias;
    });
    return best->alias;
}

// ---- evidence -----------------------------------------------------------------------------------

std::string ScriptLedger::_beat_evidence_text(const Json& beats) {
    std::vector<std::string> lines;
    if (beats.is_array()) {
        for (const auto& beat : beats) {
            std::string speaker = trimmed(member(beat, "speaker"));
            std::string content = trimmed(member(beat, "content"));
            // A beat with a speaker but no content still gives a line, while one with neither is
            // left out.
            std::string line = speaker.empty() ? content : speaker + "：" + content;
            if (!line.empty()) {
                lines.push_back(std::move(line));
            }
        }
    }
    return text::join(lines, "\n");
}

// Matches in both directions: a beat counts if the evidence quotes all of it or if the evidence is
// a part of it. Ids come back in ledger order, and beats with the same content are all listed.
std::vector<std::string> ScriptLedger::_infer_source_beat_ids(std::string_view evidence, const Json& ledger) {
    std::vector<std::string> ids;
    std::string key = text::whitespace_free_key(evidence);
    if (key.empty() || !ledger.is_array()) {
        return ids;
    }
    // Only evidence of at least six characters may match as a part of a beat. A short word such as
    // 教室 would otherwise select every beat that mentions it.
    bool long_evidence = text::length(key) >= 6;
    for (const auto& row : ledger) {
        std::string content = text::whitespace_free_key(Readers::_as_text(member(row, "content")));
        // Empty content has to be excluded first, because it is contained in any key.
        if (!content.empty() &&
            (text::contains(key, content) || (long_evidence && text::contains(content, key)))) {
            ids.push_back(Readers::_as_text(member(row, "beat_id")));
        }
    }
    return ids;
}

// Returns one score per entry of the index, zeros included, so that positions in both lists
// correspond.
std::vector<long long> ScriptLedger::_evidence_scene_scores(std::string_view evidence,
                                                            const Json& scene_index) {
    std::vector<long long> scores;
    if (!scene_index.is_array()) {
        return scores;
    }
    std::vector<std::string> tokens = evidence_tokens(comparison_key(evidence));
    for (const auto& scene : scene_index) {
        std::string haystack = comparison_key(Readers::_as_text(member(scene, "heading")) +
                                              Readers::_as_text(member(scene, "text")));
        long long score = 0;
        for (const auto& token : tokens) {
            if (text::contains(haystack, token)) {
                // A run counts by its length, up to 8, so one long quotation cannot outweigh
                // everything else. A match of 2 characters and one of 12 add up to 2 + 8 = 10. A
                // run that occurs twice in the evidence counts twice.
                score += static_cast<long long>(std::min<std::size_t>(text::length(token), 8));
            }
        }
        scores.push_back(score);
    }
    return scores;
}

std::vector<long long> ScriptLedger::_infer_source_scene_nos(std::string_view evidence,
                                                             const Json& scene_index) {
    std::vector<long long> numbers;
    std::vector<long long> scores = _evidence_scene_scores(evidence, scene_index);
    if (scores.empty()) {
        return numbers;
    }
    long long best = *std::max_element(scores.begin(), scores.end());
    // With no token found anywhere, all scenes would tie at zero and all be returned; this gives
    // an empty list instead.
    if (best <= 0) {
        return numbers;
    }
    for (std::size_t i = 0; i < scores.size(); ++i) {
        // Ties are all kept: scores of 4, 9 and 9 return the numbers of the second and third
        // scenes.
        if (scores[i] == best) {
            if (auto number = py::read_int(member(scene_index[i], "scene_no"))) {
                numbers.push_back(*number);
            }
        }
    }
    return numbers;
}

// ---- normalisers --------------------------------------------------------------------------------

std::vector<long long> ScriptLedger::_normalize_source_scene_nos(const Json& value) {
    static const text::Regex digits("\\d+");
    std::vector<Json> items;
    if (value.is_number()) {
        items.push_back(value);
    } else if (value.is_string()) {
        // A bare text yields every digit run in it, so "场景2、3" gives 2 and 3.
        for (const auto& m : digits.find_all(value.get_ref<const std::string&>())) {
            items.emplace_back(m.str());
        }
    } else if (value.is_array()) {
        items.assign(value.begin(), value.end());
    }
    std::vector<long long> numbers;
    for (const auto& item : items) {
        std::optional<long long> number;
        if (item.is_string()) {
            // Inside an array only the first digit run of each text is read: an element "2-3"
            // gives 2, although the same text on its own gives 2 and 3.
            if (auto run = digits.search(item.get_ref<const std::string&>())) {
                number = py::read_digits(run->str());
            }
        } else if (item.is_number()) {
            number = py::read_int(item); // a fraction is cut
        }
        // Zero, negative and repeated numbers are dropped, and the order of first appearance is
        // kept: 3, 0, 3, 1 becomes 3, 1.
        if (number && *number > 0 && std::find(numbers.begin(), numbers.end(), *number) == numbers.end()) {
            numbers.push_back(*number);
        }
    }
    return numbers;
}

std::vector<std::string> ScriptLedger::_normalize_source_beat_ids(const Json& value) {
    static const text::Regex reference(
        "S\\s*(\\d+)\\s*[-_]?\\s*B\\s*(\\d+)|场景\\s*(\\d+)\\s*[-_：:]?\\s*节拍\\s*(\\d+)",
        text::Regex::IGNORECASE);
    std::vector<Json> items;
    if (value.is_string()) {
        items.push_back(value);
    } else if (value.is_array()) {
        items.assign(value.begin(), value.end());
    }
    std::vector<std::string> ids;
    for (const auto& item : items) {
        // Only the first reference in each text is read, and a text without one is skipped.
        auto m = reference.search(trimmed(item));
        if (!m) {
            continue;
        }
        // The S-B form fills groups 1 and 2 and the Chinese form groups 3 and 4, so group 1 tells
        // which pair to read.
        bool s_form = m->matched(1);
        auto scene = py::read_digits(m->str(s_form ? 1 : 3));
        auto beat = py::read_digits(m->str(s_form ? 2 : 4));
        if (!scene || !beat) {
            continue;
        }
        // Written exactly as the ledger writes its ids, so the two can be compared as text: s2_b3
        // and 场景2节拍3 both become S2-B3. Whether the ledger has such a beat is not checked here.
        add_distinct(ids, fmt::format("S{}-B{}", *scene, *beat));
    }
    return ids;
}

// Unlike the id normaliser, this keeps the wording and any repeats, so a range that starts and
// ends on the same beat still has two entries. A single text becomes a list of one.
std::vector<std::string> ScriptLedger::_normalize_source_beat_range(const Json& value) {
    std::vector<std::string> range;
    if (value.is_string()) {
        std::string item = text::trim(value.get_ref<const std::string&>());
        if (!item.empty()) {
            range.push_back(std::move(item));
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            std::string item = trimmed(element);
            if (!item.empty()) {
                range.push_back(std::move(item));
            }
        }
    }
    return range;
}

std::string word_characters(std::string_view s) {
    // Letters and numbers of any script stay, as does the underscore, and case is unchanged:
    // 你好，World_1！ becomes 你好World_1.
    static const text::Regex non_word("[^\\p{L}\\p{N}_]+");
    return non_word.sub(s, "");
}

} // namespace zorvan::storyboard
