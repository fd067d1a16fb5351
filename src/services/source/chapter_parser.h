#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

// One chapter found in a novel. Offsets are code points of the normalised whole text.
struct ParsedChapter {
    int index = 0;
    std::string title;
    std::string text;
    std::size_t start_offset = 0;
    std::size_t end_offset = 0;
};

// Heading pattern, applied per line.
extern const char* const CHAPTER_RE;
// Characters that mark a heading candidate as an ordinary sentence.
extern const char* const TERMINAL_TITLE_PUNCTUATION;

// Line endings to LF, U+3000 to blank, no blanks before line breaks, at most three line breaks in a row,
// trimmed.
std::string normalize_text(std::string_view text);

// Normalises, then splits at the chapter headings. Never empty: a text without headings is one chapter
// "全文".
std::vector<ParsedChapter> parse_chapters(std::string_view text);

} // namespace zorvan
