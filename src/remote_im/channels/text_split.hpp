// Splitting a reply that is longer than a platform accepts into consecutive messages.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

// How a platform counts a message's length.
enum class TextUnit { CodePoints, Utf16, Bytes };

// The length of `text` in `unit` (invalid UTF-8 bytes count one code point each).
size_t text_length(std::string_view text, TextUnit unit);

// `text` in pieces of at most `limit` units each, never inside a character; a piece ends after its last
// line feed when that keeps at least half the piece. A text within the limit is one piece.
std::vector<std::string> split_message_text(std::string_view text, size_t limit, TextUnit unit);

}  // namespace morvet
