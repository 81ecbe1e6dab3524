// Finding an outside program by its bare name: the per-user tool folders first, then PATH.
#include "git/tool_lookup.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "core/paths.hpp"

namespace morvet {

namespace fs = std::filesystem;

// Builds an ordered list of folders, fixed ones before the entries of PATH, and returns the first
// candidate that is a regular file once links are followed.
std::optional<fs::path> locate_tool(std::string_view name) {
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return std::nullopt;
  const fs::path home = user_home_dir();
  std::vector<fs::path> folders = {home / ".local/bin", home / ".cargo/bin", home / "AppData/Roaming/npm"};
  if (const char* pf = std::getenv("ProgramFiles")) folders.push_back(fs::path(pf) / "GitHub CLI");
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  std::string_view rest(path_env);
  while (true) {
    // For the last entry colon is npos and substr takes the rest; "a::b" yields a, an empty entry
    // and b.
    const size_t colon = rest.find(':');
    folders.emplace_back(std::string(rest.substr(0, colon)));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (const auto& folder : folders) {
    fs::path candidate = folder.empty() ? fs::path(std::string(name)) : folder / std::string(name);
    std::error_code ec;
    // Folders are not checked beforehand: a missing one just fails the status call and the search
    // moves on.
    if (fs::is_regular_file(fs::status(candidate, ec)) && !ec) return candidate;
  }
  return std::nullopt;
}

}  // namespace morvet
