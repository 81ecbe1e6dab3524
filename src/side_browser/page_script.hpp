// Script evaluation in a side-browser page: the size and time limits and the page snapshot script.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "core/result.hpp"
#include "platform/shell.hpp"

namespace morvet {

inline constexpr size_t kSideBrowserScriptMaxBytes = 512000;
inline constexpr std::chrono::milliseconds kSideBrowserEvalTimeout{15000};
extern const char* const kSideBrowserSnapshotScript;

// The JSON text of the script's value in the page ("" when it has none), waiting at most `wait`.
Result<std::string> eval_side_browser_script(platform::Shell& shell, const std::string& label,
                                             const std::string& script,
                                             std::chrono::milliseconds wait = kSideBrowserEvalTimeout);

}  // namespace morvet
