// Strict standard base64 (RFC 4648 alphabet, canonical "=" padding) with the decoder's own fault texts.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// The bytes, or "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}." or "Invalid padding".
Result<std::string> decode_base64_strict(std::string_view text);

}  // namespace morvet
