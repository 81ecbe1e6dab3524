// The official auxiliary agent: the credential test, its own agent home, and the two side-job runners
// (headless CLI and agent protocol) with their kill limits.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {
namespace fs = std::filesystem;

inline constexpr const char* kOfficialModelName = "Zivo 4.5";
inline constexpr const char* kOfficialApiHost = "api.morvet.ai";
inline constexpr const char* kOfficialApiBase = "https://api.morvet.ai/v1";
inline constexpr const char* kOfficialAuxUnavailable =
    "official aux unavailable: run `morvet login` or set official API key in Settings \u2192 Account";

// One progress report of a side job.
struct AuxProgress {
  std::string text;
  std::optional<std::string> label;
  std::string status = "in_progress";
};
// Empty when the caller wants no reports; may be called from any thread.
using AuxProgressFn = std::function<void(const AuxProgress&)>;

// How long a side job may run before it is killed. The headless default is twice the slow-run
// threshold, so a hung CLI never holds a command or a send for ever.
struct AuxKillLimits {
  std::optional<std::chrono::milliseconds> headless;  // absent: 2 × slow_after
  std::chrono::milliseconds acp_open{45000};
  std::chrono::milliseconds acp_pump_wait{5000};
};

// <app home>/agent-home-official
fs::path official_aux_home_dir();
fs::path official_aux_config_path();
// The login files the official home copies, in the order tried: the `zivo` CLI's own first, then the CLI
// home's login and the agent home's mirror of it, so a login kept in ~/.morvet still reaches the side-jobs.
std::vector<fs::path> official_login_candidates();
// A CLI login file exists, or secrets.json holds a non-empty official key or says the keychain has one.
bool has_official_credentials();
// Refreshes the home: the CLI login copied (0600), config.toml edited key by key and written 0600.
Result<std::string> prepare_official_aux_home();
// The text of a config.toml with every `api_key` line of the official model's table removed.
std::string remove_official_api_key_lines(std::string_view text);
// The official table's header `[model."morvet-2.1"]` rewritten as `[model.morvet-2.1]`.
std::string normalize_official_table_header(std::string_view text);
// A value of the official model's table, under either spelling of its header.
std::optional<std::string> official_table_value(std::string_view text, std::string_view key);

// 0 becomes 1, above 32 becomes 32.
uint32_t official_turn_limit(uint32_t max_turns);
// Trimmed; more than 4000 characters: the first 3999 and "…".
std::string clip_progress_text(std::string_view text);
// 2.5s, 150s, 40ms.
std::string short_duration_text(std::chrono::nanoseconds d);

// The argument list of a headless run of the agent CLI.
std::vector<std::string> headless_cli_args(const std::string& prompt, const std::string& model, uint32_t turns);

// One headless run with the official credentials; the whole standard output when it is not blank.
Result<std::string> run_official_aux_cli(const std::string& prompt, uint32_t max_turns,
                                         std::chrono::nanoseconds slow_after, const AuxKillLimits& limits = {});
// One agent-protocol side job; the whole transcript.
Result<std::string> run_official_aux_acp(const std::string& prompt, std::chrono::milliseconds time_limit,
                                         const AuxProgressFn& progress, uint32_t max_turns,
                                         const AuxKillLimits& limits = {});

Json official_aux_status_json();

}  // namespace morvet
