/*
 * Holds a unit's shots to the script's beat ledger: checks which beats each shot binds, takes out
 * speech and writing the bound beats do not back, and puts missing dialogue and narration back
 * into the audio. The public operations edit the unit's JSON in place and look beats up by id in a
 * ledger cached per thread, so a reference to it must not be held across a call with another
 * script. Text is compared through reduced keys without punctuation or spacing. The restoring and
 * audio-link operations finish by refreshing the prompt blocks, because those are derived from the
 * audio. Only the binding check throws; the others repair and carry on.
 */
#include "services/storyboard/units/script_fidelity.h"

#include "core/errors.h"
#include "core/text.h"
#include "services/storyboard/knowledge/scene_vocabulary.h"
#include "services/storyboard/knowledge/script_ledger.h"
#include "services/storyboard/prompts/asset_prompts.h"
#include "services/storyboard/prompts/copy_prompt.h"
#include "services/storyboard/prompts/voice_locks.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace zorvan::storyboard {

namespace {

// Stands in for a removed quotation until the label before it is dealt with; model text never holds it.
constexpr std::string_view PLACEHOLDER("\0", 1);
// clean_picture both writes this phrase and recognises it after a writing verb, which is what
// makes a second run leave hidden writing alone. It must stay different from the older phrase
// 具体文字不可辨识, or the legacy patterns would match fresh output.
constexpr std::string_view HIDDEN_WRITING = "文字内容不可辨识";
// Used when cleaning leaves no audio at all. It contains 环境, so is_sound_clause accepts it and a
// later run does not delete it as unlicensed speech.
constexpr std::string_view QUIET_AUDIO = "环境声保持连续，无新增台词";
constexpr std::string_view CONTINUOUS_AMBIENCE = "当前场景环境声保持连续";
// The bracket right after 旁白 satisfies NARRATION_LABEL, so a clause that already carries this
// prefix is not prefixed again on the next run.
constexpr std::string_view NARRATION_PREFIX = "旁白（V.O.）：";

// Quotation marks. A straight single quote between two Latin letters is an apostrophe (Lin's, don't)
// and neither opens nor closes a quotation, so English picture text keeps its words.
const std::string OPEN_MARK = "(?:[“‘「『\"]|(?<![A-Za-z])'|'(?![A-Za-z]))";
// Any closing mark ends a quotation whichever mark opened it; the kinds are not paired, so text
// that mixes “ with \" is still recognised.
const std::string CLOSE_MARK = "(?:[”’」』\"]|(?<![A-Za-z])'|'(?![A-Za-z]))";
// One character inside a quotation: anything but a closing mark or a straight single quote, except
// an apostrophe with Latin letters on both sides. Without that exception \"don't go\" would break
// off at the apostrophe.
const std::string NOT_CLOSE = "(?:[^”’」』\"']|(?<=[A-Za-z])'(?=[A-Za-z]))";
// Must list the same words as SPEECH_VERBS(). A verb matched here but absent there would not be
// cut from the label by speaking_action and would end up inside the subject.
const std::string SPEECH_VERB =
    "(?:说道|问道|喊道|念道|说|问|喊|答|低语|读出|读信|朗读|念出|播报|画外音|旁白|独白|对白|台词)";
const std::string NAME_CHAR = "[\\x{4E00}-\\x{9FFF}A-Za-z0-9]";
// The label takes in up to 16 name characters before the verb, so it reaches back to the nearest
// punctuation or space. When a label is removed, that whole run goes with it.
const std::string SPEECH_LABEL = NAME_CHAR + "{0,16}" + SPEECH_VERB + "[：:]";

const std::vector<std::string>& SPEECH_VERBS() {
    static const std::vector<std::string> verbs = {"说道",   "问道", "喊道", "念道", "说",   "问",   "喊",
                                                   "答",     "低语", "读出", "读信", "朗读", "念出", "播报",
                                                   "画外音", "旁白", "独白", "对白", "台词"};
    return verbs;
}

// Group 1 is the text between the marks, 1 to 160 characters, and both cleaners rely on that group
// number. An empty pair of marks does not match.
const text::Regex& QUOTATION() {
    static const text::Regex pattern(OPEN_MARK + "(" + NOT_CLOSE + "{1,160})" + CLOSE_MARK);
    return pattern;
}

const text::Regex& CARRIER_WORD() {
    static const text::Regex pattern("纸|信|便签|纸条|书|文件|档案|报纸|屏幕|显示器|终端|手机|短信|消息|字幕|"
                                     "黑板|标牌|招牌|门牌|路牌|告示|标签|包装");
    return pattern;
}

// Asks for a bracket or colon after the word, so a clause that merely mentions 旁白 does not count
// as labelled narration.
const text::Regex& NARRATION_LABEL() {
    static const text::Regex pattern("(?:旁白|画外音|V\\.O\\.)\\s*[（(:：]");
    return pattern;
}

// CJK ideographs, ASCII letters and digits, case kept: how presence in the audio is compared.
std::string compact_text(std::string_view s) {
    // Case is kept here, while _fact_text_key lowers it, so the two results must not be compared
    // with each other. Both sides of a test for heard words go through this function.
    std::u32string kept;
    for (char32_t c : text::to_u32(s)) {
        if (text::is_cjk(c) || text::is_ascii_alnum(c)) {
            kept.push_back(c);
        }
    }
    return text::to_utf8(kept);
}

bool contains_in(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The last `count` code points before a byte offset.
std::string chars_before(std::string_view subject, std::size_t byte_start, std::size_t count) {
    // The offset counts bytes and must fall on a character boundary, as regex match positions do;
    // the window itself counts code points, because one Chinese character takes three bytes in
    // UTF-8.
    std::u32string before = text::to_u32(subject.substr(0, byte_start));
    // A text shorter than the window is taken whole; the test also keeps the unsigned subtraction
    // from wrapping around.
    std::size_t from = before.size() > count ? before.size() - count : 0;
    return text::to_utf8(std::u32string_view(before).substr(from));
}

// ---- the beat ledger as the operations read it ----

struct Beat {
    std::string id;
    // Upper-cased when the ledger is built, so the type lists are compared with one spelling.
    std::string type;
    // Empty when the row names nobody; a name here makes the beat dialogue whatever its type.
    std::string speaker;
    std::string content;
    std::string physical_location;
};

bool is_dialogue_beat(const Beat& beat) {
    // A narration beat that names a speaker is therefore both dialogue and narration, and
    // clean_audio then follows the dialogue rules for its shot.
    return contains_in(ScriptLedger::DIALOGUE_BEAT_TYPES(), beat.type) || !beat.speaker.empty();
}

bool is_narration_beat(const Beat& beat) {
    return contains_in(ScriptLedger::NARRATION_BEAT_TYPES(), beat.type);
}

bool is_spoken_beat(const Beat& beat) {
    // Goes by type alone: a speaker's name does not make a beat spoken here, unlike in
    // is_dialogue_beat.
    return contains_in(ScriptLedger::SPOKEN_BEAT_TYPES(), beat.type);
}

struct Ledger {
    std::map<std::string, Beat> beats;
    std::vector<std::string> speakers;

    explicit Ledger(const Json& script) {
        for (const auto& row : ScriptLedger::_script_beat_ledger(script)) {
            Beat beat{trimmed(member(row, "beat_id")), upper_of(member(row, "type")),
                      trimmed(member(row, "speaker")), trimmed(member(row, "content")),
                      trimmed(member(row, "physical_location"))};
            // The speaker is read before the next line moves the beat into the map.
            add_distinct(speakers, beat.speaker);
            // emplace does not overwrite, so when two rows carry the same id the first one stays.
            beats.emplace(beat.id, std::move(beat));
        }
    }

    // Null for an id the ledger does not hold, and callers must test for it. The pointer leads
    // into a map node and lives as long as this ledger.
    const Beat* find(const std::string& id) const {
        auto it = beats.find(id);
        return it == beats.end() ? nullptr : &it->second;
    }
};

// The page sanitises every unit of an episode against the same script at each read: the last ledger
// built on this thread is reused while the script's text is unchanged. Valid until the next call on
// the same thread.
const Ledger& ledger_of(const Json& script) {
    thread_local std::string cached_text;
    thread_local std::optional<Ledger> cached;
    // The whole script is serialised as the cache key, so an edit anywhere in it rebuilds the
    // ledger. The replace handler keeps invalid UTF-8 from throwing during the dump.
    std::string script_text = script.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!cached || script_text != cached_text) {
        cached.reset();
        cached.emplace(script);
        // Stored only after the ledger has been built: if building throws, the cache stays empty
        // and the next call tries again instead of pairing the new text with an old ledger.
        cached_text = std::move(script_text);
    }
    return *cached;
}

// The pattern of the lines of known speakers, longest name first; the last one is kept per thread
// since the names rarely change within an episode. Null without names.
const text::Regex* character_line_pattern(const std::vector<std::string>& names) {
    thread_local std::string cached_source;
    thread_local std::optional<text::Regex> cached;
    if (names.empty()) {
        return nullptr;
    }
    std::vector<std::string> escaped;
    for (const auto& name : names) {
        // Escaped so that a dot or bracket in a name is matched literally and cannot change the
        // pattern.
        escaped.push_back(text::Regex::escape(name));
    }
    // Group 1 is the name and group 2 the words, up to 120 characters. Commas do not end the
    // words, but semicolons, full stops, question and exclamation marks and line breaks do.
    std::string source = "(" + text::join(escaped, "|") + ")\\s*[：:]\\s*([^；;。！？\\r\\n]{1,120})";
    if (!cached || source != cached_source) {
        cached.reset();
        cached.emplace(source);
        cached_source = std::move(source);
    }
    // Points into the per-thread cache: a later call with other names destroys the pattern, so it
    // must not be kept beyond the unit being worked on.
    return &*cached;
}

std::vector<std::string> beat_ids_of(const Json& value) {
    return ScriptLedger::_normalize_source_beat_ids(value);
}

// Positions of the mapping entries of the unit's segments.
std::vector<std::size_t> segment_positions(const Json& unit) {
    // Holds indexes into the original array, not a filtered copy, so callers can write to the
    // right segment while entries that are not objects are passed over.
    std::vector<std::size_t> positions;
    const Json& segments = member(unit, "segments");
    if (segments.is_array()) {
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (segments[i].is_object()) {
                positions.push_back(i);
            }
        }
    }
    return positions;
}

// ---- fact checks ----

// A is authorised by B when both fact keys are non-empty and B's holds A's.
bool authorised_by(std::string_view candidate, std::string_view authority_key) {
    std::string key = ScriptFidelity::_fact_text_key(Json(std::string(candidate)));
    // Containment is enough, so a fragment of a beat is licensed: 不去 passes against 我不去了. Text
    // made only of punctuation has an empty key and is refused, since an empty string would be
    // found in any authority.
    return !key.empty() && !authority_key.empty() && text::contains(authority_key, key);
}

bool is_non_verbal_cue(std::string_view s) {
    static const std::u32string sounds = U"嘟滴叮咚砰啪嗡轰咔嚓沙哗吱铃咳哈呜呼嗯唉啊呀";
    std::u32string key = text::to_u32(ScriptFidelity::_fact_text_key(Json(std::string(s))));
    // At most eight characters, all from the list above: 嘟嘟 is a cue, while 啊，不 is not, because 不
    // is not a listed sound.
    if (key.empty() || key.size() > 8) {
        return false;
    }
    return std::all_of(key.begin(), key.end(),
                       [](char32_t c) { return sounds.find(c) != std::u32string::npos; });
}

// Sound design of the English variant, which must not pass for invented speech.
bool is_english_non_verbal(std::string_view s) {
    static const text::Regex speech(
        "\\b(?:says?|speaks?|whispers?|shouts?)\\b|dialogue|voice-?over|\\bnarrat", text::Regex::IGNORECASE);
    static const text::Regex sound(
        "ambient|room tone|wind|rain|footsteps?|steps?|rustle|scratch|scrape|slide|"
        "impact|thud|click|clack|creak|hinge|cloth|paper|book|pencil|drawer|bag|"
        "door|buzz|ring|tone|silence|quiet|no dialogue|no speech|no music|sfx",
        text::Regex::IGNORECASE);
    // Case matters here on purpose of the pattern: only runs of two or more capitals such as
    // TICK-TOCK count, not ordinary lower-case words.
    static const text::Regex onomatopoeia("\\b[A-Z]{2,}(?:[-.]+[A-Z]+)*\\b");
    // Speech words are tested first and win: \"he whispers by the door\" contains a sound word,
    // yet it is not accepted as sound design.
    if (text::trim(s).empty() || speech.contains_in(s)) {
        return false;
    }
    return sound.contains_in(s) || onomatopoeia.contains_in(s);
}

bool is_sound_clause(std::string_view s) {
    static const std::vector<std::string_view> markers = {
        "无对白", "环境", "声音", "声", "响", "音乐", "底噪", "安静", "寂静", "呼吸",
        "脚步",   "纸张", "衣料", "风", "雨", "钟",   "铃",   "嗡鸣", "嘈杂", "切黑"};
    // One marker anywhere in the clause is enough. The answer decides whether clean_audio keeps an
    // unlabelled clause as sound or treats it as a voice.
    bool marked = std::any_of(markers.begin(), markers.end(),
                              [&](std::string_view marker) { return text::contains(s, marker); });
    return marked || is_english_non_verbal(s);
}

// 林舟说道： becomes 林舟开口说话: the subject before the verb and what the verb shows on screen.
std::string speaking_action(std::string_view label) {
    const std::string label_text = text::rtrim(label);
    // A view into label_text, which therefore has to stay alive, and unchanged, until the subject
    // has been copied out.
    std::string_view bare = label_text;
    for (std::string_view colon : {std::string_view("："), std::string_view(":")}) {
        if (bare.ends_with(colon)) {
            bare.remove_suffix(colon.size());
            break;
        }
    }
    std::string_view verb;
    for (const auto& candidate : SPEECH_VERBS()) {
        if (bare.ends_with(candidate) && candidate.size() > verb.size()) {
            verb = candidate;
        }
    }
    // The verb was matched as a suffix, so cutting its byte length leaves the subject. For 林舟问道：
    // the colon goes first, 问道 is the verb, 林舟 remains, and the result is 林舟开口询问. A bare 旁白： has
    // an empty subject and gives 出现画外人声.
    std::string subject(bare.substr(0, bare.size() - verb.size()));
    std::string action = "开口说话";
    if (text::contains(verb, "问")) {
        action = "开口询问";
    } else if (text::contains(verb, "喊")) {
        action = "开口呼喊";
    } else if (verb == "低语") {
        action = "低声说话";
    } else if (verb == "播报" || verb == "独白" || verb == "画外音" || verb == "旁白") {
        action = "出现画外人声";
    }
    return subject + action;
}

// The authority of one shot: the contents of its bound beats, and which kinds of speech it may carry.
struct ShotAuthority {
    std::size_t index = 0; // the shot's number, from 1
    // Key of the contents of all bound beats found in the ledger. It is empty when there are none,
    // and then nothing is authorised.
    std::string text_key;
    // Key of the dialogue beats alone, the narrower authority for a line put into a named
    // character's mouth.
    std::string dialogue_key;
    bool narration_bound = false;
    // Both flags may be set; this one wins in clean_audio, where it switches off the filter that
    // looks at single clauses.
    bool dialogue_bound = false;
    // Null when no character names are known, and then the check of named lines is skipped.
    const text::Regex* character_line = nullptr;
    // Not owned, and shared by all shots of the unit. The cleaners compare its size before and
    // after to learn whether they changed anything, so every change to a text must be recorded
    // here.
    std::vector<std::string>* corrections = nullptr;

    void record(const std::string& correction) const { corrections->push_back(correction); }
    std::string tag() const { return fmt::format("第{}段", index); }
};

// Clears what deletions leave behind. For 林舟说道：；雨声 the label has no words before the semicolon and
// goes, then the leading ； is stripped, leaving 雨声.
std::string tidy_audio(std::string s) {
    static const text::Regex dangling_label(SPEECH_LABEL + "\\s*(?=[；;，,。！？\\r\\n]|$)");
    // Allows a short bracket between word and colon, as in 旁白（V.O.）：, which the general label
    // pattern cannot match.
    static const text::Regex dangling_word(
        "(?:内心独白|旁白|独白|对白|台词|画外音)(?:[（(][^（）()]{0,12}[）)])?"
        "[：:]\\s*(?=[；;，,。！？\\r\\n]|$)");
    static const text::Regex colon_before_stop("[：:]\\s*(?=[；;，,。！？])");
    s = dangling_label.sub(s, "");
    s = dangling_word.sub(s, "");
    s = colon_before_stop.sub(s, "");
    return text::strip_chars(s, "；;，,。！？", true);
}

// One audio text (or a performance that quotes speech) cleaned against the shot's authority.
std::string clean_audio(const std::string& original, const ShotAuthority& shot) {
    static const text::Regex label_then_placeholder(SPEECH_LABEL + "\\s*\\x00");
    static const text::Regex spoken_words("(" + SPEECH_LABEL + ")([^；;。！？\\r\\n]{2,100})");
    static const text::Regex clause_cut("[；;]");

    // Voice-lock text is set aside so that the checks below do not take its wording for invented
    // speech; it is joined back at the end.
    auto [locks, rest] = VoiceLocks::_split_voice_lock_from_audio(Json(original));
    const std::size_t before = shot.corrections->size();
    std::string s = QUOTATION().sub(rest, [&](const text::Match& m) {
        const std::string& inner = m.str(1);
        // A quotation stays if the shot's beats contain it or if it is pure sound, so a quoted 嘟嘟
        // needs no beat behind it.
        if (authorised_by(inner, shot.text_key) || is_non_verbal_cue(inner)) {
            return m.str();
        }
        shot.record(shot.tag() + "删除未授权引语：" + text::left(inner, 30));
        return std::string(PLACEHOLDER);
    });
    // Has to run before the bare placeholders are dropped. Otherwise a label whose quotation was
    // removed would stand directly before the following text, and the next pattern would take that
    // text for its words.
    s = label_then_placeholder.sub(s, "");
    s = text::replace_all(s, PLACEHOLDER, "");
    // Unquoted words after a speech label. The match covers label and words, so an unlicensed line
    // disappears together with its label.
    s = spoken_words.sub(s, [&](const text::Match& m) {
        const std::string& words = m.str(2);
        if (authorised_by(words, shot.text_key)) {
            return m.str();
        }
        shot.record(shot.tag() + "删除未授权口播：" + text::left(words, 30));
        return std::string();
    });
    if (shot.character_line) {
        s = shot.character_line->sub(s, [&](const text::Match& m) {
            const std::string& words = m.str(2);
            // Checked against the dialogue beats only: words found just in a narration or action
            // beat do not license a line spoken by a character.
            if (authorised_by(words, shot.dialogue_key)) {
                return m.str();
            }
            shot.record(shot.tag() + "删除未授权角色台词：" + m.str(1) + "：" + text::left(words, 24));
            return std::string();
        });
    }
    // Without a dialogue beat an unlabelled clause cannot be a character's line, so every clause
    // has to explain itself as sound or narration. With one, the clauses are left as they are.
    if (!shot.dialogue_bound) {
        std::vector<std::string> kept;
        for (const auto& piece : clause_cut.split(s)) {
            std::string clause = text::trim(piece);
            if (clause.empty()) {
                continue;
            }
            // With narration bound no clause is deleted here; one that is neither sound nor
            // labelled is taken as narration whose label is lacking.
            if (shot.narration_bound) {
                if (!is_sound_clause(clause) && !NARRATION_LABEL().contains_in(clause)) {
                    clause = std::string(NARRATION_PREFIX) + clause;
                    shot.record(shot.tag() + "将未标注的人声还原为剧本旁白");
                }
                // Blank pieces never get this far, so the later join does not produce doubled
                // semicolons.
                kept.push_back(std::move(clause));
            } else if (is_sound_clause(clause) ||
                       text::length(ScriptFidelity::_fact_text_key(Json(clause))) < 8) {
                kept.push_back(std::move(clause));
            } else {
                // Reached by clauses with a key of eight or more characters that name no sound; a
                // key of up to seven characters is kept without proof.
                shot.record(shot.tag() + "删除未授权口播句：" + text::left(clause, 30));
            }
        }
        s = text::join(kept, "；");
    }
    // Starts from the untouched text: splitting and joining may have altered spacing in s, and
    // that must not show up unless a correction was recorded.
    std::string result = rest;
    if (shot.corrections->size() > before) {
        result = tidy_audio(s);
        if (result.empty()) {
            result = std::string(QUIET_AUDIO);
        }
    }
    std::string joined = VoiceLocks::_join_voice_lock_audio(locks, result);
    // Joining can come out empty when there was nothing to say; without voice locks the caller
    // then gets its own text back unchanged.
    if (joined.empty()) {
        return locks.empty() ? original : result;
    }
    return joined;
}

// Whether a placeholder at this position stands for writing on a carrier.
bool written_before(std::string_view subject, std::size_t byte_start) {
    // Anchored at the end, so the writing verb must stand right before the position, whereas a
    // carrier word may be anywhere in the window.
    static const text::Regex lead_end("(?:写着|写有|显示为|显示|内容是|内容为)[：:]?\\s*$");
    std::string window = chars_before(subject, byte_start, 32);
    return CARRIER_WORD().contains_in(window) || lead_end.contains_in(window);
}

// One picture text (image or action); nothing corrected gives the text back exactly as it came.
std::string clean_picture(const std::string& original, const ShotAuthority& shot, bool remove_speech_acts) {
    static const text::Regex legacy_label("(" + SPEECH_LABEL + ")\\s*具体文字不可辨识" + NOT_CLOSE +
                                          "{0,160}" + CLOSE_MARK);
    static const text::Regex legacy_quoted("具体文字不可辨识" + NOT_CLOSE + "{0,160}" + CLOSE_MARK);
    static const text::Regex legacy_plain("具体文字不可辨识");
    // Takes an adverb before and a particle after the verb along with it, so 低声回应了一句 goes as a
    // whole. Group 1 is the bare verb, which is what gets compared with the beats.
    static const text::Regex speech_act(
        "(?:轻声|低声|高声|大声|扬声|开口|出声|点头|微笑|主动|立即|随即|随后)?"
        "(道谢|致谢|回应|回答|询问|发问|呼喊|喊话|解释|承诺|拒绝|同意|告别|自我介绍|转述|念出|读出)"
        "(?:后|着|了一句|一句)?");
    static const text::Regex spoken_in_picture("(" + SPEECH_LABEL +
                                               ")(?![“‘「『\"'])([^;；，,。！？\\r\\n]{2,100})");
    // 显示器 is a carrier, not the verb 显示.
    static const text::Regex written(
        "(写着|写有|显示为|显示(?!器)|内容是|内容为)([：:]?)([^，,。；;！？\\r\\n]{2,100})");
    static const text::Regex label_then_placeholder("(" + SPEECH_LABEL + ")\\s*\\x00");
    static const text::Regex colon_then_placeholder("[：:]\\s*\\x00");
    static const text::Regex closing_marks("[”’」』\"]|(?<![A-Za-z])'|'(?![A-Za-z])");
    static const text::Regex colon_before_cjk("[：:](?=[\\x{4E00}-\\x{9FFF}])");
    static const text::Regex bare_say("(?<=[他她])说\\s*(?=[；;，,。！？]|$)");
    static const text::Regex comma_run("，{2,}");

    const std::size_t before = shot.corrections->size();
    const std::string legacy_written = shot.tag() + "修复旧版文字占位内容";
    // The three legacy patterns run from narrowest to widest. If the plain phrase were replaced
    // first, the label and the leftover text up to the closing mark could no longer be recognised.
    std::string s = legacy_label.sub(original, [&](const text::Match& m) {
        shot.record(shot.tag() + "修复旧版口播占位内容");
        return speaking_action(m.str(1)) + "，";
    });
    for (const text::Regex* legacy : {&legacy_quoted, &legacy_plain}) {
        // Match offsets refer to the text being searched, so the look-back in the callback has to
        // read this same text.
        const std::string subject = s;
        s = legacy->sub(subject, [&](const text::Match& m) {
            shot.record(legacy_written);
            return written_before(subject, m.groups[0].byte_start) ? std::string(HIDDEN_WRITING)
                                                                   : std::string();
        });
    }
    // Runs only when speech was deleted from this shot's audio; otherwise the picture could still
    // show someone replying or promising with no line left to hear.
    if (remove_speech_acts) {
        s = speech_act.sub(s, [&](const text::Match& m) {
            // The verb itself must occur in the beats: 道谢 stays if a bound beat says 道谢.
            if (authorised_by(m.str(1), shot.text_key)) {
                return m.str();
            }
            shot.record(shot.tag() + "删除未授权语言行为：" + text::left(m.str(), 30));
            return std::string();
        });
    }
    // There is no authority test here: even words the script contains are taken out of the picture
    // text and replaced by the visible act of speaking. Words in quotation marks are left to the
    // quotation pass.
    s = spoken_in_picture.sub(s, [&](const text::Match& m) {
        shot.record(shot.tag() + "移除画面口播文字：" + text::left(m.str(2), 30));
        return speaking_action(m.str(1));
    });
    s = written.sub(s, [&](const text::Match& m) {
        // Writing hidden by an earlier run is not hidden again.
        if (m.str(3) == HIDDEN_WRITING) {
            return m.str();
        }
        shot.record(shot.tag() + "隐藏载体文字：" + text::left(m.str(3), 30));
        // Verb and colon are kept and only the writing is replaced: 纸上写着：明日开船 becomes
        // 纸上写着：文字内容不可辨识 at this step.
        return m.str(1) + m.str(2) + std::string(HIDDEN_WRITING);
    });
    {
        const std::string subject = s;
        s = QUOTATION().sub(subject, [&](const text::Match& m) {
            const std::string& inner = m.str(1);
            if (is_non_verbal_cue(inner)) {
                return m.str();
            }
            // Looks for a carrier in the 24 characters before the quotation: on a carrier it is
            // writing to hide, elsewhere it is speech to remove. Sound cues were let through
            // above.
            if (CARRIER_WORD().contains_in(chars_before(subject, m.groups[0].byte_start, 24))) {
                shot.record(shot.tag() + "隐藏载体文字：" + text::left(inner, 30));
                return std::string(HIDDEN_WRITING);
            }
            shot.record(shot.tag() + "移除画面口播文字：" + text::left(inner, 30));
            return std::string(PLACEHOLDER);
        });
    }
    // The order of these three steps matters: a placeholder behind a speech label becomes an
    // action, one behind a plain colon becomes a comma, and the rest vanish. 林舟说道：“我不去” thus ends
    // as 林舟开口说话.
    s = label_then_placeholder.sub(s, [](const text::Match& m) { return speaking_action(m.str(1)); });
    s = colon_then_placeholder.sub(s, "，");
    s = text::replace_all(s, PLACEHOLDER, "");
    // The clean-up below would alter punctuation even in a text with nothing to correct, so such a
    // text leaves here first.
    if (shot.corrections->size() == before) {
        return original;
    }
    s = closing_marks.sub(s, "");
    // A colon would still announce a quotation that is gone. It also turns 写着：文字内容不可辨识 into
    // 写着，文字内容不可辨识, which the writing pattern no longer matches on a later run.
    s = colon_before_cjk.sub(s, "，");
    s = bare_say.sub(s, "");
    s = text::replace_all(s, "笑声，笑声", "笑声");
    s = comma_run.sub(s, "，");
    return text::strip_chars(s, "；;，,", true);
}

// Appends a line to an audio text with "；".
std::string appended(const std::string& audio, const std::string& line) {
    // An empty audio gets no separator, so the result never begins with a semicolon of its own
    // making.
    return audio.empty() ? line : audio + "；" + line;
}

// Audio changed: music cues stripped, then prompt blocks and the cached copy prompt rebuilt (the
// prompt-block refresh recompiles the baseline and the copy prompt too).
void refresh_after_audio_change(Json& unit) {
    AssetPrompts::_enforce_unit_audio_constraints(unit);
    CopyPrompt::_ensure_prompt_blocks(unit);
}

bool segment_holds_beat(const Json& segment, const std::string& id) {
    return contains_in(beat_ids_of(member(segment, "source_beat_ids")), id);
}

} // namespace

std::string ScriptFidelity::_fact_text_key(const Json& value) {
    std::u32string kept;
    for (char32_t c :
         text::to_u32(value.is_string() ? value.get_ref<const std::string&>() : text_of(value))) {
        if (text::is_cjk(c) || text::is_ascii_alnum(c)) {
            // Only ASCII capitals are lowered. Hello, 林舟！ gives hello林舟, so spacing, punctuation
            // and case cannot make two equal lines differ.
            kept.push_back(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
        }
    }
    return text::to_utf8(kept);
}

// ---- segment-beat validation --------------------------------------------------------------------

void ScriptFidelity::_validate_segment_beat_bindings(Json& unit, const Json& script,
                                                     const Json& coverage_item) {
    const std::vector<std::string> expected = beat_ids_of(member(coverage_item, "source_beat_ids"));
    // Without expected beats there is nothing to check against, and the unit is left untouched.
    if (expected.empty() || !unit.is_object()) {
        return;
    }
    // Gives the size of the list for an unknown id, but it is first used after ids outside the
    // list have been rejected.
    auto position_of = [&](const std::string& id) {
        return static_cast<std::size_t>(std::find(expected.begin(), expected.end(), id) - expected.begin());
    };
    const Ledger& ledger = ledger_of(script);
    const bool ledger_authority =
        trimmed(member(unit, "scene_binding_authority")) == WorkspaceRecords::COVERAGE_BEAT_LEDGER_VERSION;
    // Furthest position in the coverage order reached by earlier segments; at zero the first
    // segment can never count as a step back.
    std::size_t highest = 0;
    std::vector<std::string> seen;
    // New keys of the unit are written after the walk: inserting one moves the unit's members.
    std::vector<std::string> back_cuts;
    auto segments = unit.find("segments");
    if (segments != unit.end() && segments->is_array()) {
        for (std::size_t s = 0; s < segments->size(); ++s) {
            Json& segment = (*segments)[s];
            const std::size_t number = s + 1;
            if (!segment.is_object()) {
                continue;
            }
            std::vector<std::string> ids = beat_ids_of(member(segment, "source_beat_ids"));
            if (ids.empty()) {
                // A failure stops the walk at once; segments already passed keep the sorted ids
                // and warnings written to them.
                throw ValueError(fmt::format("第{}个镜头段没有绑定第5步剧本节拍。", number));
            }
            std::vector<std::string> outside;
            for (const auto& id : ids) {
                // The message names three ids at most; one is enough to fail.
                if (!contains_in(expected, id) && outside.size() < 3) {
                    outside.push_back(id);
                }
            }
            if (!outside.empty()) {
                throw ValueError(fmt::format("第{}个镜头段引用了本单元之外的剧本节拍：", number) +
                                 text::join(outside, "、"));
            }
            // Puts the ids into coverage order, so the first and last are the lowest and highest
            // positions used further down.
            std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
                return position_of(a) < position_of(b);
            });
            segment["source_beat_ids"] = ids;

            Json repeated = Json::array();
            for (const auto& id : ids) {
                if (contains_in(seen, id)) {
                    repeated.push_back(id);
                }
            }
            if (!repeated.empty()) {
                segment["beat_repeat"] = true;
                segment["beat_repeat_ids"] = std::move(repeated);
            }
            std::size_t lowest = position_of(ids.front());
            // Going back is a warning, not an error. With B1, B2, B3 expected, a first segment
            // holding B1 and B3 sets highest to 2; a second holding B2 has lowest 1 and is warned
            // about. Repeating B3 alone gives 2, which is marked as a repeat but not as a step
            // back.
            if (lowest < highest) {
                std::string warning = "镜头表现存在节拍回切或重复展开：" + text::join(ids, "、") +
                                      "；剧情覆盖仍以第5步剧本节拍为准。";
                segment["beat_order_warning"] = warning;
                back_cuts.push_back(std::move(warning));
            }
            highest = std::max(highest, position_of(ids.back()));
            // Added only after the repeat test, or a segment would find its own ids already seen.
            for (const auto& id : ids) {
                add_distinct(seen, id);
            }

            // Places: the beats' own places, two texts naming one place counted once.
            std::vector<std::string> places;
            for (const auto& id : ids) {
                const Beat* beat = ledger.find(id);
                // Beats without a place, or not in the ledger, say nothing about where the shot is
                // and are skipped.
                if (!beat || beat->physical_location.empty()) {
                    continue;
                }
                bool known = std::any_of(places.begin(), places.end(), [&](const std::string& place) {
                    return place == beat->physical_location ||
                           SceneVocabulary::_location_text_matches(Json(place),
                                                                   Json(beat->physical_location));
                });
                if (!known) {
                    places.push_back(beat->physical_location);
                }
            }
            if (places.size() > 1) {
                segment["scene_validation_warning"] = "同一镜头段包含多个连续物理地点：" +
                                                      text::join(places, "、") +
                                                      "；请在导出前确认是否需要拆分镜头。";
            }
            SceneTerms expected_terms;
            for (const auto& place : places) {
                SceneTerms terms = SceneVocabulary::_scene_terms(Json(place));
                expected_terms.insert(terms.begin(), terms.end());
            }
            // When the ledger bound the scenes, the name and id speak for the shot; otherwise the
            // picture and action texts are searched for place words as well.
            Json actual_text =
                ledger_authority
                    ? Json(
                          Readers::_join_prompt({member(segment, "scene_name"), member(segment, "scene_id")}))
                    : Json(Readers::_join_prompt({member(segment, "scene_name"), member(segment, "image"),
                                                  member(segment, "action")}));
            SceneTerms actual_terms = SceneVocabulary::_scene_terms(actual_text);
            bool disjoint =
                std::none_of(expected_terms.begin(), expected_terms.end(),
                             [&](const std::string& term) { return actual_terms.count(term) > 0; });
            // Both sides need recognised terms: an empty set means no place could be read from the
            // text, which proves no conflict. A single shared term is enough to pass.
            if (!expected_terms.empty() && !actual_terms.empty() && disjoint) {
                const Json& scene_name = member(segment, "scene_name");
                // Second chance for places whose terms differ although the scene name matches one
                // of them directly.
                bool named = std::any_of(places.begin(), places.end(), [&](const std::string& place) {
                    return SceneVocabulary::_location_text_matches(Json(place), scene_name);
                });
                if (!named) {
                    segment["scene_validation_warning"] =
                        "节拍地点与分镜场景用词不同：" + text::join(places, "、");
                }
            }
        }
    }
    if (!back_cuts.empty()) {
        unit["beat_order_warning"] = true;
        // Creates the key if it is absent; a value that is not an array is replaced by one, while
        // an existing array is extended.
        Json& warnings = unit["beat_order_warnings"];
        if (!warnings.is_array()) {
            warnings = Json::array();
        }
        for (auto& warning : back_cuts) {
            warnings.push_back(std::move(warning));
        }
    }
    // Can only be judged after the walk, since any segment may carry any expected beat. Together
    // with the check for outside ids this makes the segments cover the coverage item's beats
    // exactly.
    std::vector<std::string> missing;
    for (const auto& id : expected) {
        if (!contains_in(seen, id) && missing.size() < 3) {
            missing.push_back(id);
        }
    }
    if (!missing.empty()) {
        throw ValueError("分镜镜头段遗漏第5步剧本节拍：" + text::join(missing, "、"));
    }
}

// ---- fact sanitiser -----------------------------------------------------------------------------

Json& ScriptFidelity::_sanitize_unlicensed_fact_text(Json& unit, const Json& script,
                                                     const Json& /*coverage_item*/) {
    if (!unit.is_object()) {
        return unit;
    }
    static const text::Regex spoken_words(SPEECH_LABEL + "[^；;。！？\\r\\n]{2,100}");
    const Ledger& ledger = ledger_of(script);

    // Known speakers, longest first, as literal alternatives.
    std::vector<std::string> names = ledger.speakers;
    // Bound characters are added to the ledger's speakers, so invented lines are also caught for a
    // character who has no line in the script.
    const Json& bindings = member(unit, "asset_bindings");
    if (bindings.is_array()) {
        for (const auto& binding : bindings) {
            if (binding.is_object() && upper_of(member(binding, "asset_type")) == "CHARACTER") {
                add_distinct(names, trimmed(member(binding, "name")));
            }
        }
    }
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return text::length(a) > text::length(b);
    });
    const text::Regex* character_line = character_line_pattern(names);

    std::vector<std::string> corrections;
    // This iterator stays usable because the unit itself gains or loses no key until the loop is
    // over; the list of corrections is stored after it.
    auto segments = unit.find("segments");
    if (segments != unit.end() && segments->is_array()) {
        for (std::size_t s = 0; s < segments->size(); ++s) {
            Json& segment = (*segments)[s];
            if (!segment.is_object()) {
                continue;
            }
            std::vector<std::string> text_parts, dialogue_parts;
            // Built afresh for each shot, so a beat bound to one shot does not license speech in
            // its neighbour.
            ShotAuthority shot;
            shot.index = s + 1;
            shot.character_line = character_line;
            shot.corrections = &corrections;
            for (const auto& id : beat_ids_of(member(segment, "source_beat_ids"))) {
                const Beat* beat = ledger.find(id);
                if (!beat) {
                    continue;
                }
                // All contents count towards the general authority, also those of beats that are
                // not spoken.
                text_parts.push_back(beat->content);
                if (is_dialogue_beat(*beat)) {
                    dialogue_parts.push_back(beat->content);
                    shot.dialogue_bound = true;
                }
                if (is_narration_beat(*beat)) {
                    shot.narration_bound = true;
                }
            }
            // The key drops the line break, so neighbouring beats run together: 我不去 and 你走吧 give
            // 我不去你走吧, and a line that joins both is still licensed.
            shot.text_key = _fact_text_key(Json(text::join(text_parts, "\n")));
            shot.dialogue_key = _fact_text_key(Json(text::join(dialogue_parts, "\n")));

            const std::size_t before = corrections.size();
            // Written even when the segment had no audio key. That may move the segment's members,
            // so the other fields are looked up only afterwards.
            segment["audio"] = clean_audio(text_of(member(segment, "audio")), shot);
            // Matches the opening shared by clean_audio's deletion records. Rewording those
            // records would silently stop the removal of speech acts from the pictures; restoring
            // a narration label does not count as a deletion.
            const std::string removed_speech = shot.tag() + "删除未授权";
            bool speech_removed = std::any_of(
                corrections.begin() + static_cast<std::ptrdiff_t>(before), corrections.end(),
                [&](const std::string& correction) { return text::contains(correction, removed_speech); });
            for (const char* field : {"image", "action"}) {
                auto found = segment.find(field);
                if (found == segment.end()) {
                    continue;
                }
                const std::size_t field_before = corrections.size();
                std::string cleaned = clean_picture(text_of(*found), shot, speech_removed);
                // An unchanged field is not written back, so a value that is not a string keeps
                // its type.
                if (corrections.size() > field_before) {
                    *found = std::move(cleaned);
                }
            }
            auto performance = segment.find("performance");
            if (performance != segment.end()) {
                std::string acting = text_of(*performance);
                // Only acting that quotes or labels speech goes through the audio rules. Plain
                // acting would otherwise meet the clause filter, which deletes longer clauses that
                // name no sound when the shot has neither dialogue nor narration.
                if (QUOTATION().contains_in(acting) || spoken_words.contains_in(acting)) {
                    *performance = clean_audio(acting, shot);
                }
            }
        }
    }
    // The list describes the latest run only; a run without corrections removes an older one.
    if (corrections.empty()) {
        unit.erase("fact_boundary_corrections");
    } else {
        unit["fact_boundary_corrections"] = corrections;
    }
    return unit;
}

// ---- local restoring ----------------------------------------------------------------------------

Json& ScriptFidelity::_restore_missing_dialogue_locally(Json& unit, const Json& script,
                                                        const Json& coverage_item) {
    const std::vector<std::size_t> positions = segment_positions(unit);
    if (positions.empty()) {
        return unit;
    }
    const Ledger& ledger = ledger_of(script);
    // Pointers into the cached ledger, so ledger_of must not be called with another script while
    // they are in use.
    std::vector<const Beat*> dialogue;
    for (const auto& id : beat_ids_of(member(coverage_item, "source_beat_ids"))) {
        const Beat* beat = ledger.find(id);
        if (beat && is_dialogue_beat(*beat) && !beat->content.empty()) {
            dialogue.push_back(beat);
        }
    }
    if (dialogue.empty()) {
        return unit;
    }
    Json& segments = unit["segments"];
    std::vector<std::string> audios;
    for (std::size_t p : positions) {
        audios.push_back(text_of(member(segments[p], "audio")));
    }
    // The audio of all segments is searched as one text: a line heard in any shot counts as
    // present, even if its beat is bound to another.
    std::string heard = compact_text(text::join(audios, " "));
    for (std::size_t p = 0; p < dialogue.size(); ++p) {
        const Beat& beat = *dialogue[p];
        std::string compact = compact_text(beat.content);
        if (!compact.empty() && text::contains(heard, compact)) {
            continue;
        }
        std::optional<std::size_t> target;
        // Walks backwards, so the last segment that binds the beat gets the line.
        for (std::size_t i = positions.size(); i-- > 0;) {
            if (segment_holds_beat(segments[positions[i]], beat.id)) {
                target = positions[i];
                break;
            }
        }
        // If no segment binds the beat, the last one whose picture, action or performance names
        // the speaker is taken.
        if (!target && !beat.speaker.empty()) {
            for (std::size_t i = positions.size(); i-- > 0;) {
                const Json& segment = segments[positions[i]];
                static constexpr std::array<std::string_view, 3> shown = {"image", "action", "performance"};
                bool mentioned = std::any_of(shown.begin(), shown.end(), [&](std::string_view field) {
                    return text::contains(text_of(member(segment, field)), beat.speaker);
                });
                if (mentioned) {
                    target = positions[i];
                    break;
                }
            }
        }
        if (!target) {
            // Last resort, by order: the dialogue beat at index p goes to the segment at the same
            // index, capped at the last. With three segments, index 4 gives min(4, 2) = 2.
            target = positions[std::min(p, positions.size() - 1)];
        }
        Json& segment = segments[*target];
        std::string audio = text_of(member(segment, "audio"));
        std::string line;
        if (!beat.speaker.empty()) {
            // A label the model left without words would otherwise stand in front of the restored line.
            text::Regex dangling("(?:对话[^；;：:]{0,40}[：:]\\s*)?" + text::Regex::escape(beat.speaker) +
                                 "\\s*[：:]\\s*(?=[；;]|$)");
            // Leading and trailing semicolons are stripped because appended adds its own. 雨声；林舟：
            // becomes 雨声 here, and the restored line then follows a single separator.
            audio = text::strip_chars(dangling.sub(audio, ""), "；;", true);
            line = "对话（仅声音，不显示文字）：" + beat.speaker + "：" + beat.content;
        } else {
            line = "对白（仅声音，不显示文字）：" + beat.content;
        }
        segment["audio"] = appended(audio, line);
        // Later beats see the restored line too, so two beats with the same words do not add it
        // twice.
        heard += compact_text(line);
    }
    // Done once after the loop, since the refresh rebuilds the prompt blocks of the whole unit.
    refresh_after_audio_change(unit);
    return unit;
}

Json& ScriptFidelity::_restore_missing_narration_locally(Json& unit, const Json& script,
                                                         const Json& coverage_item) {
    static const text::Regex clause_cut("[；;]");
    static const text::Regex narration_label("^(?:旁白|画外音)(?:[（(]V\\.O\\.[）)])?\\s*[：:]");
    static const std::vector<std::string_view> cue_words = {"提示音", "电流声", "风声",   "雨声",  "脚步声",
                                                            "环境声", "碰撞声", "按键声", "铃声",  "底噪",
                                                            "嗡鸣",   "呼吸声", "车辆声", "摩擦声"};
    const std::vector<std::size_t> positions = segment_positions(unit);
    if (positions.empty()) {
        return unit;
    }
    const Ledger& ledger = ledger_of(script);
    std::vector<const Beat*> narration;
    for (const auto& id : beat_ids_of(member(coverage_item, "source_beat_ids"))) {
        const Beat* beat = ledger.find(id);
        if (beat && is_narration_beat(*beat) && !beat->content.empty()) {
            narration.push_back(beat);
        }
    }
    // Goes on even if no narration beat was found, because mislabelled sound cues are put right in
    // any case.
    Json& segments = unit["segments"];
    std::vector<std::string> audios;
    for (std::size_t p : positions) {
        std::vector<std::string> clauses;
        for (const auto& piece : clause_cut.split(text_of(member(segments[p], "audio")))) {
            std::string clause = text::trim(piece);
            if (clause.empty()) {
                continue;
            }
            // A sound cue the model labelled as narration is still a sound.
            if (auto label = narration_label.match(clause)) {
                std::string words = clause.substr(label->groups[0].byte_end);
                bool cue = std::any_of(cue_words.begin(), cue_words.end(),
                                       [&](std::string_view word) { return text::contains(words, word); });
                // Just the label is dropped and the sound stays: 旁白（V.O.）：窗外雨声 becomes 窗外雨声. Left
                // labelled, it would be taken for a spoken clause.
                if (cue) {
                    clause = text::trim(words);
                }
            }
            if (!clause.empty()) {
                clauses.push_back(std::move(clause));
            }
        }
        // Rebuilt from the trimmed clauses, so blank ones disappear and the separators become
        // uniform; a segment without audio gets an empty string.
        segments[p]["audio"] = text::join(clauses, "；");
        audios.push_back(segments[p]["audio"].get<std::string>());
    }
    std::string heard = compact_text(text::join(audios, " "));
    for (const Beat* beat : narration) {
        std::string compact = compact_text(beat->content);
        // Content that reduces to nothing has no words to read out and is skipped.
        if (compact.empty() || text::contains(heard, compact)) {
            continue;
        }
        // The last segment is the fallback when none binds the beat.
        std::size_t target = positions.back();
        for (std::size_t i = positions.size(); i-- > 0;) {
            if (segment_holds_beat(segments[positions[i]], beat->id)) {
                target = positions[i];
                break;
            }
        }
        std::string line = std::string(NARRATION_PREFIX) + beat->content;
        segments[target]["audio"] = appended(text_of(member(segments[target], "audio")), line);
        heard += compact_text(line);
    }
    refresh_after_audio_change(unit);
    return unit;
}

// ---- audio and scene links ----------------------------------------------------------------------

Json& ScriptFidelity::_sanitize_unit_audio_and_scene_links(Json& unit, const Json& script) {
    static const text::Regex clause_cut("[；;]");
    // Besides narration labels, this takes 2 to 8 Chinese characters that end in a speech verb
    // before the colon. Group 1 holds the words, including any line breaks: 林舟说道：我不去 gives 我不去.
    static const text::Regex spoken_clause("^(?:(?:旁白|画外音)(?:[（(]V\\.O\\.[）)])?|"
                                           "(?=[\\x{4E00}-\\x{9FFF}]{2,8}\\s*[：:])[\\x{4E00}-\\x{9FFF}]*?"
                                           "(?:说道|说|低声读|念出|声音传来))\\s*[：:](.*)$",
                                           text::Regex::DOTALL);
    const std::vector<std::size_t> positions = segment_positions(unit);
    if (positions.empty()) {
        return unit;
    }
    const Ledger& ledger = ledger_of(script);
    Json& segments = unit["segments"];

    // Authorised spoken lines: the spoken beats bound anywhere in the unit. A line that reduces to
    // nothing would be contained in every clause, so it authorises nothing.
    std::vector<std::string> authorised;
    // Authority is pooled over the unit here, so a line may be heard in a different shot from the
    // one that binds its beat; clean_audio judges shot by shot.
    for (std::size_t p : positions) {
        for (const auto& id : beat_ids_of(member(segments[p], "source_beat_ids"))) {
            const Beat* beat = ledger.find(id);
            if (beat && is_spoken_beat(*beat)) {
                add_distinct(authorised, word_characters(beat->content));
            }
        }
    }
    // Spans all segments: spoken words kept in an earlier shot are dropped when a later one
    // repeats them.
    std::vector<std::string> kept_words;
    for (std::size_t p : positions) {
        Json& segment = segments[p];
        SceneTerms scene_terms = SceneVocabulary::_scene_terms(member(segment, "scene_name"));
        std::vector<std::string> kept;
        std::vector<std::string> pieces = clause_cut.split(text_of(member(segment, "audio")));
        for (std::size_t c = 0; c < pieces.size(); ++c) {
            std::string clause = text::trim(pieces[c]);
            if (clause.empty()) {
                continue;
            }
            // Voice locks describe how a voice sounds, so they are neither matched with the script
            // nor tested for a place.
            if (text::starts_with(clause, "【角色音色固定】") || text::starts_with(clause, "音色固定")) {
                add_distinct(kept, clause);
                continue;
            }
            if (auto spoken = spoken_clause.match(clause)) {
                std::string words = word_characters(spoken->str(1));
                // Containment counts in both directions, so a shortened line passes and so does
                // one with extra words around it. If the unit binds no spoken beat, nothing is
                // refused and only repeats are dropped.
                bool licensed =
                    authorised.empty() ||
                    std::any_of(authorised.begin(), authorised.end(), [&](const std::string& line) {
                        return text::contains(line, words) || text::contains(words, line);
                    });
                if (!licensed || contains_in(kept_words, words)) {
                    continue;
                }
                kept_words.push_back(words);
                add_distinct(kept, clause);
                continue;
            }
            // Only the opening clause is tested for a place; cues further on are kept as they are.
            if (c == 0) {
                SceneTerms cue_terms = SceneVocabulary::_scene_terms(Json(clause));
                // Needs recognised places on both sides with none in common; a cue that names no
                // known place is left alone.
                bool elsewhere =
                    !cue_terms.empty() && !scene_terms.empty() &&
                    std::none_of(cue_terms.begin(), cue_terms.end(),
                                 [&](const std::string& term) { return scene_terms.count(term) > 0; });
                if (elsewhere) {
                    clause = std::string(CONTINUOUS_AMBIENCE);
                }
            }
            add_distinct(kept, clause);
        }
        // If every clause was dropped, the shot still gets an ambience line instead of an empty
        // audio.
        segment["audio"] = kept.empty() ? std::string(CONTINUOUS_AMBIENCE) : text::join(kept, "；");
    }
    refresh_after_audio_change(unit);
    return unit;
}

} // namespace zorvan::storyboard
