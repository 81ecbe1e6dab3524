// Clipping of tool output handed to the front-end.
#pragma once
#include <string>
#include <string_view>

namespace morvet {

// Trimmed; over `limit` characters it keeps the first `limit` and appends "…".
std::string clip_trimmed_text(std::string_view text, size_t limit);

}  // namespace morvet
