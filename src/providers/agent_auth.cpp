// The agent home's copy of the agent CLI's own login (auth.json).
#include "providers/agent_auth.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <system_error>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "providers/providers.hpp"
#include "core/store_lock.hpp"

namespace morvet {

namespace {
constexpr const char* kAccountLog = "morvet_gui_lib::account";
}  // namespace

// The agent CLI's own auth.json: its home (~/.morvet, else ~/.zivo), else $MORVET_HOME.
std::optional<fs::path> cli_auth_json() {
  std::error_code ec;
  for (const char* dir : {".morvet", ".zivo"}) {
    fs::path p = user_home_dir() / dir / "auth.json";
    if (fs::is_regular_file(p, ec)) return p;
  }
  if (const char* mh = std::getenv("MORVET_HOME"); mh && *mh) {
    fs::path p = fs::path(mh) / "auth.json";
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}


void clear_agent_home_auth_json() {
  fs::path p = app_home_dir() / "agent-home" / "auth.json";
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return;
  if (fs::remove(p, ec)) log::info(kAccountLog, "account: cleared agent-home auth.json");
}

Status sync_agent_home_auth_json() {
  auto src = cli_auth_json();
  if (!src) return {};
  fs::path dst = app_home_dir() / "agent-home" / "auth.json";
  std::error_code ec;
  if (fs::equivalent(*src, dst, ec)) return {};
  std::string bytes = read_config_text(*src);
  if (bytes.empty() && fs::file_size(*src, ec) != 0) return fail("read auth.json: unreadable");
  if (fs::is_regular_file(dst, ec) && read_config_text(dst) == bytes) return {};
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return fail(ec.message());
  StoreWriteOptions o;
  o.mode = 0600;
  return locked_atomic_write(dst, bytes, o);
}

}  // namespace morvet
