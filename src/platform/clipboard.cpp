// The in-memory clipboard: one image or one text at a time, under a lock.
#include "platform/clipboard.hpp"

#include <mutex>

namespace morvet::platform {

namespace {

// Keeps one process-wide value that is empty, a text or an image, and guards it and the
// availability flag with a single mutex. Writers replace the whole value, so putting text drops an
// earlier image; readers get a copy made under the lock. Availability is checked only in
// open_clipboard, so an ImageClipboard opened earlier goes on working after the flag is cleared.
std::mutex g_clip_mu;
bool g_clip_available = true;
std::variant<std::monostate, std::string, PixelImage> g_clip;

}  // namespace

Status ImageClipboard::write_image(PixelImage image) {
  std::lock_guard<std::mutex> g(g_clip_mu);
  g_clip = std::move(image);
  return {};
}

Result<std::variant<PixelImage, ClipboardNoImage>> ImageClipboard::read_image() {
  std::lock_guard<std::mutex> g(g_clip_mu);
  if (auto* img = std::get_if<PixelImage>(&g_clip)) return std::variant<PixelImage, ClipboardNoImage>(*img);
  // Text and a clipboard nothing was written to both end here, as a successful result.
  return std::variant<PixelImage, ClipboardNoImage>(ClipboardNoImage{});
}

Result<ImageClipboard> open_clipboard() {
  std::lock_guard<std::mutex> g(g_clip_mu);
  if (!g_clip_available) return fail(kClipboardUnsupportedText);
  return ImageClipboard{};
}

void clipboard_put_text(std::string text) {
  std::lock_guard<std::mutex> g(g_clip_mu);
  g_clip = std::move(text);
}

void clipboard_put_image(PixelImage image) {
  std::lock_guard<std::mutex> g(g_clip_mu);
  g_clip = std::move(image);
}

std::optional<PixelImage> clipboard_current_image() {
  std::lock_guard<std::mutex> g(g_clip_mu);
  if (auto* img = std::get_if<PixelImage>(&g_clip)) return *img;
  return std::nullopt;
}

void clipboard_set_available(bool available) {
  std::lock_guard<std::mutex> g(g_clip_mu);
  g_clip_available = available;
}

}  // namespace morvet::platform
