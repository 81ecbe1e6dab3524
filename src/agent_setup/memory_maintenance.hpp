// The masked read-only view of the agent's config.toml, and the agent CLI's own memory clear.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr size_t kConfigViewCap = 524288;
inline constexpr const char* kConfigViewTruncatedMarker =
    "\n\n# \xE2\x80\xA6 [truncated: file exceeds viewer size cap] \xE2\x80\xA6\n";
// The CLI's memory clear is killed after this long.
inline constexpr std::chrono::milliseconds kMemoryClearTimeout{120000};

struct AgentConfigTomlView {
  std::string path;
  bool exists = false;
  std::string mode;
  std::string zivo_home;
  std::string text;
  std::vector<std::string> sections;
  bool truncated = false;
};
void to_json(Json& j, const AgentConfigTomlView& v);

// Each line: a secret-looking key before the first '=' or ':' keeps the line up to it and " [REDACTED]";
// else a bearer token of 8 or more characters and tokens after the known prefixes are masked.
std::string redact_config_view_text(std::string_view text);
// The header lines ("[x]", "[[y]]") of the text, trimmed, in order.
std::vector<std::string> config_view_sections(std::string_view text);

// The config.toml of the mode, at most 512 KiB of it, masked, with the stored API keys masked too.
AgentConfigTomlView read_agent_config_toml_view(std::string_view session_data_mode);

struct MemoryClearResult {
  std::string stdout_text;
  std::string stderr_text;
  std::string cwd;
};
void to_json(Json& j, const MemoryClearResult& r);

// "--all", "--global", else "--workspace".
std::string memory_clear_flag(std::string_view scope);
// Runs `<cli> memory clear -y <flag>` in the folder (the user's home unless it is a folder).
Result<MemoryClearResult> run_memory_clear_cli(const std::optional<std::string>& cwd, std::string_view scope,
                                               std::string_view session_data_mode,
                                               const std::optional<std::string>& manual_cli_path,
                                               std::chrono::milliseconds limit = kMemoryClearTimeout);

}  // namespace morvet
