// Links met below a folder: followed only while their targets stay inside it.
#include "core/link_scope.hpp"

#include <system_error>

#include "core/paths.hpp"

namespace morvet {

namespace fs = std::filesystem;

// Decides whether a path stays below a folder by comparing canonical forms of link target and
// folder, for one entry or for each component from the folder down.
bool link_stays_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return true;
  if (st.type() != fs::file_type::symlink) return true;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  return path_starts_with(target, real_root);
}

bool walk_stays_inside(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  // With root /a, /a/b/../c gives "c" and is walked; /b gives "../b" and is checked as one entry.
  if (rel.empty() || *rel.begin() == "..") return link_stays_inside(path, root);
  fs::path step = root;
  for (const auto& part : rel) {
    // A path equal to the root gives ".", so no entry is checked and the answer is true.
    if (part.empty() || part == ".") continue;
    step /= part;
    if (!link_stays_inside(step, root)) return false;
  }
  return true;
}

}  // namespace morvet
