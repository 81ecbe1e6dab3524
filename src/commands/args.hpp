// Reading optional command arguments: an absent key and JSON null both mean "not given".
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/text_util.hpp"

namespace morvet::args {

inline std::optional<std::string> opt_str(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

inline std::optional<uint64_t> opt_u64(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<uint64_t>();
}

// A value that is not a boolean counts as absent.
inline std::optional<bool> opt_bool(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

inline std::optional<Json> opt_any(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return *it;
}

// A required string argument, by reference into the arguments.
inline const std::string& str_ref(const Json& args, const char* key) {
  return args.at(key).get_ref<const std::string&>();
}

// An optional string argument, trimmed; blank counts as not given.
inline std::optional<std::string> opt_nonblank(const Json& args, const char* key) {
  auto v = opt_str(args, key);
  if (!v) return std::nullopt;
  std::string t(trim_unicode(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace morvet::args
