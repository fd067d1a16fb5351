#pragma once

#include "core/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace zorvan {
struct ProjectContext;
}

namespace zorvan::storyboard {

// The project's look as one line, `visual_style` of the dossier's style profile: the concrete line from a
// dossier answer, the automatic enrichment of an empty or placeholder line from the confirmed genre, era
// and the dossier's own facts, the user's style that overrides it, the short art direction that asset
// prompts take from it, and the project camera style of storyboard prompts.
struct VisualStyle {
    static constexpr std::string_view AUTO_STORY_FACTS = "AUTO_STORY_FACTS";
    static constexpr std::string_view USER_CUSTOM = "USER_CUSTOM";
    // The line when an answer names no usable style field.
    static constexpr std::string_view VISUAL_STYLE_FALLBACK =
        "视觉表现依据当前定稿剧本中的时代、空间、人物和材质事实生成；不得擅自套用其他题材风格";
    static constexpr std::string_view AUTO_COLOR_SYSTEM =
        "色彩以定稿剧本明确的昼夜、季节、环境光源和情绪为依据，保持时代与场景材质真实，不额外套用固定调色";
    static const std::vector<std::string>& PLACEHOLDER_STYLES();
    static const std::vector<std::string>& STYLE_FIELD_LABELS();

    // One of the placeholder texts, or any text containing "适配当前作品".
    static bool _is_placeholder_style(std::string_view style);
    static std::string _concrete_visual_style(const Json& style_source);
    // Replaces an empty, placeholder or enrichment-made line and fills empty material systems of the
    // dossier's style profile; a concrete line from the model or the user stays.
    static void _enrich_auto_visual_style(Json& dossier, const Json& profile);
    // A non-empty user style becomes the line, marked "USER_CUSTOM".
    static void _apply_visual_style_override(Json& dossier, std::string_view user_style);
    // The reusable art direction of asset prompts, never an inventory of the world.
    static std::string _asset_style_text(const Json& dossier);
    // The clause without a leading style field label; "" for a bare label.
    static std::string _unwrap_style_clause(std::string_view clause);
    // "" or "第一视角（POV）"; "" without a project.
    static std::string _project_camera_style(const ProjectContext* ctx);
};

} // namespace zorvan::storyboard
