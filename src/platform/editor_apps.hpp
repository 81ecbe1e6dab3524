// Launching a named desktop application on a path, and turning an application icon file into a PNG.
#pragma once
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace morvet {

struct Command;

namespace platform {

// The command that opens `path` in the application called `app` ("Warp", "iTerm", "VS Code"), as
// `open -a` does on macOS. Here: the program named by the lower-cased name on PATH ("x-terminal-emulator"
// for "Terminal"), started in the folder when `path` is one and with the path as its argument otherwise;
// the desktop opener on the path when there is no such program. Stdio inherited, HOME ensured.
Command open_app_command(const std::string& app, const std::string& path);

// Runs `sips -z <side> <side> -s format png <icon> --out <png>` and waits: a failure to start, a non-zero
// exit or no regular file at `png` afterwards is an error.
Status convert_icon_file_to_png(const std::filesystem::path& icon, const std::filesystem::path& png, int side);

}  // namespace platform
}  // namespace morvet
