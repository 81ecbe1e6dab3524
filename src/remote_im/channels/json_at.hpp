// Lenient reads of chat-platform JSON by slash paths: a missing step or a non-object on the way is "none".
#pragma once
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

}  // namespace morvet
