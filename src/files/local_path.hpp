// A local path or file:// URL as the front-end sent it, turned into a plain path text; opening a path
// with the system's opener and telling which paths exist.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// Only transforms text: trims, drops the file:// scheme (and a "localhost" host), percent-decodes a URL,
// expands a leading "~", reduces a Windows verbatim prefix and drops trailing separators. Blank gives "".
std::string resolve_local_path(std::string_view raw);

// A path record the front-end attaches like a dropped file.
struct PathInfo {
  std::string path;
  std::string name;
  bool is_dir = false;
  bool exists = false;
};
void to_json(Json& j, const PathInfo& p);

// Starts the opener on the path and does not wait: "empty path", "path not found: {}" or the system's text.
Status open_path(std::string_view path);

// One record per non-blank entry; every existing path is registered with the path scope as a drop.
std::vector<PathInfo> paths_classify(const std::vector<std::string>& paths);

}  // namespace morvet
