// UTF-8 that arrives in pieces: a character split between reads is held back until it completes.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace morvet {

// The byte length of the longest prefix of `bytes` that is valid UTF-8.
size_t utf8_valid_prefix(std::string_view bytes);

// Moves the decodable part of `pending` into `out`, U+FFFD for each maximal invalid subsequence; an
// incomplete character at the end stays in `pending`, or with `final` becomes U+FFFD too.
void utf8_decode_pending(std::string& pending, std::string& out, bool final);

}  // namespace morvet
