// The allow, deny and ask rule arrays of the agent's "[permission]" section in config.toml.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

namespace fs = std::filesystem;

struct PermissionRulesView {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> ask;
  std::string configPath;
  std::string sessionDataMode;
  bool fileExists = false;
};
void to_json(Json& j, const PermissionRulesView& v);

// Rules trimmed, empty ones dropped, later duplicates dropped, first-occurrence order kept.
std::vector<std::string> normalize_rule_list(const std::vector<std::string>& rules);

// "key = []", or "key = [", one "    \"rule\"," line per rule and "]"; no final line feed.
std::string format_rule_array(std::string_view key, const std::vector<std::string>& rules);

// The strings directly inside the TOML array the value is; none when it is no array or never closes.
std::optional<std::vector<std::string>> parse_rule_array(std::string_view value);

// Reading and saving at a given configuration file (the session data mode is only reported).
Result<PermissionRulesView> read_permission_rules_at(const fs::path& config, const std::string& session_data_mode);
Result<PermissionRulesView> save_permission_rules_at(const fs::path& config, const std::string& session_data_mode,
                                                     const std::vector<std::string>& allow,
                                                     const std::vector<std::string>& deny,
                                                     const std::vector<std::string>& ask);

// The same at the agent configuration file of the current session data mode.
Result<PermissionRulesView> read_permission_rules();
Result<PermissionRulesView> save_permission_rules(const std::vector<std::string>& allow,
                                                  const std::vector<std::string>& deny,
                                                  const std::vector<std::string>& ask);

}  // namespace morvet
