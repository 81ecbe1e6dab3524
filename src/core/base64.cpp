// Base64: the standard and the unpadded URL-safe encodings, and strict decoding (nothing outside the alphabet,
// padding only where the standard puts it).
#include "core/base64.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace morvet {

// "=" gives -1 like any foreign byte, so the strict decoder must let padding through itself; "-"
// and "_" give -1 too and have to be mapped first.
int base64_symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep a negative char from spreading sign bits over its neighbours. "Man"
    // packs to 0x4D616E, which splits into 19, 22, 5, 46: "TWFu".
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
  }
  // One byte left over fills two symbols, the second's low four bits zero: "M" becomes "TQ==".
  // Empty input matches neither branch.
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {alphabet[n >> 18], alphabet[(n >> 12) & 63]};
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63]};
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view in) { return encode_with(in, kStdAlphabet, true); }

std::string base64url_encode_nopad(std::string_view in) { return encode_with(in, kUrlAlphabet, false); }

Result<std::string> decode_base64_strict(std::string_view text) {
  size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // An "=" before the final run of padding is a symbol out of place.
    if (base64_symbol_value(c) < 0 && !(c == '=' && i >= symbols)) return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  const size_t pad = text.size() - symbols;
  if (symbols % 4 == 1) return fail(fmt::format("Invalid input length: {}", symbols));
  // Two symbols in the last group need two "=", three need one, a full group none; so "TQ=" and a
  // lone "====" are refused.
  if (pad != (4 - symbols % 4) % 4) return fail("Invalid padding");
  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    // Bits already written out are never cleared: they shift off the top of the unsigned word, and
    // the mask below ignores them.
    acc = (acc << 6) | static_cast<uint32_t>(base64_symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over must be zero, so that no two texts decode to the same bytes: "TQ==" passes,
  // "TR==" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const unsigned char last = static_cast<unsigned char>(text[symbols - 1]);
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
  }
  return out;
}

Result<std::string> decode_base64_either_alphabet(std::string_view text) {
  // Works on a copy filled up with "=" to a multiple of four: "TQ" becomes "TQ==". A lone "A"
  // becomes "A===" and still fails, as an invalid length of 1.
  std::string normal(text);
  for (char& c : normal) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (normal.size() % 4 != 0) normal.push_back('=');
  return decode_base64_strict(normal);
}

}  // namespace morvet
