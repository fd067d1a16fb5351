/*
 * Runs three dependent reads on the caller's connection: the newest document, the active
 * AUTHORIZED ranges, then the chapters that both allow. A missing document or an empty range list
 * ends the work before the third.
 */
#include "services/source/authorized_chapters.h"

namespace zorvan {

std::optional<db::SourceDocument> latest_source_document(db::Connection& conn, const std::string& project_id) {
    return db::query_one<db::SourceDocument>(conn, "WHERE project_id = ? ORDER BY imported_at DESC, rowid DESC LIMIT 1",
                                             project_id);
}

AuthorizedChapters authorized_chapters(db::Connection& conn, const std::string& project_id) {
    AuthorizedChapters out;
    out.document = latest_source_document(conn, project_id);
    out.ranges = db::query<db::LicenseRange>(
        conn,
        "WHERE project_id = ? AND is_active = 1 AND adaptation_permission = 'AUTHORIZED' "
        "ORDER BY start_chapter_index, rowid",
        project_id);
    if (!out.document || out.ranges.empty()) {
        return out;
    }
    // EXISTS yields a chapter once even if two ranges cover it: with 1-5 and 4-8, chapter 4
    // appears a single time, where a join would return it twice.
    out.chapters = db::query<db::SourceChapter>(
        conn,
        "WHERE document_id = ? AND EXISTS (SELECT 1 FROM license_ranges r WHERE r.project_id = ? AND r.is_active = 1 "
        "AND r.adaptation_permission = 'AUTHORIZED' AND source_chapters.chapter_index BETWEEN r.start_chapter_index "
        "AND r.end_chapter_index) ORDER BY chapter_index",
        out.document->id, project_id);
    return out;
}

} // namespace zorvan
