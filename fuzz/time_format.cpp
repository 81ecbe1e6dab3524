// RFC 3339 times as the stores and the peers write them: a time that parses prints as one that parses to
// the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/time_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = morvet::parse_rfc3339(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) return 0;
  auto again = morvet::parse_rfc3339(morvet::format_rfc3339_utc(*t));
  if (!again || *again != *t) std::abort();
  return 0;
}
