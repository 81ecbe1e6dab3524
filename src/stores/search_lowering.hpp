// Text lower-cased for the session search, with the way back from the lowered bytes to the original ones.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvet {

// Text lower-cased for the search, and for each of its bytes the byte of the original character it came
// from; `origin` is empty when lower-casing kept every offset.
struct LoweredText {
  std::string text;
  std::vector<size_t> origin;
};
LoweredText lower_for_search(std::string_view text);
// The byte range of the original text that the lowered range [pos, pos + len) covers, whole characters.
std::pair<size_t, size_t> original_range(const LoweredText& lowered, std::string_view text, size_t pos, size_t len);

}  // namespace morvet
