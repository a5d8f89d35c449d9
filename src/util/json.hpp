#pragma once
// One JSON type for the whole program: members keep the order in which they were written,
// because answers and records list their fields in a fixed order.
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
