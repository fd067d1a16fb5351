#pragma once

#include "core/json.h"

#include <string>
#include <string_view>

namespace zorvan::json_text {

// How a value is written. Non-ASCII text is always kept as it is.
enum class Profile {
    pretty,         // indent 2, members in insertion order, "," at line ends and ": "
    canonical,      // one line, sorted keys, ", " and ": "
    compact_sorted, // one line, sorted keys, "," and ":"
    compact,        // one line, insertion order, "," and ":"
    plain,          // one line, insertion order, ", " and ": " (the common default form)
};

std::string dumps(const Json& value, Profile profile = Profile::plain);

// A float as the shortest text that reads back to the same value: "1.0", "0.1", "1e-05", "1e+16".
std::string format_double(double value);

// Strict reader: throws ValueError with message on malformed text.
Json loads(std::string_view text);

// Reader for model answers: raw control characters inside strings are escaped before parsing.
Json loads_tolerant(std::string_view text);

// Escapes raw control characters (below U+0020) that stand inside JSON strings.
std::string escape_raw_controls_in_strings(std::string_view text);

} // namespace zorvan::json_text
