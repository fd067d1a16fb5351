/*
 * Cleans raw novel text and cuts it at its heading lines. parse_chapters runs normalize_text
 * first, matches the heading pattern on the result, drops matches that read as prose and gives
 * each remaining heading the text up to the next one. Positions are carried twice: as bytes for
 * slicing and as code points for the reported offsets.
 */
#include "services/source/chapter_parser.h"

#include "core/text.h"

namespace zorvan {

const char* const CHAPTER_RE = "(?m)^[ \\t]*(?:第[0-9一二三四五六七八九十百千万零〇两]+[章节卷回篇集]|Chapter\\s+\\d+|"
                               "CHAPTER\\s+\\d+)(?P<rest>[^\\n]{0,80})$";
const char* const TERMINAL_TITLE_PUNCTUATION = "。！？；.!?;";

std::string normalize_text(std::string_view in) {
    // 1 and 2: line endings and ideographic spaces, in one pass.
    std::string a;
    a.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\r') {
            a.push_back('\n');
            if (i + 1 < in.size() && in[i + 1] == '\n') {
                ++i;
            }
        } else if (c == '\xE3' && i + 2 < in.size() && in[i + 1] == '\x80' && in[i + 2] == '\x80') {
            a.push_back(' ');
            i += 2;
        } else {
            a.push_back(c);
        }
    }
    // 3: blanks and tabs directly before a line break.
    std::string b;
    b.reserve(a.size());
    std::size_t pending = 0; // start of a run of blanks/tabs not yet written
    for (std::size_t i = 0; i < a.size();) {
        char c = a[i];
        if (c == ' ' || c == '\t') {
            pending = i;
            while (i < a.size() && (a[i] == ' ' || a[i] == '\t')) {
                ++i;
            }
            // Has to precede step 4: four line breaks with blanks between them become adjacent
            // only here, and then shrink to three. A run at the very end has no break after it, so
            // it is written and left to the final trim.
            if (i < a.size() && a[i] == '\n') {
                continue; // drop the run
            }
            b.append(a, pending, i - pending);
            continue;
        }
        b.push_back(c);
        ++i;
    }
    // 4: four or more line breaks become three.
    std::string d;
    d.reserve(b.size());
    for (std::size_t i = 0; i < b.size();) {
        if (b[i] == '\n') {
            std::size_t j = i;
            while (j < b.size() && b[j] == '\n') {
                ++j;
            }
            d.append(std::min<std::size_t>(j - i, 3), '\n');
            i = j;
        } else {
            d.push_back(b[i]);
            ++i;
        }
    }
    // 5: Unicode trim.
    return text::trim(d);
}

namespace {

bool ends_with_terminal(const std::string& s) {
    if (s.empty()) {
        return false;
    }
    std::u32string punct = text::to_u32(TERMINAL_TITLE_PUNCTUATION);
    // last code point of s
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
    }
    std::u32string last = text::to_u32(std::string_view(s).substr(i));
    return !last.empty() && punct.find(last[0]) != std::u32string::npos;
}

bool starts_with_space(const std::string& s) {
    std::u32string first = text::to_u32(text::left(s, 1));
    return !first.empty() && text::is_space(first[0]);
}

} // namespace

std::vector<ParsedChapter> parse_chapters(std::string_view input) {
    static const text::Regex re(CHAPTER_RE);
    const std::string norm = normalize_text(input);
    const std::size_t total = text::length(norm);

    struct Head {
        std::size_t cp_start, byte_start;
        std::string line;
    };
    std::vector<Head> heads;
    for (const text::Match& m : re.find_all(norm)) {
        std::string rest = m.named("rest");
        // "第3章节奏很快。" is skipped: no blank follows the marker and the line ends in a full stop.
        // "第3章 你是谁？" stays because of the blank, and "第3章风起" because it has no closing
        // punctuation.
        if (!rest.empty() && !starts_with_space(rest) && ends_with_terminal(text::rtrim(rest))) {
            continue; // prose that happens to start like a heading
        }
        heads.push_back({m.start(), m.groups[0].byte_start, m.str()});
    }

    std::vector<ParsedChapter> out;
    if (heads.empty()) {
        out.push_back({1, "全文", norm, 0, total});
        return out;
    }
    out.reserve(heads.size());
    for (std::size_t k = 0; k < heads.size(); ++k) {
        bool last = k + 1 == heads.size();
        std::size_t byte_end = last ? norm.size() : heads[k + 1].byte_start;
        std::size_t cp_end = last ? total : heads[k + 1].cp_start;
        ParsedChapter ch;
        ch.index = static_cast<int>(k + 1);
        ch.title = text::trim(heads[k].line);
        ch.text = text::trim(std::string_view(norm).substr(heads[k].byte_start, byte_end - heads[k].byte_start));
        ch.start_offset = heads[k].cp_start;
        // Offsets run to the next heading, while the text is trimmed. If a 10-character chapter is
        // followed by two line breaks, its offsets are 0-12 and its text has 10 characters.
        ch.end_offset = cp_end;
        out.push_back(std::move(ch));
    }
    return out;
}

} // namespace zorvan
