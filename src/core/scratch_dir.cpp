// The scratch folder: mkdtemp under the temporary folder, removed whole on destruction.
#include "core/scratch_dir.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace morvet {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(std::string_view prefix) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return;
  std::string pattern = (tmp / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (path_) fs::remove_all(*path_, ec);
}

}  // namespace morvet
