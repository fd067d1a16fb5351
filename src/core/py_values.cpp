/*
 * Turns loosely typed JSON scalars into text, whole numbers, doubles or truth values by Python's
 * rules. Each reader tests the value's JSON type in turn and answers a shape it cannot read with
 * an empty optional, not an exception. Text goes through a trim first, and a digit of any script
 * is mapped to its value. The overloads taking a mapping and a key look the member up and hand it
 * to the single-value form, so both follow the same rules. Nothing is kept between calls except
 * one compiled pattern.
 */
#include "core/py_values.h"

#include "core/json_text.h"
#include "core/text.h"

#include <QChar>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zorvan::py {

namespace {

// ASCII digits are answered directly; QChar knows the other scripts' digits and gives -1 for
// anything that is no digit, which callers test as d < 0.
int digit_value(char32_t c) {
    if (c >= U'0' && c <= U'9') {
        return static_cast<int>(c - U'0');
    }
    return QChar::digitValue(c);
}

} // namespace

// Takes no sign and no spaces: either one makes the whole text absent, as does an empty text.
std::optional<long long> read_digits(const std::string& s) {
    std::u32string u = text::to_u32(s);
    if (u.empty()) {
        return std::nullopt;
    }
    long long v = 0;
    for (char32_t c : u) {
        int d = digit_value(c);
        if (d < 0) {
            return std::nullopt;
        }
        // Tested before the multiplication, so v never exceeds 100000000000000 * 10 + 9:
        // 1000000000000009 is still read, 1000000000000010 is absent. Overflow is thus impossible,
        // and a caller may negate the result.
        if (v > 100000000000000LL) {
            return std::nullopt;
        }
        v = v * 10 + d;
    }
    return v;
}

std::string scalar_str(const Json& v) {
    if (v.is_boolean()) {
        return v.get<bool>() ? "True" : "False";
    }
    if (v.is_number_integer()) {
        // The unsigned branch keeps values above the long long range from printing as negative.
        return v.is_number_unsigned() ? std::to_string(v.get<unsigned long long>())
                                      : std::to_string(v.get<long long>());
    }
    return json_text::format_double(v.get<double>());
}

std::string text_form(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number() || value.is_boolean()) {
        return scalar_str(value);
    }
    if (value.is_null()) {
        return "";
    }
    return json_text::dumps(value, json_text::Profile::plain);
}

std::optional<long long> read_int(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The range is tested before the cast, since converting a double that long long cannot
        // hold is undefined. -2.7 becomes -2.
        if (!std::isfinite(d) || std::fabs(d) > 9e15) {
            return std::nullopt;
        }
        return static_cast<long long>(std::trunc(d));
    }
    if (value.is_string()) {
        std::string t = text::trim(value.get<std::string>());
        bool neg = false;
        // Just one sign is taken off: "+-5" leaves "-5", which read_digits refuses.
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
            neg = t[0] == '-';
            t = t.substr(1);
        }
        auto v = read_digits(t);
        if (!v) {
            return std::nullopt;
        }
        return neg ? -*v : *v;
    }
    return std::nullopt;
}

std::optional<double> read_float(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    if (value.is_number()) {
        return value.get<double>();
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    // Digits of other scripts read as their ASCII values; every other character must already be ASCII.
    std::string ascii;
    for (char32_t c : text::to_u32(text::trim(value.get_ref<const std::string&>()))) {
        if (c < 0x80) {
            ascii.push_back(static_cast<char>(c));
            continue;
        }
        int d = digit_value(c);
        if (d < 0) {
            return std::nullopt;
        }
        ascii.push_back(static_cast<char>('0' + d));
    }
    static const text::Regex number(
        R"(^[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan)$)",
        text::Regex::IGNORECASE);
    // The pattern decides what counts as a number, because strtod alone would also take "0x10" or
    // the leading 12 of "12abc".
    if (!number.fullmatch(ascii)) {
        return std::nullopt;
    }
    return std::strtod(ascii.c_str(), nullptr);
}

// Rounds by printing and reading back: 0.125 to two decimals gives 0.12, a true tie going to the
// even digit, while 2.675 gives 2.67 because its double lies just below the tie.
double round_digits(double x, int ndigits) {
    if (!std::isfinite(x)) {
        return x;
    }
    // printf rounds the exact binary value, ties to even, as Python's round() does.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
}

bool is_falsy(const Json& value) {
    if (value.is_null())
        return true;
    if (value.is_boolean())
        return !value.get<bool>();
    if (value.is_number_integer())
        return value.get<long long>() == 0;
    // NaN compares unequal to 0.0 and so counts as truthy, as in Python.
    if (value.is_number_float())
        return value.get<double>() == 0.0;
    if (value.is_string())
        return value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object())
        return value.empty();
    return false;
}

bool truthy(const Json& value) {
    return !is_falsy(value);
}

bool truthy(const Json& mapping, std::string_view key) {
    return truthy(json_text::member(mapping, key));
}

std::string text_form(const Json& mapping, std::string_view key) {
    return text_form(json_text::member(mapping, key));
}

// Differs from text_form for 0, false, [] and {}, which come out empty here instead of as "0",
// "False", "[]" and "{}".
std::string truthy_text(const Json& value) {
    return is_falsy(value) ? std::string() : text_form(value);
}

std::string truthy_text(const Json& mapping, std::string_view key) {
    return truthy_text(json_text::member(mapping, key));
}

std::string scalar_form(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number() || value.is_boolean()) {
        return scalar_str(value);
    }
    return {};
}

std::string str(const Json& value) {
    return value.is_null() ? "None" : text_form(value);
}

// A missing key yields a null pointer, tested before it is dereferenced.
std::optional<long long> read_int(const Json& mapping, std::string_view key) {
    const Json* found = json_text::find_member(mapping, key);
    return found ? read_int(*found) : std::nullopt;
}

} // namespace zorvan::py
