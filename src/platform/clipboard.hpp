// Clipboard access for images: an in-memory clipboard on Linux, which tests fill and read directly.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"

namespace morvet::platform {

// Width × height pixels of 8-bit straight RGBA, rows top to bottom, no padding.
struct PixelImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgba;
};

inline constexpr const char* kClipboardUnsupportedText =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr const char* kClipboardConversionText =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";

// What the clipboard holds when read for an image: an image, no image, or a failure.
struct ClipboardNoImage {};

class ImageClipboard {
 public:
  // Clears the clipboard, then holds that one image.
  Status write_image(PixelImage image);
  Result<std::variant<PixelImage, ClipboardNoImage>> read_image();
};

// Opens the system clipboard; fails with kClipboardUnsupportedText when there is none.
Result<ImageClipboard> open_clipboard();

// The in-memory clipboard's contents, for tests: put text (no image), an image, or take the system's
// clipboard away.
void clipboard_put_text(std::string text);
void clipboard_put_image(PixelImage image);
std::optional<PixelImage> clipboard_current_image();
void clipboard_set_available(bool available);

}  // namespace morvet::platform
