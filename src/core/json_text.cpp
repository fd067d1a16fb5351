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

void write_string(std::string& out, const std::string& s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20) {
                append_control_escape(out, c);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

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

void write_value(std::string& out, const Json& v, const Style& st, int depth);

void newline(std::string& out, const Style& st, int depth) {
    if (st.indent >= 0) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(st.indent * depth), ' ');
    }
}

void write_value(std::string& out, const Json& v, const Style& st, int depth) {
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
        write_string(out, v.get_ref<const std::string&>());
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
            write_value(out, item, st, depth + 1);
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
            write_string(out, *k);
            out += st.key_sep;
            write_value(out, *val, st, depth + 1);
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

std::string format_double(double value) {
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
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    std::string out;
    if (exp < -4 || exp >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) {
            out += "." + digits.substr(1);
        }
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += eb;
    } else if (exp < 0) {
        out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else {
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
    write_value(out, value, style_of(profile), 0);
    return out;
}

Json loads(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw ValueError(std::string("JSON 格式错误：") + e.what());
    }
}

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

Json loads_tolerant(std::string_view text) {
    return loads(escape_raw_controls_in_strings(text));
}

} // namespace zorvan::json_text
