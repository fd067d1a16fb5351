#pragma once

#include "core/json.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

// (speaker name, voice identity); an empty name is the narrator's.
using VoiceLock = std::pair<std::string, std::string>;

// The fixed voice of every speaking character in the lens-enhanced mode: the model writes a lock clause
// "音色固定｜角色名：…" into a segment's audio; here it becomes a voice identity that is stored on the unit
// and its character bindings, inherited by every later unit and episode, taken out of the audio, and
// printed as the 【角色音色固定】 section of the Chinese prompt. Pure: binding writes only the unit it is
// handed; earlier units and existing assets are only read. Nothing here fails.
struct VoiceLocks {
    // The narrator's name everywhere.
    static constexpr std::string_view NARRATOR_NAME = "旁白";
    // Names whose stored lock this unit took from its own audio: a later binding pass ranks those
    // entries as the unit's own clauses, so that an inherited lock cannot displace them once the clause
    // has left the audio.
    static constexpr std::string_view OWN_VOICE_LOCK_NAMES_KEY = "character_voice_lock_own_names";

    // The units of every episode before the given one, episode by episode and unit by unit.
    static Json _workspace_voice_lock_sources(const Json& workspace, long long episode_index);
    // A lock body cut into (identity, leftover speech); `name` is the speaker, matched literally.
    static std::pair<std::string, std::string> _split_voice_identity_and_speech(const Json& text,
                                                                                std::string_view name = "");
    // The identity without the lock marker or the leading "name：".
    static std::string _voice_lock_identity_text(const Json& text, std::string_view name = "");
    // The text holds a real voice identity, not template wording.
    static bool _is_voice_lock_result(const Json& text);
    // The lock clauses of one segment's audio as (name, identity), and the rest of the audio.
    static std::pair<std::vector<VoiceLock>, std::string> _split_voice_lock_from_audio(const Json& audio);
    // Valid locks as canonical clauses in front of the remaining audio, joined with "；".
    static std::string _join_voice_lock_audio(const std::vector<VoiceLock>& locks,
                                              std::string_view remaining);
    // name -> identity of the lock clauses in the unit's audio (旁白 for unnamed ones; the longest wins).
    static Json _collect_audio_voice_locks(const Json& unit);
    // name -> identity established by earlier units, then by the existing character assets.
    static Json _inherited_character_voice_locks(const Json& earlier_units, const Json& existing_assets);
    // Lens-enhanced units: the locks stored on the unit and its character bindings, the clauses taken
    // out of the audio. Other units are left as they are.
    static Json& _bind_character_voice_locks(Json& unit, const Json& earlier_units = Json::array(),
                                             const Json& existing_assets = Json::array());
    // The unit's locks for the prompts, each name once.
    static std::vector<VoiceLock> _character_voice_lock_results(const Json& unit);
    // The 【角色音色固定】 section (lens-enhanced units with at least one lock), else no lines.
    static std::vector<std::string> _compile_voice_lock_requirements(const Json& unit);
};

} // namespace zorvan::storyboard
