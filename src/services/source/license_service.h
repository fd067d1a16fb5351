#pragma once

#include "core/errors.h"
#include "db/models.h"
#include "services/project/project_context.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorvan {

// Overlapping rights ranges.
class LicenseConflict : public ValueError {
public:
    using ValueError::ValueError;
};

struct LicenseRangeInput {
    int start_chapter_index = 0;
    int end_chapter_index = 0;
    std::string adaptation_permission;
    std::string reference_permission = "NO_REFERENCE";
    std::optional<std::string> license_batch = std::nullopt;
    std::optional<std::string> notes = std::nullopt;
};

struct AuthorizedMaterialSummary {
    long long total_chars = 0;
    long long total_chapters = 0;
    long long authorized_chars = 0;
    long long authorized_chapters = 0;
};

// The studio's adaptation rights to the novel, kept as chapter ranges.
class LicenseService {
public:
    static const std::set<std::string> ADAPTATION_PERMISSIONS;
    static const std::set<std::string> REFERENCE_PERMISSIONS;

    void replace_ranges(const ProjectContext& ctx, std::vector<LicenseRangeInput> ranges) const;
    std::vector<db::LicenseRange> list_ranges(const ProjectContext& ctx) const;
    std::optional<AuthorizedMaterialSummary> get_material_summary(const ProjectContext& ctx) const;
    // Checks a list already sorted by (start, end); throws on the first failure.
    static void validate(const std::vector<LicenseRangeInput>& sorted, int chapter_count);
};

} // namespace zorvan
