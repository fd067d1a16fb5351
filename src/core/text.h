#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 text helpers. Counts and offsets are Unicode code points unless a name says bytes.
namespace zorvan::text {

std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t cp);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

std::size_t length(std::string_view s);
// Code-point slice [start, start+count); out-of-range parts are clipped.
std::string substr(std::string_view s, std::size_t start, std::size_t count = std::string_view::npos);
// First `count` code points.
std::string left(std::string_view s, std::size_t count);
// Byte offset of code point index `cp` (clipped to the end).
std::size_t byte_offset(std::string_view s, std::size_t cp);
// Code-point index of byte offset `byte` (which must lie on a boundary or at the end).
std::size_t cp_offset(std::string_view s, std::size_t byte);

// Unicode white space as str.strip() sees it (includes U+3000 and U+00A0).
bool is_space(char32_t c);
std::string trim(std::string_view s);
std::string ltrim(std::string_view s);
std::string rtrim(std::string_view s);
bool is_blank(std::string_view s);
// Removes, at both ends, every code point of `chars` (and Unicode white space when `and_space`), as
// str.strip(chars) does.
std::string strip_chars(std::string_view s, std::string_view chars, bool and_space = false);
// The text without `c` at its end, however often it stands there ("a//" gives "a").
std::string without_trailing(std::string_view s, char c);
// The text with all white space removed: the comparison key of a fragment.
std::string whitespace_free_key(std::string_view s);
// The text with every run of white space made one blank and the ends trimmed.
std::string normalized_key(std::string_view s);
// CJK unified ideographs of the basic block, U+4E00 to U+9FFF.
bool is_cjk(char32_t c);
// 0-9, a-z or A-Z.
bool is_ascii_alnum(char32_t c);

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string casefold(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
// Whether any of `words` stands in `s` (an empty word stands in every text).
bool contains_any(std::string_view s, const std::vector<std::string>& words);
bool contains_any(std::string_view s, std::initializer_list<std::string_view> words);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits on \n, \r\n and \r (as str.splitlines() does for those).
std::vector<std::string> split_lines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// "1,234,567": the digits grouped by three with commas, a minus sign kept in front.
std::string group_thousands(long long value);

// Regular expressions (PCRE2, UTF + UCP). Offsets in matches are code points.
struct Match {
    struct Group {
        bool matched = false;
        std::size_t start = 0; // code points
        std::size_t end = 0;   // code points
        std::size_t byte_start = 0;
        std::size_t byte_end = 0;
        std::string text;
    };
    std::vector<Group> groups;      // groups[0] is the whole match
    std::vector<std::string> names; // group index -> name ("" when unnamed)

    const std::string& str(std::size_t i = 0) const { return groups.at(i).text; }
    bool matched(std::size_t i) const { return i < groups.size() && groups[i].matched; }
    std::size_t start(std::size_t i = 0) const { return groups.at(i).start; }
    std::size_t end(std::size_t i = 0) const { return groups.at(i).end; }
    // Named group text; empty when the group did not take part.
    std::string named(std::string_view name) const;
};

class Regex {
public:
    enum Flags : unsigned {
        NONE = 0,
        IGNORECASE = 1,
        MULTILINE = 2,
        DOTALL = 4,
        VERBOSE = 8,
    };
    explicit Regex(std::string_view pattern, unsigned flags = NONE);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // First match at or after byte offset `byte_pos` (use search_cp for a code-point position).
    std::optional<Match> search(std::string_view subject, std::size_t byte_pos = 0) const;
    std::optional<Match> search_cp(std::string_view subject, std::size_t cp_pos) const;
    // Match anchored at the start of the subject (like re.match).
    std::optional<Match> match(std::string_view subject) const;
    // Whole subject must match (like re.fullmatch).
    std::optional<Match> fullmatch(std::string_view subject) const;
    std::vector<Match> find_all(std::string_view subject) const;
    bool contains_in(std::string_view subject) const { return search(subject).has_value(); }
    // Replaces every match; the replacement may use $1..$9, ${name} is not supported.
    std::string sub(std::string_view subject, std::string_view replacement) const;
    std::string sub(std::string_view subject, const std::function<std::string(const Match&)>& fn) const;
    std::vector<std::string> split(std::string_view subject) const;

    // The text as a pattern that matches it literally (every ASCII character other than a letter, a
    // digit or "_" escaped), for outside text built into a pattern.
    static std::string escape(std::string_view literal);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::optional<Match> run(std::string_view subject, std::size_t byte_pos, unsigned options) const;
};

} // namespace zorvan::text
