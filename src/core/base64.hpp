// Base64 (RFC 4648): the standard alphabet with "=" padding (symbol table, encoding, strict decoding)
// and the unpadded URL-safe encoding of tokens and PKCE values; decoding of either alphabet.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// The value of one symbol of the standard alphabet, or -1.
int base64_symbol_value(unsigned char c);

// Padded standard base64 of the bytes.
std::string base64_encode(std::string_view bytes);

// Unpadded base64url ("-" and "_" in place of "+" and "/", no "=").
std::string base64url_encode_nopad(std::string_view bytes);

// The bytes, or "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}." or "Invalid padding".
Result<std::string> decode_base64_strict(std::string_view text);

// The bytes of standard or URL-safe base64, padded or not (as image services answer), through the
// strict decoding.
Result<std::string> decode_base64_either_alphabet(std::string_view text);

}  // namespace morvet
