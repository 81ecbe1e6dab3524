// Clipping of tool output handed to the front-end.
#include "worktrees/text.hpp"

#include "core/text_util.hpp"

namespace morvet {

std::string clip_trimmed_text(std::string_view text, size_t limit) {
  const std::string_view t = trim_unicode(text);
  if (utf8_char_count(t) <= limit) return std::string(t);
  return utf8_first_chars(t, limit) + "\u2026";
}

}  // namespace morvet
