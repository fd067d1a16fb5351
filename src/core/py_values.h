#pragma once

#include "core/json.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

// How the answers' loose scalars read: the rules a model's JSON is held to wherever a number, a flag or
// a text may arrive in another shape.
namespace zorvan::py {

// Text of a number or a flag as it prints in the stored documents: 3, 1.5, "1e-05", True, False.
// Precondition: the value is a number or a boolean.
std::string scalar_str(const Json& value);

// Text form of any value as the documents print it: text as it is, numbers and flags by scalar_str,
// null as "", lists and mappings as one line of JSON.
std::string text_form(const Json& value);

// Whole-number reading: integers; floats truncated toward zero (absent when not finite or beyond
// ±9e15); booleans as 1 and 0; text of optional sign and decimal digits (any script's digits), trimmed.
// Anything else is absent.
std::optional<long long> read_int(const Json& value);

// Number reading as float() does: numbers; booleans as 1.0 and 0.0; text of a decimal or exponent
// number (any script's digits), "inf", "infinity" or "nan" in any case, trimmed. Anything else is absent.
std::optional<double> read_float(const Json& value);

// round(x, ndigits): the exact double rounded to `ndigits` decimals, halves to even; not-finite values
// come back unchanged.
double round_digits(double x, int ndigits);

// round(x) of a finite double as a whole number: the nearest integer, halves to even.
inline long long round_half_even(double x) {
    return static_cast<long long>(std::nearbyint(x));
}

// A run of decimal digits (any script's digits) as a number; absent for anything else or when too large.
std::optional<long long> read_digits(const std::string& digits);

// Empty-like values: null, false, 0, 0.0, "", [] and {}.
bool is_falsy(const Json& value);
// Any other value (Python's truth test); a mapping's member under `key`, missing counting as null.
bool truthy(const Json& value);
bool truthy(const Json& mapping, std::string_view key);

// text_form of a mapping's member ("" when missing).
std::string text_form(const Json& mapping, std::string_view key);
// str(value or ""): "" for empty-like values, text_form otherwise; and the same of a member.
std::string truthy_text(const Json& value);
std::string truthy_text(const Json& mapping, std::string_view key);
// A scalar's text: a string as it is, a number or flag by scalar_str; "" for anything else.
std::string scalar_form(const Json& value);
// str(value) itself: as text_form, but null prints "None".
std::string str(const Json& value);
// read_int of a mapping's member (absent when missing).
std::optional<long long> read_int(const Json& mapping, std::string_view key);

} // namespace zorvan::py
