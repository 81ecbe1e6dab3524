// Small text helpers shared across modules: Unicode trimming, lossy UTF-8, ASCII case.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace morvet {

// Trims Unicode white space (as UTF-8) from both ends.
std::string_view trim_unicode(std::string_view s);
// Trims ASCII white space from both ends.
std::string_view trim_ascii(std::string_view s);
// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// A path as text, with U+FFFD for bytes that are not valid UTF-8.
std::string path_text(const std::filesystem::path& p);
std::string ascii_lower(std::string_view s);
// Lower case for ASCII and the Latin-1/Greek/Cyrillic letters most file names use.
std::string unicode_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace morvet
