// A private empty folder in the temporary folder for one job, removed with everything in it at the end.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace morvet {

class ScratchDir {
 public:
  // "<tmp>/<prefix>XXXXXX", mode 0700; path() is empty when it could not be made.
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace morvet
