// Splitting the OAuth scope and skill description texts at Unicode white space.
#pragma once
#include <string_view>
#include <vector>

namespace morvet {

// The pieces between runs of Unicode white space (no empty pieces).
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);

}  // namespace morvet
