// Tolerant lookups into the agent's JSON: keys, pointers, first-present fallbacks, counts and texts.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/text_util.hpp"

namespace morvet::acpj {

// The member `key` of an object; nothing for a missing key or a value that is not an object.
inline const Json* find(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
    if (k == key) return &val;
  }
  return nullptr;
}
inline const Json* find(const Json* v, std::string_view key) { return v ? find(*v, key) : nullptr; }

// A pointer made of plain segments ("/a/b" as {"a","b"}); arrays are not indexed.
inline const Json* at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* cur = &v;
  for (auto seg : path) {
    cur = find(*cur, seg);
    if (!cur) return nullptr;
  }
  return cur;
}

// The first of `keys` present in the object (whatever its value).
inline const Json* first_present(const Json& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) return nullptr;
  for (auto k : keys) {
    if (const Json* f = find(v, k)) return f;
  }
  return nullptr;
}

inline std::optional<std::string> opt_text(const Json* v) {
  if (v && v->is_string()) return v->get_ref<const std::string&>();
  return std::nullopt;
}
inline std::string text_or(const Json* v, std::string_view fallback = {}) {
  if (v && v->is_string()) return v->get_ref<const std::string&>();
  return std::string(fallback);
}

// A non-negative integer number as u64; nothing for any other value.
inline std::optional<uint64_t> exact_u64(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

// A count: any JSON number as u64 (negative gives 0, floats truncated and clamped); nothing otherwise.
inline std::optional<uint64_t> count_u64(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    return i < 0 ? 0 : static_cast<uint64_t>(i);
  }
  double d = v->get<double>();
  if (!(d > 0)) return 0;  // negatives and NaN
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

// A 32-bit count: a non-negative integer reduced to its low 32 bits.
inline std::optional<uint32_t> count_u32(const Json* v) {
  auto u = exact_u64(v);
  if (!u) return std::nullopt;
  return static_cast<uint32_t>(*u & 0xFFFFFFFFu);
}

}  // namespace morvet::acpj
