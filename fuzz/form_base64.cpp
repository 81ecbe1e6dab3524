// Form and percent decoding and both Base64 alphabets: decoding never fails on its own output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "core/form_decode.hpp"

// Each round trip that loses or changes bytes aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = morvet::form_decode_bytes(text);
  // Input "%2B" decodes to "+", which must be escaped again here: left bare, form decoding would
  // read it as a space.
  if (morvet::form_decode_bytes(morvet::percent_encode_component(decoded)) != decoded) std::abort();
  (void)morvet::decode_base64_either_alphabet(text);
  if (auto bytes = morvet::decode_base64_strict(text)) {
    auto again = morvet::decode_base64_strict(morvet::base64_encode(*bytes));
    if (!again || *again != *bytes) std::abort();
  }
  // Any bytes can be encoded, so this runs on every input, not just on valid Base64 as above.
  auto round = morvet::decode_base64_strict(morvet::base64_encode(text));
  if (!round || *round != text) std::abort();
  return 0;
}
