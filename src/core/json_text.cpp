/*
 * Turns JSON values into text and back, with the same nesting bound in both directions. One
 * recursive writer serves dumps and write, its layout taken from a small style record; write can
 * also pass text on while the tree is still being walked. Reading scans the brackets first, then
 * runs the strict parser and reports its failures as ValueError; the tolerant reader escapes raw
 * control characters before that. Other helpers trace a parser's error byte back to a token, line
 * and column, and look up members without throwing on an unexpected shape.
 */
#include "core/json_text.h"

#include "core/errors.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace zorvan::json_text {

namespace {

// A control character inside a JSON string: the short escapes where JSON has one, else lower-case
// \u00xx.
void append_control_escape(std::string& out, unsigned char c) {
    switch (c) {
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    case '\b':
        out += "\\b";
        break;
    case '\f':
        out += "\\f";
        break;
    default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
    }
    }
}

// The separators point at string literals, so a Style can be copied freely. The pretty item
// separator has no blank because newline() supplies the break after it.
struct Style {
    bool sorted;
    int indent; // < 0: one line
    const char* item_sep;
    const char* key_sep;
};

Style style_of(Profile p) {
    switch (p) {
    case Profile::pretty:
        return {false, 2, ",", ": "};
    case Profile::canonical:
        return {true, -1, ", ", ": "};
    case Profile::compact_sorted:
        return {true, -1, ",", ":"};
    case Profile::compact:
        return {false, -1, ",", ":"};
    case Profile::plain:
    default:
        return {false, -1, ", ", ": "};
    }
}

using Flush = std::function<void(std::string&)>;

void write_value(std::string& out, const Json& v, const Style& st, int depth, const Flush& flush);

// Hands a full stretch of the text to `flush`.
void maybe_flush(std::string& out, const Flush& flush) {
    // Checked only after a whole array item or object member, so one long string can carry the
    // buffer well past this size before it is handed over. An empty flush tests false, which is
    // how dumps keeps everything in one string.
    constexpr std::size_t FLUSH_BYTES = 1u << 20;
    if (flush && out.size() >= FLUSH_BYTES) {
        flush(out);
    }
}

void newline(std::string& out, const Style& st, int depth) {
    if (st.indent >= 0) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(st.indent * depth), ' ');
    }
}

void write_value(std::string& out, const Json& v, const Style& st, int depth, const Flush& flush) {
    // depth is the number of containers already open, so the root has depth 0, the 512th level
    // still passes and the 513th throws, even when empty. A scalar inside the 512th level is fine.
    // This matches the count in nesting_exceeded_at. On a throw, out keeps the partial text and
    // flushed stretches are already gone.
    if (static_cast<std::size_t>(depth) >= MAX_NESTING && (v.is_array() || v.is_object())) {
        throw ValueError("JSON 嵌套层数超过" + std::to_string(MAX_NESTING) + "层，已拒绝写出。");
    }
    switch (v.type()) {
    case Json::value_t::null:
        out += "null";
        break;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        break;
    case Json::value_t::number_float:
        out += format_double(v.get<double>());
        break;
    case Json::value_t::string:
        append_string(out, v.get_ref<const std::string&>());
        break;
    case Json::value_t::array: {
        if (v.empty()) {
            out += "[]";
            break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) {
                out += st.item_sep;
            }
            first = false;
            newline(out, st, depth + 1);
            write_value(out, item, st, depth + 1, flush);
            maybe_flush(out, flush);
        }
        newline(out, st, depth);
        out.push_back(']');
        break;
    }
    case Json::value_t::object: {
        if (v.empty()) {
            out += "{}";
            break;
        }
        // Sorting moves pointers to keys and values, so no subtree is copied; they stay valid
        // because the value is const for the whole walk.
        std::vector<std::pair<const std::string*, const Json*>> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
            items.emplace_back(&it.key(), &it.value());
        }
        if (st.sorted) {
            // UTF-8 byte order is code point order.
            std::stable_sort(items.begin(), items.end(),
                             [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [k, val] : items) {
            if (!first) {
                out += st.item_sep;
            }
            first = false;
            newline(out, st, depth + 1);
            append_string(out, *k);
            out += st.key_sep;
            write_value(out, *val, st, depth + 1, flush);
            maybe_flush(out, flush);
        }
        newline(out, st, depth);
        out.push_back('}');
        break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
    default:
        out += "null";
    }
}

} // namespace

// Copies unescaped stretches in one go instead of byte by byte. For a"b the quote at index 1
// flushes "a", the escape follows, run becomes 2 and the final append adds "b". The unsigned cast
// matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and be taken for control
// characters.
void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t run = 0; // start of the stretch copied as it is
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c != '"' && c != '\\' && c >= 0x20) {
            continue;
        }
        out.append(s.data() + run, i - run);
        run = i + 1;
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            append_control_escape(out, c);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

std::string format_double(double value) {
    // NaN and the infinities must leave before the layout below, since to_chars gives them no
    // exponent to split off.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    if (value == 0.0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    // Shortest round-trip digits and exponent, then laid out the way Python's repr does.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = sci[0] == '-';
    if (neg) {
        sci.erase(0, 1);
    }
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    // stoi takes the sign and leading zeros as to_chars writes them: "-05" gives -5, "+16" gives
    // 16.
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    std::string out;
    // Plain notation covers exponents -4 to 15: 0.0001 stays "0.0001" while 0.00001 becomes
    // "1e-05", and 1e15 is written out in full while 1e16 becomes "1e+16".
    if (exp < -4 || exp >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) {
            out += "." + digits.substr(1);
        }
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += eb;
    } else if (exp < 0) {
        // 0.00025 arrives as digits "25" with exponent -4, so three zeros go between the point and
        // the digits.
        out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else {
        // The exponent plus one is the number of digits before the point. 1500 has digits "15" and
        // int_len 4, so two zeros and ".0" are added; 12.5 has digits "125" and int_len 2, so the
        // point goes inside. The ".0" keeps a whole float distinct from an integer when read back.
        auto int_len = static_cast<std::size_t>(exp + 1);
        if (digits.size() <= int_len) {
            out = digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    }
    return neg ? "-" + out : out;
}

std::string dumps(const Json& value, Profile profile) {
    std::string out;
    write_value(out, value, style_of(profile), 0, {});
    return out;
}

void write(std::string& out, const Json& value, Profile profile,
           const std::function<void(std::string&)>& flush) {
    write_value(out, value, style_of(profile), 0, flush);
}

Json loads(std::string_view text) {
    // Has to come before the parse, so that too deep a value is never built.
    if (nesting_exceeded_at(text)) {
        throw ValueError("JSON 格式错误：嵌套层数超过" + std::to_string(MAX_NESTING) + "层。");
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw ValueError(std::string("JSON 格式错误：") + e.what());
    }
}

// Tracks only depth, not whether bracket kinds match; that is left to the parser. With max_depth
// 2, "[[[" returns offset 2. A closing bracket at depth 0 is ignored, which keeps the unsigned
// counter from wrapping.
std::optional<std::size_t> nesting_exceeded_at(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                return i;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

TextPosition position_at(std::string_view text, std::size_t byte) {
    TextPosition pos;
    // An offset past the end is clamped, so the end of the text is a valid position.
    pos.byte = std::min(byte, text.size());
    for (std::size_t i = 0; i < pos.byte; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++pos.line;
            // Columns restart at 1 after a line break, and UTF-8 continuation bytes (10xxxxxx) are
            // skipped below, so a two-byte letter advances the column once.
            pos.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++pos.column;
        }
    }
    return pos;
}

namespace {

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_json_punct(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

} // namespace

// Splits the text into tokens again from the start until one reaches past the failing byte. For
// "[1, tru}" the parser stops on byte 8, so at is 7; "tru" spans 4 to 7 and is remembered as a
// broken word, and the "}" starting at 7 leads back to offset 4.
std::size_t syntax_error_start(std::string_view text, std::size_t parser_byte) {
    // The parser counts the byte it failed on (end of input included) from 1.
    const std::size_t at = std::min(parser_byte > 0 ? parser_byte - 1 : 0, text.size());
    std::size_t i = 0;
    std::size_t word_start = 0, word_end = 0;
    bool broken_word = false; // the token before was a bare word that is no JSON literal
    while (true) {
        while (i < text.size() && is_json_space(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        if (i >= text.size()) {
            // Input ended too early: the answer is the end of the text, unless a bad word runs
            // right up to it, as in "[1, tru", where the word's start is returned. Since at never
            // exceeds the size, the loop stops here at the latest.
            return broken_word && word_end == start ? word_start : start;
        }
        bool word = false;
        if (text[i] == '"') {
            for (++i; i < text.size(); ++i) {
                if (text[i] == '\\') {
                    ++i;
                } else if (text[i] == '"') {
                    ++i;
                    break;
                }
            }
            // A text ending in a backslash inside a string moves i one past the end, which would
            // make the later substr lengths and comparisons wrong.
            i = std::min(i, text.size());
        } else if (is_json_punct(text[i])) {
            ++i;
        } else {
            word = true;
            while (i < text.size() && !is_json_space(text[i]) && !is_json_punct(text[i]) && text[i] != '"') {
                ++i;
            }
        }
        if (i > at) {
            // A bad literal ends where the parser stopped ("tru}"): the bad word is the token.
            return broken_word && word_end == start && start == at ? word_start : start;
        }
        // Numbers and true, false or null pass accept and are not broken; strings and punctuation
        // never count as words.
        broken_word = word && !Json::accept(text.substr(start, i - start));
        word_start = start;
        word_end = i;
    }
}

// Control characters outside strings are copied, because line breaks and tabs there are ordinary
// layout. The escaped flag lets the character after a backslash through untouched, so \" does not
// end the string.
std::string escape_raw_controls_in_strings(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool in_string = false;
    bool escaped = false;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (!in_string) {
            if (c == '"') {
                in_string = true;
            }
            out.push_back(ch);
            continue;
        }
        if (escaped) {
            escaped = false;
            out.push_back(ch);
            continue;
        }
        if (c == '\\') {
            escaped = true;
            out.push_back(ch);
        } else if (c == '"') {
            in_string = false;
            out.push_back(ch);
        } else if (c < 0x20) {
            append_control_escape(out, c);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// Too deep nesting yields the fallback as well, since loads throws for it; the fallback is
// returned as a copy.
Json loads_or(std::string_view text, const Json& fallback) {
    try {
        return loads(text);
    } catch (const std::exception&) {
        return fallback;
    }
}

// The reference points into mapping or at a shared null, so it must not outlive mapping or a
// change to its members. A missing member and one holding null look the same here; find_member
// tells them apart.
const Json& member(const Json& mapping, std::string_view key) {
    static const Json null_value;
    const Json* found = find_member(mapping, key);
    return found ? *found : null_value;
}

const Json& member(const std::optional<Json>& mapping, std::string_view key) {
    static const Json null_value;
    return mapping ? member(*mapping, key) : null_value;
}

const Json* find_member(const Json& mapping, std::string_view key) {
    if (!mapping.is_object()) {
        return nullptr;
    }
    const auto it = mapping.find(key);
    return it == mapping.end() ? nullptr : &*it;
}

// Strings skip dumps because it would add quotes and escapes. Arrays and objects go through it, so
// nesting beyond the bound still throws ValueError.
std::string as_text(const Json& value, Profile profile) {
    if (value.is_null()) {
        return {};
    }
    return value.is_string() ? value.get<std::string>() : dumps(value, profile);
}

std::string member_text(const Json& mapping, std::string_view key, Profile profile) {
    return as_text(member(mapping, key), profile);
}

// Unlike member_text, a number is not converted: for a member holding 5 this gives "" and
// member_text gives "5".
std::string member_string(const Json& mapping, std::string_view key) {
    const Json& found = member(mapping, key);
    return found.is_string() ? found.get<std::string>() : std::string();
}

// Only raw control characters are forgiven; other syntax errors still throw ValueError. Positions
// in its message count in the escaped text, which can be longer than the input.
Json loads_tolerant(std::string_view text) {
    return loads(escape_raw_controls_in_strings(text));
}

} // namespace zorvan::json_text
