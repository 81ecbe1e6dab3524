// Decoding through libvips and PNG encoding through libpng.
#include "files/image_codec.hpp"

#include <png.h>
#include <vips/vips.h>
#include <zlib.h>
// After vips.h, whose types it uses.
#include <vips/vector.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace morvet {

namespace {

bool vips_ready() {
  static const bool ok = [] {
    if (VIPS_INIT("morvet-gui") != 0) return false;
    // Every picture is decoded once from a buffer that goes away afterwards: nothing to reuse, and no
    // cached operation may keep pointing at freed bytes.
    vips_cache_set_max(0);
    // Pictures are decoded and scaled on several threads at once, and liborc (which libvips compiles its
    // vector loops with) hands out and frees its code memory without a lock: two pipelines built or
    // dropped together corrupt its lists and crash. libvips's plain C loops have no such shared state.
    vips_vector_set_enabled(FALSE);
    return true;
  }();
  return ok;
}

// libvips keeps one error text for the whole process: each failing call appends its lines to it. A
// picture's calls hold this lock shared; one that fails is run once more holding it alone, from a
// cleared text, so that the text it reports is its own and not a line another picture added meanwhile.
std::shared_mutex& vips_calls_mu() {
  static std::shared_mutex mu;
  return mu;
}

template <typename Attempt>
auto with_own_vips_error(Attempt attempt) -> decltype(attempt()) {
  {
    std::shared_lock<std::shared_mutex> g(vips_calls_mu());
    auto first = attempt();
    if (first) return first;
  }
  std::unique_lock<std::shared_mutex> g(vips_calls_mu());
  // A failure before libvips was started (bytes of no known format) has no text of libvips's to clear.
  if (vips_ready()) vips_error_clear();
  return attempt();
}

// The error text, copied and cleared in one step under libvips's own lock.
std::string take_vips_error() {
  char* copied = vips_error_buffer_copy();
  std::string e = copied ? copied : "";
  g_free(copied);
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e.empty() ? "unknown decoder error" : e;
}

bool known_signature(std::string_view b) {
  auto at = [&](size_t off, std::string_view sig) { return b.size() >= off + sig.size() && b.substr(off, sig.size()) == sig; };
  return at(0, "\x89PNG\r\n\x1a\n") || at(0, "\xff\xd8\xff") || at(0, "GIF87a") || at(0, "GIF89a") ||
         (at(0, "RIFF") && at(8, "WEBP")) || at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4));
}

// The loader named by the signature, without asking every loader whether it reads the bytes.
VipsImage* load_by_signature(std::string_view b) {
  void* data = const_cast<char*>(b.data());
  VipsImage* out = nullptr;
  int rc = -1;
  if (b.starts_with("\x89PNG")) {
    rc = vips_pngload_buffer(data, b.size(), &out, nullptr);
  } else if (b.starts_with("\xff\xd8\xff")) {
    rc = vips_jpegload_buffer(data, b.size(), &out, nullptr);
  } else if (b.starts_with("GIF8")) {
    rc = vips_gifload_buffer(data, b.size(), &out, nullptr);
  } else if (b.starts_with("RIFF")) {
    rc = vips_webpload_buffer(data, b.size(), &out, nullptr);
  } else {
    rc = vips_tiffload_buffer(data, b.size(), &out, nullptr);
  }
  return rc == 0 ? out : nullptr;
}

struct VipsRef {
  VipsImage* img = nullptr;
  ~VipsRef() {
    if (img) g_object_unref(img);
  }
  void reset(VipsImage* next) {
    if (img) g_object_unref(img);
    img = next;
  }
};

void png_write_to_string(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void png_fail(png_structp png, png_const_charp message) {
  auto* err = static_cast<std::string*>(png_get_error_ptr(png));
  if (err) *err = message ? message : "png error";
  png_longjmp(png, 1);
}

Result<platform::PixelImage> decode_rgba_attempt(std::string_view bytes, uint64_t pixel_limit) {
  if (!known_signature(bytes)) return fail("The image format could not be determined");
  if (!vips_ready()) return fail("image decoder unavailable");
  VipsRef img;
  img.img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img.img) return fail(take_vips_error());
  const uint64_t w = static_cast<uint64_t>(vips_image_get_width(img.img));
  const uint64_t h = static_cast<uint64_t>(vips_image_get_height(img.img));
  if (w != 0 && h != 0 && (w > pixel_limit / 4 / h)) return fail("Memory limit exceeded");
  VipsImage* next = nullptr;
  if (vips_colourspace(img.img, &next, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return fail(take_vips_error());
  img.reset(next);
  if (vips_image_get_format(img.img) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(img.img, &next, nullptr) != 0) return fail(take_vips_error());
    img.reset(next);
  }
  if (vips_image_get_bands(img.img) == 3) {
    if (vips_bandjoin_const1(img.img, &next, 255.0, nullptr) != 0) return fail(take_vips_error());
    img.reset(next);
  }
  if (vips_image_get_bands(img.img) != 4) return fail("unsupported channel layout");
  size_t size = 0;
  void* mem = vips_image_write_to_memory(img.img, &size);
  if (!mem) return fail(take_vips_error());
  platform::PixelImage out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.rgba.assign(static_cast<const char*>(mem), size);
  g_free(mem);
  return out;
}

Result<ImageSize> image_size_attempt(std::string_view bytes) {
  if (!known_signature(bytes)) return fail("The image format could not be determined");
  if (!vips_ready()) return fail("image decoder unavailable");
  VipsRef img;
  img.img = load_by_signature(bytes);
  if (!img.img) return fail(take_vips_error());
  return ImageSize{static_cast<uint32_t>(vips_image_get_width(img.img)), static_cast<uint32_t>(vips_image_get_height(img.img))};
}

}  // namespace

ImageSize thumb_fit_size(ImageSize source, uint32_t max_side) {
  const uint32_t longer = std::max(source.width, source.height);
  if (source.width == 0 || source.height == 0 || longer <= max_side) return source;
  const float s = static_cast<float>(max_side) / static_cast<float>(longer);
  const auto box_w = std::max<long>(1, std::lround(static_cast<float>(source.width) * s));
  const auto box_h = std::max<long>(1, std::lround(static_cast<float>(source.height) * s));
  const double r = std::min(static_cast<double>(box_w) / source.width, static_cast<double>(box_h) / source.height);
  return ImageSize{static_cast<uint32_t>(std::max<long long>(1, std::llround(source.width * r))),
                   static_cast<uint32_t>(std::max<long long>(1, std::llround(source.height * r)))};
}

namespace {

Result<JpegThumbnail> jpeg_thumbnail_attempt(std::string_view bytes, uint32_t max_side, int quality) {
  auto size = image_size_attempt(bytes);
  if (!size) return fail(fmt::format("decode image: {}", size.error()));
  const uint64_t w = size->width, h = size->height;
  if (w != 0 && h != 0 && w > kDecodedPixelLimit / 4 / h) return fail("decode image: Memory limit exceeded");
  const ImageSize fit = thumb_fit_size(*size, max_side);
  VipsRef img;
  bool with_alpha = false;
  if (fit != *size) {
    VipsRef header;
    header.img = load_by_signature(bytes);
    with_alpha = header.img && vips_image_hasalpha(header.img);
  }
  if (fit == *size || with_alpha) {
    // Pictures with alpha are scaled without premultiplying, so the colour under transparent pixels stays.
    img.img = load_by_signature(bytes);
  } else {
    // Shrink-on-load where the format offers it; the exact box is forced, the file's orientation
    // tag is not applied.
    VipsImage* out = nullptr;
    if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &out, static_cast<int>(fit.width), "height",
                              static_cast<int>(fit.height), "size", VIPS_SIZE_FORCE, "no_rotate", TRUE, nullptr) == 0) {
      img.img = out;
    }
  }
  if (!img.img) return fail(fmt::format("decode image: {}", take_vips_error()));
  VipsImage* next = nullptr;
  if (vips_colourspace(img.img, &next, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return fail(fmt::format("decode image: {}", take_vips_error()));
  }
  img.reset(next);
  if (vips_image_get_format(img.img) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(img.img, &next, nullptr) != 0) return fail(fmt::format("decode image: {}", take_vips_error()));
    img.reset(next);
  }
  if (vips_image_get_bands(img.img) > 3) {
    if (vips_extract_band(img.img, &next, 0, "n", 3, nullptr) != 0) {
      return fail(fmt::format("decode image: {}", take_vips_error()));
    }
    img.reset(next);
  }
  if (with_alpha) {
    const double hs = static_cast<double>(fit.width) / size->width;
    const double vs = static_cast<double>(fit.height) / size->height;
    if (vips_resize(img.img, &next, hs, "vscale", vs, "kernel", VIPS_KERNEL_LINEAR, nullptr) != 0) {
      return fail(fmt::format("decode image: {}", take_vips_error()));
    }
    img.reset(next);
  }
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(img.img, &buf, &len, "Q", quality, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF, "strip", TRUE,
                           "optimize_coding", FALSE, "interlace", FALSE, nullptr) != 0) {
    return fail(fmt::format("jpeg encode: {}", take_vips_error()));
  }
  JpegThumbnail out{*size, std::string(static_cast<const char*>(buf), len)};
  g_free(buf);
  return out;
}

}  // namespace

Result<platform::PixelImage> decode_image_rgba(std::string_view bytes, uint64_t pixel_limit) {
  return with_own_vips_error([&] { return decode_rgba_attempt(bytes, pixel_limit); });
}

Result<ImageSize> encoded_image_size(std::string_view bytes) {
  return with_own_vips_error([&] { return image_size_attempt(bytes); });
}

Result<JpegThumbnail> make_jpeg_thumbnail(std::string_view bytes, uint32_t max_side, int quality) {
  return with_own_vips_error([&] { return jpeg_thumbnail_attempt(bytes, max_side, quality); });
}

Result<std::string> encode_png_rgba(uint32_t width, uint32_t height, std::string_view rgba) {
  if (static_cast<uint64_t>(width) * height * 4 > rgba.size()) return fail("not enough pixel data");
  std::string out;
  std::string err;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, png_fail, nullptr);
  if (!png) return fail("png_create_write_struct failed");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("png_create_info_struct failed");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(err.empty() ? "png encode failed" : err);
  }
  png_set_write_fn(png, &out, png_write_to_string, nullptr);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  const size_t stride = static_cast<size_t>(width) * 4;
  for (uint32_t y = 0; y < height; ++y) {
    png_write_row(png, reinterpret_cast<png_const_bytep>(rgba.data() + y * stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace morvet
