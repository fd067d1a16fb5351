#pragma once

// Readers of what the canvas side sends, shared by the canvas client's sources and the push dialogs.
// Boards come from another program: every member may be missing or of any type, so nothing here throws
// for a shape.

#include "core/json.h"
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

// The member, or nullptr when `object` is no object or lacks it.
inline const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A loose value as text: empty-like values give "", numbers and flags print as stored.
inline std::string as_text(const Json& value) {
    return py::is_falsy(value) ? std::string() : py::text_form(value);
}

inline std::string text_of(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v ? as_text(*v) : std::string();
}

inline bool truthy(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v && !py::is_falsy(*v);
}

inline std::optional<long long> int_of(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v ? py::read_int(*v) : std::nullopt;
}

// The entries of a list member that are objects (nodes, connections, listings).
inline Json objects_of(const Json& object, const char* key) {
    Json out = Json::array();
    const Json* v = member(object, key);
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
