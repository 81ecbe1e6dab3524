// Writing JSON text fast: strings escaped a word at a time, and the compact form of a whole value.
#pragma once
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvet {

// Whether any of the eight bytes of `w` is below 0x20, a quote or a backslash (what the text form escapes).
// Inline: the scanners call it once per eight bytes of every long text.
inline bool word_needs_escape(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto has_zero = [&](uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool control = ((w - ones * 0x20) & ~w & highs) != 0;
  return control || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

// Where the run of bytes that a JSON string holds as they are ends: at the first quote, backslash or
// control character at or after `p`, or at `end`. Inline and sixteen bytes at a time: the readers and the
// writer of long texts spend most of their time here.
[[gnu::always_inline]] inline const char* plain_json_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    if (const int mask = _mm_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

// Whether `s` is valid UTF-8; plain ASCII is passed over eight bytes at a time.
bool valid_utf8_text(std::string_view s);

// Appends valid UTF-8 `s` escaped as the JSON serialiser escapes it (quotes, backslashes, the short
// escapes, \u00xx for the other control characters), without the surrounding quotes.
void append_json_body(std::string& out, std::string_view s);

// Appends `s` as a JSON string (quoted); `s` must be valid UTF-8.
void append_json_text(std::string& out, std::string_view s);

// Appends exactly what `value.dump()` gives. False, with `out` as it was, when a string in `value` is
// not valid UTF-8 (`dump()` throws for it): the caller takes the serialiser's path for the error.
bool append_json_compact(std::string& out, const Json& value);

// Appends what `value.dump()` gives: the fast form, or the serialiser's own for a value the fast
// form refuses (which then throws as `dump()` does).
void append_json(std::string& out, const Json& value);

// Appends the compact form with every object's keys in byte order and text that is not valid UTF-8
// replaced by U+FFFD (the form of the agent protocol's outgoing lines).
void append_json_sorted(std::string& out, const Json& value);

}  // namespace morvet
