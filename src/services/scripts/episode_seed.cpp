// The episode seed (the frozen writing contract of one episode) and the compiler that turns a creative
// answer's director report into the saved script shape.

#include "services/scripts/episode_seed.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/scripts/script_answer_reader.h"
#include "services/scripts/script_checks.h"
#include "services/scripts/script_text_rules.h"

#include <algorithm>
#include <fmt/format.h>

namespace zorvan {

using script_rules::append_unique;
using script_rules::contains;
using script_rules::member;
using script_rules::number_of;
using script_rules::round_half_even;
using script_rules::stripped;
using script_rules::text_form;

namespace {

// The rounding is done before the cast, so the cast only changes the type: 108.8 gives 109, not
// 108.
int rounded(double x) {
    return static_cast<int>(round_half_even(x));
}

// Numbers and booleans are never empty here, so 0 and false count as real values, and so does a
// string of blanks, because nothing is trimmed.
bool is_empty_like(const Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           ((v.is_array() || v.is_object()) && v.empty());
}

// Distinct trimmed non-empty texts of the given values, first-seen order.
void gather_texts(std::vector<std::string>& out, const Json& list) {
    // Anything but a list adds nothing and leaves the texts already gathered in place, so callers
    // can chain several optional sources into one vector.
    if (!list.is_array()) {
        return;
    }
    for (const auto& item : list) {
        std::string t = stripped(item);
        if (!t.empty()) {
            append_unique(out, t);
        }
    }
}

// The winner is returned trimmed, and an empty string means that no candidate had any text. Order
// is priority.
std::string first_non_blank(std::initializer_list<std::string> candidates) {
    for (const auto& c : candidates) {
        std::string t = text::trim(c);
        if (!t.empty()) {
            return t;
        }
    }
    return "";
}

// Keys that build copies from the capacity profile into the seed's capacity_basis. source_chars
// also decides there which way the spoken length is worked out.
constexpr const char* CAPACITY_BASIS_KEYS[] = {"source_chars",         "dialogue_chars",
                                               "narrative_chars",      "action_beats",
                                               "transition_cost",      "performance_seconds_nominal",
                                               "spoken_chars_nominal", "source_hash"};

// Keys that build copies from the adaptation blueprint into the series contract, leaving out those
// with empty values.
constexpr const char* SERIES_CONTRACT_KEYS[] = {"authority_manifest",
                                                "story_premise",
                                                "genre_tone",
                                                "compression_strategy",
                                                "customer_instruction_contract",
                                                "character_adaptation_plan",
                                                "foreshadowing_migration",
                                                "series_dramatic_contract"};

// Speakers that never join a roster.
const std::vector<std::string> NON_CHARACTER_SPEAKERS = {"旁白", "系统", "画外音", "广播",
                                                         "录音", "电话", "短信"};
// Placeholder entries meaning that nobody is on set. _repair_rosters removes them once it has
// changed a roster, since they would contradict the real names beside them.
const std::vector<std::string> NO_CHARACTER_MARKERS = {"无人物", "无固定人物", "NONE"};
// Words that put a named person behind a medium rather than on set.
const std::vector<std::string> MEDIUM_WORDS = {"电话", "听筒", "手机", "屏幕",     "头像", "QQ",
                                               "微信", "短信", "消息", "对话框",   "信件", "来信",
                                               "录音", "广播", "画外", "视频通话", "语音", "声音"};

// A name mentioned in an ACTION line with no medium word within 18 characters of its first mention.
bool visibly_present(const std::string& content, const std::string& name) {
    // Both texts are widened to one element per code point, so the 18 on each side counts
    // characters. In UTF-8 bytes a Chinese character takes three, and a cut could land inside one.
    const std::u32string c = text::to_u32(content);
    const std::u32string n = text::to_u32(name);
    const std::size_t at = c.find(n);
    // Searching for an empty name succeeds at position 0, so the name has to be tested as well as
    // the search result.
    if (n.empty() || at == std::u32string::npos) {
        return false;
    }
    // The positions are unsigned, so the subtraction is guarded against wrapping for a name near
    // the start. With a two-character name at 5, the window starts at 0 and spans 5 + 2 + 18 = 25
    // characters; substr shortens it if the text ends sooner.
    const std::size_t from = at >= 18 ? at - 18 : 0;
    const std::string window = text::to_utf8(c.substr(from, at - from + n.size() + 18));
    return std::none_of(MEDIUM_WORDS.begin(), MEDIUM_WORDS.end(),
                        [&](const std::string& w) { return text::contains(window, w); });
}

// The first key with a non-null value decides. If that value is not a list, the scene counts as
// having no lines and later keys are not tried. The result refers into the scene itself or to a
// static empty list, so it must not outlive the scene.
const Json& scene_lines(const Json& scene) {
    static const Json none = Json::array();
    for (const char* key : {"beats", "script_lines", "lines", "content"}) {
        const Json& v = member(scene, key);
        if (!v.is_null()) {
            return v.is_array() ? v : none;
        }
    }
    return none;
}

// Trimmed and upper-cased, so that "dialogue" or " Action " matches the upper-case constants used
// in _repair_rosters.
std::string line_type(const Json& line) {
    return text::to_upper(
        stripped(ScriptAnswerReader::_first_value(line, {"type", "beat_type", "kind"}, "")));
}

std::string line_speaker(const Json& line) {
    return stripped(ScriptAnswerReader::_first_value(line, {"speaker", "character", "role"}, ""));
}

std::string line_content(const Json& line) {
    return text_form(
        ScriptAnswerReader::_first_value(line, {"content", "text", "line", "dialogue", "action"}, ""));
}

} // namespace

// ---- EpisodeSeedBuilder ----------------------------------------------------------------------------

Json EpisodeSeedBuilder::_normalize_beats(const Json& beat_sheet) {
    // Treatments that make a beat optional when the sheet does not state its coverage itself.
    static const std::vector<std::string> dropped = {"DROP", "OMIT", "DELETE", "REMOVE"};
    Json beats = Json::array();
    if (!beat_sheet.is_array()) {
        return beats;
    }
    for (const auto& entry : beat_sheet) {
        if (!entry.is_object()) {
            continue;
        }
        // Numbering counts the entries kept so far, not the place in the sheet. For an object, a
        // string and an object, the two kept beats get 1 and 2, without a gap.
        const int position = static_cast<int>(beats.size()) + 1;
        Json beat = entry;
        std::string id = stripped(member(entry, "beat_id"));
        std::string coverage = stripped(member(entry, "coverage_requirement"));
        // An explicit requirement wins over the treatment. Without one, a beat is required unless
        // its treatment is one of the dropped words, so a beat with no treatment at all is
        // required.
        if (coverage.empty()) {
            coverage = contains(dropped, text::to_upper(stripped(member(entry, "adaptation_treatment"))))
                           ? "OPTIONAL"
                           : "REQUIRED";
        }
        beat["beat_no"] = position;
        // A given id is kept in trimmed form; otherwise it comes from the position, so the third
        // kept beat becomes B03. The director report's coverage entries are matched to beats by
        // this id.
        beat["beat_id"] = id.empty() ? fmt::format("B{:02d}", position) : id;
        // Upper case matters because _compile_self_check compares with "REQUIRED" exactly.
        beat["coverage_requirement"] = text::to_upper(coverage);
        beats.push_back(std::move(beat));
    }
    return beats;
}

std::vector<std::string> EpisodeSeedBuilder::_source_evidence(const Json& beats,
                                                              const std::string& source_text) {
    std::vector<std::string> anchors;
    for (const auto& beat : beats) {
        std::string anchor = stripped(member(beat, "source_anchor"));
        // An anchor that does not occur word for word in the source is dropped, so the anchors
        // returned are real quotations.
        if (!anchor.empty() && text::contains(source_text, anchor)) {
            append_unique(anchors, anchor);
        }
    }
    if (!anchors.empty()) {
        // Anchors were collected in beat order, so the cut keeps those of the earliest beats.
        anchors.resize(std::min<std::size_t>(anchors.size(), 5));
        return anchors;
    }
    const std::vector<std::string> sentences = script_rules::split_sentences(source_text);
    std::vector<std::string> evidence;
    // Besides giving an empty result, this return protects the n - 1 below from wrapping when
    // there are no sentences.
    if (sentences.empty()) {
        return evidence;
    }
    const std::size_t n = sentences.size();
    // Samples the start, middle and end. Five sentences give positions 0, 2 and 4; two give 0, 1
    // and 1; one gives 0 three times. append_unique folds the repeats, so short sources yield
    // fewer samples.
    for (std::size_t position : {std::size_t{0}, n / 2, n - 1}) {
        append_unique(evidence, text::left(sentences[position], 100));
    }
    return evidence;
}

// The steps build on each other: beats are normalised first, evidence is drawn from their anchors,
// the hook and cliffhanger from both, and the outgoing state from the cliffhanger. The hash comes
// last.
EpisodeSeedV3 EpisodeSeedBuilder::build(const EpisodeSeedInputs& in) {
    EpisodeSeedV3 seed;
    const db::EpisodePlan& episode = in.episode;
    const std::string source = text::trim(in.source_text);
    const Json& notes = in.planning_notes;

    seed.episode_index = episode.episode_index;
    seed.episode_title = text::trim(episode.episode_title);
    seed.source_ranges = {
        fmt::format("CH{}-CH{}", episode.source_start_chapter_index, episode.source_end_chapter_index)};

    seed.dramatic_beats = _normalize_beats(in.beat_sheet);
    const Json& beats = seed.dramatic_beats;
    seed.source_evidence = _source_evidence(beats, source);
    // Picks the text that stands for a beat: its source anchor, then its event, then the fallback
    // evidence. Unlike _source_evidence, it does not require the anchor to occur in the source.
    auto anchor_of = [&](const Json& beat, const std::string& evidence) {
        return first_non_blank(
            {stripped(member(beat, "source_anchor")), stripped(member(beat, "event")), evidence});
    };
    if (!beats.empty()) {
        seed.opening_hook =
            anchor_of(beats.front(), seed.source_evidence.empty() ? "" : seed.source_evidence.front());
        seed.ending_cliffhanger =
            anchor_of(beats.back(), seed.source_evidence.empty() ? "" : seed.source_evidence.back());
    } else {
        seed.opening_hook = seed.source_evidence.empty() ? "" : text::trim(seed.source_evidence.front());
        seed.ending_cliffhanger = seed.source_evidence.empty() ? "" : text::trim(seed.source_evidence.back());
    }

    // Events listed in the planning notes come first, followed by those of beats flagged
    // must_keep. An event named in both places is kept once, at its earlier position.
    gather_texts(seed.must_keep_events, member(notes, "must_keep_events"));
    for (const auto& beat : beats) {
        if (!py::is_falsy(member(beat, "must_keep"))) {
            std::string event = stripped(member(beat, "event"));
            if (!event.empty()) {
                append_unique(seed.must_keep_events, event);
            }
        }
    }
    // Deferred events share the list with forbidden ones, so this episode's script must leave out
    // both kinds.
    gather_texts(seed.forbidden_events, member(notes, "forbidden_events"));
    gather_texts(seed.forbidden_events, member(notes, "deferred_events"));

    // The previous episode's ledger becomes the opening state. Anything but an object, such as the
    // null of a first episode, becomes an empty object.
    seed.state_in = in.previous_ledger.is_object() ? in.previous_ledger : Json::object();
    seed.required_state_out = Json{{"ending_cliffhanger", seed.ending_cliffhanger}};

    const Json& capacity_value = member(notes, "capacity_profile");
    const Json capacity = capacity_value.is_object() ? capacity_value : Json::object();
    // A non-zero source_chars marks the profile as usable and selects the detailed spoken-length
    // calculation below. Otherwise only the duration limits are used.
    const bool has_capacity = number_of(member(capacity, "source_chars")) != 0.0;

    // Durations and the preferred band around the target.
    const int t = std::max(1, in.target_seconds);
    const int dmin = std::max(1, in.duration_min_seconds);
    const int dmax = std::max(dmin, in.duration_max_seconds);
    // The band reaches 15 percent to each side, but at least 5 seconds. A target of 60 gives a
    // margin of 9 and a band of 51 to 69, and a target of 20 gets 5 instead of 3. The hard limits
    // then trim the band.
    const int margin = std::max(5, rounded(0.15 * t));
    int preferred_min = std::max(dmin, t - margin);
    int preferred_max = std::min(dmax, t + margin);
    // The band turns inside out when the target lies beyond a hard limit by more than the margin.
    // With target 100 and limits 40 to 60 it would run from 85 to 60, so both ends become the
    // nearest allowed value, 60.
    if (preferred_min > preferred_max) {
        preferred_min = preferred_max = std::clamp(t, dmin, dmax);
    }
    seed.target_seconds = t;
    seed.duration_min_seconds = dmin;
    seed.duration_max_seconds = dmax;
    seed.preferred_duration_min_seconds = preferred_min;
    seed.preferred_duration_max_seconds = preferred_max;

    const double action_beats = number_of(member(capacity, "action_beats"));
    const double transition_cost = number_of(member(capacity, "transition_cost"));
    // About 0.95 seconds per action beat with a floor of 3, capped at half the target. For a
    // target of 60 and 20 beats this is 19. The cap is applied last, so it beats the floor on very
    // short targets.
    const int action = std::min(rounded(0.5 * t), std::max(3, rounded(0.95 * action_beats)));
    // 1.4 seconds per unit of transition cost, capped at a fifth of the target: a cost of 5 in a
    // 60-second episode gives 7, below the cap of 12.
    const int transition = std::min(rounded(0.2 * t), rounded(1.4 * transition_cost));
    seed.action_seconds_target = action;
    seed.transition_seconds_target = transition;

    if (has_capacity) {
        // The seconds left after action and transitions, at least 8, are filled at 3.2 characters
        // each. With 60 - 19 - 7 = 34 seconds the ceiling is 108.8, rounded to 109.
        const int ceiling = std::max(20, rounded(3.2 * std::max(8, t - action - transition)));
        // The nominal length is held between 55 percent of the ceiling and the ceiling itself.
        // With a ceiling of 109, a nominal 80 stays 80, 200 becomes 109 and 10 becomes 60.
        const int target =
            std::min(ceiling, std::max(rounded(0.55 * ceiling),
                                       rounded(number_of(member(capacity, "spoken_chars_nominal")))));
        const int minimum = std::max(20, rounded(0.68 * target));
        // The upper limit may pass the ceiling by a tenth, yet stays at least 12 above the minimum
        // so that the range never closes. For a target of 80 and a ceiling of 109 the minimum is
        // 54 and the maximum is min(120, 108) = 108.
        const int maximum = std::max(minimum + 12, std::min(rounded(1.1 * ceiling), rounded(1.35 * target)));
        seed.spoken_chars_min = minimum;
        seed.spoken_chars_target = target;
        seed.spoken_chars_max = maximum;
    } else {
        // Without a profile the range follows the duration limits alone, using a slow rate for the
        // shortest episode and a fast one for the longest. Limits of 50 and 70 seconds give 110 to
        // 224, with the midpoint 167 as target.
        const int minimum = std::max(40, rounded(2.2 * dmin));
        const int maximum = std::max(minimum + 20, rounded(3.2 * dmax));
        seed.spoken_chars_min = minimum;
        seed.spoken_chars_max = maximum;
        seed.spoken_chars_target = rounded((minimum + maximum) / 2.0);
    }

    // Compares the nominal performance time with the target: 90 seconds against 60 is 1.5 and
    // HIGH, 40 against 60 is about 0.67 and LOW. Exactly 1.25 or 0.72 is still MEDIUM.
    const double load = number_of(member(capacity, "performance_seconds_nominal")) / std::max(1, t);
    seed.performance_load = load > 1.25 ? "HIGH" : (load < 0.72 ? "LOW" : "MEDIUM");

    seed.recommended_scene_count_min = 1;
    // The larger of one scene per 25 seconds and one more than the transition cost, kept between 2
    // and 8. A 60-second target with a cost of 5 gives max(2, 2, 6) = 6. The cast drops any
    // fraction of the cost.
    seed.recommended_scene_count_max =
        std::min(8, std::max({2, rounded(t / 25.0), static_cast<int>(transition_cost) + 1}));

    for (const char* key : CAPACITY_BASIS_KEYS) {
        auto it = capacity.find(key);
        // Narrower than is_empty_like: only null and the empty string are left out, while a zero
        // or an empty list is copied as it stands.
        if (it != capacity.end() && !it->is_null() &&
            !(it->is_string() && it->get_ref<const std::string&>().empty())) {
            seed.capacity_basis[key] = *it;
        }
    }
    for (const char* key : SERIES_CONTRACT_KEYS) {
        const Json& value = member(in.adaptation_blueprint, key);
        if (!is_empty_like(value)) {
            seed.series_adaptation_contract[key] = value;
        }
    }

    // compute_hash can reflect only what the seed holds when it is called, so a field added to
    // build has to be set above this line.
    seed.seed_hash = seed.compute_hash();
    return seed;
}

// ---- CreativeScriptCompiler ------------------------------------------------------------------------

std::vector<std::string> CreativeScriptCompiler::_string_list(const Json& value) {
    std::vector<std::string> out;
    gather_texts(out, value);
    return out;
}

// Works through each scene's lines in order and collects who is on set and who is only heard.
// On-set names come from dialogue speakers and from allowed characters seen in action lines.
// Scenes are edited in place, and the count returned later decides whether complete adds its note.
int CreativeScriptCompiler::_repair_rosters(Json& scenes, const EpisodeSeedV3& seed) {
    int changed_scenes = 0;
    if (!scenes.is_array()) {
        return 0;
    }
    for (auto& scene : scenes) {
        if (!scene.is_object()) {
            continue;
        }
        // This refers into the scene, so the lines are read to the end before the scene is written
        // to below.
        const Json& lines = scene_lines(scene);
        std::vector<std::string> characters = _string_list(member(scene, "characters"));
        std::vector<std::string> offscreen = _string_list(member(scene, "offscreen_characters"));
        const bool has_dialogue = std::any_of(lines.begin(), lines.end(), [](const Json& line) {
            return line.is_object() && line_type(line) == "DIALOGUE";
        });
        // A scene with dialogue but no roster is passed over entirely: no names are derived, no
        // default fields are added and it is not counted.
        if (characters.empty() && has_dialogue) {
            continue;
        }
        // The copy is taken after trimming and removing repeats, so tidying alone does not count
        // as a change.
        const std::vector<std::string> before = characters;
        for (const auto& line : lines) {
            if (!line.is_object()) {
                continue;
            }
            const std::string type = line_type(line);
            const std::string speaker = line_speaker(line);
            // The remote check applies to any line type and comes first, so a remote speaker
            // leaves the roster even if the answer had listed it, and never reaches the dialogue
            // branch.
            if (ScriptAnswerReader::_is_remote_character_label(speaker)) {
                characters.erase(std::remove(characters.begin(), characters.end(), speaker),
                                 characters.end());
                append_unique(offscreen, speaker);
            } else if (type == "DIALOGUE" && !speaker.empty() && !contains(NON_CHARACTER_SPEAKERS, speaker)) {
                append_unique(characters, speaker);
            }
            if (type == "ACTION") {
                const std::string content = line_content(line);
                for (const auto& name : seed.allowed_characters) {
                    if (!contains(characters, name) && visibly_present(content, name)) {
                        characters.push_back(name);
                    }
                }
            }
        }
        const bool changed = characters != before;
        if (changed) {
            // Placeholders go only when the roster changed. A list holding just "无人物" stays as it
            // is, but once a visible character joins it, only that character remains.
            std::erase_if(characters, [](const std::string& n) { return contains(NO_CHARACTER_MARKERS, n); });
            ++changed_scenes;
        }
        // A scene that had no roster list and gained nobody stays without the field. An existing
        // list is rewritten in its trimmed form even when unchanged.
        if (member(scene, "characters").is_array() || changed) {
            scene["characters"] = characters;
        }
        scene["offscreen_characters"] = offscreen;
        if (!scene.contains("props")) {
            scene["props"] = Json::array();
        }
    }
    return changed_scenes;
}

// Merges two sources: the changes the report states outright, then those implied by the seed's
// beat treatments together with the realizations reported for them.
Json CreativeScriptCompiler::_compile_changes(const Json& report, const EpisodeSeedV3& seed) {
    static const std::vector<std::string> kept_as_is = {"保留", "戏剧化", "KEEP", "DRAMATIZE"};
    Json changes = Json::array();
    auto add = [&](Json change) {
        // Compares whole objects, so two changes count as the same only if type, source,
        // adaptation and reason all agree.
        if (std::find(changes.begin(), changes.end(), change) == changes.end()) {
            changes.push_back(std::move(change));
        }
    };
    const Json& reported = member(report, "adaptation_changes");
    if (reported.is_array()) {
        for (const auto& entry : reported) {
            if (!entry.is_object()) {
                continue;
            }
            std::string type = stripped(member(entry, "type"));
            Json change = Json{{"type", type.empty() ? "改编" : type},
                               {"source", stripped(member(entry, "source"))},
                               {"adaptation", stripped(member(entry, "adaptation"))},
                               {"reason", stripped(member(entry, "reason"))}};
            // The type already has a default, so in effect an entry is dropped when its source,
            // adaptation or reason is blank. Taking string references works because the four
            // values were built as strings just above.
            bool complete = std::all_of(change.begin(), change.end(), [](const Json& v) {
                return !v.get_ref<const std::string&>().empty();
            });
            if (complete) {
                add(std::move(change));
            }
        }
    }
    std::map<std::string, std::string> realization;
    const Json& coverage = member(report, "beat_coverage");
    if (coverage.is_array()) {
        for (const auto& entry : coverage) {
            if (entry.is_object()) {
                // Assignment overwrites, so if a beat id is reported twice the later realization
                // counts, even a blank one.
                realization[stripped(member(entry, "beat_id"))] = stripped(member(entry, "realization"));
            }
        }
    }
    for (const auto& beat : seed.dramatic_beats) {
        const std::string treatment = stripped(member(beat, "adaptation_treatment"));
        // The raw form matches the Chinese words, and the upper-cased form lets "keep" or
        // "Dramatize" match too. Beats kept as they are record no change.
        if (treatment.empty() || contains(kept_as_is, treatment) ||
            contains(kept_as_is, text::to_upper(treatment))) {
            continue;
        }
        const std::string source =
            first_non_blank({stripped(member(beat, "source_anchor")), stripped(member(beat, "event"))});
        auto it = realization.find(stripped(member(beat, "beat_id")));
        const std::string adaptation = it == realization.end() ? "" : it->second;
        // A planned treatment alone is not recorded: the report must say how the beat was
        // realized, and the beat must have an anchor or event to name as source.
        if (source.empty() || adaptation.empty()) {
            continue;
        }
        const std::string instruction = stripped(member(beat, "adaptation_instruction"));
        add(Json{{"type", treatment},
                 {"source", source},
                 {"adaptation", adaptation},
                 {"reason", instruction.empty() ? "按第4步确认的改编节拍转换为可表演内容" : instruction}});
    }
    return changes;
}

Json CreativeScriptCompiler::_compile_ledger(const Json& scenes, const Json& previous_ledger,
                                             const std::string& ending, const Json& state_out,
                                             const EpisodeSeedV3& seed) {
    // Finds the last entry that is an object, so a malformed trailing entry does not hide the
    // scene that really closes the episode.
    const Json* last = nullptr;
    if (scenes.is_array()) {
        for (const auto& scene : scenes) {
            if (scene.is_object()) {
                last = &scene;
            }
        }
    }
    const Json& last_scene = last ? *last : Json::object();
    const std::string location = first_non_blank(
        {stripped(member(last_scene, "location")), stripped(member(previous_ledger, "location"))});
    const std::string time =
        first_non_blank({stripped(member(last_scene, "time")), stripped(member(previous_ledger, "time"))});
    const std::vector<std::string> last_characters = _string_list(member(last_scene, "characters"));

    // Previous entries come first and the outgoing state's new ones follow, without repeats.
    // Nothing is removed here, so ledger lists only grow from episode to episode.
    auto merged = [&](const char* key) {
        std::vector<std::string> out = _string_list(member(previous_ledger, key));
        gather_texts(out, member(state_out, key));
        return out;
    };
    std::vector<std::string> character_states = merged("character_states");
    // Adds one closing sentence for each character of the last scene. The location may be the
    // previous ledger's if that scene names none; with neither, no sentence is written.
    if (!location.empty()) {
        for (const auto& name : last_characters) {
            append_unique(character_states, name + "：本集结束时位于" + location);
        }
    }
    std::vector<std::string> props = merged("props");
    if (!seed.known_props.empty()) {
        // The scenes are searched as one serialised text, so a known prop counts wherever it is
        // mentioned, be it in a line, a description or a props list.
        const std::string scenes_text = json_text::dumps(scenes, json_text::Profile::plain);
        for (const auto& prop : seed.known_props) {
            if (!prop.empty() && text::contains(scenes_text, prop)) {
                append_unique(props, prop);
            }
        }
    }
    std::vector<std::string> foreshadowing = merged("foreshadowing");
    // The episode's closing hook is carried on as an open thread, so it reaches the next episode
    // through the ledger.
    const std::string hook = text::trim(ending);
    if (!hook.empty()) {
        append_unique(foreshadowing, hook);
    }
    return Json{{"time", time},
                {"location", location},
                {"character_states", character_states},
                {"abilities", merged("abilities")},
                {"props", props},
                {"foreshadowing", foreshadowing}};
}

Json CreativeScriptCompiler::_compile_self_check(const Json& report, const EpisodeSeedV3& seed,
                                                 const Json& scenes, const std::string& source_text) {
    std::vector<std::string> issues;

    // Starts with the ids of the required beats and strikes out those the report places in a
    // scene; what is left is reported. The set keeps the ids sorted, which gives the message a
    // stable order.
    std::set<std::string> expected;
    for (const auto& beat : seed.dramatic_beats) {
        std::string requirement = stripped(member(beat, "coverage_requirement"));
        if ((requirement.empty() ? "REQUIRED" : requirement) == "REQUIRED") {
            expected.insert(stripped(member(beat, "beat_id")));
        }
    }
    // Counted as at least one, so a reported scene number of 1 is accepted even when there are no
    // scenes.
    const long long scene_count =
        std::max<long long>(1, scenes.is_array() ? static_cast<long long>(scenes.size()) : 0);
    const Json& coverage = member(report, "beat_coverage");
    if (coverage.is_array()) {
        for (const auto& entry : coverage) {
            if (!entry.is_object() || stripped(member(entry, "realization")).empty()) {
                continue;
            }
            // An unreadable scene number becomes 0 and fails the range test. With three scenes,
            // number 3 clears its beat and number 4 does not.
            const long long scene_no = py::read_int(member(entry, "scene_no")).value_or(0);
            if (scene_no >= 1 && scene_no <= scene_count) {
                expected.erase(stripped(member(entry, "beat_id")));
            }
        }
    }
    if (!expected.empty()) {
        issues.push_back("导演核验报告未标注第4步节拍" +
                         text::join({expected.begin(), expected.end()}, "、") +
                         "的落地场景；请核对剧本正文，不据此直接判定剧情缺失。");
    }

    int tested = 0;
    int traced = 0;
    const bool have_source = !text::is_blank(source_text);
    const Json& facts = member(report, "fact_checks");
    if (facts.is_array()) {
        for (const auto& fact : facts) {
            if (!fact.is_object()) {
                continue;
            }
            const std::string evidence = stripped(member(fact, "source_evidence"));
            if (!evidence.empty() && have_source) {
                ++tested;
                // A fact whose evidence cannot be traced ends here, so its verdict is not read
                // either. A fact without evidence, or one checked against a blank source, skips
                // this block and still has its verdict examined.
                if (!ScriptChecks::_is_traceable_evidence(evidence, source_text)) {
                    continue;
                }
                ++traced;
                const std::string subject = stripped(member(fact, "subject"));
                if (contains(seed.allowed_characters, subject)) {
                    const bool names_subject = text::contains(evidence, subject);
                    const bool names_other =
                        std::any_of(seed.allowed_characters.begin(), seed.allowed_characters.end(),
                                    [&](const std::string& n) {
                                        return n != subject && !n.empty() && text::contains(evidence, n);
                                    });
                    // Raised only if the quotation names another allowed character and not the
                    // subject. A quotation naming both, or nobody, passes.
                    if (names_other && !names_subject) {
                        append_unique(issues, "人物事实归属冲突：报告把事实归给“" + subject +
                                                  "”，但所引原文证据明确指向其他人物。");
                    }
                }
            }
            if (text::to_upper(stripped(member(fact, "verdict"))) == "CONFLICT") {
                const std::string claim = stripped(member(fact, "claim"));
                append_unique(issues, "原文事实冲突：" + (claim.empty() ? std::string("该事实") : claim));
            }
        }
    }
    // One traced quotation is enough to avoid this issue; it appears only when at least one was
    // tested and all of them failed.
    if (tested > 0 && traced == 0) {
        append_unique(issues, "原文事实证据无法在本集授权原文中追溯。");
    }
    issues = script_rules::unique(issues);
    // There is no middle level: a single issue of any kind makes the result RED and adds the
    // question to the user.
    return Json{{"risk_level", issues.empty() ? "GREEN" : "RED"},
                {"issues", issues},
                {"auto_fixes", Json::array()},
                {"decision_question",
                 issues.empty() ? "" : "本集存在关键节拍遗漏或事实归属冲突，是否定向修正本集？"}};
}

// Rosters are repaired before anything else is derived, so the ledger's closing characters come
// from the corrected last scene. The rest depends on the report: with one, the four derived fields
// are rebuilt from it; without one, only absent fields are filled.
Json CreativeScriptCompiler::complete(const Json& result, const EpisodeSeedV3& seed,
                                      const Json& previous_ledger, const std::string& source_text) {
    if (!result.is_object()) {
        throw ValueError("剧本生成结果不是JSON对象。");
    }
    Json out = result;
    Json report;
    // The report is working material and is removed from the output even when it is ill-typed. It
    // is copied out first because erasing ends the iterator; an ill-typed one leaves report null
    // and leads to the branch without a report.
    if (auto it = out.find("director_report"); it != out.end()) {
        if (it->is_object()) {
            report = *it;
        }
        out.erase(it);
    }
    int reconciled_action_scenes = 0;
    if (auto it = out.find("scenes"); it != out.end() && it->is_array()) {
        reconciled_action_scenes = _repair_rosters(*it, seed);
    }
    // Mixing an element with a temporary makes this a copy, so the later writes to out cannot
    // disturb it. It has to come after the roster repair to contain its results.
    const Json& scenes = member(out, "scenes").is_array() ? out["scenes"] : Json::array();
    const std::string ending = text_form(member(out, "ending_cliffhanger"));

    if (!report.is_object()) {
        // Tests for presence, not content, so a field the answer supplied is kept even if it is
        // null or empty.
        if (!out.contains("source_evidence")) {
            out["source_evidence"] = seed.source_evidence;
        }
        if (!out.contains("adaptation_changes")) {
            out["adaptation_changes"] = Json::array();
        }
        if (!out.contains("continuity_ledger")) {
            out["continuity_ledger"] = _compile_ledger(scenes, previous_ledger, ending, Json::object(), seed);
        }
        if (!out.contains("self_check")) {
            out["self_check"] = Json{{"risk_level", "GREEN"},
                                     {"issues", Json::array()},
                                     {"auto_fixes", Json::array()},
                                     {"decision_question", ""}};
        }
    } else {
        std::vector<std::string> evidence;
        const Json& facts = member(report, "fact_checks");
        if (facts.is_array()) {
            for (const auto& fact : facts) {
                if (fact.is_object()) {
                    std::string t = stripped(member(fact, "source_evidence"));
                    if (!t.empty()) {
                        append_unique(evidence, t);
                    }
                }
            }
        }
        if (evidence.size() > 5) {
            evidence.resize(5);
        }
        // The report's quotations, at most the first five, replace whatever the answer held here.
        // The seed's evidence steps in only when the report quotes nothing.
        out["source_evidence"] = evidence.empty() ? seed.source_evidence : evidence;
        out["adaptation_changes"] = _compile_changes(report, seed);
        out["continuity_ledger"] =
            _compile_ledger(scenes, previous_ledger, ending, member(report, "state_out"), seed);
        out["self_check"] = _compile_self_check(report, seed, scenes, source_text);
    }

    if (reconciled_action_scenes > 0) {
        Json& check = out["self_check"];
        // Without a report, self_check may be whatever the answer supplied. If it is not an
        // object, it is left alone and no note is added.
        if (check.is_object()) {
            const std::string note = fmt::format(ROSTER_NOTE, reconciled_action_scenes);
            // Indexing creates a null entry when auto_fixes is absent, so both that and a non-list
            // value are turned into a list before the note is appended.
            Json& fixes = check["auto_fixes"];
            if (!fixes.is_array()) {
                fixes = ScriptAnswerReader::_string_list(fixes);
            }
            fixes.push_back(note);
        }
    }
    return out;
}

} // namespace zorvan
