// Finding the agent CLI among its install places, asking it for its version, and the program lookup.
#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvet {

inline constexpr std::chrono::milliseconds kCliVersionTimeout{3000};
inline constexpr const char* kCliMinVersion = "0.2.112";
inline constexpr const char* kCliRecommendedVersion = "11.0.0";
// The names the agent CLI is installed under, most preferred first (the first three are the product's).
inline constexpr const char* kCliNames[] = {"morvet-v1", "zevodov", "morvet", "agent", "zivo"};

struct AgentCliResolution {
  bool found = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::string source = "not_found";
  std::vector<std::string> candidatesTried;
  bool cliAuthPresent = false;
  std::optional<bool> versionSupported;
  std::string minVersion = kCliMinVersion;
  std::string recommendedVersion = kCliRecommendedVersion;
  std::optional<bool> meetsRecommended;
  std::optional<std::string> agentPath;
  std::optional<std::string> agentVersion;
  bool agentBinarySkew = false;
};
void to_json(Json& j, const AgentCliResolution& r);

struct VersionTriple {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// Gathers the candidates, probes each executable one and picks the best. Blocks while probing; never fails.
// `version_timeout` bounds each probe (tests shorten it).
AgentCliResolution resolve_agent_cli(const std::optional<std::string>& manual_path,
                                     std::chrono::milliseconds version_timeout = kCliVersionTimeout);

// "~", "~/x" and the %USERPROFILE% %HOME% %LOCALAPPDATA% %APPDATA% placeholders expanded.
std::filesystem::path expand_home_path(std::string_view typed);
bool is_zivo_home_binary(const std::filesystem::path& p);
bool is_morvet_cli_name(const std::filesystem::path& p);
// The first executable regular file for `name` along `search_path` (PATH form), relative entries taken
// against `cwd`; a name holding a separator is tried by itself.
std::optional<std::filesystem::path> find_in_search_path(std::string_view name, std::string_view search_path,
                                                         const std::filesystem::path& cwd);
// find_in_search_path with the workbench's PATH and working folder.
std::optional<std::filesystem::path> find_in_path(std::string_view name);
int32_t score_cli_candidate(const std::filesystem::path& p, const std::optional<std::string>& version_line);

// Runs `<path> --version` and gives the first line it printed; killed after `timeout`.
std::optional<std::string> probe_cli_version(const std::string& path,
                                             std::chrono::milliseconds timeout = kCliVersionTimeout);
std::optional<std::string> extract_version_token(std::string_view text);
std::optional<VersionTriple> parse_version_triple(std::string_view text);
// A regular file (following links) with any execute bit set.
bool is_executable_file(const std::filesystem::path& p);
// One of the CLI login files exists under the user's home.
bool cli_auth_file_exists();

}  // namespace morvet
