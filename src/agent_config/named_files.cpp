// The files of one folder that a naming rule gives a name: workflow scripts, agent definitions and personas.
#include "agent_config/named_files.hpp"

#include <system_error>

#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

std::vector<NamedFile> list_named_files(const fs::path& dir,
                                        const std::function<std::optional<std::string>(std::string_view)>& name_of) {
  std::vector<NamedFile> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path full = dir / it->path().filename();
    std::error_code sec;
    if (!fs::is_regular_file(fs::status(full, sec)) || sec) continue;
    const std::string file = full.filename().string();
    if (!is_valid_utf8(file)) continue;
    if (auto name = name_of(file)) out.push_back({std::move(*name), full});
  }
  return out;
}

}  // namespace morvet
