// The masker over any text: a held secret never comes out whole, however the text around it is made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/secret_mask.hpp"

namespace {
constexpr std::string_view kSecret = "sk-fuzz-0123456789abcdefXYZ";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool held = [] {
    morvet::hold_secret_values("fuzz", {std::string(kSecret)});
    return true;
  }();
  (void)held;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The secret set into the text at a place the input picks, as a log line would carry it.
  const size_t at = size == 0 ? 0 : data[0] % (size + 1);
  const std::string line = std::string(text.substr(0, at)) + std::string(kSecret) + std::string(text.substr(at));
  if (morvet::mask_secrets(line).find(kSecret) != std::string::npos) std::abort();
  if (morvet::mask_secrets_capped(line, 200).find(kSecret) != std::string::npos) std::abort();
  (void)morvet::mask_secret_shapes(text);
  return 0;
}
