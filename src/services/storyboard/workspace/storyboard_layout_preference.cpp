/*
 * Stores pairs of splitter sizes per project in one JSON object keyed by splitter name. Reading
 * filters out entries that are not two plausible sizes, and writing merges the given entries into
 * what the file already holds. File errors are swallowed on both sides, so a caller sees at worst
 * an empty layout.
 */
#include "services/storyboard/workspace/storyboard_layout_preference.h"

#include "core/files.h"
#include "core/json.h"
#include "core/json_text.h"

#include <exception>

namespace zorvan {

namespace {

// A missing file, broken JSON and a document that is not an object all become an empty object,
// which get can iterate and set can add to.
Json read_layout_document(const ProjectContext& ctx) {
    try {
        Json document = json_text::loads(files::read_bytes(StoryboardLayoutPreferenceService::_path(ctx)));
        return document.is_object() ? document : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

} // namespace

std::filesystem::path StoryboardLayoutPreferenceService::_path(const ProjectContext& ctx) {
    return ctx.root / FILE_NAME;
}

std::map<std::string, std::vector<int>> StoryboardLayoutPreferenceService::get(const ProjectContext& ctx) {
    std::map<std::string, std::vector<int>> out;
    const Json document = read_layout_document(ctx);
    for (auto it = document.begin(); it != document.end(); ++it) {
        const Json& sizes = it.value();
        if (!sizes.is_array() || sizes.size() != 2) {
            continue;
        }
        std::vector<int> kept;
        for (const Json& size : sizes) {
            // Sizes from 1 to 99999 count. One bad size leaves fewer than two, which drops the
            // splitter: [300, 700] is returned, [300, 0] is not.
            if (size.is_number_integer() && size.get<long long>() > 0 && size.get<long long>() < 100000) {
                kept.push_back(static_cast<int>(size.get<long long>()));
            }
        }
        if (kept.size() == 2) {
            out.emplace(it.key(), std::move(kept));
        }
    }
    return out;
}

void StoryboardLayoutPreferenceService::set(const ProjectContext& ctx,
                                            const std::map<std::string, std::vector<int>>& sizes) {
    // Starts from the stored document so that splitters not named in this call keep their sizes.
    // Values are written as given; the range is checked in get.
    Json document = read_layout_document(ctx);
    for (const auto& [splitter, values] : sizes) {
        document[splitter] = values;
    }
    const std::filesystem::path target = _path(ctx);
    try {
        std::filesystem::create_directories(target.parent_path());
        files::atomic_write_json(target, document, target.parent_path() / TEMPORARY_NAME);
    } catch (const std::exception&) {
        // A layout that cannot be kept is only a layout: the page goes on with what it shows.
    }
}

} // namespace zorvan
