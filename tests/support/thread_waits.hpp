// Waits for background threads a test's code started and left running, by their registry name, so that
// none of them outlives the test's home.
#pragma once
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/thread_registry.hpp"

namespace morvet::test {

// Whether, within `bound`, no thread of the registry named `name` runs any more.
inline bool wait_for_threads_to_end(const std::string& name,
                                    std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto names = thread_registry().running_names();
    if (std::find(names.begin(), names.end(), name) == names.end()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace morvet::test
