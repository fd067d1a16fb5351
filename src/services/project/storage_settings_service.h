#pragma once

#include <filesystem>
#include <string>

namespace zorvan {

// Where new projects and canvas results go: environment override, then the saved value, then the default.
class StorageSettingsService {
public:
    static constexpr const char* PROJECTS_VALUE = "ProjectsRoot";
    static constexpr const char* CANVAS_VALUE = "CanvasResultsRoot";
    static constexpr const char* PROJECTS_ENV = "PELMORA_PROJECTS_DIR";
    static constexpr const char* CANVAS_ENV = "PELMORA_CANVAS_RESULTS_DIR";
    static constexpr const char* PROJECTS_LABEL = "软件项目固定保存路径";
    static constexpr const char* CANVAS_LABEL = "画布结果保存目录";

    std::filesystem::path project_root() const;
    std::filesystem::path canvas_results_root() const;
    // Saves both roots after checking that they are different, absolute and writable.
    void set_locations(const std::string& projects_root, const std::string& canvas_results_root) const;

    // The absolute folder, created and proven writable; needs no service object.
    static std::filesystem::path ensure_directory(const std::string& path, const std::string& label);
    static std::filesystem::path ensure_directory(const std::filesystem::path& path, const std::string& label) {
        return ensure_directory(path.string(), label);
    }

    static std::filesystem::path _normalize_absolute(const std::string& value, const std::string& label);
    static void _ensure_writable(const std::filesystem::path& folder, const std::string& label);
};

} // namespace zorvan
