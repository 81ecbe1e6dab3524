// Optional texts as settings and records hold them: blank when missing or only white space.
#pragma once
#include <optional>
#include <string>

#include "core/text_util.hpp"

namespace morvet {

inline bool blank(const std::optional<std::string>& s) { return !s || trim_unicode(*s).empty(); }
// The text trimmed (Unicode white space); none when blank.
inline std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (blank(s)) return std::nullopt;
  return std::string(trim_unicode(*s));
}

}  // namespace morvet
