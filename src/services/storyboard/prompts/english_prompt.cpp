/*
 * Writes the English video prompt of one unit as a list of text lines, built section by section
 * and joined at the end. The list of references is read once and handed to the sections that print
 * picture tags, so a number means the same image throughout. The timeline plans speech times over
 * all segments first and only then writes the beats. Short control texts in Chinese give way to
 * fixed English sentences, style and voice descriptions are translated phrase by phrase, and
 * spoken lines keep their own language. Nothing is kept between calls except constant patterns and
 * word tables.
 */
#include "services/storyboard/prompts/english_prompt.h"

#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/prompt_timing.h"
#include "services/storyboard/knowledge/unit_request_rules.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "services/storyboard/prompts/spoken_text.h"
#include "services/storyboard/prompts/voice_locks.h"
#include "services/storyboard/records/readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zorvan::storyboard {

namespace {

using prompt_timing::duration_of;
using prompt_timing::seconds_of;
using prompt_timing::seconds_text;
using prompt_timing::tail_start;
using prompt_timing::unit_index_of;

// A unit without a length counts as this many seconds.
constexpr long long H3_EN_DEFAULT_DURATION = 15;

// Held as text because the dash takes three bytes in UTF-8 and would not fit in a char.
constexpr std::string_view EN_DASH = "–";
// The name that marks the narrator's entry among the voice lock results. It must match that entry
// exactly, or the narrator would be looked up among the visible characters instead.
constexpr std::string_view NARRATOR = "旁白";

// Decodes to code points first, because a Chinese character spans several bytes in UTF-8. One such
// character is enough for true; empty text gives false. The callers use it to discard text that
// did not come out fully in English.
bool has_chinese(std::string_view s) {
    for (char32_t c : text::to_u32(s)) {
        if (text::is_cjk(c)) {
            return true;
        }
    }
    return false;
}

// The two arguments must be different vectors: inserting a vector's own range into itself is
// undefined.
void append_lines(std::vector<std::string>& lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
}

// The slot of the previous unit's last frame: right after the references.
long long continuity_slot(const BindingRefs& references) {
    // With three references the frame is picture 4, with none it is picture 1. The binding section
    // and the continuity section both take the number from here, so the two cannot drift apart.
    return static_cast<long long>(references.size()) + 1;
}

} // namespace

// ---- whole prompt -------------------------------------------------------------------------------

std::string EnglishPrompt::_compile_h3_en_storyboard_prompt(const Json& unit) {
    // Fetched once for all sections: the position in this list is the picture number, so a section
    // working from another list could point at the wrong image.
    BindingRefs references = VideoPrompt::assets_for_video_prompt(unit);
    // The bindings come first because they say what each picture tag stands for before later
    // sections use the tags.
    std::vector<std::string> lines = _compile_h3_en_reference_bindings(unit, references);
    append_lines(lines, _compile_h3_en_time_light(unit));
    append_lines(lines, _compile_h3_en_continuity(unit, references));
    // May add nothing at all. The sections after the first bring their own leading blank line, so
    // a section left out leaves no gap.
    append_lines(lines, _compile_h3_en_voice_lock(unit));
    append_lines(lines, _compile_h3_en_timeline(unit, references));
    append_lines(lines, _compile_h3_en_negatives(unit));
    return text::trim(text::join(lines, "\n"));
}

// Slots count from 1, so callers holding a zero-based index add one before the call.
std::string EnglishPrompt::_picture_tag(long long slot) {
    return fmt::format("<Picture {}>", slot);
}

// Numbers the references in list order, then adds the previous unit's last frame as one more
// picture when there is a previous unit. A later unit without references therefore prints the "no
// extra stills" line and still locks picture 1 as continuity.
std::vector<std::string> EnglishPrompt::_compile_h3_en_reference_bindings(const Json& unit,
                                                                          const BindingRefs& references) {
    std::vector<std::string> lines = {"Reference lock",
                                      "Upload images in this order. Each tag below matches that slot."};
    if (references.empty()) {
        lines.emplace_back("No extra reference stills; follow the shot text.");
    }
    for (std::size_t i = 0; i < references.size(); ++i) {
        std::string name = trimmed(member(*references[i], "name"));
        lines.push_back(_picture_tag(static_cast<long long>(i + 1)) + " locks " +
                        (name.empty() ? "unnamed" : name) + " — " + _h3_asset_kind_en(*references[i]) +
                        ". Use its identity/design only; preserve the shot's lighting and perspective.");
    }
    // Units count from 1, so only an index of 2 or more has a frame to continue from.
    long long index = unit_index_of(unit);
    if (index > 1) {
        long long previous = std::max<long long>(1, index - 1);
        std::string episode = trimmed(member(unit, "episode_index"));
        // Episode 2 and unit 5 give "episode 2 unit 4 last frame". Without an episode number the
        // label stays general rather than printing an empty number.
        std::string label = episode.empty() ? std::string("previous unit last frame")
                                            : fmt::format("episode {} unit {} last frame", episode, previous);
        lines.push_back(_picture_tag(continuity_slot(references)) + " locks " + label +
                        " — continuity. Open from this state; do not replay the previous complete action.");
    }
    lines.push_back(
        fmt::format("Render one continuous {}s shot. Use no cut in one location; At most one hard cut, "
                    "only for an explicit location/time change.",
                    duration_of(unit, H3_EN_DEFAULT_DURATION)));
    return lines;
}

// Translates the four kind labels known here; a label outside them is returned as it came.
std::string EnglishPrompt::_h3_asset_kind_en(const Json& binding) {
    std::string kind = VideoPrompt::_asset_reference_kind_label(binding);
    if (kind == "人物") {
        return "character identity (face, hair, body, clothing)";
    }
    if (kind == "动物") {
        return "animal identity";
    }
    if (kind == "场景") {
        return "location / set only";
    }
    if (kind == "道具") {
        return "prop";
    }
    return kind;
}

// ---- time, light and continuity -----------------------------------------------------------------

std::vector<std::string> EnglishPrompt::_compile_h3_en_time_light(const Json& unit) {
    // The time text passes the fixed-control filter, so a description containing Chinese is
    // replaced by the general instruction to follow each beat.
    std::string time =
        _h3_en_fixed_control(Json(VideoPrompt::_prompt_time_light(unit)),
                             "Follow each beat's established time, weather, and key-light direction.");
    // Added after the shortening, so these words neither count toward the word limit nor get cut
    // off by it.
    if (unit_index_of(unit) > 1) {
        time += "; continuous with the previous unit";
    }
    return {"", "Time and light", "- Now: " + time,
            "- Key light follows the existing scene direction; faces readable, no black-face, no studio flat "
            "light.",
            "- No on-screen captions, subtitles, watermarks, or burned-in dialogue text."};
}

// Decides for the text as a whole: a single Chinese character discards all of it in favour of the
// fallback, since a half-translated control line is not wanted. Text that passes is limited to 24
// words; the fallback is returned unshortened.
std::string EnglishPrompt::_h3_en_fixed_control(const Json& value, std::string_view fallback) {
    std::string s = text_of(value);
    if (s.empty() || has_chinese(s)) {
        return std::string(fallback);
    }
    return _h3_compact_control_text(Json(s), 24);
}

// Shortens in three steps: text within the limit is returned as it is, then the first and last
// sentence are tried as a pair, then the text is cut after max_words words. With a limit of 24,
// sentences of 10, 12 and 8 words make 30; the first and last together have 18, so they are kept
// and the middle one is lost. A single sentence of 30 words keeps its first 24.
std::string EnglishPrompt::_h3_compact_control_text(const Json& value, std::size_t max_words) {
    // The lookbehind leaves the punctuation on its sentence, and the required white space keeps a
    // number such as 2.5 in one piece.
    static const text::Regex sentence_break("(?<=[.!?])\\s+");
    std::string s = text::normalized_key(text_of(value));
    if (s.empty()) {
        return s;
    }
    // Words are what stands between spaces, so a run of Chinese without spaces counts as one word
    // and can pass the limit at any length.
    std::vector<std::string> words = text::split(s, " ");
    if (words.size() <= max_words) {
        return s;
    }
    std::vector<std::string> sentences = sentence_break.split(s);
    if (sentences.size() >= 2) {
        std::string pair = sentences.front() + " " + sentences.back();
        if (text::split(pair, " ").size() <= max_words) {
            return pair;
        }
    }
    std::vector<std::string> first(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(max_words));
    std::string cut = text::join(first, " ");
    // Drops a dangling comma or semicolon so that the closing full stop does not follow another
    // mark: "turns left," becomes "turns left."
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == ',' || cut.back() == ';')) {
        cut.pop_back();
    }
    return cut + ".";
}

// States how the unit opens, what stays constant and how it ends. Opening and ending come from the
// unit when they are usable English; otherwise each has its own fixed sentence.
std::vector<std::string> EnglishPrompt::_compile_h3_en_continuity(const Json& unit,
                                                                  const BindingRefs& references) {
    long long duration = duration_of(unit, H3_EN_DEFAULT_DURATION);
    // The negatives section derives its silent stretch from the same call on the same duration, so
    // both sections name the same second. Change them together.
    std::string tail = seconds_text(tail_start(duration));
    std::string opening = _h3_en_fixed_control(
        member(unit, "opening_continuity"), "Open on the first written beat; do not invent a prior action.");
    std::string ending = _h3_en_fixed_control(
        member(unit, "ending_continuity"),
        "Hold the final written pose, gaze, and prop state; do not start the next action.");
    std::vector<std::string> lines = {"", "Continuity"};
    if (unit_index_of(unit) > 1) {
        // Uses the same slot number under which the binding section announced the last frame; the
        // first unit has no such picture and gets a plain opening state.
        lines.push_back("- Open from " + _picture_tag(continuity_slot(references)) + ": " + opening);
    } else {
        lines.push_back("- Opening state: " + opening);
    }
    append_lines(
        lines,
        {"- Stay in one physical space unless the beat is a location change or flashback.",
         "- Same-space: no extra cuts; over-shoulder / push / side angle only if needed, keep the first-shot "
         "axis.",
         "- Held props keep the same hand and stay visible or absent as written.",
         "- Ending state: " + ending,
         "- Only the speaking character gets lip motion. Voice-over: mouth stays still.",
         fmt::format("- All speech ends before {0}s; {0}{1}{2}s is a silent hold.", tail, EN_DASH, duration),
         "- Spoken lines are audio only, never on-screen text."});
    return lines;
}

// ---- voices -------------------------------------------------------------------------------------

std::vector<std::string> EnglishPrompt::_compile_h3_en_voice_lock(const Json& unit) {
    // Decides in three stages: whether the unit's rule pack qualifies, whether its segments
    // contain narration or dialogue, and which voices are then needed. Failing any stage returns
    // an empty list, so the heading is not printed either.
    static const text::Regex narration_words("旁白|内心独白|画外音|V\\.O\\.|voice-over|voiceover|narrat",
                                             text::Regex::IGNORECASE);
    // Matches the Chinese or the English label followed by a separator, in full-width or ASCII
    // form. Case is ignored only inside the group that holds the English word.
    static const text::Regex dialogue_label("(?:对白|(?i:dialogue))\\s*[｜|:：]");
    // Needs a Chinese character right after the opening quote and at least two characters inside,
    // so a quoted English sign or a single quoted character does not count as dialogue.
    static const text::Regex chinese_quote("[“\"](?=\\s*[\\x{4E00}-\\x{9FFF}])[^”\"]{2,}[”\"]");
    if (!UnitRequestRules::_is_lens_enhanced(Readers::_as_text(member(unit, "rule_pack_id")))) {
        return {};
    }
    std::vector<Json> audios;
    const Json& segments = member(unit, "segments");
    if (segments.is_array()) {
        for (const auto& segment : segments) {
            if (segment.is_object()) {
                audios.push_back(member(segment, "audio"));
            }
        }
    }
    // Narration is looked for in the audio of all segments together, but dialogue is judged
    // segment by segment. A quote counts as dialogue only when its own segment has no narration
    // words: 旁白：“天亮了” sets narration alone. An explicit dialogue label counts either way, so one
    // segment can set both.
    bool narration = narration_words.contains_in(Readers::_join_prompt(audios));
    bool dialogue = std::any_of(audios.begin(), audios.end(), [&](const Json& audio) {
        std::string s = text_of(audio);
        return dialogue_label.contains_in(s) ||
               (chinese_quote.contains_in(s) && !narration_words.contains_in(s));
    });
    if (!narration && !dialogue) {
        return {};
    }
    // Collects the names whose voices may be listed for dialogue. Type and role are compared in
    // upper case after trimming, and bindings with the role CHARACTER_MASTER are left out.
    std::vector<std::string> visible;
    const Json& bindings = member(unit, "asset_bindings");
    if (bindings.is_array()) {
        for (const auto& binding : bindings) {
            if (binding.is_object() &&
                text::to_upper(trimmed(member(binding, "asset_type"))) == "CHARACTER" &&
                text::to_upper(trimmed(member(binding, "asset_role"))) != "CHARACTER_MASTER") {
                visible.push_back(trimmed(member(binding, "name")));
            }
        }
    }
    std::vector<std::string> lock_lines;
    for (const auto& [name, identity_text] : VoiceLocks::_character_voice_lock_results(unit)) {
        bool narrator = name == NARRATOR;
        // The narrator needs narration in the unit; anyone else needs dialogue and a binding under
        // exactly the same name. A lock that exists for a character without such a binding is
        // skipped.
        bool wanted = narrator ? narration
                               : dialogue && std::find(visible.begin(), visible.end(), name) != visible.end();
        if (!wanted) {
            continue;
        }
        std::string identity = VoiceLocks::_voice_lock_identity_text(Json(identity_text), name);
        if (identity.empty()) {
            continue;
        }
        lock_lines.push_back("- " + (narrator ? std::string("Narrator") : name) + ": " +
                             _h3_en_voice_profile(Json(identity)));
    }
    // Checked after the filtering, because speech may be present while no usable lock remains; a
    // heading with nothing under it would be the result.
    if (lock_lines.empty()) {
        return {};
    }
    std::vector<std::string> lines = {"", "Voice lock"};
    append_lines(lines, lock_lines);
    lines.emplace_back("Keep these voices stable. Characters without written dialogue stay silent.");
    return lines;
}

// Translates known phrases in place, then keeps only the comma-separated parts that are free of
// Chinese. From 成年男性年龄感，声线低沉，带鼻音 it makes "adult male, deep voice"; the last part has no table
// entry and drops out. To keep a new phrase in the prompt, add it to the table.
std::string EnglishPrompt::_h3_en_voice_profile(const Json& identity) {
    // Cuts from "dialogue," or "narration," to the end of the text; DOTALL lets the cut run across
    // line breaks.
    static const text::Regex usage_tail("(?:dialogue|narration)\\s*,.*$",
                                        text::Regex::IGNORECASE | text::Regex::DOTALL);
    // Built on the first call and applied from top to bottom, so a longer phrase must stand before
    // a shorter one it contains. If 音高中等 ran before 音高中等偏低, the leftover 偏低 would make the whole
    // part count as Chinese and the pitch would be lost.
    static const std::vector<std::pair<text::Regex, std::string>> words = [] {
        std::vector<std::pair<text::Regex, std::string>> table;
        for (const auto& [chinese, english] : std::vector<std::pair<const char*, const char*>>{
                 {"十六岁少年年龄感|少年年龄感", "teenage male"},
                 {"十六岁少女年龄感|少女年龄感", "teenage female"},
                 {"成年男性年龄感", "adult male"},
                 {"成年女性年龄感", "adult female"},
                 {"老年男性年龄感", "elderly male"},
                 {"老年女性年龄感", "elderly female"},
                 {"声线内敛", "restrained voice"},
                 {"声线清亮", "clear bright voice"},
                 {"声线低沉", "deep voice"},
                 {"音高中等偏低", "medium-low pitch"},
                 {"音高中等偏高", "medium-high pitch"},
                 {"音高中等", "medium pitch"},
                 {"厚薄适中", "medium vocal weight"},
                 {"偏薄", "light vocal weight"},
                 {"偏厚", "full vocal weight"},
                 {"温润", "warm tone"},
                 {"清冷", "cool tone"},
                 {"沙哑", "slightly husky"},
                 {"语速稍慢", "slightly slow pace"},
                 {"语速自然", "natural pace"},
                 {"语速平稳", "steady pace"},
                 {"咬字克制", "restrained articulation"},
                 {"咬字清楚", "clear articulation"}}) {
            table.emplace_back(text::Regex(chinese), english);
        }
        return table;
    }();
    static const text::Regex separators("[，,；;。]+");
    std::string s = usage_tail.sub(text_of(identity), "");
    s = text::strip_chars(s, " ，,。:：", false);
    for (const auto& [pattern, english] : words) {
        // Named again for the lambda: clang 14 cannot capture a structured binding.
        s = pattern.sub(s, [&replacement = english](const text::Match&) { return replacement; });
    }
    std::vector<std::string> parts;
    for (const auto& piece : separators.split(s)) {
        std::string part = text::strip_chars(piece, " ，,。", false);
        // Repeated parts are printed once, at their first position.
        if (!part.empty() && !has_chinese(part) &&
            std::find(parts.begin(), parts.end(), part) == parts.end()) {
            parts.push_back(std::move(part));
        }
    }
    // With nothing translatable left the voice still gets a neutral description instead of an
    // empty entry after its name.
    return parts.empty() ? std::string("stable natural voice") : text::join(parts, ", ");
}

// ---- timeline -----------------------------------------------------------------------------------

std::vector<std::string> EnglishPrompt::_compile_h3_en_timeline(const Json& unit,
                                                                const std::optional<BindingRefs>& given) {
    // A caller that already has the references passes them in, which keeps the location tags in
    // step with the binding section; without them the same list is fetched here.
    BindingRefs references = given ? *given : VideoPrompt::assets_for_video_prompt(unit);
    long long duration = duration_of(unit, H3_EN_DEFAULT_DURATION);
    // Entries that are not objects are dropped before anything is counted. The speech windows are
    // keyed by position in this filtered list, and the loop below looks them up by the same index.
    Json segments = Json::array();
    const Json& listed = member(unit, "segments");
    if (listed.is_array()) {
        for (const auto& segment : listed) {
            if (segment.is_object()) {
                segments.push_back(segment);
            }
        }
    }
    // Planned for all segments before any is written, because the end of a narration can depend on
    // where a later dialogue starts.
    SpeechWindows windows = _h3_audio_windows(segments, static_cast<double>(duration));

    std::string look = _h3_en_style_text(Json(VideoPrompt::_unit_visual_style_text(unit)));
    std::string camera =
        VisualStylePreferenceService::normalize_camera_style(text_of(member(unit, "camera_style_text")));
    std::string style = VisualStylePreferenceService::compose_storyboard_style(look, camera);

    std::vector<std::string> lines = {"", fmt::format("0{}{}s MiniMax H3 shot", EN_DASH, duration), "",
                                      "Generate this shot directly. Follow the timed beats as one continuous "
                                      "performance. Use the Picture locks above. No BGM. No on-screen text.",
                                      ""};
    if (!style.empty()) {
        append_lines(lines, {"Look: " + style, ""});
    }
    // Maps a location's asset id to its picture number. If an id is bound twice the first slot
    // stays, since emplace does not overwrite. References without an id cannot be matched to a
    // scene and are left out.
    std::map<std::string, long long> location_slots;
    for (std::size_t i = 0; i < references.size(); ++i) {
        std::string id = trimmed(member(*references[i], "asset_id"));
        if (text::to_upper(trimmed(member(*references[i], "asset_type"))) == "LOCATION" && !id.empty()) {
            location_slots.emplace(id, static_cast<long long>(i + 1));
        }
    }
    std::string previous_scene;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Json& segment = segments[i];
        // A missing start counts as 0 and a missing end as the unit's full length.
        double start = seconds_of(member(segment, "start_sec")).value_or(0.0);
        double end = seconds_of(member(segment, "end_sec")).value_or(static_cast<double>(duration));
        append_lines(lines, {seconds_text(start) + std::string(EN_DASH) + seconds_text(end) + "s", ""});
        // Compared with the last known scene, which is empty for the first segment; the flag for
        // the opening suppresses the "same space" line there.
        std::string transition = _compile_h3_en_transition_line(
            VideoPrompt::_classify_shot_transition(segment, previous_scene), i == 0);
        if (!transition.empty()) {
            append_lines(lines, {transition, ""});
        }
        // The scene name decides whether a location line appears, but the picture is found by
        // scene id. The name itself is not printed; without a matching slot the general wording
        // takes its place.
        if (!text_of(member(segment, "scene_name")).empty()) {
            auto slot = location_slots.find(trimmed(member(segment, "scene_id")));
            append_lines(lines, {"Location: " + (slot != location_slots.end()
                                                     ? _picture_tag(slot->second) + " location set"
                                                     : std::string("the approved location for this beat")),
                                 ""});
        }
        // The order matters: contradictory "empty" wording is removed while the full text is still
        // there to compare with the action, and the word limit comes last so that it counts the
        // text as it will be printed.
        std::string image = _h3_compact_control_text(
            Json(VideoPrompt::_strip_model_picture_references(
                Json(_h3_remove_obvious_empty_conflict(member(segment, "image"), member(segment, "action"))),
                "the assigned reference")),
            52);
        std::string action =
            _h3_compact_control_text(Json(VideoPrompt::_strip_model_picture_references(
                                         member(segment, "action"), "the assigned reference")),
                                     42);
        std::string camera_text = _h3_compact_control_text(member(segment, "camera"), 32);
        if (!image.empty()) {
            append_lines(lines, {"Image:", image, ""});
        }
        if (!action.empty()) {
            append_lines(lines, {"Action:", action, ""});
        }
        // A segment without spoken words has no window; the null pointer then tells the formatter
        // to leave out the times.
        auto window = windows.find(i);
        append_lines(lines, _format_h3_en_segment_speech(
                                member(segment, "audio"),
                                Json(_h3_compact_control_text(member(segment, "performance"), 36)),
                                window == windows.end() ? nullptr : &window->second));
        if (!camera_text.empty()) {
            append_lines(lines, {"Camera:", camera_text, ""});
        }
        // A segment with neither scene id nor scene name leaves the previous scene untouched, so
        // the next one is compared with the last place that was actually named.
        std::string scene = trimmed(member(segment, "scene_id"));
        if (scene.empty()) {
            scene = trimmed(member(segment, "scene_name"));
        }
        if (!scene.empty()) {
            previous_scene = scene;
        }
    }
    return lines;
}

// Flashback and location change are tested before the opening, so a unit that starts with one
// still gets its instruction. Only a plain opening returns empty text, as there is nothing before
// it to stay in the same space with.
std::string EnglishPrompt::_compile_h3_en_transition_line(std::string_view kind, bool is_opening) {
    if (kind == VideoPrompt::SHOT_MEMORY) {
        return "Transition: flashback / time jump. One match cut or smash cut in; do not treat the other "
               "time layer "
               "as a same-space over-shoulder.";
    }
    if (kind == VideoPrompt::SHOT_LOCATION) {
        return "Transition: location change. One hard cut into the matching location still. Do not merge two "
               "places "
               "into one continuous space.";
    }
    if (is_opening) {
        return {};
    }
    return "Same space, no cut. Keep doors, furniture, left/right, and key light from the first beat; only "
           "reframing "
           "is allowed.";
}

// ---- speech -------------------------------------------------------------------------------------

SpeechWindows EnglishPrompt::_h3_audio_windows(const Json& segments, double duration) {
    // Lays the spoken segments one after another on the unit's time line. In a 15s unit, take
    // narration in a segment from 0 to 5 that needs 7s, followed by dialogue in a segment from 8.
    // The narration may use the time up to 8, so it gets 0 to 7 and is marked as crossing its
    // visual beat; the dialogue then starts at 8.
    struct Entry {
        std::size_t position;
        std::string kind;
        double start;
        double visual_end;
        double required;
    };
    // Speech has to stop 0.6s before the end of the unit: at 14.4 for 15s. The floor keeps a very
    // short unit from giving a negative time.
    const double tail_end = std::max(0.0, duration - 0.6);
    std::vector<Entry> entries;
    if (segments.is_array()) {
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const Json& segment = segments[i];
            if (!segment.is_object()) {
                continue;
            }
            const Json& audio = member(segment, "audio");
            std::string payload = SpokenText::_h3_segment_spoken_payload(audio);
            // Silent segments get no entry, so they neither take time nor appear in the result.
            if (payload.empty()) {
                continue;
            }
            double visual_end = seconds_of(member(segment, "end_sec")).value_or(0.0);
            // The position in the segment list is stored because skipped segments make it differ
            // from the index in entries. A visual end that is missing or 0 is read as the end of
            // the unit.
            entries.push_back(Entry{i, SpokenText::_h3_segment_speech_kind(audio),
                                    seconds_of(member(segment, "start_sec")).value_or(0.0),
                                    visual_end == 0.0 ? duration : visual_end,
                                    SpokenText::_h3_spoken_seconds(Json(payload))});
        }
    }
    SpeechWindows windows;
    double cursor = 0.0;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const Entry& entry = entries[e];
        // Speech starts no earlier than its own segment and no earlier than the end of the speech
        // before it.
        double start = std::max(entry.start, cursor);
        double limit = 0.0;
        // Dialogue must end with its own picture, because lips are seen moving. Other speech may
        // run on over the following beats until the next dialogue's segment begins, or up to the
        // silent tail if no dialogue follows.
        if (entry.kind == "dialogue") {
            limit = std::min(entry.visual_end, tail_end);
        } else {
            double next_dialogue = tail_end;
            for (std::size_t n = e + 1; n < entries.size(); ++n) {
                if (entries[n].kind == "dialogue") {
                    next_dialogue = entries[n].start;
                    break;
                }
            }
            limit = std::min(tail_end, next_dialogue);
        }
        // Speech that needs more time than there is stops at the limit. The window stores the
        // needed seconds beside the available ones, so the shortage stays visible to a reader of
        // the result.
        double end = std::min(limit, start + entry.required);
        // Start and end are rounded to a tenth for printing, while the cursor keeps the exact end
        // so that rounding does not add up over segments. The margin of 0.05 ignores overruns too
        // small to show at that precision. Dialogue cannot be marked as crossing, since its limit
        // is at most its own visual end.
        windows[entry.position] =
            SpeechWindow{entry.kind,     py::round_digits(start, 1),   py::round_digits(end, 1),
                         entry.required, std::max(0.0, limit - start), end > entry.visual_end + 0.05};
        cursor = end;
    }
    return windows;
}

// Sorts one segment's audio text into voice-over, dialogue and sound effects, clause by clause,
// and prints the groups that are not empty, followed by the performance. A clause can feed two
// groups: its quotes go to speech and the remaining words to effects.
std::vector<std::string> EnglishPrompt::_format_h3_en_segment_speech(const Json& audio,
                                                                     const Json& performance,
                                                                     const SpeechWindow* window) {
    static const text::Regex no_music(
        "(?:无背景音乐|无乐器声|no\\s+background\\s+music|no\\s+music|no\\s+bgm)[；;。.]*",
        text::Regex::IGNORECASE);
    static const text::Regex ambience("(?:当前)?环境声保持连续[，,、\\s]*(?:无新增台词)?");
    static const text::Regex generic("按现场环境声和人物台词执行|环境声|无对白|ambient only|no dialogue",
                                     text::Regex::IGNORECASE);
    static const text::Regex acting_label(
        "(?:旁白|内心独白|画外音)(?:（V\\.O\\.）|\\(V\\.O\\.\\))?\\s*[：:]\\s*");
    static const text::Regex quotation("[“\"]([^”\"]*)[”\"]");
    static const text::Regex clause_cut("[；;]");
    static const text::Regex voice_over("旁白|内心|独白|画外音|V\\.O\\.|voice-over|voiceover|VO",
                                        text::Regex::IGNORECASE);
    // Anchored to the start, because the ambience sentence inserted below ends in "No dialogue"
    // and would otherwise be taken for speech rather than a sound.
    static const text::Regex dialogue_start("^(?:对白|系统音|dialogue)", text::Regex::IGNORECASE);
    static const text::Regex spoken_line("[\\x{4E00}-\\x{9FFF}]{1,8}\\s*[:：].+", text::Regex::DOTALL);
    static const text::Regex dialogue_label("^(?:对白|dialogue)\\s*[｜|:：]?\\s*", text::Regex::IGNORECASE);
    static const text::Regex leading_label(
        "^(?:旁白|内心独白|独白|画外音|V\\.O\\.|VO|voice-over|voiceover|对白|dialogue)"
        "(?:\\s*\\([^)]*\\))?\\s*[｜|:：]?\\s*",
        text::Regex::IGNORECASE);

    // The separator is required at the end, so a leftover such as 林舟： is recognised as a label
    // while a short sound description without a colon is kept as an effect.
    static const text::Regex speaker_label(
        "[\\x{4E00}-\\x{9FFF}A-Za-z0-9·]{1,12}\\s*(?:[（(][^）)]*[）)])?\\s*[｜|:：]");

    // Only the second half of the split is used here; voices are described in their own section.
    std::string speech = VoiceLocks::_split_voice_lock_from_audio(audio).second;
    // Music remarks are removed because the timeline's introduction already rules out music for
    // the whole shot.
    speech = no_music.sub(speech, "");
    speech = text::strip_chars(speech, "；;。.", true);
    speech = ambience.sub(
        speech, [](const text::Match&) { return std::string("Continuous location ambience. No dialogue"); });

    std::string acting = acting_label.sub(text_of(performance), "");
    acting = text::strip_chars(acting, "；;。", true);
    // A Chinese quote in the performance text would repeat the line printed as speech, so a
    // neutral phrase stands in for it. Quotes without Chinese are kept.
    acting = quotation.sub(acting, [](const text::Match& m) {
        return has_chinese(m.str()) ? std::string("the spoken line") : m.str();
    });
    acting = text::replace_all(acting, "；", "; ");

    std::vector<std::string> voice_overs, dialogue, effects;
    // Stock phrases are skipped only when they make up the whole text; inside a longer text they
    // go through the sorting below.
    if (!speech.empty() && !generic.fullmatch(speech)) {
        for (const auto& piece : clause_cut.split(speech)) {
            std::string clause = text::trim(piece);
            if (clause.empty()) {
                continue;
            }
            std::vector<std::string> quotes;
            for (const auto& m : quotation.find_all(clause)) {
                std::string quote = text::trim(m.str(1));
                if (!quote.empty()) {
                    quotes.push_back(std::move(quote));
                }
            }
            bool spoken = true;
            // Narration is tested first, so a quoted line with a narration label becomes
            // voice-over although its quotes alone would also pass as dialogue.
            if (voice_over.contains_in(clause)) {
                if (!quotes.empty()) {
                    append_lines(voice_overs, quotes);
                } else {
                    std::string payload = VideoPrompt::_speech_payload(clause);
                    // When no payload can be taken out, the whole clause is printed, so the words
                    // are not lost.
                    voice_overs.push_back(payload.empty() ? clause : payload);
                }
            } else if (dialogue_start.contains_in(clause) || spoken_line.contains_in(clause) ||
                       !quotes.empty()) {
                if (!quotes.empty()) {
                    append_lines(dialogue, quotes);
                } else {
                    dialogue.push_back(dialogue_label.sub(clause, ""));
                }
            } else {
                effects.push_back(clause);
                spoken = false;
            }
            // Recovers sounds written beside a quote. From 对白：“走吧” 雨声渐大 the quote goes to
            // dialogue; removing the quote and the leading label leaves 雨声渐大, which becomes an
            // effect.
            if (spoken && !quotes.empty()) {
                std::string rest = leading_label.sub(quotation.sub(clause, ""), "");
                rest = text::strip_chars(rest, " ，,。.;；", false);
                // What is left of 林舟：“…” is the speaker's label, not a sound.
                if (!rest.empty() && !speaker_label.fullmatch(rest)) {
                    effects.push_back(std::move(rest));
                }
            }
        }
    }

    std::vector<std::string> lines;
    // Reads through the window pointer without a check of its own, so call it only after testing
    // that the window is not null, as both uses below do.
    auto range = [&] {
        return seconds_text(window->start) + std::string(EN_DASH) + seconds_text(window->end) + "s";
    };
    if (!voice_overs.empty()) {
        // A segment has a single window, of one kind. If it holds both voice-over and dialogue,
        // only the heading that matches the window's kind shows the times.
        std::string timing = window && window->kind == "voiceover" ? range() + ";" : "";
        std::string continuation =
            window && window->crosses_visual_beat ? " may continue over the following visual beat;" : "";
        std::vector<std::string> quoted;
        for (const auto& text_ : voice_overs) {
            // Lines taken from quotes arrive without their marks and get new ones; a clause that
            // still opens with a quote is not wrapped a second time.
            bool already = text::starts_with(text_, "“") || text::starts_with(text_, "\"");
            quoted.push_back(already ? text_ : "“" + text_ + "”");
        }
        append_lines(lines, {"Voice-over (" + timing + continuation + " spoken, not on-screen):",
                             text::join(quoted, "; "), ""});
    }
    if (!dialogue.empty()) {
        std::string timing = window && window->kind == "dialogue" ? range() + "," : "";
        append_lines(lines, {"Spoken dialogue (" + timing + " Chinese ok, not on-screen):",
                             text::join(dialogue, "; "), ""});
    }
    if (!effects.empty()) {
        append_lines(lines, {"Audio / SFX:", text::join(effects, "; "), ""});
    }
    if (!acting.empty()) {
        append_lines(lines, {"Performance:", acting, ""});
    }
    return lines;
}

// Removes "empty" before a piece of furniture or a place that somebody occupies, so that image and
// action do not contradict each other. "The empty wooden chair" with the action "She sits on the
// chair" becomes "The wooden chair". Nouns are judged one by one, so an empty bed in the same
// image stays empty.
std::string EnglishPrompt::_h3_remove_obvious_empty_conflict(const Json& image, const Json& action) {
    struct Noun {
        text::Regex posture_first;
        text::Regex place_first;
        text::Regex empty_before;
    };
    // Compiled once: three patterns per noun.
    static const std::vector<Noun> nouns = [] {
        // The first two patterns find a posture word before or after the noun; excluding sentence
        // marks between them keeps the match within one sentence. The third allows up to three
        // words between "empty" and the noun, and its group is what remains after the replacement.
        std::vector<Noun> compiled;
        for (std::string noun : {"desk", "chair", "seat", "bed", "room", "platform", "vehicle"}) {
            compiled.push_back(
                Noun{text::Regex("\\b(?:sit|sits|seated|stand|stands|lies|lying|occupies|is "
                                 "positioned)\\b[^.!?]{0,80}\\b" +
                                 noun + "\\b"),
                     text::Regex("\\b(?:at|on|in|beside)\\s+(?:the )?" + noun +
                                 "\\b[^.!?]{0,50}\\b(?:sit|sits|seated|stand|stands|lies|lying)\\b"),
                     text::Regex("\\bempty\\s+((?:[A-Za-z-]+\\s+){0,3}" + noun + "\\b)",
                                 text::Regex::IGNORECASE)});
        }
        return compiled;
    }();
    static const text::Regex spaces("\\s{2,}");
    // Lower case is used for the test only, since the posture patterns are case-sensitive. The
    // replacement works on the original image text and so preserves its capitals.
    std::string combined = text::to_lower(Readers::_join_prompt({image, action}));
    std::string result = text_of(image);
    for (const auto& noun : nouns) {
        if (noun.posture_first.contains_in(combined) || noun.place_first.contains_in(combined)) {
            result = noun.empty_before.sub(result, "$1");
        }
    }
    return text::trim(spaces.sub(result, " "));
}

// Replaces known style words, then drops the parts that still contain Chinese and repeated ones.
// From 电影感，暖色调，三维，3D it makes "cinematic, 3D": the second part is not in the table, and the last
// two become the same word. The result may be empty, and the timeline then relies on the camera
// style alone for its look line.
std::string EnglishPrompt::_h3_en_style_text(const Json& style) {
    static const std::vector<std::pair<std::string, std::string>> words = {
        {"写实光影", "realistic cinematic lighting"},
        {"电影感", "cinematic"},
        {"二维动漫", "2D animation"},
        {"日系动漫", "Japanese animation"},
        {"彩铅", "colored-pencil illustration"},
        {"水彩", "watercolor illustration"},
        {"国风", "Chinese-inspired visual style"},
        {"赛博朋克", "cyberpunk"},
        {"低多边形", "low-poly 3D"},
        {"三维", "3D"},
        {"真实", "realistic"}};
    static const text::Regex separators("[,;]+");
    std::string s = text_of(style);
    for (const auto& [chinese, english] : words) {
        s = text::replace_all(s, chinese, english);
    }
    // Chinese punctuation is turned into ASCII first because the split below knows only the comma
    // and the semicolon in that form.
    s = text::replace_all(s, "，", ", ");
    s = text::replace_all(s, "；", "; ");
    std::vector<std::string> parts;
    for (const auto& piece : separators.split(s)) {
        std::string part = text::trim(piece);
        if (!part.empty() && !has_chinese(part) &&
            std::find(parts.begin(), parts.end(), part) == parts.end()) {
            parts.push_back(std::move(part));
        }
    }
    return text::join(parts, ", ");
}

// Puts the fixed bans and the silent tail first, then adds the unit's own constraints on the same
// line. These are printed as written, without translation or shortening.
std::vector<std::string> EnglishPrompt::_compile_h3_en_negatives(const Json& unit) {
    long long duration = duration_of(unit, H3_EN_DEFAULT_DURATION);
    std::string line =
        fmt::format("No on-screen captions, lyrics, watermarks, extra faces, identity swap, studio flat "
                    "light, extra cuts, BGM. No speech from {}{}{}s.",
                    seconds_text(tail_start(duration)), EN_DASH, duration);
    std::vector<std::string> constraints;
    // Skips empty texts and exact repeats and keeps the order of first appearance, so "no rain",
    // "no crowd", "no rain" adds "no rain; no crowd".
    auto add = [&](const Json& value) {
        std::string rule = text_of(value);
        if (!rule.empty() && std::find(constraints.begin(), constraints.end(), rule) == constraints.end()) {
            constraints.push_back(std::move(rule));
        }
    };
    const Json& negatives = member(unit, "negative_constraints");
    // The constraints may be a list or a single string; a value of another type, or none, adds
    // nothing.
    if (negatives.is_array()) {
        for (const auto& value : negatives) {
            add(value);
        }
    } else if (negatives.is_string()) {
        add(negatives);
    }
    if (!constraints.empty()) {
        line += "; " + text::join(constraints, "; ");
    }
    return {"", "Negatives", line};
}

} // namespace zorvan::storyboard
