#pragma once

#include "core/json.h"
#include "services/project/project_context.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

// The content of the preference file.
struct VisualStylePreference {
    std::string mode;         // "AUTO" or "CUSTOM"
    std::string custom_style; // trimmed, at most 2000 characters; always "" in AUTO mode
    std::string camera_style; // "" or "第一视角（POV）"

    Json to_json() const;
    bool operator==(const VisualStylePreference&) const = default;
};

// A project's storyboard look, chosen once for all episodes: the engine's automatic art direction
// (AUTO) or the user's own style text (CUSTOM), plus one global camera style. Kept in the project's
// "cache/visual_style_preference.json"; nothing is cached in memory. The signature tells the episode
// pipeline whether a saved episode was made under the same look; the camera style is not part of it,
// so changing it never makes saved work look outdated.
class VisualStylePreferenceService {
public:
    static constexpr const char* FILE_NAME = "cache/visual_style_preference.json";
    static constexpr const char* AUTO = "AUTO";
    static constexpr const char* CUSTOM = "CUSTOM";
    static const std::vector<std::string>& ALLOWED_MODES();
    static constexpr std::size_t MAX_STYLE_LENGTH = 2000;
    static constexpr const char* CAMERA_STYLE_NONE = "";
    static constexpr const char* CAMERA_STYLE_POV = "第一视角（POV）";
    static const std::vector<std::string>& ALLOWED_CAMERA_STYLES();
    // (label, text) pairs that fill the custom style box, in display order.
    static const std::vector<std::pair<std::string, std::string>>& CUSTOM_PRESETS();
    // (label, value) pairs of the camera choice.
    static const std::vector<std::pair<std::string, std::string>>& CAMERA_STYLE_PRESETS();

    // Never fails: a missing, unreadable or malformed file gives AUTO without style or camera style.
    static VisualStylePreference get(const ProjectContext& ctx);
    // Validates, then replaces the file atomically; ValueError with the user's message on bad input
    // (nothing is written then). Without a camera style the stored one is kept.
    static VisualStylePreference set(const ProjectContext& ctx, const std::string& mode = AUTO,
                                     const std::string& custom_style = "",
                                     const std::optional<std::string>& camera_style = std::nullopt);
    // Keeps mode and style, stores the new camera style.
    static VisualStylePreference set_camera_style(const ProjectContext& ctx, const std::string& camera_style);

    // "" or "第一视角（POV）"; the wordings of the first-person view are recognised exactly.
    static std::string normalize_camera_style(const std::string& value);
    // The style line of the prompts: the look, with the camera style appended unless it names it.
    static std::string compose_storyboard_style(const std::string& visual_style,
                                                const std::string& camera_style = "");
    // 64 lower-case hex digits of SHA-256 over mode + "\n" + (the style in CUSTOM mode).
    static std::string signature(const std::string& mode = AUTO, const std::string& custom_style = "");
    static std::filesystem::path _path(const ProjectContext& ctx);
};

} // namespace zorvan
