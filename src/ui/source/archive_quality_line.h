#pragma once

#include <QString>

#include <optional>
#include <string>

namespace zorvan {

// The quality line of a ready archive, from its review text (JSON; empty or unreadable counts as empty).
QString archive_quality_line(int version_no, long long source_char_count, int segment_count,
                             const std::optional<std::string>& review_json);

} // namespace zorvan
