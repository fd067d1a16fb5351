/*
 * Moves voice descriptions out of segment audio text into one stored identity per speaker name,
 * and prints those identities as a prompt section. Text is cut into identity and speech, cleaned
 * of marker and name, then tested for real voice wording; collecting, binding and printing reuse
 * that same path. When binding, a unit's own clauses outrank locks from earlier units, then
 * existing assets, then other locks stored on the unit, and last the value on a binding. Binding
 * must collect the clauses before it strips them from the audio, and it records their names so
 * that a repeated pass ranks them the same way.
 */
#include "services/storyboard/prompts/voice_locks.h"

#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/unit_request_rules.h"
#include "services/storyboard/records/readers.h"

#include <algorithm>
#include <optional>

namespace zorvan::storyboard {

namespace {

// Peeled off identities and leftover speech, so that a cut through "低沉。" stores "低沉" and the exact
// comparisons further down do not miss because of a closing mark.
constexpr std::string_view IDENTITY_EDGE = "。；;，,";
// Leaves out 。, unlike the identity set, so a clause that stays in the audio keeps its full stop.
constexpr std::string_view CLAUSE_EDGE = "，,;；";
// A speaker written without a given name: 旁白 or a short run of name characters.
constexpr std::string_view ANY_SPEAKER = "旁白|[\\x{4E00}-\\x{9FFF}A-Za-z0-9·]{1,12}";

bool is_character(const Json& binding) {
    return text::to_upper(trimmed(member(binding, "asset_type"))) == "CHARACTER";
}

// Gate for binding and printing. The functions that collect or list locks do not test it, so they
// also read units of other modes.
bool is_lens_unit(const Json& unit) {
    return UnitRequestRules::_is_lens_enhanced(Readers::_as_text(member(unit, "rule_pack_id")));
}

// Where a lock body stops describing the voice and starts carrying speech or sound, for a speaker
// written without a given name.
std::string speech_start_pattern(std::string_view speaker) {
    // The group keeps the alternation inside ANY_SPEAKER from splitting the whole pattern: without
    // it, a bare 旁白 would already count as the start of speech.
    std::string who = "(?:" + std::string(speaker) + ")";
    // The run before 说 or 道 cannot cross ， or 。, so a speech verb in a later sentence does not
    // pull the cut forward. A sentence break before the speaker belongs to the match, which places
    // the cut in front of it: "低沉沙哑。林远说：快走" is cut at 。.
    return "(?:[。；;]\\s*)?" + who + "在?[^，。]{0,16}[说道][:：]" + "|(?:[。；;]\\s*)?" + who +
           "\\s*[:：]\\s*[“「『\"]" + "|[“「『\"]" + "|伴随|同时有";
}

// The same cut for a given speaker name, found literally (no pattern is built from the name): the
// earliest of an opening quote, 伴随 or 同时有, and the name or 旁白 followed by a speech verb or a
// quoted line, together with a sentence break right before it.
std::optional<std::size_t> named_speech_start(std::string_view body, std::string_view name) {
    static const text::Regex others("[“「『\"]|伴随|同时有");
    // Tried on the text right after a speaker's name. A colon alone is not speech, it needs a
    // quote behind it; so "林远：低沉男声" is not cut at the name.
    static const text::Regex spoken("在?[^，。]{0,16}[说道][:：]|\\s*[:：]\\s*[“「『\"]");
    std::optional<std::size_t> best;
    if (auto m = others.search(body)) {
        best = m->groups[0].byte_start;
    }
    for (std::string_view who : {name, std::string_view("旁白")}) {
        // Occurrences at or beyond the best cut are not tried, since they could not move it
        // earlier. Callers pass a non-empty name.
        for (std::size_t at = body.find(who); at != std::string_view::npos && (!best || at < *best);
             at = body.find(who, at + 1)) {
            if (!spoken.match(body.substr(at + who.size()))) {
                continue;
            }
            // The break is looked for in code points because 。 and ； take several bytes in UTF-8;
            // the index is turned back into a byte offset afterwards. Blanks between the break and
            // the name are skipped.
            std::u32string before = text::to_u32(body.substr(0, at));
            std::size_t end = before.size();
            while (end > 0 && text::is_space(before[end - 1])) {
                --end;
            }
            bool broken =
                end > 0 && (before[end - 1] == U'。' || before[end - 1] == U'；' || before[end - 1] == U';');
            // For name 林远 in "低沉。林远说：走" the name starts at byte 9 and the break is code point 2,
            // so the cut becomes byte 6. The loop then stops, as later occurrences of this speaker
            // lie further right.
            best = broken ? text::byte_offset(body, end - 1) : at;
            break;
        }
    }
    return best;
}

// Removes the marker at the start together with one bar or colon, so "音色固定｜林远：低沉" becomes "林远：低沉"
// and the speaker's own colon survives for the name to be read. Text without a marker passes
// through.
std::string strip_lock_marker(std::string_view clause) {
    static const text::Regex marker("^(?:【角色音色固定】|音色固定)\\s*[｜|:：]?\\s*");
    return marker.sub(clause, "");
}

} // namespace

// ---- identities ---------------------------------------------------------------------------------

Json VoiceLocks::_workspace_voice_lock_sources(const Json& workspace, long long episode_index) {
    // Units come in workspace order, not sorted by number. That order matters, because a later
    // unit replaces an earlier lock of the same name when the result is used for inheritance.
    Json units = Json::array();
    const Json& episodes = member(workspace, "episodes");
    if (!episodes.is_array()) {
        return units;
    }
    for (const auto& episode : episodes) {
        if (!episode.is_object()) {
            continue;
        }
        // An unreadable episode number counts as 0 and so comes before episode 1. The requested
        // episode itself is left out.
        long long index = py::read_int(member(episode, "episode_index")).value_or(0);
        if (index >= episode_index) {
            continue;
        }
        const Json& listed = member(episode, "units");
        if (!listed.is_array()) {
            continue;
        }
        for (const auto& unit : listed) {
            if (unit.is_object()) {
                units.push_back(unit);
            }
        }
    }
    return units;
}

std::pair<std::string, std::string> VoiceLocks::_split_voice_identity_and_speech(const Json& value,
                                                                                 std::string_view name) {
    // Drops the carry-over instruction up to its 。 or the end of the line before cutting;
    // otherwise it would be stored as part of the voice.
    static const text::Regex carry_on("本集后续分镜必须沿用[^。\\n]*。?");
    static const text::Regex any_speaker(speech_start_pattern(ANY_SPEAKER));
    std::string body = text::trim(carry_on.sub(Readers::_description_text(value), ""));
    if (body.empty()) {
        return {"", ""};
    }
    std::optional<std::size_t> cut;
    // With no name, a short run of name characters before a speech verb can start the speech; with
    // a name, just that name or 旁白 can. The same body may therefore be cut at different places
    // depending on the argument.
    if (name.empty()) {
        if (auto m = any_speaker.search(body)) {
            cut = m->groups[0].byte_start;
        }
    } else {
        cut = named_speech_start(body, name);
    }
    // No speech found: the whole body is the identity.
    if (!cut) {
        return {text::strip_chars(body, IDENTITY_EDGE, true), ""};
    }
    // A cut at 0 gives an empty identity and hands the whole body back as speech, as with a body
    // that opens with a quote.
    std::size_t at = *cut;
    return {text::strip_chars(body.substr(0, at), IDENTITY_EDGE, true),
            text::strip_chars(body.substr(at), IDENTITY_EDGE, true)};
}

// Cuts speech off first, then removes the marker, then the name, since the name is at the front
// only once the marker is gone. With name 林远, "音色固定｜林远：低沉男声。林远说：走" becomes "音色固定｜林远：低沉男声", then
// "林远：低沉男声", then "低沉男声".
std::string VoiceLocks::_voice_lock_identity_text(const Json& value, std::string_view name) {
    std::string identity =
        Readers::_description_text(Json(_split_voice_identity_and_speech(value, name).first));
    identity = strip_lock_marker(identity);
    // The name goes only when a colon follows it, so a description that merely begins with the
    // same characters stays whole.
    if (!name.empty() && text::starts_with(identity, name)) {
        std::string rest = text::ltrim(std::string_view(identity).substr(name.size()));
        if (text::starts_with(rest, "：") || text::starts_with(rest, ":")) {
            // The two colons differ in byte length in UTF-8, hence the two offsets.
            identity = rest.substr(text::starts_with(rest, ":") ? 1 : std::string_view("：").size());
        }
    }
    return text::strip_chars(identity, IDENTITY_EDGE, true);
}

// Cleans the text again without a name, which applies the broader speaker pattern. "她轻声说：低沉"
// survives cleaning for 林远 but is cut to nothing here and rejected.
bool VoiceLocks::_is_voice_lock_result(const Json& value) {
    std::string identity = _voice_lock_identity_text(value);
    if (identity.empty()) {
        return false;
    }
    // These phrases disqualify a text wherever they occur in it.
    if (text::contains(identity, "按该角色稳定") || text::contains(identity, "有台词的角色各自锁一把")) {
        return false;
    }
    // These two must match in full, so a longer description that includes one can still pass. They
    // need their own test because both contain 声 and would satisfy the word list below.
    if (identity == "全单元保持同一把声音" || identity == "全单元使用同一把旁白声线，不随镜头改声") {
        return false;
    }
    // One hit is enough, even inside a longer word. A text such as "林远本人" has none and is no lock.
    static const std::vector<std::string_view> voice_words = {"声",   "音", "咬字", "语速", "清冷", "温润",
                                                              "沙哑", "厚", "薄",   "男",   "女"};
    return std::any_of(voice_words.begin(), voice_words.end(),
                       [&](std::string_view word) { return text::contains(identity, word); });
}

// ---- lock clauses in audio ----------------------------------------------------------------------

std::pair<std::vector<VoiceLock>, std::string> VoiceLocks::_split_voice_lock_from_audio(const Json& audio) {
    // Cuts on both semicolons and rejoins with the full-width one, so audio without locks is
    // normalised too. "雨声;音色固定｜林远：低沉男声；脚步声" gives the lock (林远, 低沉男声) and the rest "雨声；脚步声".
    static const text::Regex separators("[；;]");
    static const text::Regex named_body("^([\\x{4E00}-\\x{9FFF}A-Za-z0-9·]{1,12})\\s*[:：]\\s*(.*)$",
                                        text::Regex::DOTALL);
    std::vector<VoiceLock> locks;
    std::vector<std::string> remaining;
    for (const auto& piece : separators.split(Readers::_as_text(audio))) {
        std::string clause = text::strip_chars(piece, CLAUSE_EDGE, true);
        if (clause.empty()) {
            continue;
        }
        // The marker counts only at the head of a clause; elsewhere the clause stays in the audio
        // as it is.
        if (!text::starts_with(clause, "【角色音色固定】") && !text::starts_with(clause, "音色固定")) {
            remaining.push_back(std::move(clause));
            continue;
        }
        std::string body = strip_lock_marker(clause);
        // A bare marker yields no lock and is not put back into the audio.
        if (body.empty()) {
            continue;
        }
        // Without a "name：" prefix the name stays empty, which collecting later files under the
        // narrator.
        std::string name;
        std::string rest = body;
        if (auto m = named_body.match(body)) {
            name = m->str(1);
            rest = m->matched(2) ? m->str(2) : "";
        }
        // Speech or sound that runs on behind the identity returns to the audio: "低沉男声，伴随雨声" locks
        // "低沉男声" and leaves "伴随雨声". The identity is not validated here, so template wording also
        // leaves the audio and is rejected by the callers.
        auto [identity, leftover] = _split_voice_identity_and_speech(Json(rest), name);
        if (!identity.empty()) {
            locks.emplace_back(name, identity);
        }
        if (!leftover.empty()) {
            remaining.push_back(std::move(leftover));
        }
    }
    return {std::move(locks), text::join(remaining, "；")};
}

// Writes the form that the splitter reads back: (林远, 低沉男声) with "雨声" gives "音色固定｜林远：低沉男声；雨声".
// Locks that fail the voice test are left out.
std::string VoiceLocks::_join_voice_lock_audio(const std::vector<VoiceLock>& locks,
                                               std::string_view remaining) {
    std::vector<std::string> clauses;
    for (const auto& [name, identity_text] : locks) {
        std::string identity = _voice_lock_identity_text(Json(identity_text), name);
        if (!_is_voice_lock_result(Json(identity))) {
            continue;
        }
        clauses.push_back((name.empty() ? std::string("音色固定") : "音色固定｜" + name) + "：" + identity);
    }
    std::string rest = text::trim(remaining);
    if (!rest.empty()) {
        clauses.push_back(std::move(rest));
    }
    return text::join(clauses, "；");
}

Json VoiceLocks::_collect_audio_voice_locks(const Json& unit) {
    Json locks = Json::object();
    const Json& segments = member(unit, "segments");
    if (!segments.is_array()) {
        return locks;
    }
    for (const auto& segment : segments) {
        if (!segment.is_object()) {
            continue;
        }
        for (const auto& [name, found] : _split_voice_lock_from_audio(member(segment, "audio")).first) {
            std::string identity = _voice_lock_identity_text(Json(found), name);
            if (!_is_voice_lock_result(Json(identity))) {
                continue;
            }
            // Unnamed clauses and clauses for 旁白 compete for one entry.
            std::string key = name.empty() ? std::string(NARRATOR_NAME) : name;
            auto held = locks.find(key);
            // Strictly longer wins, so of two equally long identities the earlier segment's stays.
            if (held == locks.end() || text::length(identity) > text::length(held->get<std::string>())) {
                locks[key] = identity;
            }
        }
    }
    return locks;
}

// ---- binding ------------------------------------------------------------------------------------

Json VoiceLocks::_inherited_character_voice_locks(const Json& earlier_units, const Json& existing_assets) {
    // The registry starts empty, and earlier units must be offered before assets: units overwrite,
    // so the latest valid lock wins, while assets only fill names still missing.
    Json registry = Json::object();
    auto offer = [&](const std::string& name, const Json& value, bool only_new) {
        if (name.empty() || (only_new && registry.contains(name))) {
            return;
        }
        // An invalid value is ignored rather than stored, so it cannot wipe out a good lock
        // offered before it.
        std::string identity = _voice_lock_identity_text(value, name);
        if (_is_voice_lock_result(Json(identity))) {
            registry[name] = identity;
        }
    };
    if (earlier_units.is_array()) {
        for (const auto& unit : earlier_units) {
            if (!unit.is_object()) {
                continue;
            }
            // Within one unit the sources run from the stored map to the narration lock to the
            // bindings, so a valid binding value beats the map entry of the same name.
            const Json& stored = member(unit, "character_voice_locks");
            if (stored.is_object()) {
                for (auto it = stored.begin(); it != stored.end(); ++it) {
                    offer(text::trim(it.key()), it.value(), false);
                }
            }
            offer(std::string(NARRATOR_NAME), member(unit, "narration_voice_lock"), false);
            const Json& bindings = member(unit, "asset_bindings");
            if (bindings.is_array()) {
                for (const auto& binding : bindings) {
                    if (binding.is_object() && is_character(binding)) {
                        offer(trimmed(member(binding, "name")), member(binding, "voice_lock"), false);
                    }
                }
            }
        }
    }
    if (existing_assets.is_array()) {
        for (const auto& asset : existing_assets) {
            if (asset.is_object() && is_character(asset)) {
                offer(trimmed(member(asset, "name")), member(asset, "voice_lock"), true);
            }
        }
    }
    return registry;
}

Json& VoiceLocks::_bind_character_voice_locks(Json& unit, const Json& earlier_units,
                                              const Json& existing_assets) {
    if (!unit.is_object() || !is_lens_unit(unit)) {
        return unit;
    }
    Json registry = _inherited_character_voice_locks(earlier_units, existing_assets);
    const Json stored = member(unit, "character_voice_locks");

    // The unit's own locks: those an earlier pass took from its audio, replaced by clauses still there.
    Json own = Json::object();
    // Keeps a second pass stable. Say 林远 inherits "清亮男声" but the audio said "低沉男声": after the
    // first pass the clause is gone, and without this list the inherited voice would win, because
    // stored entries merely fill gaps further down.
    const Json& own_names = member(unit, OWN_VOICE_LOCK_NAMES_KEY);
    if (own_names.is_array() && stored.is_object()) {
        for (const auto& entry : own_names) {
            std::string name = trimmed(entry);
            auto held = stored.find(name);
            if (name.empty() || held == stored.end()) {
                continue;
            }
            std::string identity = _voice_lock_identity_text(*held, name);
            if (_is_voice_lock_result(Json(identity))) {
                own[name] = identity;
            }
        }
    }
    // Read while the clauses are still in the audio; the last step of this method removes them.
    Json from_audio = _collect_audio_voice_locks(unit);
    for (auto it = from_audio.begin(); it != from_audio.end(); ++it) {
        own[it.key()] = it.value();
    }
    for (auto it = own.begin(); it != own.end(); ++it) {
        registry[it.key()] = it.value();
    }

    // Remaining stored locks fill gaps only, so an inherited voice takes precedence over a stored
    // one that is not marked as the unit's own.
    if (stored.is_object()) {
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            std::string name = text::trim(it.key());
            if (name.empty() || registry.contains(name)) {
                continue;
            }
            std::string identity = _voice_lock_identity_text(it.value(), name);
            if (_is_voice_lock_result(Json(identity))) {
                registry[name] = identity;
            }
        }
    }

    auto bindings = unit.find("asset_bindings");
    if (bindings != unit.end() && bindings->is_array()) {
        for (auto& binding : *bindings) {
            if (!binding.is_object() || !is_character(binding)) {
                continue;
            }
            std::string name = trimmed(member(binding, "name"));
            if (name.empty()) {
                continue;
            }
            auto held = registry.find(name);
            std::string identity = held != registry.end()
                                       ? held->get<std::string>()
                                       : _voice_lock_identity_text(member(binding, "voice_lock"), name);
            // An invalid identity leaves the binding untouched. A valid one also enters the
            // registry, so a second binding with the same name receives the first one's voice.
            if (_is_voice_lock_result(Json(identity))) {
                binding["voice_lock"] = identity;
                registry[name] = identity;
            }
        }
    }

    const std::string narrator(NARRATOR_NAME);
    auto narrator_held = registry.find(narrator);
    std::string narration = narrator_held != registry.end()
                                ? narrator_held->get<std::string>()
                                : _voice_lock_identity_text(member(unit, "narration_voice_lock"), narrator);
    if (_is_voice_lock_result(Json(narration))) {
        unit["narration_voice_lock"] = narration;
        registry[narrator] = narration;
    }

    // Rebuilt from the registry, so stored entries that failed the test disappear. Names not bound
    // in this unit are kept as well, which is how a lock reaches later units. The map is written
    // even when empty.
    Json locks = Json::object();
    for (auto it = registry.begin(); it != registry.end(); ++it) {
        if (it.key().empty()) {
            continue;
        }
        std::string identity = _voice_lock_identity_text(it.value(), it.key());
        if (_is_voice_lock_result(Json(identity))) {
            locks[it.key()] = identity;
        }
    }
    unit["character_voice_locks"] = std::move(locks);

    Json names = Json::array();
    for (auto it = own.begin(); it != own.end(); ++it) {
        names.push_back(it.key());
    }
    // Erased when nothing is the unit's own, so that an old list cannot lend rank to inherited
    // locks on the next pass.
    if (!names.empty()) {
        unit[OWN_VOICE_LOCK_NAMES_KEY] = std::move(names);
    } else {
        unit.erase(std::string(OWN_VOICE_LOCK_NAMES_KEY));
    }

    // Looked up after the writes and the erase above, so no iterator is held while the unit's keys
    // change. Each object segment gets an audio string, even if it had no such key.
    auto segments = unit.find("segments");
    if (segments != unit.end() && segments->is_array()) {
        for (auto& segment : *segments) {
            if (segment.is_object()) {
                segment["audio"] = _split_voice_lock_from_audio(member(segment, "audio")).second;
            }
        }
    }
    return unit;
}

// ---- prompts ------------------------------------------------------------------------------------

std::vector<VoiceLock> VoiceLocks::_character_voice_lock_results(const Json& unit) {
    // The first valid source of a name wins: stored map, bindings, narration lock, then audio. A
    // value that fails the test does not claim its name, so a later source may still supply it.
    // The order of adding is the order of the printed lines.
    std::vector<VoiceLock> results;
    auto add = [&](const std::string& name, const Json& value) {
        if (name.empty()) {
            return;
        }
        bool known = std::any_of(results.begin(), results.end(),
                                 [&](const VoiceLock& lock) { return lock.first == name; });
        if (known) {
            return;
        }
        std::string identity = _voice_lock_identity_text(value, name);
        if (_is_voice_lock_result(Json(identity))) {
            results.emplace_back(name, identity);
        }
    };
    const Json& stored = member(unit, "character_voice_locks");
    if (stored.is_object()) {
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            add(text::trim(it.key()), it.value());
        }
    }
    const Json& bindings = member(unit, "asset_bindings");
    if (bindings.is_array()) {
        for (const auto& binding : bindings) {
            if (binding.is_object() && is_character(binding)) {
                add(trimmed(member(binding, "name")), member(binding, "voice_lock"));
            }
        }
    }
    add(std::string(NARRATOR_NAME), member(unit, "narration_voice_lock"));
    // Matters for units not bound yet, since binding takes the clauses out of the audio.
    Json from_audio = _collect_audio_voice_locks(unit);
    for (auto it = from_audio.begin(); it != from_audio.end(); ++it) {
        add(it.key(), it.value());
    }
    return results;
}

std::vector<std::string> VoiceLocks::_compile_voice_lock_requirements(const Json& unit) {
    if (!is_lens_unit(unit)) {
        return {};
    }
    std::vector<std::string> lock_lines;
    for (const auto& [name, identity_text] : _character_voice_lock_results(unit)) {
        std::string identity = _voice_lock_identity_text(Json(identity_text), name);
        if (!identity.empty()) {
            lock_lines.push_back(name + "：" + identity);
        }
    }
    // Returns before the heading is built, so a section without locks is never printed.
    if (lock_lines.empty()) {
        return {};
    }
    // The empty first line sets the section apart from the lines it is appended to.
    std::vector<std::string> lines = {"", "【角色音色固定】"};
    lines.insert(lines.end(), lock_lines.begin(), lock_lines.end());
    lines.push_back("以上音色本集各分镜必须沿用，禁止另起声线。未写开口的角色不要出声。");
    return lines;
}

} // namespace zorvan::storyboard
