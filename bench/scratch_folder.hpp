// A benchmark's scratch folder under /tmp, removed when the benchmark process ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvet_bench {

namespace detail {
// Folders made by this process; the destructor of this process-wide list removes them at exit,
// after the benchmarks ran, so a benchmark can keep using its folder through every repetition.
struct ScratchFolders {
  std::mutex mu;
  std::vector<std::filesystem::path> made;
  ~ScratchFolders() {
    std::error_code ec;
    for (const auto& p : made) std::filesystem::remove_all(p, ec);
  }
};
inline ScratchFolders& scratch_folders() {
  static ScratchFolders folders;
  return folders;
}
}  // namespace detail

// A new folder "/tmp/morvet-bench-<name>-XXXXXX"; throws when it cannot be made.
inline std::filesystem::path scratch_folder(const std::string& name) {
  auto& folders = detail::scratch_folders();
  std::string tmpl = "/tmp/morvet-bench-" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  std::lock_guard lock(folders.mu);
  folders.made.emplace_back(tmpl);
  return tmpl;
}

}  // namespace morvet_bench
