// Whether the installed agent CLI has an update: its own `update --check --json`, else the probe's version
// and the npm registry's.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct CliUpdateCheckView {
  std::string currentVersion;
  std::string latestVersion;
  bool updateAvailable = false;
  std::optional<std::string> channel;
  std::optional<std::string> installer;
  std::optional<bool> autoUpdate;
  std::optional<std::string> error;
  std::optional<std::string> cliPath;
};
// Absent optional fields are left out.
void to_json(Json& j, const CliUpdateCheckView& v);

struct CliUpdateLimits {
  std::chrono::milliseconds cli{45000};
  std::chrono::milliseconds npm{20000};
};

// The first usable text among `keys` of an object: a trimmed string other than "" and "null", or an integer.
std::optional<std::string> json_first_string(const Json& v, std::initializer_list<const char*> keys);
std::string version_compare_key(std::string_view version);
bool versions_differ(std::string_view a, std::string_view b);

// Fails only with "Morvet CLI not found — install or set the path under Runtime".
Result<CliUpdateCheckView> check_cli_update(const CliUpdateLimits& limits = {});

}  // namespace morvet
