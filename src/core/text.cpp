// Handles UTF-8 text by code point and wraps PCRE2 regular expressions. Strings stay UTF-8 bytes
// throughout: decode reads one code point at a time for trimming, keys and repair, while length,
// byte_offset and cp_offset translate between byte and code-point positions by counting bytes that
// are not continuation bytes. Regex compiles its pattern once into an Impl; run and find_all match
// against it, and collect_match and set_code_point_offsets turn PCRE2's byte offsets into a Match
// holding both kinds of position. Replacing and splitting by pattern are built on find_all. The
// width macro must come before pcre2.h, which uses it to pick the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/text.h"

#include "core/errors.h"

#include <QString>
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zorvan::text {

namespace {

// Decodes one code point at s[i]; returns U+FFFD and advances one byte on invalid input.
char32_t decode(std::string_view s, std::size_t& i) {
    // The caller must ensure i < s.size(). Each path moves i on by at least one byte, so loops
    // over decode end on any input.
    auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
        ++i;
        return c0;
    }
    int len = 0;
    char32_t cp = 0;
    if ((c0 & 0xE0) == 0xC0) {
        len = 2;
        cp = c0 & 0x1F;
    } else if ((c0 & 0xF0) == 0xE0) {
        len = 3;
        cp = c0 & 0x0F;
    } else if ((c0 & 0xF8) == 0xF0) {
        len = 4;
        cp = c0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text: only its lead byte is consumed, and the bytes
    // after it are then read one by one.
    if (i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits. For E4 B8 AD, cp goes from 0x4 to 0x138 to 0x4E2D.
        cp = (cp << 6) | (c & 0x3F);
    }
    // The bits fit the pattern but the value may still be illegal: C0 80 gives 0, which needs one
    // byte and not two, so it is refused as overlong.
    bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

// Continuation bytes have the form 10xxxxxx; a lead byte or an ASCII byte does not.
bool is_cont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

} // namespace

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // Each code point uses at least one byte, so the byte count is room enough.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        out.push_back(decode(s, i));
    }
    return out;
}

// Picks the shortest form for the value: U+4E2D is below 0x10000 and becomes E4 B8 AD. The value
// is not checked, so surrogates and numbers above U+10FFFF must be kept out by the caller.
std::string to_utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    // Three bytes a character is an estimate that fits Chinese text; four-byte characters may make
    // the string grow.
    out.reserve(s.size() * 3);
    for (char32_t c : s) {
        out += to_utf8(c);
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    // What decode() accepts (no overlong forms, no surrogates, nothing above U+10FFFF), checked by the
    // lead byte's range and its first continuation's: every regex search and many reads of long texts
    // ask this first. ASCII goes eight bytes at a time.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // The mask tests the top bit of eight bytes at once. A word with that bit set anywhere
        // ends the loop, and its bytes are then taken singly; memcpy lets the read start at any
        // address.
        std::uint64_t word = 0;
        while (n - i >= sizeof word &&
               (std::memcpy(&word, p + i, sizeof word), (word & 0x8080808080808080ULL) == 0)) {
            i += sizeof word;
        }
        if (i == n) {
            break;
        }
        const unsigned lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        // C0 and C1 could only begin overlong forms, so the two-byte range starts at C2.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : low;   // shorter forms are overlong
            high = lead == 0xED ? 0x9F : high; // U+D800..U+DFFF
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : low;
            high = lead == 0xF4 ? 0x8F : high; // above U+10FFFF
        } else {
            return false;
        }
        // The length test comes first so that p[i + 1] is read only when it exists. For ED A0 80,
        // the lead sets high to 0x9F, and A0 above it refuses the surrogate U+D800.
        if (n - i < length || p[i + 1] < low || p[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (!is_cont(p[i + k])) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// The result is valid UTF-8 for any input. Each bad byte becomes the three bytes of U+FFFD, so
// offsets into the input need not fit the result.
std::string sanitize_utf8(std::string_view s) {
    if (is_valid_utf8(s)) {
        return std::string(s);
    }
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t before = i;
        char32_t c = decode(s, i);
        // A real U+FFFD in the text takes three bytes, a failed decode exactly one, so the step
        // size tells them apart.
        if (c == 0xFFFD && i == before + 1 && static_cast<unsigned char>(s[before]) >= 0x80) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(before, i - before));
        }
    }
    return out;
}

// Counts the bytes that begin a character: four bytes of "中a" give 2. In invalid text a stray
// continuation byte adds nothing here, though decode would report it as a character.
std::size_t length(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        if (!is_cont(static_cast<unsigned char>(c))) {
            ++n;
        }
    }
    return n;
}

// Walks from the start until cp characters have gone by, so "中a" with cp 1 gives 3. A cp at or
// past the length gives s.size().
std::size_t byte_offset(std::string_view s, std::size_t cp) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_cont(static_cast<unsigned char>(s[i]))) {
            if (n == cp) {
                return i;
            }
            ++n;
        }
    }
    return s.size();
}

// The inverse of byte_offset. A byte inside a character counts that character as passed: byte 1 of
// "中" gives 1.
std::size_t cp_offset(std::string_view s, std::size_t byte) {
    if (byte > s.size()) {
        byte = s.size();
    }
    return length(s.substr(0, byte));
}

std::string substr(std::string_view s, std::size_t start, std::size_t count) {
    std::size_t b0 = byte_offset(s, start);
    if (count == std::string_view::npos) {
        return std::string(s.substr(b0));
    }
    // The count is measured from the cut point, so start + count is never added up and cannot
    // overflow. A start past the end leaves an empty rest.
    std::string_view rest = s.substr(b0);
    std::size_t b1 = byte_offset(rest, count);
    return std::string(rest.substr(0, b1));
}

std::string left(std::string_view s, std::size_t count) {
    return substr(s, 0, count);
}

bool is_space(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // The range stops at U+200A, so the zero-width space U+200B is not a space here.
        return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Returns s.size() for empty or all-space text; trim and is_blank rely on that to know that
// nothing is left.
std::size_t first_non_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t before = i;
        if (!is_space(decode(s, i))) {
            return before;
        }
    }
    return s.size();
}

// Read from the end: every byte that is not a continuation byte starts a code point when the text is
// read from its start (no valid sequence reaches over it), so the last code points are found without
// reading the text before them. A stray continuation byte reads as U+FFFD, which is not a space.
std::size_t end_non_space(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes, since a sequence has four bytes at
        // most. In "a" followed by U+3000 (E3 80 80), start goes from 3 to 1.
        while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) {
            --start;
        }
        if (is_cont(static_cast<unsigned char>(s[start]))) {
            return end;
        }
        std::size_t next = start;
        const char32_t c = decode(s, next);
        // The sequence must end exactly at end. If it stops short, the bytes behind it are stray
        // and count as text, so trimming stops.
        if (next != end || !is_space(c)) {
            return end;
        }
        end = start;
    }
    return 0;
}

} // namespace

std::string ltrim(std::string_view s) {
    return std::string(s.substr(first_non_space(s)));
}

std::string rtrim(std::string_view s) {
    return std::string(s.substr(0, end_non_space(s)));
}

std::string trim(std::string_view s) {
    std::size_t b = first_non_space(s);
    // Blank text leaves here, because end_non_space would answer 0 for it and e - b would wrap
    // below zero.
    if (b == s.size()) {
        return {};
    }
    std::size_t e = end_non_space(s);
    return std::string(s.substr(b, e - b));
}

// Compares single bytes, so c should be ASCII; a byte of a longer character could cut that
// character apart.
std::string without_trailing(std::string_view s, char c) {
    while (!s.empty() && s.back() == c) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

bool is_blank(std::string_view s) {
    return first_non_space(s) == s.size();
}

std::string strip_chars(std::string_view s, std::string_view chars, bool and_space) {
    // The set is held as code points so that a multi-byte character is compared whole and not byte
    // by byte.
    std::u32string set = to_u32(chars);
    auto stripped = [&](char32_t c) {
        return (and_space && is_space(c)) || set.find(c) != std::u32string::npos;
    };
    // begin at s.size() means nothing kept so far; end follows the last kept character. Stripping
    // "-" from "--a-b--" gives begin 2 and end 5, so the inner "-" stays in "a-b".
    std::size_t begin = s.size();
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t before = i;
        if (!stripped(decode(s, i))) {
            if (begin == s.size()) {
                begin = before;
            }
            end = i;
        }
    }
    if (begin == s.size()) {
        return {};
    }
    return std::string(s.substr(begin, end - begin));
}

std::string whitespace_free_key(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t before = i;
        if (!is_space(decode(s, i))) {
            // Copies the bytes as they stood, so invalid bytes pass into the key unchanged.
            out.append(s.substr(before, i - before));
        }
    }
    return out;
}

std::string normalized_key(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_blank = false;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t before = i;
        if (is_space(decode(s, i))) {
            // A run of blanks is only remembered here and written as one space when more text
            // follows. Leading blanks find out empty and trailing ones are never written: "  a \t
            // b " gives "a b".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) {
            out.push_back(' ');
            pending_blank = false;
        }
        out.append(s.substr(before, i - before));
    }
    return out;
}

bool is_ascii_alnum(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// Covers this one block only; CJK punctuation such as U+3002 and the extension ideographs fall
// outside.
bool is_cjk(char32_t c) {
    return c >= 0x4E00 && c <= 0x9FFF;
}

// ASCII text is lowered in place without a trip through QString. Other text goes through Qt's
// Unicode rules, where the byte length may change and invalid bytes do not survive as they were.
std::string to_lower(std::string_view s) {
    bool ascii = true;
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(s);
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}

std::string to_upper(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toUpper().toStdString();
}

// For comparing without regard to case, both sides must be folded; the result is not meant to
// share offsets with s.
std::string casefold(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toCaseFolded().toStdString();
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}
// Comparing bytes is enough for valid UTF-8: a needle starts with a lead or ASCII byte, so a hit
// cannot begin inside a character. An empty needle is found in any text.
bool contains(std::string_view s, std::string_view needle) {
    return s.find(needle) != std::string_view::npos;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // An empty search text would be found at pos without moving it on, and the loop would never
    // end.
    if (from.empty()) {
        return std::string(s);
    }
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) {
            out.append(s.substr(pos));
            break;
        }
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // Goes on after the hit, so replaced text is not searched again and hits do not overlap:
        // "aaa" with "aa" to "b" gives "ba".
        pos = hit + from.size();
    }
    return out;
}

// Keeps empty pieces, so n separators give n + 1 pieces: "a,,b," gives "a", "", "b" and "". An
// empty separator gives the whole text as one piece.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = s.find(sep, pos);
        if (hit == std::string_view::npos) {
            out.emplace_back(s.substr(pos));
            break;
        }
        out.emplace_back(s.substr(pos, hit - pos));
        pos = hit + sep.size();
    }
    return out;
}

std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') {
            out.emplace_back(s.substr(start, i - start));
            // A "\r\n" pair is one line break; without this step it would add an empty line.
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    // A break at the very end opens no further line: "a\r\nb\n" gives "a" and "b", and an empty
    // text gives no lines.
    if (start < s.size()) {
        out.emplace_back(s.substr(start));
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) {
            out.append(sep);
        }
        out += parts[i];
    }
    return out;
}

// ---- Regex -------------------------------------------------------------------------------------

std::string Match::named(std::string_view name) const {
    // names and groups run in step by group number. An empty answer may mean an unknown name, a
    // group that took no part, or one that matched nothing.
    for (std::size_t i = 0; i < names.size() && i < groups.size(); ++i) {
        if (names[i] == name) {
            return groups[i].matched ? groups[i].text : std::string();
        }
    }
    return {};
}

namespace {

// The groups of the last match in `md`, with byte offsets and text.
Match collect_match(const std::vector<std::string>& names, pcre2_match_data* md, std::string_view subject) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    uint32_t pairs = pcre2_get_ovector_count(md);
    Match m;
    m.names = names;
    m.groups.resize(names.size());
    for (std::size_t g = 0; g < m.groups.size() && g < pairs; ++g) {
        PCRE2_SIZE s = ov[2 * g], e = ov[2 * g + 1];
        // A group that took no part has no offsets; it stays unmatched, and its slot remains so
        // that numbers still fit.
        if (s == PCRE2_UNSET) {
            continue;
        }
        auto& grp = m.groups[g];
        grp.matched = true;
        grp.byte_start = s;
        grp.byte_end = e;
        grp.text.assign(subject.substr(s, e - s));
    }
    return m;
}

// Code-point offsets of every group, counted on from `base`, the code-point offset of the whole match.
void set_code_point_offsets(Match& m, std::string_view subject, std::size_t base) {
    std::size_t match_byte = m.groups[0].byte_start;
    for (auto& grp : m.groups) {
        if (!grp.matched) {
            continue;
        }
        // Counting on from the match start spares reading the text before it for each group. A
        // group captured in a lookbehind can start before the match, and is then counted from the
        // start of the subject.
        grp.start = grp.byte_start >= match_byte
                        ? base + length(subject.substr(match_byte, grp.byte_start - match_byte))
                        : cp_offset(subject, grp.byte_start);
        grp.end = grp.start + length(grp.text);
    }
}

} // namespace

// Owns the compiled pattern. names has one entry for each group number, with entry 0 for the whole
// match. code stays null when compiling fails, hence the test in the destructor.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    std::vector<std::string> names;
    ~Impl() {
        if (code) {
            pcre2_code_free(code);
        }
    }
};

// Compiles the pattern, or throws ValueError with PCRE2's reason, and then reads the group names.
// PCRE2_UCP makes classes such as \w and \d follow Unicode properties and not ASCII alone.
Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    // Invalid UTF-8 in a subject is matched in place (it never matches anything) rather than repaired
    // into a copy: offsets must belong to the string the caller gave.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & IGNORECASE) {
        options |= PCRE2_CASELESS;
    }
    if (flags & MULTILINE) {
        options |= PCRE2_MULTILINE;
    }
    if (flags & DOTALL) {
        options |= PCRE2_DOTALL;
    }
    if (flags & VERBOSE) {
        options |= PCRE2_EXTENDED;
    }
    int err = 0;
    PCRE2_SIZE erroff = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                                &erroff, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw ValueError("正则表达式无效：" + std::string(reinterpret_cast<char*>(buf)));
    }
    // The result is not needed: where just-in-time compiling is not available, pcre2_match
    // interprets the pattern instead.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
    uint32_t capture_count = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
    impl_->names.assign(capture_count + 1, std::string());
    uint32_t name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &name_count);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t i = 0; i < name_count; ++i) {
        PCRE2_SPTR entry = table + i * entry_size;
        // An entry is the group number in two bytes, high byte first, then the name ended by a
        // zero byte. The bytes 00 02 before "year" put "year" at names[2].
        std::size_t index = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        if (index < impl_->names.size()) {
            impl_->names[index] = reinterpret_cast<const char*>(entry + 2);
        }
    }
}

// Defaulted here, where Impl is complete, since deleting one needs its full type. A moved-from
// Regex has no Impl and must not be used for matching.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// The single match behind search, search_cp, match and fullmatch, which differ only in start and
// options. No match gives nullopt; any other PCRE2 error throws.
std::optional<Match> Regex::run(std::string_view subject, std::size_t byte_pos, unsigned options) const {
    // A start equal to the size is allowed, since an empty match can stand at the end.
    if (byte_pos > subject.size()) {
        return std::nullopt;
    }
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), byte_pos,
                         options, md, nullptr);
    if (rc < 0) {
        pcre2_match_data_free(md);
        if (rc == PCRE2_ERROR_NOMATCH) {
            return std::nullopt;
        }
        throw RuntimeError("正则表达式匹配失败。");
    }
    Match m = collect_match(impl_->names, md, subject);
    pcre2_match_data_free(md);
    set_code_point_offsets(m, subject, cp_offset(subject, m.groups[0].byte_start));
    return m;
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t byte_pos) const {
    // The whole subject is passed with a start offset, so lookbehinds see the text before
    // byte_pos, and "^" without MULTILINE does not match there.
    return run(subject, byte_pos, 0);
}

std::optional<Match> Regex::search_cp(std::string_view subject, std::size_t cp_pos) const {
    // A cp_pos past the end becomes subject.size(), so an empty match at the end can still be
    // found, where search gives nullopt for a byte position past it.
    return run(subject, byte_offset(subject, cp_pos), 0);
}

std::optional<Match> Regex::match(std::string_view subject) const {
    return run(subject, 0, PCRE2_ANCHORED);
}

std::optional<Match> Regex::fullmatch(std::string_view subject) const {
    // Anchoring the end inside the matcher lets it try other branches: "a|ab" matches all of "ab",
    // which checking the length of a plain match would miss.
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    // One check up front spares the per-call check on the usual valid text.
    const uint32_t check = is_valid_utf8(subject) ? PCRE2_NO_UTF_CHECK : 0;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    std::size_t pos = 0;
    std::size_t cp_cursor_byte = 0, cp_cursor = 0;
    // Match starts normally move forward, so the cursor counts only the bytes since the last one,
    // and the whole scan reads the subject about once. A start behind the cursor is counted from
    // the beginning.
    auto cp_at = [&](std::size_t byte) {
        if (byte < cp_cursor_byte) {
            return cp_offset(subject, byte);
        }
        cp_cursor += length(subject.substr(cp_cursor_byte, byte - cp_cursor_byte));
        cp_cursor_byte = byte;
        return cp_cursor;
    };
    uint32_t extra = 0;
    while (pos <= subject.size()) {
        int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                             check | extra, md, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) {
            // After an empty match the same spot was tried again for a non-empty one. That failing
            // does not end the scan: "a*" on "ba" finds an empty match at 0, "a" at 1 and an empty
            // match at 2.
            if (extra != 0) {
                // An empty match stood here: step one code point on and try again.
                extra = 0;
                if (pos >= subject.size()) {
                    break;
                }
                ++pos;
                // Skips the rest of a multi-byte character, so the next try starts on a character
                // boundary.
                while (pos < subject.size() && is_cont(static_cast<unsigned char>(subject[pos]))) {
                    ++pos;
                }
                continue;
            }
            break;
        }
        // Any other error ends the scan and keeps the matches found so far, where run() throws.
        if (rc < 0) {
            break;
        }
        Match m = collect_match(impl_->names, md, subject);
        set_code_point_offsets(m, subject, cp_at(m.groups[0].byte_start));
        std::size_t mstart = m.groups[0].byte_start, mend = m.groups[0].byte_end;
        out.push_back(std::move(m));
        pos = mend;
        // Without these options an empty match would be found again at the same pos for ever. They
        // ask for a non-empty match starting exactly here.
        extra = (mend == mstart) ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    }
    pcre2_match_data_free(md);
    return out;
}

std::string Regex::sub(std::string_view subject, const std::function<std::string(const Match&)>& fn) const {
    // Declared outside the block because subject may be pointed at it and is read until the end.
    // Offsets in the Match given to fn then belong to the repaired copy.
    std::string fixed;
    if (!is_valid_utf8(subject)) {
        fixed = sanitize_utf8(subject);
        subject = fixed;
    }
    std::string out;
    std::size_t last = 0;
    for (const Match& m : find_all(subject)) {
        // Matches come in order and do not overlap, so copying from last to each start keeps the
        // text between them exactly once.
        out.append(subject.substr(last, m.groups[0].byte_start - last));
        out += fn(m);
        last = m.groups[0].byte_end;
    }
    out.append(subject.substr(last));
    return out;
}

std::string Regex::sub(std::string_view subject, std::string_view replacement) const {
    return sub(subject, [&](const Match& m) {
        std::string r;
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            char c = replacement[i];
            // A "$" or "\" takes just one digit: "$12" is group 1 followed by "2", and "$0" is the
            // whole match. Before anything else, or at the end, the sign is copied as it is.
            if ((c == '$' || c == '\\') && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
                replacement[i + 1] <= '9') {
                std::size_t g = static_cast<std::size_t>(replacement[i + 1] - '0');
                // A group that did not match adds nothing, but its reference is still removed.
                if (m.matched(g)) {
                    r += m.groups[g].text;
                }
                ++i;
            } else {
                r.push_back(c);
            }
        }
        return r;
    });
}

std::string Regex::escape(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (char c : literal) {
        // A zero byte is written as a hex escape, so the pattern holds no raw zero byte.
        if (c == '\0') {
            out += "\\x00";
            continue;
        }
        // Letters and digits must stay bare, since a backslash would give them a meaning ("\d"),
        // and bytes from 0x80 up belong to longer characters. The rest is escaped, blanks and "#"
        // included, so the result also holds under VERBOSE: "a.b" becomes "a\.b".
        bool plain = static_cast<unsigned char>(c) >= 0x80 || (c >= '0' && c <= '9') ||
                     (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!plain) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> out;
    std::size_t last = 0;
    for (const Match& m : find_all(subject)) {
        // An empty match at the very start would only add an empty first piece. A non-empty one
        // there does give that piece, as text stands between the pieces.
        if (m.groups[0].byte_end == m.groups[0].byte_start && m.groups[0].byte_start == 0) {
            continue;
        }
        out.emplace_back(subject.substr(last, m.groups[0].byte_start - last));
        last = m.groups[0].byte_end;
    }
    out.emplace_back(subject.substr(last));
    return out;
}

std::string group_thousands(long long value) {
    const bool negative = value < 0;
    // Through unsigned so that the smallest value has a magnitude too.
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    const std::string digits = std::to_string(magnitude);
    std::string out = negative ? "-" : "";
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A comma goes before a digit when the digits left, this one included, are a multiple of
        // three: in 1234567 that is at i = 1 and i = 4, giving 1,234,567.
        if (i > 0 && (n - i) % 3 == 0) {
            out.push_back(',');
        }
        out.push_back(digits[i]);
    }
    return out;
}

// Stops at the first word found. An empty list gives false, and an empty word gives true.
bool contains_any(std::string_view s, const std::vector<std::string>& words) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return contains(s, w); });
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(s, w); });
}

} // namespace zorvan::text
