// The mention lines ("@<path>") that name a prompt's attached files in its display text.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

// The text with trailing blank lines dropped and, after one empty separator line, an "@<path>" line for
// each attached path (trimmed) it does not already mention; line feeds only, no final line feed.
std::string append_file_mentions(std::string text, const std::vector<std::string_view>& paths);

}  // namespace morvet
