// Strict JSON as the stores and the peers' lines are read: what parses prints and parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)morvet::check_json_depth(text);
  auto parsed = morvet::parse_json_strict(text);
  if (!parsed) return 0;
  auto again = morvet::parse_json_strict(parsed->dump());
  if (!again || *again != *parsed) std::abort();
  return 0;
}
