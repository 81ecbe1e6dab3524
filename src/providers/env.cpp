// The provider modules' view of the process environment.
#include <fmt/format.h>

#include "providers/env.hpp"

#include <filesystem>
#include <system_error>

#include "core/paths.hpp"
#include "providers/agent_auth.hpp"

namespace morvet::env {

bool cli_auth_file_exists() {
  std::error_code ec;
  return std::filesystem::is_regular_file(cli_auth_json_path(), ec);
}

}  // namespace morvet::env
