#pragma once

#include "services/project/project_context.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan {

// The project's storyboard mode: the rule pack, the unit duration and, for one mode, the English prompt
// variant. One choice per project, shown again for every episode and every later opening of step 7. The
// file "cache/storyboard_mode_preference.json" is the service's only state; a missing, unreadable or
// malformed file means that no mode has been chosen.
class StoryboardModePreferenceService {
public:
    static constexpr const char* FILE_NAME = "cache/storyboard_mode_preference.json";
    static constexpr const char* TEMPORARY_NAME = ".storyboard_mode_preference.json.tmp";
    static constexpr std::array<std::string_view, 3> ALLOWED_RULE_PACK_IDS = {
        "doubao_storyboard_10s", "doubao_storyboard_30s", "doubao_storyboard_10s_lens_enhanced"};
    static constexpr std::string_view PROMPT_VARIANT_H3_EN = "h3_en";

    // The stored pack, trimmed, when it is one of the allowed identifiers.
    static std::optional<std::string> get(const ProjectContext& ctx);
    // The stored duration as a whole number (fractions cut off, integer text accepted) when it is 10, 15
    // or 30.
    static std::optional<int> get_duration(const ProjectContext& ctx);
    // "h3_en" when that is the stored variant, else "".
    static std::string get_prompt_variant(const ProjectContext& ctx);
    // Stores the choice (keys rule_pack_id, duration_seconds, prompt_variant in that order; a duration or
    // variant outside the allowed values is left out). ValueError "当前不支持所选分镜规则模式。" for another
    // pack, and nothing is written then.
    static void set(const ProjectContext& ctx, const std::string& rule_pack_id,
                    std::optional<int> duration_seconds = std::nullopt,
                    const std::optional<std::string>& prompt_variant = std::nullopt);
    // Deletes the file; a missing file is not an error.
    static void clear(const ProjectContext& ctx);

    static std::filesystem::path _path(const ProjectContext& ctx);
};

} // namespace zorvan
