// Lookups in the embedded front-end table and the built-in icon's pixels.
#include "app_config/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

namespace morvet {

// Serves the embedded front-end files from their compressed form. A lookup finds the key's stored
// stream and decompresses it anew on each call, so callers get a string of their own. Input goes
// to the decoder in pieces of at most 4096 bytes, and the output for a piece is drained before the
// next is offered. Script digests, by contrast, are lent as views from the same generated parts.
std::optional<std::string> brotli_decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  constexpr size_t kPiece = 4096;
  uint8_t output[kPiece];
  size_t offset = 0;
  while (true) {
    const size_t take = std::min(kPiece, stream.size() - offset);
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stream.data()) + offset;
    size_t avail_in = take;
    BrotliDecoderResult r;
    do {
      uint8_t* next_out = output;
      size_t avail_out = kPiece;
      r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(output), kPiece - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += take - avail_in;
    // The decoder must finish exactly on the last byte: a stream with bytes left over after its
    // end yields nothing.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return offset == stream.size() ? std::optional<std::string>(std::move(out)) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input.
    if (offset >= stream.size()) return std::nullopt;
  }
}

std::optional<std::string> EmbeddedAssetTable::lookup(std::string_view key) const {
  for (const auto& [k, stored] : parts_.files) {
    if (k == key) return brotli_decompress(stored);
  }
  return std::nullopt;
}

std::vector<std::string_view> EmbeddedAssetTable::script_digests(std::string_view page) const {
  // A page without an entry of its own still gets the global digests.
  std::vector<std::string_view> out(parts_.global_digests.begin(), parts_.global_digests.end());
  for (const auto& [k, digests] : parts_.page_digests) {
    if (k == page) out.insert(out.end(), digests.begin(), digests.end());
  }
  return out;
}

const std::array<uint8_t, kIconSide * kIconSide * 4>& builtin_window_icon() {
  // A grey ring on black: constant pixels, computed once.
  static const auto kPixels = [] {
    std::array<uint8_t, kIconSide * kIconSide * 4> px{};
    for (size_t y = 0; y < kIconSide; ++y) {
      for (size_t x = 0; x < kIconSide; ++x) {
        // Doubled coordinates centre the ring between pixels 15 and 16 without fractions: 15 gives
        // -1, 16 gives 1.
        const int dx = static_cast<int>(x) * 2 - 31, dy = static_cast<int>(y) * 2 - 31;
        const int d2 = dx * dx + dy * dy;
        // Radii are doubled too: (25, 15) gives 361 + 1 = 362, on the ring; (15, 15) gives 2, the
        // dimmer middle; a corner gives 1922, black.
        const uint8_t grey = d2 < 22 * 22 ? (d2 > 14 * 14 ? 0xD0 : 0x50) : 0x00;
        uint8_t* p = &px[(y * kIconSide + x) * 4];
        p[0] = p[1] = p[2] = grey;
        p[3] = 0xFF;
      }
    }
    return px;
  }();
  return kPixels;
}

}  // namespace morvet
