// Lenient reads of JSON from outside (the agent, services, platforms, documents on disk): a member, the
// first present of several, and a value as text or number; absent, not an object, or of another type is
// "none", never an exception. Slash paths are core/json_path, built on json_member.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvet {

// The member `key` of an object; null when `obj` is not an object or has no such key.
inline const Json* json_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // By view, with no key built: the object keeps its keys in order and is searched in order anyway.
  for (const auto& [k, value] : obj.get_ref<const Json::object_t&>()) {
    if (k == key) return &value;
  }
  return nullptr;
}
// The same through a value that may be null.
inline const Json* json_member(const Json* obj, std::string_view key) { return obj ? json_member(*obj, key) : nullptr; }

// The value of the first of `keys` present, whatever its type: the first one present decides.
inline const Json* json_first_member(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (const Json* v = json_member(obj, k)) return v;
  }
  return nullptr;
}

// The text of a string value; nothing for null, absent or any other type.
inline std::optional<std::string> json_opt_text(const Json* value) {
  if (value != nullptr && value->is_string()) return value->get_ref<const std::string&>();
  return std::nullopt;
}

// The text of a string value; `fallback` (empty unless given) for null, absent or any other type.
inline std::string json_text(const Json* value, std::string_view fallback = {}) {
  if (value != nullptr && value->is_string()) return value->get_ref<const std::string&>();
  return std::string(fallback);
}

// The member's text when it is a string.
inline std::optional<std::string> json_string_member(const Json& obj, std::string_view key) {
  return json_opt_text(json_member(obj, key));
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

// A non-negative whole number as u64; none for any other value and for null.
inline std::optional<uint64_t> json_u64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) {
    const int64_t i = value->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

// A count: any JSON number as u64 (a negative one gives 0, a fraction is cut off and a number too
// large clamped); none for any other value and for null.
inline std::optional<uint64_t> json_count_u64(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) {
    const int64_t i = value->get<int64_t>();
    return i < 0 ? 0 : static_cast<uint64_t>(i);
  }
  const double d = value->get<double>();
  if (!(d > 0)) return 0;  // negatives and NaN
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

// A 32-bit count: a non-negative whole number reduced to its low 32 bits; none otherwise.
inline std::optional<uint32_t> json_count_u32(const Json* value) {
  auto u = json_u64(value);
  if (!u) return std::nullopt;
  return static_cast<uint32_t>(*u & 0xFFFFFFFFu);
}

}  // namespace morvet
