/*
 * Checks one generated script, held as JSON, against its required structure and settles its self
 * check. Control walks the top-level fields, then each scene and its lines, totting up spoken
 * characters, spoken turns and action seconds; the first broken rule ends it with ValueError. A
 * script that passes then has the model's findings filtered, joined with the local findings on
 * location and evidence, and ranked into one risk level, and the totals become the length
 * estimate. The text classifiers further down decide which findings count, and apart from compiled
 * patterns nothing is kept between calls.
 */
#include "services/scripts/script_checks.h"

#include "core/errors.h"
#include "core/text.h"
#include "services/scripts/episode_script_constants.h"
#include "services/scripts/script_answer_reader.h"
#include "services/scripts/script_duration_model.h"
#include "services/scripts/script_text_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <tuple>

namespace zorvan {

using script_rules::contains;
using script_rules::stripped;
using script_rules::text_form;

namespace {

// Equal size plus every listed key present rules out extra keys, provided the list has no
// duplicates. A value that is not an object gives false, so unvetted values can be passed in.
bool has_exactly(const Json& mapping, const std::vector<std::string>& keys) {
    if (!mapping.is_object() || mapping.size() != keys.size()) {
        return false;
    }
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return mapping.contains(k); });
}

using text::contains_any;

// A level missing from the table ranks 2 instead of failing.
int risk_rank(const std::string& level) {
    auto it = EpisodeScriptConstants::RISK_RANK.find(level);
    return it == EpisodeScriptConstants::RISK_RANK.end() ? 2 : it->second;
}

// The three estimate keys written at the end of the check are not listed here, so a document that
// has already passed once is refused if it is checked again.
const std::vector<std::string> TOP_LEVEL_KEYS = {"title",
                                                 "opening_hook",
                                                 "scenes",
                                                 "ending_cliffhanger",
                                                 "source_evidence",
                                                 "adaptation_changes",
                                                 "continuity_ledger",
                                                 "self_check"};
const std::vector<std::string> SCENE_KEYS = {
    "scene_no", "location", "time", "characters", "offscreen_characters", "props", "purpose", "beats"};
const std::vector<std::string> LINE_KEYS = {"type", "speaker", "content"};
const std::vector<std::string> LINE_TYPES = {"ACTION", "DIALOGUE", "NARRATION", "SYSTEM"};
const std::vector<std::string> CHANGE_KEYS = {"type", "source", "adaptation", "reason"};
const std::vector<std::string> LEDGER_KEYS = {"time",      "location", "character_states",
                                              "abilities", "props",    "foreshadowing"};
const std::vector<std::string> SELF_CHECK_KEYS = {"risk_level", "issues", "auto_fixes", "decision_question"};

// Speakers and SYSTEM wordings that would smuggle narration back in when the client forbids it.
const std::vector<std::string> DISGUISED_NARRATORS = {"内心旁白",  "v.o.", "vo",     "narrator",
                                                      "voiceover", "旁白", "画外音", "voice-over"};
// These are looked for anywhere in the content, while the names above must equal the whole
// speaker. A short entry such as "vo" would hit ordinary words like "favour" here.
const std::vector<std::string> DISGUISED_SYSTEM_WORDS = {"旁白", "画外音", "内心独白", "voice-over"};

} // namespace

// Structural faults throw; a mixed location or untraceable evidence only raises the risk level.
// After a throw the document may already be changed, since scenes reached before the fault have
// been renumbered and given their default lists.
Json& ScriptChecks::_validate_and_check(Json& result, const std::string& source_text, int reference_seconds,
                                        [[maybe_unused]] int min_duration, [[maybe_unused]] int max_duration,
                                        bool allow_narration) {
    if (!has_exactly(result, TOP_LEVEL_KEYS)) {
        throw ValueError("剧本顶层字段不完整。");
    }
    for (const char* field : {"title", "opening_hook", "ending_cliffhanger"}) {
        const Json& value = result[field];
        if (!value.is_string() || text::is_blank(value.get_ref<const std::string&>())) {
            throw ValueError(fmt::format("{}不能为空。", field));
        }
        if (_has_dangling_intro(value.get<std::string>())) {
            throw ValueError(fmt::format("{}引出了对白或信息但没有后续内容，请补全后再生成。", field));
        }
    }
    Json& scenes = result["scenes"];
    if (!scenes.is_array() || scenes.empty() || scenes.size() > 8) {
        throw ValueError("每集必须包含1至8个可制作场景。");
    }

    int spoken_chars = 0;
    int spoken_turns = 0;
    double action_seconds = 0.0;
    bool mixed_location = false;
    int position = 0;
    for (Json& scene : scenes) {
        ++position;
        if (!scene.is_object()) {
            throw ValueError("场景字段不完整。");
        }
        // The two optional lists are filled in before the exact key check, which would otherwise
        // refuse a scene with only the six other keys. A list that is present with the wrong type
        // is left alone and refused further down.
        if (!scene.contains("offscreen_characters")) {
            scene["offscreen_characters"] = Json::array();
        }
        if (!scene.contains("props")) {
            scene["props"] = Json::array();
        }
        if (!has_exactly(scene, SCENE_KEYS)) {
            throw ValueError("场景字段不完整。");
        }
        // The position replaces whatever number the model gave, so 3, 3, 7 becomes 1, 2, 3. The
        // key itself must still have been there to pass the check above.
        scene["scene_no"] = position;
        // References into the scene are taken only now, because adding the default keys may move
        // its members.
        const Json& characters = scene["characters"];
        const Json& offscreen = scene["offscreen_characters"];
        if (!characters.is_array()) {
            throw ValueError("场景现场人物必须是列表。");
        }
        if (!offscreen.is_array()) {
            throw ValueError("场景远程或画外人物必须是列表。");
        }
        if (!scene["props"].is_array()) {
            throw ValueError("场景道具必须是列表。");
        }
        std::vector<std::string> on_set;
        for (const auto& name : characters) {
            on_set.push_back(text_form(name));
        }
        std::vector<std::string> shared;
        for (const auto& name : offscreen) {
            std::string n = text_form(name);
            if (contains(on_set, n)) {
                script_rules::append_unique(shared, n);
            }
        }
        if (!shared.empty()) {
            // Sorting makes the message independent of the order in which the names were listed.
            std::sort(shared.begin(), shared.end());
            throw ValueError("人物不能同时属于现场和远程/画外名单：" + text::join(shared, "、"));
        }
        const Json& lines = scene["beats"];
        if (!lines.is_array() || lines.empty()) {
            throw ValueError("场景不能没有动作或台词。");
        }
        for (const auto& line : lines) {
            if (!has_exactly(line, LINE_KEYS)) {
                throw ValueError("剧本行字段不完整。");
            }
            const Json& type_value = line["type"];
            // A type that is not a string becomes empty text, which is not in the list, so it gets
            // the same error as an unknown word.
            const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
            if (!contains(LINE_TYPES, type)) {
                throw ValueError("剧本行类型无效。");
            }
            const Json& content_value = line["content"];
            if (!allow_narration) {
                if (type == "NARRATION") {
                    throw ValueError("客户已选择不需要旁白，剧本不得包含NARRATION旁白行。");
                }
                // The speaker is tested on every line type, so a DIALOGUE line spoken by "V.O." is
                // refused too. The content has not been proved to be a string yet, which is why it
                // goes through text_form below.
                const std::string speaker = text::to_lower(stripped(line["speaker"]));
                if (contains(DISGUISED_NARRATORS, speaker) ||
                    (type == "SYSTEM" &&
                     contains_any(text::to_lower(text_form(content_value)), DISGUISED_SYSTEM_WORDS))) {
                    throw ValueError("客户已选择不需要旁白，剧本不得用画外音、SYSTEM或旁白说话人规避。");
                }
            }
            if (!content_value.is_string() || text::is_blank(content_value.get_ref<const std::string&>())) {
                throw ValueError("剧本行内容不能为空。");
            }
            const std::string& content = content_value.get_ref<const std::string&>();
            if (_has_dangling_intro(content)) {
                throw ValueError("剧本行引出了对白或信息但没有后续内容，请补全后再生成。");
            }
            if (type == "ACTION") {
                action_seconds += ScriptDurationModel::_action_performance_seconds(content);
            } else {
                // NARRATION and SYSTEM lines count as spoken as well as DIALOGUE. Whitespace is
                // left out, so layout does not lengthen the estimate.
                spoken_chars += static_cast<int>(text::length(text::whitespace_free_key(content)));
                ++spoken_turns;
            }
        }
        mixed_location = mixed_location || _has_multiple_physical_locations(text_form(scene["location"]));
    }

    const Json& evidence = result["source_evidence"];
    if (!evidence.is_array() || evidence.empty()) {
        throw ValueError("缺少原文依据。");
    }
    const Json& changes = result["adaptation_changes"];
    // An empty list passes, as a script may declare no changes.
    if (!changes.is_array() || !std::all_of(changes.begin(), changes.end(),
                                            [](const Json& c) { return has_exactly(c, CHANGE_KEYS); })) {
        throw ValueError("改编差异字段不完整。");
    }
    if (!has_exactly(result["continuity_ledger"], LEDGER_KEYS)) {
        throw ValueError("连续性账本字段不完整。");
    }
    const Json& check = result["self_check"];
    if (!has_exactly(check, SELF_CHECK_KEYS)) {
        throw ValueError("自检字段不完整。");
    }
    const Json& risk_value = check["risk_level"];
    if (!risk_value.is_string() || !EpisodeScriptConstants::RISK_RANK.count(risk_value.get<std::string>())) {
        throw ValueError("自检等级无效。");
    }

    int traceable = 0;
    // Entries that are not strings are passed over without an error. One traceable entry is
    // enough: one out of five avoids the evidence finding, none out of five raises it.
    for (const auto& entry : evidence) {
        if (entry.is_string() && _is_traceable_evidence(entry.get<std::string>(), source_text)) {
            ++traceable;
        }
    }

    // Self-check merge: the model's story findings, then the two local findings.
    std::vector<std::string> issues;
    for (const auto& issue : ScriptAnswerReader::_string_list(check["issues"])) {
        if (!_is_duration_only_issue(issue)) {
            issues.push_back(issue);
        }
    }
    std::vector<std::string> auto_fixes = ScriptAnswerReader::_string_list(check["auto_fixes"]);
    std::string question = stripped(check["decision_question"]);
    if (_is_duration_only_issue(question)) {
        question.clear();
    }
    std::string risk = risk_value.get<std::string>();
    // A raised level needs something to back it. YELLOW whose one issue was about length, with no
    // question, has nothing left after the filtering and drops to GREEN; auto fixes do not count
    // as backing.
    if (risk != "GREEN" && issues.empty() && question.empty()) {
        risk = "GREEN";
    }
    std::string local_risk = "GREEN";
    if (mixed_location) {
        issues.push_back(EpisodeScriptConstants::MIXED_PHYSICAL_LOCATION_ISSUE);
        local_risk = "YELLOW";
    }
    // This comes after the location test so that RED overwrites YELLOW when both apply.
    if (traceable == 0) {
        issues.push_back(EpisodeScriptConstants::EVIDENCE_ISSUE);
        local_risk = "RED";
    }
    // The model's own RED stands only with a major issue behind it. RED with just a question and
    // no issues becomes YELLOW and loses the question. When the evidence finding has set the local
    // level to RED, this step is passed over and the question is kept.
    if (risk == "RED" && local_risk != "RED" &&
        std::none_of(issues.begin(), issues.end(),
                     [](const std::string& i) { return _is_major_quality_issue(i); })) {
        risk = "YELLOW";
        question.clear();
    }
    std::string final_risk = risk_rank(local_risk) > risk_rank(risk) ? local_risk : risk;
    // A RED result never leaves without a question, so the default fills the gap.
    if (final_risk == "RED" && question.empty()) {
        question = EpisodeScriptConstants::DEFAULT_EVIDENCE_QUESTION;
    }
    // Adding keys below may move the members, so nothing refers into the document from here on.
    const int scene_count = static_cast<int>(scenes.size());
    result["self_check"] = Json{{"risk_level", final_risk},
                                {"issues", script_rules::unique(issues)},
                                {"auto_fixes", script_rules::unique(auto_fixes)},
                                {"decision_question", question}};
    result["estimated_spoken_chars"] = spoken_chars;
    result["estimated_duration_seconds"] = ScriptDurationModel::_estimate_duration_seconds(
        spoken_chars, action_seconds, scene_count, spoken_turns);
    result["reference_duration_seconds"] = reference_seconds;
    return result;
}

// One marker anywhere in the text decides, so a remark that mixes length with another complaint
// counts as well. Blank text gives false.
bool ScriptChecks::_is_duration_only_issue(const std::string& s) {
    return !text::is_blank(s) && contains_any(s, EpisodeScriptConstants::DURATION_MARKERS);
}

// Apart from the evidence finding itself, a text needs both a subject word and an action word;
// either one alone is not major.
bool ScriptChecks::_is_major_quality_issue(const std::string& s) {
    if (text::is_blank(s)) {
        return false;
    }
    if (text::trim(s) == EpisodeScriptConstants::EVIDENCE_ISSUE) {
        return true;
    }
    return contains_any(s, EpisodeScriptConstants::MAJOR_ISSUE_SUBJECTS) &&
           contains_any(s, EpisodeScriptConstants::MAJOR_ISSUE_ACTIONS);
}

// Two signs count: a separator such as a slash or arrow anywhere, or two listed places with a
// linking word between them. "客厅和厨房" matches, while "学校门口" does not, because nothing links its two
// places. A plain hyphen without ">" is no separator.
bool ScriptChecks::_has_multiple_physical_locations(const std::string& location) {
    static const text::Regex separated("/|／|-{1,2}>|=>|→|⇒|➡");
    static const std::string places =
        "(?:屋内|室内|房间|教室|厨房|客厅|卧室|办公室|走廊|院落|院子|门口|屋外|室外|"
        "车站|工厂|学校|街道|道路|巷子|店内|店外|楼内|楼外|车内|车外)";
    static const text::Regex joined(places + "\\s*[及和与到至]\\s*" + places);
    const std::string s = text::normalized_key(location);
    return !s.empty() && (separated.contains_in(s) || joined.contains_in(s));
}

bool ScriptChecks::_has_dangling_intro(const std::string& s) {
    static const text::Regex dangling(EpisodeScriptConstants::DANGLING_INTRO_PATTERN);
    // Whitespace goes first, so trailing spaces or line breaks cannot hide an unfinished ending
    // from the pattern.
    const std::string compact = text::whitespace_free_key(s);
    return !compact.empty() && dangling.contains_in(compact);
}

std::string ScriptChecks::_normalize_quote(const std::string& s) {
    // Punctuation and spacing vanish, so "Run, now!" and "run now" both give "runnow".
    static const text::Regex non_word("\\W+");
    return text::to_lower(non_word.sub(s, ""));
}

// The label, anything from the first arrow on and the outer quote marks are removed, then the rest
// is sought in the source by comparison key. "原文：“run now”→cut" is thus sought as "runnow".
// Failing a whole match, the pieces between ellipses are tried.
bool ScriptChecks::_is_traceable_evidence(const std::string& evidence, const std::string& source_text) {
    static const text::Regex label("^\\s*(?:原文(?:证据|摘录)?|引用)\\s*[：:]\\s*");
    static const text::Regex arrow("\\s*(?:-+>|→|⇒)");
    static const text::Regex ellipsis("\\.{2,}|…+");
    const std::string source_key = _normalize_quote(source_text);
    if (source_key.empty()) {
        return false;
    }
    std::string rest = label.sub(text::trim(evidence), "");
    if (auto m = arrow.search(rest)) {
        rest = rest.substr(0, m->groups[0].byte_start);
    }
    rest = text::strip_chars(rest, " \t\r\n'\"“”‘’");
    const std::string whole = _normalize_quote(rest);
    // The minimum of four characters keeps a chance match on a word or two from passing as a
    // quote.
    if (text::length(whole) >= 4 && text::contains(source_key, whole)) {
        return true;
    }
    int found = 0;
    for (const auto& fragment : ellipsis.split(rest)) {
        const std::string key = _normalize_quote(fragment);
        const std::size_t len = text::length(key);
        if (len < 6 || !text::contains(source_key, key)) {
            continue;
        }
        // One piece of 12 or more characters suffices, otherwise two of at least 6 are needed.
        // Matching pieces of 7 and 8 pass; 8 and 5 fail, since the 5 was skipped above. The order
        // of the pieces in the source is not compared.
        if (len >= 12 || ++found >= 2) {
            return true;
        }
    }
    return false;
}

} // namespace zorvan
