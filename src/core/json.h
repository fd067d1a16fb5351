#pragma once

#include <nlohmann/json.hpp>

namespace zorvan {

// Every JSON value of the system keeps its members in insertion order.
using Json = nlohmann::ordered_json;

} // namespace zorvan
