#pragma once

// Small text rules shared by the script checks, the beat sheet, the seed and the prompts. Internal to
// src/services/scripts.

#include "core/json.h"
#include "core/json_text.h"
#include "core/py_values.h"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::script_rules {

// Text form of any value (numbers and flags as Python prints them, null as ""), and the same trimmed.
using py::text_form;
std::string stripped(const Json& value);

// Sentences: shortest stretches ending in a run of 。！？!?；; or of line breaks, or at the end; trimmed,
// empty ones dropped.
std::vector<std::string> split_sentences(std::string_view s);

bool contains(const std::vector<std::string>& items, const std::string& item);
// Appends unless already present; true when appended.
bool append_unique(std::vector<std::string>& items, const std::string& item);
// Items without repeats, first-seen order.
std::vector<std::string> unique(const std::vector<std::string>& items);

// Half to even on the double result.
using py::round_half_even;

// A figure read as a number (as float() reads it); anything unreadable or not finite is 0.
double number_of(const Json& value);

// A mapping's member, or null when the mapping or the member is missing.
using json_text::member;

} // namespace zorvan::script_rules
