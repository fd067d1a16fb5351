/*
 * Turns a loosely shaped model answer into a script document with fixed keys.
 * _normalize_result_shape drives it: it resolves the top-level keys through the alias table, reads
 * the scenes with read_scene, settles their purposes, and then builds the ledger and the
 * self-check. The scenes have to come first, because the ledger falls back on the last scene's
 * time and location and the self-check reports the repairs counted while scenes were read. Small
 * defects are repaired and noted; a missing top-level field, a scene without a list of lines or a
 * dialogue without a speaker ends in a ValueError.
 */
#include "services/scripts/script_answer_reader.h"

#include "core/errors.h"
#include "core/text.h"
#include "services/scripts/episode_script_constants.h"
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

using script_rules::append_unique;
using script_rules::contains;
using script_rules::stripped;
using script_rules::text_form;

namespace {

// Tallies of the repairs made by read_scene, which repair_notes turns into text. The units differ:
// the beat counters count lines, the inferred and supplemented counters count scenes, and the
// reclassified counter goes up once for each name moved.
struct RepairCounts {
    int removed_blank_beats = 0;
    int removed_blank_scenes = 0;
    int inferred_character_scenes = 0;
    int supplemented_character_scenes = 0;
    int reclassified_offscreen_scenes = 0;
    int split_dialogue_beats = 0;
};

// The accepted names are tried in order, so an answer holding both "title" and "script_title"
// gives the value of "title".
struct KeyAliases {
    const char* canonical;
    std::vector<const char*> accepted;
};

// This table is also the list of required fields: an entry with none of its names in the answer
// makes the whole answer fail.
const std::vector<KeyAliases>& top_level_aliases() {
    static const std::vector<KeyAliases> table = {
        {"title", {"title", "script_title", "episode_title"}},
        {"opening_hook", {"opening_hook", "opening", "opening_scene"}},
        {"scenes", {"scenes", "scene_list"}},
        {"ending_cliffhanger", {"ending_cliffhanger", "ending_hook", "ending_suspense"}},
        {"source_evidence", {"source_evidence", "evidence", "source_quotes"}},
        {"adaptation_changes", {"adaptation_changes", "changes", "adaptation_notes"}},
        {"continuity_ledger", {"continuity_ledger", "continuity", "state_ledger"}},
        {"self_check", {"self_check", "quality_check", "deep_check"}},
    };
    return table;
}

// Speakers that never become characters: media, narration and system voices.
bool is_ignored_speaker(const std::string& speaker) {
    static const std::vector<std::string> ignored = {"广播",     "录音", "电话", "短信",  "SYSTEM",
                                                     "NARRATOR", "旁白", "系统", "画外音"};
    // The speaker is upper-cased before the comparison, so "narrator" matches and the Latin
    // entries of the list have to stay in upper case.
    return contains(ignored, text::to_upper(speaker));
}

// A name list value: strings split at list separators, arrays kept, anything else empty.
Json name_list_value(const Json& value) {
    static const text::Regex separators("[、,，/；;]");
    if (value.is_string()) {
        Json parts = Json::array();
        // "张三、李四/王五" gives three names; empty pieces, as from a doubled separator, are dropped.
        for (const auto& part : separators.split(value.get<std::string>())) {
            std::string t = text::trim(part);
            if (!t.empty()) {
                parts.push_back(t);
            }
        }
        return parts;
    }
    if (value.is_array()) {
        // Entries are passed on as they are; trimmed_names later makes them text and drops the
        // blank ones.
        return value;
    }
    return Json::array();
}

std::vector<std::string> trimmed_names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) {
        std::string t = stripped(item);
        if (!t.empty()) {
            out.push_back(t);
        }
    }
    return out;
}

// Maps Chinese type names to the canonical codes and upper-cases the rest. An unknown type is
// passed on, not rejected. A blank type stays blank, because the ACTION default in read_scene
// covers only a missing or null key.
std::string normalize_type(const Json& raw) {
    std::string type = text::to_upper(stripped(raw));
    if (type == "动作" || type == "画面") {
        return "ACTION";
    }
    if (type == "台词" || type == "对白") {
        return "DIALOGUE";
    }
    if (type == "旁白") {
        return "NARRATION";
    }
    if (type == "系统" || type == "系统提示") {
        return "SYSTEM";
    }
    return type;
}

// Builds a new row with just these three keys, so extra keys the model put on a line don't reach
// the document.
Json make_line(const std::string& type, const std::string& speaker, const std::string& content) {
    return Json{{"type", type}, {"speaker", speaker}, {"content", content}};
}

// Whitespace-collapsed, trimmed and case-folded: how purposes are compared.
std::string purpose_key(const std::string& s) {
    return text::casefold(text::normalized_key(s));
}

// Gives the scenes distinct purposes. A purpose is replaced by a derived one when it is blank,
// equals the episode's core event or repeats that of an earlier scene; the earlier scene keeps its
// text and the later one gives way.
void settle_purposes(Json& scenes, const std::string& core_event) {
    const std::string core_key = purpose_key(core_event);
    std::vector<std::string> settled_keys;
    int index = 0;
    for (auto& scene : scenes) {
        // Counts the scenes that were kept, so it can be lower than the scene's scene_no when
        // blank scenes were dropped before it.
        ++index;
        std::string purpose = scene["purpose"].get<std::string>();
        std::string key = purpose_key(purpose);
        bool duplicate = !key.empty() && (key == core_key || contains(settled_keys, key));
        if (key.empty() || duplicate) {
            std::string derived = ScriptAnswerReader::_derive_scene_purpose(scene, index);
            // Two scenes with the same place and the same lines derive the same text. The suffix
            // tells them apart, for example "（场景3）" on the third scene.
            if (contains(settled_keys, purpose_key(derived))) {
                derived += fmt::format("（场景{}）", index);
            }
            purpose = derived;
            scene["purpose"] = purpose;
        }
        // Records the purpose the scene ended up with, so later scenes are compared with derived
        // purposes as well as given ones.
        settled_keys.push_back(purpose_key(purpose));
    }
}

// Reduces the evidence to a list of non-blank strings. A single string becomes a list of one, and
// an object gives the first of quote, text or source that isn't null. A value that is neither
// string nor array is returned unchanged, whereas read_changes answers such a value with an empty
// list.
Json read_evidence(const Json& value) {
    Json items = value;
    if (items.is_string()) {
        items = Json::array({items});
    }
    if (!items.is_array()) {
        return value;
    }
    Json out = Json::array();
    for (const auto& item : items) {
        std::string t;
        if (item.is_object()) {
            t = stripped(ScriptAnswerReader::_first_value(item, {"quote", "text", "source"}, ""));
        } else {
            t = stripped(item);
        }
        if (!t.empty()) {
            out.push_back(t);
        }
    }
    return out;
}

// Brings the changes to objects with the same four keys. A bare string becomes the adaptation and
// gets stock texts for the other three; an object gets defaults just for the keys it lacks.
// Entries of other types are dropped, but a blank string is kept as a change with an empty
// adaptation.
Json read_changes(const Json& value) {
    Json out = Json::array();
    Json items = value;
    if (items.is_string()) {
        items = Json::array({items});
    }
    if (!items.is_array()) {
        return out;
    }
    for (const auto& item : items) {
        if (item.is_string()) {
            out.push_back(Json{{"type", "改编说明"},
                               {"source", "原文对应内容"},
                               {"adaptation", text::trim(item.get<std::string>())},
                               {"reason", "适配单集时长和漫剧节奏"}});
        } else if (item.is_object()) {
            using S = ScriptAnswerReader;
            out.push_back(Json{
                {"type", text_form(S::_first_value(item, {"type", "change_type"}, "改编"))},
                {"source", text_form(S::_first_value(item, {"source", "original"}, "原文对应内容"))},
                {"adaptation", text_form(S::_first_value(item, {"adaptation", "changed_to", "content"}, ""))},
                {"reason", text_form(S::_first_value(item, {"reason", "purpose"}, "适配漫剧节奏"))}});
        }
    }
    return out;
}

// Colour words become codes and anything else passes through upper-cased: "yellow" gives "YELLOW",
// and "high" gives "HIGH" without being checked against a list.
std::string read_risk(const Json& value) {
    std::string risk = text::to_upper(stripped(value));
    if (risk == "绿" || risk == "绿色") {
        return "GREEN";
    }
    if (risk == "黄" || risk == "黄色") {
        return "YELLOW";
    }
    if (risk == "红" || risk == "红色") {
        return "RED";
    }
    return risk;
}

// The two removal counts share one sentence and the others get a sentence each; a count of zero
// adds nothing. Two blank lines and one blank scene give "已自动移除AI返回的2条空白剧本行、1个空白场景。".
std::vector<std::string> repair_notes(const RepairCounts& c) {
    std::vector<std::string> notes;
    std::vector<std::string> removed;
    if (c.removed_blank_beats > 0) {
        removed.push_back(fmt::format("{}条空白剧本行", c.removed_blank_beats));
    }
    if (c.removed_blank_scenes > 0) {
        removed.push_back(fmt::format("{}个空白场景", c.removed_blank_scenes));
    }
    if (!removed.empty()) {
        notes.push_back("已自动移除AI返回的" + text::join(removed, "、") + "。");
    }
    if (c.inferred_character_scenes > 0) {
        notes.push_back(
            fmt::format("已根据对白说话人自动补齐{}个场景的人物名单。", c.inferred_character_scenes));
    }
    if (c.supplemented_character_scenes > 0) {
        notes.push_back(fmt::format("已补充{}个场景中遗漏的对白人物。", c.supplemented_character_scenes));
    }
    if (c.reclassified_offscreen_scenes > 0) {
        notes.push_back(
            fmt::format("已将{}处带传播媒介标记的人物移入远程/画外名单。", c.reclassified_offscreen_scenes));
    }
    if (c.split_dialogue_beats > 0) {
        notes.push_back(
            fmt::format("已把混在同一行的多人对白拆开，新增{}条独立对白。", c.split_dialogue_beats));
    }
    return notes;
}

// One scene of the answer in canonical form, or null when all its lines were blank.
Json read_scene(const Json& raw, int index, const std::string& core_event, RepairCounts& counts) {
    using S = ScriptAnswerReader;
    // The index is the scene's place in the answer, counted from 1 with blank scenes included, so
    // the message points at the right entry.
    if (!raw.is_object()) {
        throw ValueError(fmt::format("第{}个场景不是结构化内容。", index));
    }
    Json characters_raw = name_list_value(S::_first_value(raw, {"characters", "cast", "roles"}));
    Json offscreen_raw = name_list_value(
        S::_first_value(raw, {"offscreen_characters", "remote_characters", "voice_characters"}));
    Json props_raw = name_list_value(S::_first_value(raw, {"props", "scene_props", "items", "道具"}));

    const Json lines_raw = S::_first_value(raw, {"beats", "script_lines", "lines", "content"});
    // A missing or empty list fails the whole answer, while a filled list whose lines all turn out
    // blank only drops this scene further down.
    if (!lines_raw.is_array() || lines_raw.empty()) {
        throw ValueError(fmt::format("第{}个场景缺少可制作的动作或对白。", index));
    }
    Json lines = Json::array();
    int beat_index = 0;
    for (const auto& line : lines_raw) {
        ++beat_index;
        if (line.is_string()) {
            std::string content = text::trim(line.get<std::string>());
            if (content.empty()) {
                ++counts.removed_blank_beats;
                continue;
            }
            // A bare string carries no type, so it is taken as action even if it reads like
            // "张三：走吧"; only DIALOGUE lines are split at speaker labels.
            lines.push_back(make_line("ACTION", "", content));
            continue;
        }
        if (!line.is_object()) {
            throw ValueError(fmt::format("第{}个场景第{}行格式不正确。", index, beat_index));
        }
        std::string type = normalize_type(S::_first_value(line, {"type", "beat_type", "kind"}, "ACTION"));
        std::string content =
            stripped(S::_first_value(line, {"content", "text", "line", "dialogue", "action"}, ""));
        // Blank lines are dropped before the speaker check below, so an empty dialogue line
        // without a speaker doesn't fail the scene.
        if (content.empty()) {
            ++counts.removed_blank_beats;
            continue;
        }
        std::string speaker = stripped(S::_first_value(line, {"speaker", "character", "role"}, ""));
        Json row = make_line(type, speaker, content);
        if (type == "DIALOGUE") {
            Json split = S::_split_labeled_dialogue(row);
            // Only the added rows count: "张三：走。李四：好。" becomes two rows and adds 1. The split
            // returns at least one row, so the count can't go down.
            counts.split_dialogue_beats += static_cast<int>(split.size()) - 1;
            for (auto& r : split) {
                lines.push_back(std::move(r));
            }
        } else {
            lines.push_back(std::move(row));
        }
    }
    if (lines.empty()) {
        ++counts.removed_blank_scenes;
        // Null tells the caller to leave the scene out. Its number isn't given to another scene,
        // so scene_no can have gaps.
        return nullptr;
    }

    std::vector<std::string> characters = trimmed_names(characters_raw);
    std::vector<std::string> offscreen = script_rules::unique(trimmed_names(offscreen_raw));
    std::vector<std::string> props = script_rules::unique(trimmed_names(props_raw));

    std::vector<std::string> speakers;
    for (const auto& line : lines) {
        if (line["type"] != "DIALOGUE") {
            continue;
        }
        const std::string& speaker = line["speaker"].get_ref<const std::string&>();
        // This check comes after the split, because a line with no speaker of its own may have
        // gained one from a label in its text.
        if (speaker.empty()) {
            throw ValueError(fmt::format("第{}个场景存在没有说话人的对白，无法可靠拆分人物和分镜。", index));
        }
        if (!is_ignored_speaker(speaker)) {
            append_unique(speakers, speaker);
        }
    }
    for (const auto& speaker : speakers) {
        // A label such as "李四（电话）" marks a voice heard through a medium. It goes to the offscreen
        // list in any case, but is counted as a repair only when the answer had listed it among
        // the characters present.
        if (!S::_is_remote_character_label(speaker)) {
            continue;
        }
        // Only the first match is erased here. Further copies of the name fall to the offscreen
        // filter below.
        auto it = std::find(characters.begin(), characters.end(), speaker);
        if (it != characters.end()) {
            characters.erase(it);
            ++counts.reclassified_offscreen_scenes;
        }
        append_unique(offscreen, speaker);
    }
    // By now the offscreen list is complete and takes precedence: a name in both lists stays
    // offscreen only. Repeated names and narrator-like labels drop out in the same pass.
    std::vector<std::string> distinct;
    for (const auto& name : characters) {
        if (!contains(offscreen, name) && !is_ignored_speaker(name)) {
            append_unique(distinct, name);
        }
    }
    characters = std::move(distinct);
    std::vector<std::string> on_set_speakers;
    for (const auto& speaker : speakers) {
        if (!contains(offscreen, speaker)) {
            on_set_speakers.push_back(speaker);
        }
    }
    // Filling an empty list from the speakers counts as inferred, and adding to a list that has
    // names counts as supplemented, so a scene raises at most one of the two counters.
    if (characters.empty() && !on_set_speakers.empty()) {
        characters = on_set_speakers;
        ++counts.inferred_character_scenes;
    } else {
        bool supplemented = false;
        for (const auto& speaker : on_set_speakers) {
            // append_unique has to stand before the ||. With the operands swapped,
            // short-circuiting would skip the call once one name had been added, and later
            // speakers would be missing from the list.
            supplemented = append_unique(characters, speaker) || supplemented;
        }
        if (supplemented) {
            ++counts.supplemented_character_scenes;
        }
    }

    std::string location =
        stripped(S::_first_value(raw, {"location", "place", "setting", "scene_heading"}, ""));
    std::string time = stripped(S::_first_value(raw, {"time", "time_of_day", "period"}, ""));
    std::string purpose = stripped(S::_first_value(raw, {"purpose", "scene_purpose", "goal"}, ""));
    // A missing purpose is filled with the core event, which settle_purposes then recognises and
    // replaces with one derived from the scene. The purpose is a string in every case, as the get
    // in settle_purposes requires.
    return Json{{"scene_no", index},
                {"location", location.empty() ? "未标注场景" : location},
                {"time", time.empty() ? "连续" : time},
                {"characters", characters},
                {"offscreen_characters", offscreen},
                {"props", props},
                {"purpose", purpose.empty() ? core_event : purpose},
                {"beats", lines}};
}

} // namespace

// An empty string or empty list counts as a value, so it hides both the later keys and the
// default. A mapping that isn't an object gives the default instead of an error, which lets
// callers pass raw model values.
Json ScriptAnswerReader::_first_value(const Json& mapping, std::initializer_list<const char*> keys,
                                      const Json& default_value) {
    if (!mapping.is_object()) {
        return default_value;
    }
    for (const char* key : keys) {
        auto it = mapping.find(key);
        if (it != mapping.end() && !it->is_null()) {
            return *it;
        }
    }
    return default_value;
}

// Null and blank text give an empty list, so an absent ledger or self-check entry comes out as an
// empty array.
std::vector<std::string> ScriptAnswerReader::_string_list(const Json& value) {
    std::vector<std::string> out;
    if (value.is_null()) {
        return out;
    }
    if (value.is_array()) {
        for (const auto& item : value) {
            std::string t = stripped(item);
            if (!t.empty()) {
                out.push_back(t);
            }
        }
        return out;
    }
    std::string t = stripped(value);
    if (!t.empty()) {
        out.push_back(t);
    }
    return out;
}

// Removes a leading "第N集" only when N is this episode's own number. For episode 3, "第3集：归来"
// becomes "归来", while "第4集：归来" stays as it is. A title that is nothing but the prefix is kept, so
// the result isn't emptied by the cleaning.
std::string ScriptAnswerReader::_clean_episode_title(const std::string& title, int episode_index) {
    const text::Regex prefix(fmt::format("^第\\s*{}\\s*集\\s*(?:[：:|｜\\-—]\\s*)?", episode_index));
    std::string rest = text::trim(prefix.sub(title, ""));
    return rest.empty() ? text::trim(title) : rest;
}

// The medium must come first inside a bracket that closes the label, in full or half width.
// "李四（电话那头）" matches, but "李四（在电话里）" and a bare "电话" don't.
bool ScriptAnswerReader::_is_remote_character_label(const std::string& speaker) {
    static const text::Regex remote(
        "[（(](?:电话|QQ|微信|短信|消息|信件|来信|录音|广播|画外|视频|语音)[^（）()]*[）)]$",
        text::Regex::IGNORECASE);
    return remote.contains_in(text::trim(speaker));
}

// Works in two passes: it collects the speaker labels, then cuts the text between one label's end
// and the next one's start. The new rows keep the line's type, and a label takes the place of the
// line's own speaker for the text after it.
Json ScriptAnswerReader::_split_labeled_dialogue(const Json& line) {
    // A label counts only at the start of the text, after sentence-ending punctuation or after a
    // line break. In "走吧，张三：好" the comma before the name means there is no label, so a name inside
    // a sentence doesn't cut it.
    static const text::Regex label("(?:^|(?<=[。！？!?；;\\r\\n]))\\s*([A-Za-z0-9_\\x{4E00}-\\x{9FFF}·]{1,16}"
                                   "(?:（[^）\\r\\n]{1,12}）)?)\\s*[：:]");
    static const std::vector<std::string> not_speakers = {"地点", "时间", "镜头", "动作",
                                                          "场景", "对白", "旁白", "画面"};
    if (!line.is_object()) {
        return Json::array({line});
    }
    const std::string content = text_form(line.value("content", Json("")));
    const std::string own_speaker = stripped(line.value("speaker", Json("")));
    std::vector<text::Match> labels;
    for (auto& m : label.find_all(content)) {
        // Words such as "地点" or "镜头" can stand before a colon without being a person. Leaving them
        // out keeps their text inside the speech around them.
        if (!contains(not_speakers, m.str(1))) {
            labels.push_back(std::move(m));
        }
    }
    Json unchanged = Json::array({line});
    if (labels.empty()) {
        return unchanged;
    }
    Json rows = Json::array();
    const std::string type = text_form(line.value("type", Json("DIALOGUE")));
    std::string before = text::trim(std::string_view(content).substr(0, labels.front().groups[0].byte_start));
    if (!before.empty()) {
        // Text ahead of the first label has no known speaker here. The line is returned whole so
        // that no text is lost, and read_scene then fails on its empty speaker.
        if (own_speaker.empty()) {
            return unchanged;
        }
        rows.push_back(make_line(type, own_speaker, before));
    }
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::size_t from = labels[i].groups[0].byte_end;
        // Speech runs up to the next label, or to the end of the text for the last one.
        // "张三：走。李四：好。" gives "走。" and then "好。". The offsets are in bytes, as string_view needs
        // for UTF-8 text.
        std::size_t to = i + 1 < labels.size() ? labels[i + 1].groups[0].byte_start : content.size();
        std::string said = text::trim(std::string_view(content).substr(from, to - from));
        if (!said.empty()) {
            rows.push_back(make_line(type, labels[i].str(1), said));
        }
    }
    // If no label is followed by any text there are no rows, and the original line is kept instead
    // of vanishing.
    return rows.empty() ? unchanged : rows;
}

// Builds the purpose from the first and last lines that have text, each shortened with a limit of
// 72. At "码头", the lines "张三上船" and "船离岸" give "在码头中推进：张三上船；并以船离岸收束本场景". A scene with a single
// line has the same opening and ending and takes the shorter form.
std::string ScriptAnswerReader::_derive_scene_purpose(const Json& scene, int scene_index) {
    std::string location = stripped(script_rules::member(scene, "location"));
    if (location.empty()) {
        location = "当前场景";
    }
    std::vector<std::string> contents;
    const Json& beats = script_rules::member(scene, "beats");
    if (beats.is_array()) {
        for (const auto& beat : beats) {
            std::string c = text::normalized_key(text_form(script_rules::member(beat, "content")));
            if (!c.empty()) {
                contents.push_back(c);
            }
        }
    }
    // The scene number keeps this fallback text different between scenes at the same place.
    if (contents.empty()) {
        return fmt::format("在{}中完成第{}个场景的剧情推进", location, scene_index);
    }
    std::string opening = text::left(contents.front(), 72);
    std::string ending = text::left(contents.back(), 72);
    if (opening == ending) {
        return fmt::format("在{}中推进：{}", location, opening);
    }
    return fmt::format("在{}中推进：{}；并以{}收束本场景", location, opening, ending);
}

Json ScriptAnswerReader::_normalize_result_shape(const Json& result, const db::EpisodePlan& episode) {
    if (!result.is_object()) {
        throw ValueError("剧本结果不是JSON对象。");
    }
    Json picked = Json::object();
    // Missing fields are gathered first, so that one error names them all.
    std::vector<std::string> missing;
    for (const auto& [canonical, accepted] : top_level_aliases()) {
        bool found = false;
        for (const char* key : accepted) {
            auto it = result.find(key);
            // Being present is enough here. Unlike in _first_value, a null under an earlier name
            // is taken and the later names aren't tried.
            if (it != result.end()) {
                picked[canonical] = *it;
                found = true;
                break;
            }
        }
        if (!found) {
            missing.push_back(canonical);
        }
    }
    if (!missing.empty()) {
        throw ValueError("剧本顶层缺少字段：" + text::join(missing, "、"));
    }

    Json title = picked["title"];
    if (title.is_string()) {
        title = _clean_episode_title(title.get<std::string>(), episode.episode_index);
    }

    const Json& scenes_raw = picked["scenes"];
    if (!scenes_raw.is_array()) {
        throw ValueError("场景列表格式不正确。");
    }
    RepairCounts counts;
    Json scenes = Json::array();
    int index = 0;
    for (const auto& raw : scenes_raw) {
        ++index;
        Json scene = read_scene(raw, index, episode.core_event, counts);
        if (!scene.is_null()) {
            scenes.push_back(std::move(scene));
        }
    }
    if (scenes.empty()) {
        throw ValueError("AI返回的场景全部为空，无法组成可制作剧本。");
    }
    settle_purposes(scenes, episode.core_event);

    const Json& ledger_raw = picked["continuity_ledger"];
    if (!ledger_raw.is_object()) {
        throw ValueError("连续性账本格式不正确。");
    }
    // At least one scene is left after the check above, so back() is valid. read_scene has given
    // its time and location non-empty text, which serves when the ledger lacks its own.
    const Json& last_scene = scenes.back();
    Json ledger = Json{
        {"time", text_form(_first_value(ledger_raw, {"time"}, last_scene["time"]))},
        {"location", text_form(_first_value(ledger_raw, {"location", "place"}, last_scene["location"]))},
        {"character_states", _string_list(_first_value(ledger_raw, {"character_states", "characters"}))},
        {"abilities", _string_list(_first_value(ledger_raw, {"abilities", "powers"}))},
        {"props", _string_list(_first_value(ledger_raw, {"props", "items"}))},
        {"foreshadowing", _string_list(_first_value(ledger_raw, {"foreshadowing", "hooks"}))},
    };

    const Json& check_raw = picked["self_check"];
    if (!check_raw.is_object()) {
        throw ValueError("深度自检格式不正确。");
    }
    std::vector<std::string> auto_fixes = _string_list(_first_value(check_raw, {"auto_fixes", "fixes"}));
    // The notes on repairs join the fixes the model listed itself; the unique call below merges
    // repeats.
    for (const auto& note : repair_notes(counts)) {
        auto_fixes.push_back(note);
    }
    // A missing or null risk level becomes YELLOW. A blank one stays blank, since the default
    // applies only to absent values.
    Json self_check = Json{
        {"risk_level", read_risk(_first_value(check_raw, {"risk_level", "risk", "level"}, "YELLOW"))},
        {"issues", _string_list(_first_value(check_raw, {"issues", "problems"}))},
        {"auto_fixes", script_rules::unique(auto_fixes)},
        {"decision_question", stripped(_first_value(check_raw, {"decision_question", "question"}, ""))},
    };

    // The opening hook and the cliffhanger are passed on in whatever type the answer gave them; a
    // title that isn't a string is likewise left alone.
    return Json{{"title", title},
                {"opening_hook", picked["opening_hook"]},
                {"scenes", scenes},
                {"ending_cliffhanger", picked["ending_cliffhanger"]},
                {"source_evidence", read_evidence(picked["source_evidence"])},
                {"adaptation_changes", read_changes(picked["adaptation_changes"])},
                {"continuity_ledger", ledger},
                {"self_check", self_check}};
}

} // namespace zorvan
