// The MCP configuration tasks: add a local server, remove any server.
#include "mcp/config_tasks.hpp"

#include <fmt/format.h>

#include "agent_config/agent_home_config.hpp"
#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "mcp/credentials.hpp"
#include "mcp/prefs.hpp"
#include "mcp/server_list.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kTasksLog = "morvet_gui_lib::extensions";

// [A-Za-z_][A-Za-z0-9_]*
bool is_env_var_name(std::string_view k) {
  if (k.empty() || (k.front() >= '0' && k.front() <= '9')) return false;
  for (char c : k) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string server_block(const std::string& name, std::string_view command, const std::vector<std::string>& args,
                         const std::optional<StringMap>& env) {
  std::string out = fmt::format("[mcp_servers.{}]\ncommand = {}\nargs = [", name, toml_basic_string(command));
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + toml_basic_string(args[i]);
  out += "]\nenabled = true\n";
  if (env && !env->empty()) {
    out += fmt::format("\n[mcp_servers.{}.env]\n", name);
    for (const auto& [k, v] : *env) out += fmt::format("{} = {}\n", k, toml_basic_string(v));
  }
  return out;
}

// The text of a file, or nothing when there is none (or it cannot be read).
std::optional<std::string> file_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = read_whole_file(path, kSettingsFileCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The steps of one removal with each file's text before and after them, so that a failing step puts
// back what the earlier ones changed: the server stays whole or goes whole. A file changed by someone
// else since is left as it is.
class UndoableSteps {
 public:
  Status run(const std::vector<fs::path>& files, const std::function<Status()>& step) {
    std::vector<std::optional<std::string>> before;
    for (const fs::path& f : files) before.push_back(file_text(f));
    Status st = step();
    for (size_t i = 0; i < files.size(); ++i) {
      std::optional<std::string> after = file_text(files[i]);
      if (after != before[i]) done_.push_back({files[i], std::move(before[i]), std::move(after)});
    }
    if (!st) undo();
    return st;
  }

 private:
  struct Change {
    fs::path path;
    std::optional<std::string> before, after;
  };
  void undo() {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      const Change& c = *it;
      if (!c.before) {
        std::error_code ec;
        if (file_text(c.path) == c.after) fs::remove(c.path, ec);
        continue;
      }
      auto st = edit_agent_config_file_if(c.path, [&](const std::string& now) -> std::optional<std::string> {
        if (!c.after || now != *c.after) return std::nullopt;
        return *c.before;
      });
      if (!st) log::warn(kTasksLog, "extensions: mcp remove: {} not put back: {}", c.path.string(), st.error());
    }
    done_.clear();
  }
  std::vector<Change> done_;
};

}  // namespace

Result<bool> remove_mcp_server_from_file(const fs::path& path, std::string_view name) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  bool changed = false;
  std::optional<std::string> refused;
  // The edit may run again on what another writer saved: each run judges the text it is given.
  auto st = edit_agent_config_file_if(path, [&](const std::string& text) -> std::optional<std::string> {
    auto out = cut_mcp_server(text, name);
    refused = out ? std::nullopt : std::optional<std::string>(out.error());
    changed = out && *out != text;
    if (!changed) return std::nullopt;
    return std::move(*out);
  });
  if (!st) return fail(st.error());
  if (refused) return fail(*refused);
  return changed;
}

Status remove_mcp_server(std::string_view name_in) {
  auto name = validate_mcp_server_name(name_in);
  if (!name) return fail(name.error());
  const AppSettings settings = load_settings();
  const fs::path agent_file = agent_config_toml_path(settings.sessionDataMode);
  const fs::path user_file = user_home_dir() / ".zivo" / "config.toml";
  const auto [agent_dir, user_dir] = agent_config_dirs();
  UndoableSteps steps;
  // The stored tokens first: a removal that cannot drop them leaves the server as it was.
  if (auto st = steps.run({mcp_credentials_path(agent_dir), mcp_credentials_path(user_dir)},
                          [&] { return remove_mcp_credentials(*name); });
      !st)
    return st;
  bool agent_changed = false, user_changed = false;
  auto edit_config = [&](const fs::path& file, bool& changed) {
    return steps.run({file}, [&]() -> Status {
      auto removed = remove_mcp_server_from_file(file, *name);
      if (!removed) return fail(removed.error());
      changed = *removed;
      if (changed) log::info(kTasksLog, "extensions: mcp remove {} → {}", *name, file.string());
      return {};
    });
  };
  if (auto st = edit_config(agent_file, agent_changed); !st) return st;
  if (!is_same_path(agent_file, user_file)) {
    if (auto st = edit_config(user_file, user_changed); !st) return st;
  }
  if (!agent_changed && !user_changed)
    log::info(kTasksLog, "extensions: mcp remove {} — no config section found", *name);
  auto st = steps.run({extensions_prefs_path()}, [&]() -> Status {
    if (!load_extensions_prefs().mcp.contains(*name)) return {};
    auto prefs = update_extensions_prefs([&](ExtensionsPrefs& p) { p.mcp.erase(*name); });
    if (!prefs) return fail(prefs.error());
    return {};
  });
  invalidate_mcp_server_cache();
  return st;
}

Result<McpServerConfig> add_mcp_server(std::string_view name_in, std::string_view command_in,
                                       const std::vector<std::string>& args, const std::optional<StringMap>& env) {
  auto name = validate_mcp_server_name(name_in);
  if (!name) return fail(name.error());
  const std::string command(trim_unicode(command_in));
  if (command.empty()) return fail("MCP command required");
  if (env) {
    for (const auto& [k, v] : *env) {
      // A variable name stands bare on its line; anything else could end the line or open a table.
      if (!is_env_var_name(k)) return fail("MCP env key must be a variable name (letters, digits and _, not starting with a digit)");
    }
  }
  const AppSettings settings = load_settings();
  const fs::path path = agent_config_toml_path(settings.sessionDataMode);
  const std::string block = server_block(*name, command, args, env);
  std::optional<std::string> refused;
  auto st = edit_agent_config_file_if(path, [&](const std::string& text) -> std::optional<std::string> {
    auto out = put_mcp_server_block(text, *name, block);
    refused = out ? std::nullopt : std::optional<std::string>(out.error());
    if (!out) return std::nullopt;
    return std::move(*out);
  });
  if (!st) return fail(st.error());
  if (refused) return fail(*refused);
  invalidate_mcp_server_cache();
  (void)set_mcp_enabled(*name, true);
  log::info(kTasksLog, "extensions: mcp add {} → {}", *name, path.string());
  McpServerConfig out;
  out.name = *name;
  out.command = command;
  out.args = args;
  out.transport = "stdio";
  out.scope = is_shared_session_mode(settings.sessionDataMode) ? "user" : "agent-home";
  out.env = env;
  out.enabled = true;
  return out;
}

}  // namespace morvet
