// The system's opener for links and files (xdg-open on Linux), and revealing a path in the file manager.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

struct Command;

namespace platform {

// The program that hands a link or a path to the desktop: "xdg-open", found through PATH.
inline constexpr const char* kOpenerProgram = "xdg-open";

// A command for the opener with `target` as its only argument, stdio inherited, HOME ensured.
Command opener_command(const std::string& target);

}  // namespace platform

// Shows the path in the file manager without waiting: the folder itself, or the folder holding a file
// (the Linux opener cannot select an item). "path not found: <path>" when it cannot be examined.
Status reveal_in_finder(std::string_view path);

}  // namespace morvet
