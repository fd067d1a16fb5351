#pragma once

// Small builders of the JSON schemas sent with structured model requests.
#include "core/json.h"

#include <initializer_list>
#include <utility>

namespace zorvan::json_schema {

// A closed object: every listed key required, in the listed order, no others.
inline Json closed_object(std::initializer_list<std::pair<const char*, Json>> props) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& [key, schema] : props) {
        properties[key] = schema;
        required.push_back(key);
    }
    return Json{{"type", "object"},
                {"properties", properties},
                {"required", required},
                {"additionalProperties", false}};
}

// {"type": type}
inline Json typed(const char* type) {
    return Json{{"type", type}};
}

} // namespace zorvan::json_schema
