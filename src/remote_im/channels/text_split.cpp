// Length counting and splitting of message texts.
#include "remote_im/channels/text_split.hpp"

#include "core/text_util.hpp"

namespace morvet {

namespace {

size_t char_units(std::string_view text, size_t i, size_t len, TextUnit unit) {
  switch (unit) {
    case TextUnit::Bytes: return len;
    case TextUnit::Utf16: return (len == 4 && (static_cast<unsigned char>(text[i]) & 0xF8) == 0xF0) ? 2 : 1;
    case TextUnit::CodePoints: return 1;
  }
  return 1;
}

}  // namespace

size_t text_length(std::string_view text, TextUnit unit) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = std::max<size_t>(1, utf8_char_len(text, i));
    n += char_units(text, i, len, unit);
    i += len;
  }
  return n;
}

std::vector<std::string> split_message_text(std::string_view text, size_t limit, TextUnit unit) {
  std::vector<std::string> parts;
  if (limit == 0 || text_length(text, unit) <= limit) {
    parts.emplace_back(text);
    return parts;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t units = 0;
    size_t end = start;
    size_t last_break = std::string_view::npos;
    size_t units_at_break = 0;
    while (end < text.size()) {
      const size_t len = std::max<size_t>(1, utf8_char_len(text, end));
      const size_t w = char_units(text, end, len, unit);
      if (units + w > limit) break;
      units += w;
      end += len;
      if (text[end - 1] == '\n') {
        last_break = end;
        units_at_break = units;
      }
    }
    if (end == start) end = start + std::max<size_t>(1, utf8_char_len(text, start));  // a unit wider than the limit
    if (end < text.size() && last_break != std::string_view::npos && units_at_break * 2 >= limit) end = last_break;
    parts.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return parts;
}

}  // namespace morvet
