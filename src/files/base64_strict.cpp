// Strict base64 decoding: nothing outside the alphabet, padding only where the standard puts it.
#include "files/base64_strict.hpp"

#include <fmt/format.h>

namespace morvet {

namespace {

// Validates the whole text before decoding, so a fault yields an error and no partial bytes. The
// decoder counts symbols without trailing padding, checks both lengths, then shifts six bits per
// symbol into an accumulator and emits a byte once eight are ready.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
  size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // An "=" before the final run of padding is a symbol out of place.
    if (b64_value(c) < 0 && !(c == '=' && i >= symbols)) return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  const size_t pad = text.size() - symbols;
  // One leftover symbol carries six bits, too few for a byte.
  if (symbols % 4 == 1) return fail(fmt::format("Invalid input length: {}", symbols));
  // Six symbols need two "=", seven need one, eight need none.
  if (pad != (4 - symbols % 4) % 4) return fail("Invalid padding");
  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(b64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Unused trailing bits must be zero, so "QQ==" decodes to "A" while "QR==" is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const unsigned char last = static_cast<unsigned char>(text[symbols - 1]);
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
  }
  return out;
}

}  // namespace morvet
