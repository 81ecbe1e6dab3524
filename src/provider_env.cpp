// The provider modules' view of the process environment.
#include <fmt/format.h>

#include "provider_env.hpp"

#include <filesystem>
#include <system_error>

#include "paths.hpp"

namespace morvet::env {

bool cli_auth_file_exists() {
  std::error_code ec;
  for (const char* dir : {".morvet", ".zivo"}) {
    if (std::filesystem::is_regular_file(user_home_dir() / dir / "auth.json", ec)) return true;
  }
  return false;
}

// Until the workbench's proxy settings module is in place, curl's own environment handling
// (http_proxy, https_proxy, no_proxy) is the inherited decision.
void apply_proxy_to_curl(void* curl_handle) { (void)curl_handle; }

}  // namespace morvet::env
