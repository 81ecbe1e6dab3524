// The agent home's config.toml as a file: its folder, reading it, and the serialised whole-file writes and edits.
#include "providers/config_file.hpp"

#include <cstdio>
#include <system_error>

#include "agent_config/agent_home_config.hpp"
#include "core/file_io.hpp"
#include "core/paths.hpp"

namespace morvet {

Result<fs::path> ensure_agent_home_dir() {
  auto home = ensure_app_home();
  if (!home) return fail(home.error());
  fs::path dir = app_home_dir() / "agent-home";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return dir;
}

Status ensure_parent(const fs::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  return {};
}

Status write_config_file(const fs::path& path, std::string_view text) {
  if (auto p = ensure_parent(path); !p) return p;
  return edit_agent_config_file(path, [&](const std::string&) { return std::string(text); });
}

std::string read_config_text(const fs::path& path) {
  // A file refused by the door (a FIFO, a device, past the cap) reads as empty here, as a failed read
  // did; the door logged which and why.
  return read_whole_file(path, kConfigFileCap).value_or(std::string());
}

Status edit_config_file(const fs::path& path,
                        const std::function<Result<std::optional<std::string>>(const std::string&)>& edit) {
  // A dry run on the text as it stands first: refusals and "nothing to change" never touch the file.
  auto dry = edit(read_config_text(path));
  if (!dry) return fail(dry.error());
  if (!*dry) return {};
  if (auto p = ensure_parent(path); !p) return p;
  std::optional<std::string> error;
  auto st = edit_agent_config_file(path, [&](const std::string& current) {
    error.reset();  // the edit may run again on what another writer saved
    auto r = edit(current);
    if (!r) {
      error = r.error();
      return current;
    }
    return r->value_or(current);
  });
  if (!st) return st;
  if (error) return fail(*error);
  return {};
}

}  // namespace morvet
