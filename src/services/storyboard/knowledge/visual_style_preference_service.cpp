/*
 * Stores a project's visual style and camera preference as one JSON file under the project root,
 * and composes them into a storyboard style. Reading is lenient: whatever cannot be used turns
 * into a default, so callers get a valid preference. Writing is strict and throws before the file
 * is touched. Changing only the camera reads the current preference and passes it through the same
 * strict write. Mode and camera values are normalised on both paths, so hand-edited files and user
 * input end in the same forms.
 */
#include "services/storyboard/knowledge/visual_style_preference_service.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace zorvan {

namespace {

// Text of a loose stored value: texts as they are, numbers as they print, anything else empty.
std::string loose_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number() || value.is_boolean()) {
        return py::scalar_str(value);
    }
    return "";
}

// Trims and upper-cases so that spelling variants match the mode constants, and reads a blank mode
// as AUTO. It does not check the result; that is left to is_allowed_mode.
std::string normalized_mode(const std::string& mode) {
    std::string m = text::to_upper(text::trim(mode));
    return m.empty() ? VisualStylePreferenceService::AUTO : m;
}

bool is_allowed_mode(const std::string& mode) {
    const auto& allowed = VisualStylePreferenceService::ALLOWED_MODES();
    return std::find(allowed.begin(), allowed.end(), mode) != allowed.end();
}

VisualStylePreference default_preference(std::string camera_style = "") {
    return {VisualStylePreferenceService::AUTO, "", std::move(camera_style)};
}

} // namespace

Json VisualStylePreference::to_json() const {
    return Json{{"mode", mode}, {"custom_style", custom_style}, {"camera_style", camera_style}};
}

const std::vector<std::string>& VisualStylePreferenceService::ALLOWED_MODES() {
    static const std::vector<std::string> modes{AUTO, CUSTOM};
    return modes;
}

const std::vector<std::string>& VisualStylePreferenceService::ALLOWED_CAMERA_STYLES() {
    static const std::vector<std::string> styles{CAMERA_STYLE_NONE, CAMERA_STYLE_POV};
    return styles;
}

const std::vector<std::pair<std::string, std::string>>& VisualStylePreferenceService::CUSTOM_PRESETS() {
    static const std::vector<std::pair<std::string, std::string>> presets{
        {"Octane Render｜高级CG质感", "Octane Render，高级CG质感"},
        {"V-Ray Render｜写实光影", "V-Ray Render，写实光影"},
        {"Unreal Engine 5｜大场景电影感", "Unreal Engine 5，大场景电影感"},
        {"Redshift Render｜人物材质质感", "Redshift Render，人物材质质感"},
        {"Path Tracing｜真实光线追踪", "Path Tracing，真实光线追踪"},
    };
    return presets;
}

// The second text of each pair is one of ALLOWED_CAMERA_STYLES, so normalize_camera_style returns
// it unchanged.
const std::vector<std::pair<std::string, std::string>>& VisualStylePreferenceService::CAMERA_STYLE_PRESETS() {
    static const std::vector<std::pair<std::string, std::string>> presets{
        {"不指定运镜风格", CAMERA_STYLE_NONE},
        {"第一视角（POV）", CAMERA_STYLE_POV},
    };
    return presets;
}

std::filesystem::path VisualStylePreferenceService::_path(const ProjectContext& ctx) {
    return ctx.root / FILE_NAME;
}

// Accepts whatever the file holds. A missing file, invalid UTF-8, broken JSON or a root that is
// not an object all give the AUTO default without a camera style.
VisualStylePreference VisualStylePreferenceService::get(const ProjectContext& ctx) {
    Json payload;
    try {
        std::string raw = files::read_bytes(_path(ctx));
        if (!text::is_valid_utf8(raw)) {
            return default_preference();
        }
        payload = json_text::loads(raw);
    } catch (...) {
        return default_preference();
    }
    if (!payload.is_object()) {
        return default_preference();
    }
    auto mode_it = payload.find("mode");
    // A missing key means AUTO, but a key that is present with a blank or null value becomes ""
    // and fails the mode check below.
    std::string mode = text::to_upper(text::trim(mode_it == payload.end() ? AUTO : loose_text(*mode_it)));
    auto style_it = payload.find("custom_style");
    std::string style = style_it == payload.end() ? "" : text::trim(loose_text(*style_it));
    auto camera_it = payload.find("camera_style");
    std::string camera = normalize_camera_style(camera_it == payload.end() ? "" : loose_text(*camera_it));

    if (!is_allowed_mode(mode)) {
        return default_preference();
    }
    // An overlong stored style is shortened, whereas set() rejects it. The right trim follows the
    // cut because the cut may fall just behind a blank.
    if (text::length(style) > MAX_STYLE_LENGTH) {
        style = text::rtrim(text::left(style, MAX_STYLE_LENGTH));
    }
    // CUSTOM without a text cannot be applied, so the mode returns to AUTO; the camera choice is
    // independent of it and is kept.
    if (mode == CUSTOM && style.empty()) {
        return default_preference(camera);
    }
    return {mode, mode == CUSTOM ? style : "", camera};
}

// Validates everything before writing, so a ValueError leaves the stored file as it was. The
// returned preference holds the normalised values that were written, not the raw arguments.
VisualStylePreference VisualStylePreferenceService::set(const ProjectContext& ctx, const std::string& mode,
                                                        const std::string& custom_style,
                                                        const std::optional<std::string>& camera_style) {
    std::string m = normalized_mode(mode);
    if (!is_allowed_mode(m)) {
        throw ValueError("当前不支持所选视觉风格模式。");
    }
    std::string style = text::trim(custom_style);
    // An absent camera style means "leave as stored" and is read back from the file; an empty
    // string is a real value and clears it.
    std::string camera = camera_style ? normalize_camera_style(*camera_style) : get(ctx).camera_style;
    if (m == CUSTOM) {
        if (style.empty()) {
            throw ValueError("请选择用户自定义后填写视觉风格。");
        }
        if (text::length(style) > MAX_STYLE_LENGTH) {
            throw ValueError("自定义视觉风格不能超过" + std::to_string(MAX_STYLE_LENGTH) + "个字符。");
        }
    } else {
        // Switching to AUTO discards the custom text, so it is not available when the user returns
        // to CUSTOM.
        style.clear();
    }
    VisualStylePreference stored{m, style, camera};
    // Unique temporary sibling, flushed and renamed: readers see the old or the new file.
    files::atomic_write_json(_path(ctx), stored.to_json());
    return stored;
}

VisualStylePreference VisualStylePreferenceService::set_camera_style(const ProjectContext& ctx,
                                                                     const std::string& camera_style) {
    VisualStylePreference current = get(ctx);
    std::string mode = current.mode;
    // set() throws on CUSTOM without a text, so that combination is turned into AUTO first and a
    // camera change cannot fail because of it.
    if (mode == CUSTOM && current.custom_style.empty()) {
        mode = AUTO;
    }
    return set(ctx, mode, current.custom_style, camera_style);
}

// Matches whole texts after trimming, with case respected: "POV" is recognised, "pov" is not and
// gives CAMERA_STYLE_NONE like any unknown text. Applying it twice changes nothing, so callers may
// normalise an already normalised value.
std::string VisualStylePreferenceService::normalize_camera_style(const std::string& value) {
    std::string v = text::trim(value);
    if (v.empty() || v == CAMERA_STYLE_POV) {
        return v;
    }
    for (const char* pov_word : {"第一人称", "第一人称视角", "POV", "第一视角"}) {
        if (v == pov_word) {
            return CAMERA_STYLE_POV;
        }
    }
    return CAMERA_STYLE_NONE;
}

std::string VisualStylePreferenceService::compose_storyboard_style(const std::string& visual_style,
                                                                   const std::string& camera_style) {
    static const std::array<std::string_view, 5> trailing{"。", ".", ";", "；", " "};
    std::string look = text::trim(visual_style);
    // Repeats until a full pass removes nothing, because one ending can hide another: "冷灰。；" loses
    // "；" in the first pass and "。" in the second. Sizes are in bytes, so a multi-byte mark is
    // removed whole.
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view t : trailing) {
            if (text::ends_with(look, t)) {
                look.resize(look.size() - t.size());
                cut = true;
            }
        }
    }
    std::string camera = normalize_camera_style(camera_style);
    if (camera.empty()) {
        return look;
    }
    // A look that already names the viewpoint is returned as it is, so the phrase does not appear
    // twice; upper-casing lets "pov" count as well.
    if (text::contains(look, camera) || text::contains(look, "第一视角") ||
        text::contains(text::to_upper(look), "POV")) {
        return look;
    }
    return look.empty() ? camera : look + "；" + camera;
}

// Two settings with the same effect share a signature: the custom text counts only in CUSTOM mode
// and is trimmed first. The camera style is not part of it, so a camera change leaves the
// signature as it was. Altering the payload format changes the signatures compared with any kept
// earlier.
std::string VisualStylePreferenceService::signature(const std::string& mode,
                                                    const std::string& custom_style) {
    std::string m = normalized_mode(mode);
    std::string payload = m + "\n" + (m == CUSTOM ? text::trim(custom_style) : "");
    return files::sha256_hex(payload);
}

} // namespace zorvan
