// Lenient reads of one member of a JSON object: absent, not an object, or of another type is "none".
#pragma once
#include <initializer_list>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace morvet {

// The member's value, or null when `obj` is not an object or has no such key.
inline const Json* json_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The value of the first of `keys` present, whatever its type: the first one present decides.
inline const Json* json_first_member(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (const Json* v = json_member(obj, k)) return v;
  }
  return nullptr;
}

// The member's text when it is a string.
inline std::optional<std::string> json_string_member(const Json& obj, const char* key) {
  const Json* v = json_member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace morvet
