// The JSON types used across the back-end: ordered keys by default, sorted where a format asks for it.
#pragma once
#include <nlohmann/json.hpp>

namespace morvet {

// Keys keep their insertion order; dump(2) gives the stores' pretty form.
using Json = nlohmann::ordered_json;
// Keys sorted in byte order, for payloads whose wire form is sorted.
using SortedJson = nlohmann::json;

}  // namespace morvet
