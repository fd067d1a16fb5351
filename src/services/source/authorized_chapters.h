#pragma once

#include "db/models.h"
#include "db/session.h"

#include <optional>
#include <string>
#include <vector>

namespace zorvan {

// The text later steps may use: the chapters of the project's newest source document whose index lies
// inside an active "AUTHORIZED" rights range (bounds included), in chapter order.
struct AuthorizedChapters {
    std::optional<db::SourceDocument> document;
    std::vector<db::LicenseRange> ranges; // active AUTHORIZED ranges by start chapter
    std::vector<db::SourceChapter> chapters;
};

std::optional<db::SourceDocument> latest_source_document(db::Connection& conn, const std::string& project_id);
AuthorizedChapters authorized_chapters(db::Connection& conn, const std::string& project_id);

} // namespace zorvan
