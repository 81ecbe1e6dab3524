// Attachment files: the shared paste folder, clipboard images saved as PNG, and pasted or dropped data
// saved for a prompt.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "files/local_path.hpp"

namespace morvet {

inline constexpr uint64_t MAX_ATTACHMENT_BYTES = 41943040;

// <app home>/attachments/paste, created with its parents on every call (a failure shows at the write).
std::filesystem::path paste_attachments_dir();

// The local time as "%Y%m%d-%H%M%S-%3f".
std::string attachment_timestamp(std::chrono::system_clock::time_point t);

// Creates `<folder>/<base>.<ext>` without replacing anything: a name already taken (two saves in one
// millisecond) gets "-2", "-3", ... before the extension. "write attachment: {}" on failure.
Result<std::filesystem::path> write_new_attachment(const std::filesystem::path& folder, const std::string& base,
                                                   const std::string& ext, std::string_view bytes);

std::string attachment_extension(const std::optional<std::string>& mime, const std::optional<std::string>& name);
std::string sanitize_attachment_stem(const std::optional<std::string>& name);

Result<PathInfo> save_temp_attachment(std::string_view bytes_base64, const std::optional<std::string>& suggested_name,
                                      const std::optional<std::string>& mime);

// Clipboard images.
Status write_image_bytes_to_clipboard(std::string_view bytes);
Status clipboard_write_image(std::string_view bytes_base64);
Status clipboard_write_image_path(std::string_view path);
// Nothing when the clipboard holds no image.
Result<std::optional<PathInfo>> clipboard_paste_image();

}  // namespace morvet
