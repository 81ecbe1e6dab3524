// Installing an application bundle from a disk image: whether this system has such bundles at all
// (macOS), and the system tools that attach and detach an image and copy a bundle (hdiutil, ditto),
// named without a folder and found through PATH.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/process.hpp"

namespace morvet::platform {

// True on macOS; elsewhere no application comes as a bundle on a disk image.
bool has_app_bundle_installs();

struct ToolRun {
  std::optional<std::string> spawn_error;  // the tool could not be started: the system's text
  ExitStatus status;
  std::string stdout_text, stderr_text;  // invalid UTF-8 replaced
  bool succeeded() const { return !spawn_error && status.success(); }
};

// hdiutil attach -nobrowse -readonly -plist <image>
ToolRun attach_disk_image(const std::filesystem::path& image);
// hdiutil detach <mount point> -quiet; the outcome is not reported.
void detach_disk_image(const std::string& mount_point);
// ditto <source> <destination>
ToolRun copy_app_bundle(const std::string& source, const std::filesystem::path& destination);

}  // namespace morvet::platform
