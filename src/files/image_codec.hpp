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

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The picture's size from its header, for the formats decode_image_rgba reads.
Result<ImageSize> encoded_image_size(std::string_view bytes);

// The size a picture is scaled to so that its longer side is `max_side`: a first rounding to a
// requested box in single precision, then the aspect-preserving fit into that box (1000×9 gives 444×4).
ImageSize thumb_fit_size(ImageSize source, uint32_t max_side);

// The source's size and the JPEG made from it: scaled with thumb_fit_size when its longer side exceeds
// `max_side`, as 8-bit RGB (alpha dropped, grey expanded), baseline, 4:4:4, no profile or Exif.
// Errors are "decode image: {}" and "jpeg encode: {}".
struct JpegThumbnail {
  ImageSize source;
  std::string jpeg;
};
Result<JpegThumbnail> make_jpeg_thumbnail(std::string_view bytes, uint32_t max_side, int quality);

// RGBA, 8 bits, no interlace, only IHDR, IDAT and IEND; zlib's fastest level and adaptive filtering.
Result<std::string> encode_png_rgba(uint32_t width, uint32_t height, std::string_view rgba);

}  // namespace morvet
