/*
 * Stores a project's adaptation rights as chapter ranges and sums up what they cover.
 * replace_ranges sorts the incoming list, validates it against the imported chapters and swaps out
 * the whole stored set, so a bad list throws before a row is touched. The summary takes its
 * chapters from authorized_chapters, the same selection later steps use.
 */
#include "services/source/license_service.h"

#include "core/ids.h"
#include "db/session.h"
#include "services/source/authorized_chapters.h"

#include <algorithm>
#include <fmt/format.h>

namespace zorvan {

const std::set<std::string> LicenseService::ADAPTATION_PERMISSIONS = {"AUTHORIZED", "PENDING", "UNAUTHORIZED",
                                                                      "UNKNOWN"};
const std::set<std::string> LicenseService::REFERENCE_PERMISSIONS = {"NO_REFERENCE", "FULL_REFERENCE",
                                                                     "SUMMARY_REFERENCE"};

void LicenseService::validate(const std::vector<LicenseRangeInput>& sorted, int chapter_count) {
    for (const auto& r : sorted) {
        if (!ADAPTATION_PERMISSIONS.count(r.adaptation_permission)) {
            throw ValueError("非法 adaptation_permission: " + r.adaptation_permission);
        }
        if (!REFERENCE_PERMISSIONS.count(r.reference_permission)) {
            throw ValueError("非法 reference_permission: " + r.reference_permission);
        }
        if (r.start_chapter_index < 1 || r.end_chapter_index < r.start_chapter_index) {
            throw ValueError("授权章节范围不合法");
        }
        // A count of 0 means that no chapters are stored yet, so ranges may be entered before the
        // import and have no upper bound then.
        if (chapter_count != 0 && r.end_chapter_index > chapter_count) {
            throw ValueError(fmt::format("授权范围超过已导入章节数：{}", chapter_count));
        }
    }
    // Comparing neighbours is enough because the list is sorted and each range ends at or after
    // its start. Bounds are inclusive: 1-10 and 10-12 collide on chapter 10, while 1-10 and 11-12
    // pass.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto& left = sorted[i - 1];
        const auto& right = sorted[i];
        if (right.start_chapter_index <= left.end_chapter_index) {
            throw LicenseConflict(fmt::format("授权范围重叠：{}-{} 与 {}-{}", left.start_chapter_index,
                                              left.end_chapter_index, right.start_chapter_index,
                                              right.end_chapter_index));
        }
    }
}

void LicenseService::replace_ranges(const ProjectContext& ctx, std::vector<LicenseRangeInput> ranges) const {
    auto sessions = db::make_session_factory(ctx.db_path);
    int chapter_count = sessions.read([&](db::Connection& conn) {
        return static_cast<int>(
            db::scalar_int(conn, "SELECT MAX(chapter_index) FROM source_chapters WHERE project_id = ?", ctx.project_id)
                .value_or(0));
    });
    // validate compares neighbours only, so an overlap between ranges given out of order would
    // slip through without this sort.
    std::stable_sort(ranges.begin(), ranges.end(), [](const LicenseRangeInput& a, const LicenseRangeInput& b) {
        return std::tie(a.start_chapter_index, a.end_chapter_index) <
               std::tie(b.start_chapter_index, b.end_chapter_index);
    });
    validate(ranges, chapter_count);
    sessions.write([&](db::Connection& conn) {
        // Drops the inactive ranges too. An empty list is valid and leaves the project without
        // ranges.
        db::execute(conn, "DELETE FROM license_ranges WHERE project_id = ?", ctx.project_id);
        for (const auto& r : ranges) {
            db::LicenseRange row;
            row.id = new_id("LIC");
            row.project_id = ctx.project_id;
            row.start_chapter_index = r.start_chapter_index;
            row.end_chapter_index = r.end_chapter_index;
            row.adaptation_permission = r.adaptation_permission;
            row.reference_permission = r.reference_permission;
            row.license_batch = r.license_batch;
            row.notes = r.notes;
            db::insert(conn, row);
        }
        db::execute(conn, "UPDATE projects SET project_status = ? WHERE id = ?", "LICENSE_CONFIRMED", ctx.project_id);
    });
}

std::vector<db::LicenseRange> LicenseService::list_ranges(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& conn) {
        // Returns active ranges whatever their permission, unlike authorized_chapters, which takes
        // AUTHORIZED ones alone.
        return db::query<db::LicenseRange>(conn, "WHERE project_id = ? AND is_active = 1 ORDER BY start_chapter_index, rowid",
                                           ctx.project_id);
    });
}

std::optional<AuthorizedMaterialSummary> LicenseService::get_material_summary(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& conn) -> std::optional<AuthorizedMaterialSummary> {
        AuthorizedChapters auth = authorized_chapters(conn, ctx.project_id);
        // Only a missing document gives no summary. A document without authorised ranges still
        // reports its totals, with zero authorised chapters and characters.
        if (!auth.document) {
            return std::nullopt;
        }
        AuthorizedMaterialSummary s;
        s.total_chars = auth.document->total_chars;
        s.total_chapters = auth.document->chapter_count;
        s.authorized_chapters = static_cast<long long>(auth.chapters.size());
        for (const auto& ch : auth.chapters) {
            // char_count measures trimmed chapter text, so this sum can stay below total_chars
            // even when every chapter is authorised.
            s.authorized_chars += ch.char_count;
        }
        return s;
    });
}

} // namespace zorvan
