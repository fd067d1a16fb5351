/*
 * Turns JSON values into trimmed text or finite numbers, splits prose into sentences, and drops
 * repeats from lists by a linear search that keeps first-seen order.
 */
#include "services/scripts/script_text_rules.h"

#include "core/py_values.h"
#include "core/text.h"

#include <algorithm>

namespace zorvan::script_rules {

std::string stripped(const Json& value) {
    return text::trim(py::text_form(value));
}

std::vector<std::string> split_sentences(std::string_view s) {
    // Both the body and the ending may match nothing, and a line break after a full stop is a
    // match of its own; the empty check below drops such pieces. "好。", a break and "走" give two
    // sentences.
    static const text::Regex sentence("[^。！？!?；;\\r\\n]*(?:[。！？!?；;]+|[\\r\\n]+|$)");
    std::vector<std::string> out;
    for (const auto& m : sentence.find_all(s)) {
        std::string t = text::trim(m.str());
        if (!t.empty()) {
            out.push_back(std::move(t));
        }
    }
    return out;
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

bool append_unique(std::vector<std::string>& items, const std::string& item) {
    if (contains(items, item)) {
        return false;
    }
    items.push_back(item);
    return true;
}

std::vector<std::string> unique(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        append_unique(out, item);
    }
    return out;
}

double number_of(const Json& value) {
    const double d = py::read_float(value).value_or(0.0);
    // NaN and infinity can parse as floats, so they need this second step to 0.
    return std::isfinite(d) ? d : 0.0;
}

} // namespace zorvan::script_rules
