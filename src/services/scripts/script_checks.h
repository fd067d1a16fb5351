#pragma once

// Strict local check of a normalised script, the self-check merge, the classifiers and evidence tracing.

#include "core/json.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/scripts/episode_script_records.h"
#include "services/scripts/episode_seed_v3.h"

#include <array>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

class ScriptChecks {
public:
    // Checks a freshly normalised document in place, rewrites its self check, adds the three estimate
    // keys and returns the same mapping. Fails with ValueError only.
    static Json& _validate_and_check(Json& result, const std::string& source_text, int reference_seconds,
                                     int min_duration, int max_duration, bool allow_narration = true);
    // ---- classifiers --------------------------------------------------------------------------
    static bool _is_duration_only_issue(const std::string& text);
    static bool _is_major_quality_issue(const std::string& text);
    static bool _has_multiple_physical_locations(const std::string& location);
    static bool _has_dangling_intro(const std::string& text);
    static bool _is_traceable_evidence(const std::string& evidence, const std::string& source_text);
    // ---- small rules --------------------------------------------------------------------------
    // Word characters only, lower-cased: the comparison key of quotes.
    static std::string _normalize_quote(const std::string& text);
};

} // namespace zorvan
