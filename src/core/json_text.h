#pragma once

#include "core/json.h"

#include <cstddef>
#include <functional>
#include <optional>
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

// Deepest nesting of arrays and objects that is read or written. Outside JSON (model answers, service
// replies, files) nested deeper is refused before parsing: copying, comparing and writing a value recurse
// once per level, so a few kilobytes of brackets would overflow the stack.
inline constexpr std::size_t MAX_NESTING = 512;

// Byte offset of the bracket that opens level max_depth + 1 (strings skipped); nullopt when the text
// stays within the bound.
std::optional<std::size_t> nesting_exceeded_at(std::string_view text, std::size_t max_depth = MAX_NESTING);

// Throws ValueError when the value nests deeper than MAX_NESTING.
std::string dumps(const Json& value, Profile profile = Profile::plain);

// Appends what dumps writes to `out`. With `flush`, `out` is handed to it whenever it passes a megabyte
// (flush takes the text and leaves `out` empty), so that a large document's text need never stand
// whole in memory; the last stretch stays in `out`.
void write(std::string& out, const Json& value, Profile profile = Profile::plain,
           const std::function<void(std::string&)>& flush = {});

// Appends `s` as a JSON string: `"` and `\` escaped, control characters as their short escape or
// lower-case \u00xx, everything else (non-ASCII too) as it is.
void append_string(std::string& out, std::string_view s);

// A float as the shortest text that reads back to the same value: "1.0", "0.1", "1e-05", "1e+16".
std::string format_double(double value);

// A place in a JSON text: byte offset, 1-based line and 1-based column counted in code points.
struct TextPosition {
    std::size_t byte = 0;
    std::size_t line = 1;
    std::size_t column = 1;
};
TextPosition position_at(std::string_view text, std::size_t byte);
// Where a parse of `text` failed, given the parser's error byte (`parse_error::byte`, which lies after
// the token it could not take): the start of that token.
std::size_t syntax_error_start(std::string_view text, std::size_t parser_byte);

// Strict reader: throws ValueError with message on malformed or too deeply nested text.
Json loads(std::string_view text);

// Strict reader for stored text that may be damaged: `fallback` when the text does not parse.
Json loads_or(std::string_view text, const Json& fallback);

// Loose readers of outside JSON (model answers, service replies, stored documents): none throws for a
// value of another shape than expected.
// The member under `key`; null when `mapping` is no mapping or lacks it.
const Json& member(const Json& mapping, std::string_view key);
// The member of an optional mapping (null when there is none), without a temporary to outlive.
const Json& member(const std::optional<Json>& mapping, std::string_view key);
// The same without the stand-in: nullptr when missing.
const Json* find_member(const Json& mapping, std::string_view key);
// A value as text: a string as it is, null as "", any other value as dumps writes it in `profile`.
std::string as_text(const Json& value, Profile profile = Profile::plain);
// as_text of a mapping's member ("" when the value is no mapping or the member is missing).
std::string member_text(const Json& mapping, std::string_view key, Profile profile = Profile::plain);
// A member that is a string; "" for anything else.
std::string member_string(const Json& mapping, std::string_view key);

// Reader for model answers: raw control characters inside strings are escaped before parsing.
Json loads_tolerant(std::string_view text);

// Escapes raw control characters (below U+0020) that stand inside JSON strings.
std::string escape_raw_controls_in_strings(std::string_view text);

} // namespace zorvan::json_text
