#pragma once

// The small time readings the prompt builders make of a unit: its index, its length with the
// variant's own default, where the silent tail starts and how seconds print.
#include "core/json.h"
#include "core/py_values.h"
#include "services/storyboard/records/readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace zorvan::storyboard::prompt_timing {

// The unit's index; missing or zero counts as 1.
inline long long unit_index_of(const Json& unit) {
    auto index = py::read_int(Readers::_member(unit, "unit_index"));
    return !index || *index == 0 ? 1 : *index;
}

// The unit's length in seconds; missing or zero counts as `fallback`.
inline long long duration_of(const Json& unit, long long fallback) {
    auto seconds = py::read_int(Readers::_member(unit, "duration_seconds"));
    return !seconds || *seconds == 0 ? fallback : *seconds;
}

// The start of the silent tail: 0.6 s before the end, never below 0.
inline double tail_start(long long duration) {
    return std::max(0.0, py::round_digits(static_cast<double>(duration) - 0.6, 1));
}

// Seconds as the shortest text ("2", "2.5").
inline std::string seconds_text(double seconds) {
    return fmt::format("{:g}", seconds);
}

// A finite number of seconds; null, flags and non-numbers give nothing.
inline std::optional<double> seconds_of(const Json& value) {
    if (value.is_null() || value.is_boolean()) {
        return std::nullopt;
    }
    auto number = py::read_float(value);
    if (!number || !std::isfinite(*number)) {
        return std::nullopt;
    }
    return number;
}

} // namespace zorvan::storyboard::prompt_timing
