// The agent home made ready for the chosen route: its login file, and the compat pins of a private home.
#include "providers/agent_home_route.hpp"

#include <string>

#include "agent_config/agent_home_config.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "providers/agent_auth.hpp"
#include "providers/config_tables.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kRouteLog = "morvet_gui_lib::providers";

}  // namespace

void sync_agent_home_for_route() {
  if (auto id = custom_provider_model()) {
    clear_agent_home_auth_json();
    log::info(kRouteLog, "custom route `{}`: cleared agent-home auth.json (api_key only)", *id);
  } else if (auto st = sync_agent_home_auth_json(); !st) {
    log::warn(kRouteLog, "official route: auth sync failed: {}", st.error());
  }
  std::string mode = load_settings().sessionDataMode;
  if (ascii_lower(trim_unicode(mode)) == "shared") return;
  auto failure = [&]() -> Status {
    auto path = resolve_agent_home_config_for_write(mode);
    if (!path) return fail(path.error());
    if (auto p = ensure_parent(*path); !p) return fail("create agent-home: " + p.error());
    auto st = edit_config_file(*path, [&](const std::string& text) -> Result<std::optional<std::string>> {
      std::string out = upsert_toml_section_key(text, "compat.claude", "mcps", "false", false);
      out = upsert_toml_section_key(out, "compat.cursor", "mcps", "false", false);
      if (out == text) return std::optional<std::string>{};  // the agent may be reading it: no needless rewrite
      return std::optional<std::string>(out);
    });
    if (!st) return fail("write config: " + st.error());
    return {};
  }();
  if (!failure) log::warn(kRouteLog, "compat.claude/cursor mcps=false pin failed: {}", failure.error());
}

}  // namespace morvet
