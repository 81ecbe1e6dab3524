// Lenient reads of JSON by slash paths: a missing step or a non-object on the way is "none".
#pragma once
#include <string_view>

#include "core/json.hpp"
#include "core/json_members.hpp"

namespace morvet {

// The value at the slash path `path` ("/event/message/chat_id"; "" is the value itself), or null.
// Arrays are not indexed: a step through anything but an object is null.
inline const Json* json_at(const Json& value, std::string_view path) {
  const Json* cur = &value;
  while (!path.empty()) {
    path.remove_prefix(1);
    const auto slash = path.find('/');
    const std::string_view key = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    cur = json_member(*cur, key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// The first of two paths that is present decides, whatever its type.
inline const Json* json_at_first(const Json& value, std::string_view first, std::string_view second) {
  if (const Json* v = json_at(value, first)) return v;
  return json_at(value, second);
}

}  // namespace morvet
