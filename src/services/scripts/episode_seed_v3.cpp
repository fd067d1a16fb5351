/*
 * Turns an episode seed into JSON and computes a digest of it. Both methods rest on the one field
 * list in to_prompt_dict, so a field added to the struct but not to that list reaches neither the
 * prompt form nor the hash. Neither method changes the seed: compute_hash returns the digest and
 * leaves storing it in seed_hash to the caller.
 */
#include "services/scripts/episode_seed_v3.h"

#include "core/files.h"
#include "core/json_text.h"

namespace zorvan {

Json EpisodeSeedV3::to_prompt_dict() const {
    return Json{
        {"schema_version", schema_version},
        {"source_authority", source_authority},
        {"guidance_authority", guidance_authority},
        {"episode_index", episode_index},
        {"episode_title", episode_title},
        {"target_seconds", target_seconds},
        {"duration_min_seconds", duration_min_seconds},
        {"duration_max_seconds", duration_max_seconds},
        {"preferred_duration_min_seconds", preferred_duration_min_seconds},
        {"preferred_duration_max_seconds", preferred_duration_max_seconds},
        {"spoken_chars_min", spoken_chars_min},
        {"spoken_chars_target", spoken_chars_target},
        {"spoken_chars_max", spoken_chars_max},
        {"action_seconds_target", action_seconds_target},
        {"transition_seconds_target", transition_seconds_target},
        {"recommended_scene_count_min", recommended_scene_count_min},
        {"recommended_scene_count_max", recommended_scene_count_max},
        {"performance_load", performance_load},
        {"capacity_basis", capacity_basis},
        {"source_ranges", source_ranges},
        {"source_evidence", source_evidence},
        {"must_keep_events", must_keep_events},
        {"forbidden_events", forbidden_events},
        {"opening_hook", opening_hook},
        {"ending_cliffhanger", ending_cliffhanger},
        {"allowed_characters", allowed_characters},
        {"allowed_locations", allowed_locations},
        {"known_props", known_props},
        {"state_in", state_in},
        {"required_state_out", required_state_out},
        {"series_adaptation_contract", series_adaptation_contract},
        {"dramatic_beats", dramatic_beats},
        {"seed_hash", seed_hash},
    };
}

std::string EpisodeSeedV3::compute_hash() const {
    Json fields = to_prompt_dict();
    // The stored hash must go before hashing. Otherwise the digest would depend on its own earlier
    // value, and computing it again on a stamped seed would give a different result.
    fields.erase("seed_hash");
    return files::sha256_hex(json_text::dumps(fields, json_text::Profile::canonical));
}

} // namespace zorvan
