#pragma once

// Readers of what the canvas side sends, shared by the canvas client's sources and the push dialogs.
// Boards come from another program: every member may be missing or of any type, so nothing here throws
// for a shape.

#include "core/json.h"
#include "core/json_text.h"
#include "core/py_values.h"

#include <chrono>
#include <optional>
#include <string>

namespace zorvan::canvas_detail {

// Node ids and creation stamps count wall-clock milliseconds.
inline long long epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The loose readers the canvas sources use: a member as a pointer, Python truth, "str(value or '')" and
// whole numbers.
using json_text::find_member;
using py::read_int;
using py::truthy;
using py::truthy_text;

// The entries of a list member that are objects (nodes, connections, listings).
inline Json objects_of(const Json& object, const char* key) {
    Json out = Json::array();
    const Json* v = find_member(object, key);
    if (v && v->is_array()) {
        for (const auto& item : *v) {
            if (item.is_object()) {
                out.push_back(item);
            }
        }
    }
    return out;
}

} // namespace zorvan::canvas_detail
