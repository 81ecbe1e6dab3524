// Image decoding to 8-bit RGBA (PNG, JPEG, GIF, WebP and TIFF, recognised by their signature) and PNG
// encoding at the fastest setting.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/clipboard.hpp"

namespace morvet {

inline constexpr uint64_t kDecodedPixelLimit = 536870912;

// Fails with the decoder's description; an image whose pixels would take more than `pixel_limit`
// bytes is refused before it is decoded.
Result<platform::PixelImage> decode_image_rgba(std::string_view bytes, uint64_t pixel_limit = kDecodedPixelLimit);

// RGBA, 8 bits, no interlace, only IHDR, IDAT and IEND; zlib's fastest level and adaptive filtering.
Result<std::string> encode_png_rgba(uint32_t width, uint32_t height, std::string_view rgba);

}  // namespace morvet
