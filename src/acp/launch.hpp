// How the agent CLI is started: the launch option normalisers, the choice of launch mode by CLI
// version, and the command line and environment built from the settings and the spawn options.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace morvet {

struct AppSettings;
struct AgentSpawnOptions;

inline constexpr size_t kAgentsJsonMaxBytes = 65536;
inline constexpr size_t kRulesMaxChars = 32768;
inline constexpr uint32_t kBackgroundWaitMaxSecs = 3600;
inline constexpr uint32_t kMaxAgentTurnsCap = 200;

// A path-like setting on one line: trimmed; nothing when empty or holding NUL, LF or CR.
std::optional<std::string> single_line_setting(std::string_view text);
// The agents JSON in compact form with sorted keys ("" when blank), or the error text to show.
Result<std::string> validate_agents_json(std::string_view text);

enum class BackgroundWaitPolicy { Wait, NoWait, Timed };
BackgroundWaitPolicy parse_background_wait_policy(std::string_view text);
// The background-wait flags for a CLI version (empty below 0.2.117 or when the version is unknown).
std::vector<std::string> background_wait_args(std::string_view policy, uint32_t timeout_secs,
                                              const std::optional<std::string>& version_text);
std::vector<std::string> background_wait_args(const AppSettings& settings, const std::optional<std::string>& version_text);

std::string normalize_compaction_mode(std::string_view text);    // "transcript", "segments" or "summary"
std::string normalize_compaction_detail(std::string_view text);  // "none", "minimal", "balanced" or "verbose"
// The agent's permission mode for a permission policy text and a composer mode.
std::string agent_permission_mode(std::string_view policy, const std::optional<std::string>& mode);
std::optional<std::string> normalize_extra_rules(const std::optional<std::string>& text);
std::optional<std::string> normalize_system_prompt_override(const std::optional<std::string>& text);
// Comma-split, trimmed, blank and case-insensitive duplicates dropped (the first spelling wins).
std::vector<std::string> normalize_tool_list(const std::vector<std::string>& entries);

enum class AgentLaunchMode { ProductAcpExecute, LegacyAgentStdio };
std::string_view launch_mode_label(AgentLaunchMode mode);  // "product-acp-execute", "legacy-agent-stdio"
std::string_view launch_mode_command(AgentLaunchMode mode);  // "acp --execute", "agent stdio"
AgentLaunchMode classify_agent_cli(std::string_view cli_path, const std::optional<std::string>& version_text);
// The refusal text for a legacy CLI older than 0.2.112, when it is.
std::optional<std::string> legacy_cli_too_old(const std::optional<std::string>& version_text);

// What one child start is made of, decided from the settings reads and the options.
struct LaunchInputs {
  AgentLaunchMode mode = AgentLaunchMode::ProductAcpExecute;
  std::optional<std::string> version_text;
  std::string agent_home;
  std::string model_id;  // M, possibly empty
  // The extra tools appended to the disallowed list (official auxiliary tools on a custom route).
  bool inject_official_aux_tools = false;
};

struct LaunchPlan {
  std::vector<std::string> args;
  // Variables to set, in the order they are applied.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> sandbox;  // also the connection's sandbox profile
  std::optional<uint32_t> max_turns;
  std::optional<std::string> preferred_agent;
  std::optional<std::string> agent_profile;
  bool no_ask_user = false;
};

// `settings` is the read that the flags come from.
LaunchPlan build_launch_plan(const LaunchInputs& in, const AppSettings& settings, const AgentSpawnOptions& options);

}  // namespace morvet
