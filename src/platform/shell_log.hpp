// The log target that the headless shell's files write under.
#pragma once

namespace morvet::platform {

inline constexpr const char* kShellTarget = "morvet_gui_lib::platform::shell";

}  // namespace morvet::platform
