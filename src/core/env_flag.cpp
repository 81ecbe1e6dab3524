// Environment switches read as text and as booleans.
#include "core/env_flag.hpp"

#include <cstdlib>
#include <string>

#include "core/text_util.hpp"

namespace morvet {

// Reads switches in two steps: env_text yields a view into the process environment, valid only
// until the variable changes, and flag_text_enabled judges such text, an absent one included.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

std::optional<std::string> env_string(const char* name) {
  auto v = env_text(name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

bool flag_text_enabled(std::optional<std::string_view> value) {
  if (!value) return false;
  // Trimmed first, then lowered: " YES " gives "yes" and counts as on, "2" does not.
  std::string v = ascii_lower(trim_unicode(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool env_flag_enabled(const char* name) { return flag_text_enabled(env_text(name)); }

}  // namespace morvet
