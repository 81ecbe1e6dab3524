// Small text helpers shared across modules: Unicode trimming, lossy UTF-8, ASCII case.
#pragma once
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

// Trims Unicode white space (as UTF-8) from both ends.
std::string_view trim_unicode(std::string_view s);
// The same, as a string of its own.
std::string trimmed(std::string_view s);
// The byte length of the Unicode white-space character (the White_Space property) that starts `s`,
// 0 when it starts with none.
size_t leading_space_len(std::string_view s);
// Trims ASCII white space from both ends.
std::string_view trim_ascii(std::string_view s);
// The lines of a text, split at each line feed, a carriage return right before it dropped. A final line
// feed ends the last line (no empty line follows it); an empty text has no lines.
std::vector<std::string_view> text_lines(std::string_view text);

// The lines joined with line feeds (none after the last).
std::string join_lines(const std::vector<std::string>& lines);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Writes the UTF-8 form of the scalar value `cp` (at most U+10FFFF, no surrogate) at `out`, which has room
// for four bytes; its length.
size_t encode_utf8(uint32_t cp, char* out);
// Appends the UTF-8 form of the scalar value `cp`.
void append_utf8(std::string& out, uint32_t cp);
// The byte length of the character starting at `i` (1 for a stray or truncated byte).
size_t utf8_char_len(std::string_view text, size_t i);
// The number of characters (Unicode scalar values) of UTF-8 text; a stray byte counts as one.
size_t utf8_char_count(std::string_view text);
// The first `count` characters of UTF-8 text.
std::string utf8_first_chars(std::string_view text, size_t count);
// The last `count` characters of UTF-8 text (all of it when it is no longer).
std::string utf8_last_chars(std::string_view text, size_t count);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_cut_bytes(std::string_view text, size_t max_bytes);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// A path as text, with U+FFFD for bytes that are not valid UTF-8.
std::string path_text(const std::filesystem::path& p);
// Path text in one form whatever the system wrote: backslashes as "/", trailing "/" removed ("" for "/").
std::string normalize_path_text(std::string_view text);
std::string ascii_lower(std::string_view s);
// Whether the text is only visible ASCII and tabs: the header values read as they stand.
bool is_visible_ascii_or_tab(std::string_view s);
// Lower case for ASCII and the Latin-1/Greek/Cyrillic letters most file names use.
std::string unicode_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Whether any of the needles occurs in the text (as bytes: lower-case both first to ignore case).
bool contains_any_of(std::string_view text, std::initializer_list<std::string_view> needles);

// Text for an HTML element or a quoted attribute: <, >, &, " and ' as character references.
std::string html_escape(std::string_view s);

}  // namespace morvet
