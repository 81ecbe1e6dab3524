// Lenient reads of outside services' JSON by slash paths: a missing step or a non-object on the way is "none".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvet {

// The value at `path` ("/event/message/chat_id"; "" is the value itself), or null.
inline const Json* json_at(const Json& value, std::string_view path) {
  const Json* cur = &value;
  while (!path.empty()) {
    path.remove_prefix(1);
    const auto slash = path.find('/');
    const std::string key(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// The first of two paths that is present decides, whatever its type.
inline const Json* json_at_first(const Json& value, std::string_view first, std::string_view second) {
  if (const Json* v = json_at(value, first)) return v;
  return json_at(value, second);
}

// The text of a string value; empty for null, absent or any other type.
inline std::string json_text(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A whole number in the signed 64-bit range; none for any other value (an unsigned one too large
// included) and for null.
inline std::optional<int64_t> json_i64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

}  // namespace morvet
