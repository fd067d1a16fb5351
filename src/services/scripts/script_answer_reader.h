#pragma once

// Tolerant reading of a model's script answer into the canonical EpisodeScriptDocument.

#include "core/json.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/scripts/episode_script_records.h"
#include "services/scripts/episode_seed_v3.h"

#include <array>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

class ScriptAnswerReader {
public:
    // ---- reading and checking an answer -------------------------------------------------------
    // A new EpisodeScriptDocument read tolerantly from an answer; reads the episode's index and core
    // event. Fails with ValueError only.
    static Json _normalize_result_shape(const Json& result, const db::EpisodePlan& episode);
    // One DIALOGUE line split at speaker labels ("张三：…李四：…"); the line itself when nothing splits.
    static Json _split_labeled_dialogue(const Json& line);
    // "在{location}中推进：…" from the scene's location and lines.
    static std::string _derive_scene_purpose(const Json& scene, int scene_index);
    static bool _is_remote_character_label(const std::string& speaker);
    // Loose list reading: a string is one item, other scalars their text, duplicates kept.
    static std::vector<std::string> _string_list(const Json& value);
    static std::string _clean_episode_title(const std::string& title, int episode_index);
    // The value of the first listed key present with a non-null value, else the default.
    static Json _first_value(const Json& mapping, std::initializer_list<const char*> keys,
                             const Json& default_value = nullptr);
};

} // namespace zorvan
