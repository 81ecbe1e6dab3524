// Lower-casing for the session search, keeping the offsets of the original text.
#include "stores/search_lowering.hpp"

#include <algorithm>

#include "core/text_util.hpp"

namespace morvet {

LoweredText lower_for_search(std::string_view text) {
  LoweredText out;
  // Only "İ" grows when lower-cased (to "i" and a combining dot); text without it keeps its offsets.
  if (text.find("\xC4\xB0") == std::string_view::npos) {
    out.text = unicode_lower(text);
    return out;
  }
  out.text.reserve(text.size() + 8);
  out.origin.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = utf8_char_len(text, i);
    const std::string_view ch = text.substr(i, len);
    const std::string lowered = ch == "\xC4\xB0" ? std::string("i\xCC\x87") : unicode_lower(ch);
    out.text += lowered;
    out.origin.insert(out.origin.end(), lowered.size(), i);
    i += len;
  }
  return out;
}

std::pair<size_t, size_t> original_range(const LoweredText& lowered, std::string_view text, size_t pos, size_t len) {
  if (lowered.origin.empty()) return {std::min(pos, text.size()), std::min(pos + len, text.size())};
  const size_t n = lowered.origin.size();
  const size_t start = pos < n ? lowered.origin[pos] : text.size();
  size_t end = text.size();
  if (pos + len > 0 && pos + len <= n) {
    const size_t last = lowered.origin[pos + len - 1];
    end = last + utf8_char_len(text, last);
  }
  return {start, std::max(start, end)};
}

}  // namespace morvet
