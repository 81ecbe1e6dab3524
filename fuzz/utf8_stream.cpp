// The repair of UTF-8 read in pieces: text cut anywhere decodes as the whole text does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = data[0] % (text.size() + 1);
  std::string whole_pending(text), whole;
  morvet::utf8_decode_pending(whole_pending, whole, true);
  std::string pending(text.substr(0, cut)), pieces;
  morvet::utf8_decode_pending(pending, pieces, false);
  pending += text.substr(cut);
  morvet::utf8_decode_pending(pending, pieces, true);
  if (pieces != whole) std::abort();
  if (morvet::utf8_valid_prefix(text) > text.size()) std::abort();
  return 0;
}
