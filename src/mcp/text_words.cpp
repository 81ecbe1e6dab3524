// A character counts as white space when Unicode trimming leaves nothing of it.
#include "mcp/text_words.hpp"

#include "core/text_util.hpp"

namespace morvet {

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    const size_t n = utf8_char_len(s, i);
    if (trim_unicode(s.substr(i, n)).empty()) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (i > start) out.push_back(s.substr(start, i - start));
  return out;
}

}  // namespace morvet
