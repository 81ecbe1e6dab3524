// Addresses as people type and paste them: a parsed address's serialisation parses to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/whatwg_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = morvet::parse_whatwg_url(text);
  if (size > 0) (void)morvet::opaque_url_href("data", text.substr(1));
  if (!url) return 0;
  const std::string href = url->href();
  auto again = morvet::parse_whatwg_url(href);
  if (!again || again->href() != href) std::abort();
  return 0;
}
