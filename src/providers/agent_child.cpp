// The agent CLI as a child process that runs in the agent home of the session data mode.
#include "providers/agent_child.hpp"

#include <system_error>

#include "agent_env/child_env.hpp"
#include "agent_env/proxy.hpp"
#include "core/paths.hpp"
#include "providers/agent_home_route.hpp"
#include "providers/config_tables.hpp"

namespace morvet {

namespace fs = std::filesystem;

Command cli_command_in_agent_home(const std::string& program, const std::vector<std::string>& args,
                                  const fs::path& folder, std::string_view session_data_mode) {
  if (!is_shared_session_mode(session_data_mode)) sync_agent_home_for_route();
  Command cmd(program, args);
  cmd.cwd = folder;
  cmd.stdin_mode = Stdio::Null;
  cmd.new_process_group = true;  // the kill at the limit reaches every process the CLI started
  ensure_child_home_env(cmd);
  if (auto path = augment_child_path()) cmd.set_env("PATH", *path);
  const fs::path home = agent_home_dir(session_data_mode);
  std::error_code ec;
  fs::create_directories(home, ec);
  cmd.set_env("MORVET_HOME", home.string());
  apply_proxy_env(cmd);
  return cmd;
}

}  // namespace morvet
