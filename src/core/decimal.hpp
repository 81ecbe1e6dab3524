// Reading unsigned decimal numbers written as plain digits.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace morvet {

// An optional "+" and one or more ASCII digits, nothing else, fitting 64 bits; none for anything else
// (a "-", spaces, no digits, overflow).
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace morvet
