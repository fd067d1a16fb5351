/*
 * Keeps a project's storyboard mode choice in one small JSON file below the project root. Each
 * getter reads the file anew and checks its own key, so a bad value under one key leaves the other
 * two usable. Storing writes a whole new document rather than merging into the old one, and
 * clearing removes the file.
 */
#include "services/storyboard/workspace/storyboard_mode_preference.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/system_messages.h"
#include "core/text.h"

#include <algorithm>
#include <system_error>

namespace zorvan {

namespace {

// The stored document, or an empty object when there is none that can be read.
Json read_document(const ProjectContext& ctx) {
    try {
        Json document = json_text::loads(files::read_bytes(StoryboardModePreferenceService::_path(ctx)));
        // Valid JSON of another kind, such as an array, also reads as no choice, so the getters
        // can look up keys without checking the shape.
        return document.is_object() ? document : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

bool is_allowed_pack(std::string_view pack) {
    const auto& allowed = StoryboardModePreferenceService::ALLOWED_RULE_PACK_IDS;
    return std::find(allowed.begin(), allowed.end(), pack) != allowed.end();
}

bool is_allowed_duration(long long seconds) {
    return seconds == 10 || seconds == 15 || seconds == 30;
}

} // namespace

std::filesystem::path StoryboardModePreferenceService::_path(const ProjectContext& ctx) {
    return ctx.root / FILE_NAME;
}

std::optional<std::string> StoryboardModePreferenceService::get(const ProjectContext& ctx) {
    const Json document = read_document(ctx);
    const auto found = document.find("rule_pack_id");
    if (found == document.end() || !found->is_string()) {
        return std::nullopt;
    }
    std::string pack = text::trim(found->get<std::string>());
    if (!is_allowed_pack(pack)) {
        return std::nullopt;
    }
    return pack;
}

std::optional<int> StoryboardModePreferenceService::get_duration(const ProjectContext& ctx) {
    const Json document = read_document(ctx);
    const auto found = document.find("duration_seconds");
    if (found == document.end() || py::is_falsy(*found)) {
        return std::nullopt;
    }
    // The allowed values are tested after the conversion: 15.9 is cut to 15 and accepted, 20 gives
    // nothing. Only 10, 15 or 30 reaches the cast, so narrowing to int loses nothing.
    const std::optional<long long> seconds = py::read_int(*found);
    if (!seconds || !is_allowed_duration(*seconds)) {
        return std::nullopt;
    }
    return static_cast<int>(*seconds);
}

std::string StoryboardModePreferenceService::get_prompt_variant(const ProjectContext& ctx) {
    const Json document = read_document(ctx);
    const auto found = document.find("prompt_variant");
    if (found != document.end() && found->is_string() &&
        text::trim(found->get<std::string>()) == PROMPT_VARIANT_H3_EN) {
        return std::string(PROMPT_VARIANT_H3_EN);
    }
    return "";
}

void StoryboardModePreferenceService::set(const ProjectContext& ctx, const std::string& rule_pack_id,
                                          std::optional<int> duration_seconds,
                                          const std::optional<std::string>& prompt_variant) {
    const std::string pack = text::trim(rule_pack_id);
    // Tested before anything is written, so a refused pack leaves the stored choice as it was.
    if (!is_allowed_pack(pack)) {
        throw ValueError("当前不支持所选分镜规则模式。");
    }
    // Starts empty instead of from the stored document: a duration or variant not passed this time
    // is forgotten. Storing a pack with 30 and then the pack alone makes get_duration return
    // nothing.
    Json document = Json::object();
    document["rule_pack_id"] = pack;
    if (duration_seconds && is_allowed_duration(*duration_seconds)) {
        document["duration_seconds"] = *duration_seconds;
    }
    if (prompt_variant && text::trim(*prompt_variant) == PROMPT_VARIANT_H3_EN) {
        document["prompt_variant"] = std::string(PROMPT_VARIANT_H3_EN);
    }
    const std::filesystem::path target = _path(ctx);
    // The temporary file lies in the target's own folder, which keeps a rename between the two
    // within one file system.
    files::atomic_write_json(target, document, target.parent_path() / TEMPORARY_NAME);
}

void StoryboardModePreferenceService::clear(const ProjectContext& ctx) {
    std::error_code ec;
    const std::filesystem::path target = _path(ctx);
    // remove returns false with a clear error code when there was no file, so the return value
    // alone does not mean failure; the code must be set too.
    if (!std::filesystem::remove(target, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        throw OSError("无法删除分镜模式设置：" + target.string() + "\n" + errno_message(ec.value()));
    }
}

} // namespace zorvan
