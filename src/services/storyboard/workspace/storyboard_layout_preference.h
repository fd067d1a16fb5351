#pragma once

#include "services/project/project_context.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zorvan {

// The sizes the user gave the step-7 page's splitters, by splitter name, kept beside the page's other
// choices in the project's cache folder ("cache/storyboard_layout_preference.json"). A missing,
// unreadable or malformed file, and sizes that are not two positive numbers, mean the page's own.
class StoryboardLayoutPreferenceService {
public:
    static constexpr const char* FILE_NAME = "cache/storyboard_layout_preference.json";
    static constexpr const char* TEMPORARY_NAME = ".storyboard_layout_preference.json.tmp";

    static std::map<std::string, std::vector<int>> get(const ProjectContext& ctx);
    // Stores the sizes of the given splitters (the others' stay); a file that cannot be written is left as
    // it is.
    static void set(const ProjectContext& ctx, const std::map<std::string, std::vector<int>>& sizes);

    static std::filesystem::path _path(const ProjectContext& ctx);
};

} // namespace zorvan
