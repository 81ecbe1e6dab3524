// Incremental UTF-8 decoding with maximal-subpart replacement, shared by the stream relay and terminals.
#include "core/utf8_stream.hpp"

#include <cstdint>
#include <cstring>

namespace morvet {

namespace {

constexpr std::string_view kUtf8StreamReplacement = "\xEF\xBF\xBD";

// At p: 0 = a complete valid character of length `len`; 1 = an incomplete character running to
// the end (len = bytes present); 2 = an invalid sequence of `len` bytes.
int utf8_stream_step(const unsigned char* p, size_t n, size_t& len) {
  unsigned char c = p[0];
  if (c < 0x80) {
    len = 1;
    return 0;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    len = 1;
    return 2;
  }
  for (size_t k = 1; k < need; ++k) {
    if (k >= n) {
      len = k;
      return 1;
    }
    unsigned char b = p[k];
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      len = k;
      return 2;
    }
  }
  len = need;
  return 0;
}

}  // namespace

size_t utf8_valid_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    // Terminal output is mostly ASCII: runs of it are passed over eight bytes at a time.
    while (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == n) break;
    size_t len = 0;
    if (utf8_stream_step(p + i, n - i, len) != 0) break;
    i += len;
  }
  return i;
}

void utf8_decode_pending(std::string& pending, std::string& out, bool final) {
  const auto* p = reinterpret_cast<const unsigned char*>(pending.data());
  size_t n = pending.size(), i = 0, run = 0;
  while (i < n) {
    size_t len = 0;
    int kind = utf8_stream_step(p + i, n - i, len);
    if (kind == 0) {
      i += len;
      continue;
    }
    out.append(pending, run, i - run);
    if (kind == 1 && !final) {
      pending.erase(0, i);
      return;
    }
    out += kUtf8StreamReplacement;
    i += len;
    run = i;
  }
  out.append(pending, run, n - run);
  pending.clear();
}

}  // namespace morvet
