// The provider modules' view of the process environment.
#include <fmt/format.h>

#include "providers/env.hpp"

#include <filesystem>
#include <system_error>

#include "core/paths.hpp"
#include "agent_env/proxy.hpp"
#include "providers/agent_auth.hpp"

namespace morvet::env {

bool cli_auth_file_exists() {
  std::error_code ec;
  return std::filesystem::is_regular_file(cli_auth_json_path(), ec);
}

// Provider requests follow the workbench's proxy decision like every other HTTP client.
void apply_proxy_to_curl(void* curl_handle) { (void)apply_proxy_to_client(static_cast<CURL*>(curl_handle)); }

}  // namespace morvet::env
