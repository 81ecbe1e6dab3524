// The JSON types used across the back-end: ordered keys by default, sorted where a format asks for it.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace morvet {

// Keys keep their insertion order; dump(2) gives the stores' pretty form.
using Json = nlohmann::ordered_json;
// Keys sorted in byte order, for payloads whose wire form is sorted.
using SortedJson = nlohmann::json;

// An optional value as JSON (as `J`, which a sorted payload names): the value, or null when absent.
template <typename J = Json, typename T>
J json_or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace morvet
