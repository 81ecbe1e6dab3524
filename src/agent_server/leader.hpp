// The agent CLI's shared leader process: its socket, the CLI's support and listing, the leader this
// application started, the status, start and stop, and the tolerant readers of `leader info` and
// `leader list`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_env/cli_run.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr std::string_view kLeaderUnsupportedMessage =
    "This Morvet CLI does not include Zivo-style `leader` / `agent leader` (npm product CLI). Shared-agent leader "
    "controls are unavailable on this binary.";
inline constexpr uint64_t kLeaderProbeSecs = 8;
inline constexpr uint64_t kLeaderRunSecs = 15;
inline constexpr size_t kLeaderErrorChars = 400;

// ZIVO_LEADER_SOCKET trimmed (taken literally) when set and not blank, else ~/.zivo/leader.sock.
std::filesystem::path resolve_leader_socket_path();

// The saved CLI run with `args` within `limit_secs`; killed with its group at the limit.
Result<CliRunOutput> run_leader_cli(const std::vector<std::string>& args, uint64_t limit_secs);
// Whether a run's texts show that the CLI lacks the leader commands.
bool leader_output_unsupported(std::string_view stderr_text, std::string_view stdout_text);

struct LeaderSupport {
  bool cliFound = false;
  bool supportsLeader = false;
  std::optional<std::string> message;
};
// The three probes: `leader list --help`, `leader list`, `agent leader --help`.
LeaderSupport detect_leader_support();

struct LeaderEntry {
  std::optional<uint64_t> pid;
  std::optional<std::string> socketPath;
  std::optional<std::string> version;
  std::optional<std::string> classification;
  std::optional<std::string> lockPath;
  std::optional<std::string> wsUrlSuffix;
  Json raw;
};
Json to_json(const LeaderEntry& e);
// The CLI's listing (an array, or an object with `leaders` or `processes`); empty text is no leaders.
Result<std::vector<LeaderEntry>> parse_leader_list(std::string_view text);

struct LeaderStatus {
  std::string state;  // "running", "stopped", "error", "unsupported"
  std::string socketPath;
  bool socketExists = false;
  std::optional<uint64_t> socketAgeSecs;
  std::optional<uint64_t> pid;
  std::optional<std::string> version;
  std::optional<std::string> classification;
  std::optional<uint64_t> trackedPid;
  bool cliFound = false;
  bool cliSupportsLeader = false;
  std::optional<std::string> message;
  std::vector<LeaderEntry> leaders;
  std::optional<std::string> serveHint;
};
Json to_json(const LeaderStatus& s);
// Never fails: every problem is a state and a message. Blocking.
LeaderStatus build_leader_status();

// Starts `agent leader` on the socket in a session of its own and waits briefly for it.
Result<LeaderStatus> start_leader();
// `leader kill`, then the tracked leader (TERM, 200 ms, KILL), then, when `useLeader` is on,
// `soft_respawn` (the live session's agent is restarted); the resulting status.
Result<LeaderStatus> kill_leaders(const std::function<void()>& soft_respawn);

struct LeaderInfo {
  std::optional<uint64_t> pid;
  std::optional<std::string> socketPath;
  std::optional<std::string> lockPath;
  std::optional<std::string> version;
  std::optional<std::string> protocolVersion;
  std::optional<std::string> classification;
  std::optional<uint64_t> uptimeMs;
  std::optional<uint64_t> activeToolCalls;
  std::optional<std::string> wsUrlSuffix;
  bool unsupported = false;
  std::optional<std::string> error;
  std::optional<Json> raw;
};
Json to_json(const LeaderInfo& i);
LeaderInfo leader_info_from_error(std::string_view error);
Result<LeaderInfo> parse_leader_info(std::string_view text);
LeaderInfo fetch_leader_info(std::optional<uint64_t> pid);

// The `leader_list` answer: {"leaders": [...]} or {"error", "leaders": [], "unsupported"}, keys sorted.
Json list_leaders();

}  // namespace morvet
