#pragma once

#include "services/project/project_context.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvan {

struct RecentProjectEntry {
    std::string project_id;
    std::string name;
    std::string root; // canonical folder path
    std::string last_opened_at;
};

// The per-user list of recently opened projects, newest first.
class RecentProjectService {
public:
    static constexpr std::size_t MAX_ITEMS = 8;

    // Default: "recent_projects.json" in the per-user folder.
    explicit RecentProjectService(std::optional<std::filesystem::path> path = std::nullopt);

    const std::filesystem::path& path() const { return path_; }
    RecentProjectEntry remember(const ProjectContext& ctx) const;
    std::vector<RecentProjectEntry> list_entries() const;
    void remove(const std::filesystem::path& root) const;
    std::optional<std::filesystem::path> last_existing_root() const;

    // Absolute, lexically normal, without a trailing separator; links are not followed.
    static std::string canonical(const std::filesystem::path& root);

private:
    std::filesystem::path path_;
    void write(const std::vector<RecentProjectEntry>& entries) const;
};

} // namespace zorvan
