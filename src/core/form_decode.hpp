// Hexadecimal digits, the decoding of URL query pieces ("+" and "%XX") and percent-encoding.
#pragma once
#include <string>
#include <string_view>

namespace morvet {

// The value of one hexadecimal digit, or -1.
int hex_digit_value(char c);

// A query piece as bytes: "+" becomes a space and "%XX" its byte; a "%" not followed by two hex
// digits stays as it is. The bytes need not be UTF-8.
std::string form_decode_bytes(std::string_view s);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") and those in `also_keep`
// as "%XX" with upper-case digits: a path or text as one URL or file-name component.
std::string percent_encode_component(std::string_view text, std::string_view also_keep = {});

}  // namespace morvet
