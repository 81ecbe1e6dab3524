// Managed configuration around the agent CLI's own setup: which managed files are present, what its
// inspection report says about them, and the masked, classified results of its setup runs.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_env/cli_run.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr std::chrono::seconds kManagedInspectWait{12};
inline constexpr uint64_t kSetupRunSecs = 60;
inline constexpr const char* kSystemManagedConfig = "/etc/zivo/managed_config.toml";

struct ManagedSetupStatus {
  bool cliFound = false;
  std::string zivoHome;
  bool managedConfigPresent = false;
  bool requirementsPresent = false;
  bool configSignaturePresent = false;
  bool identitySignaturePresent = false;
  bool systemManagedConfigPresent = false;
  std::optional<bool> managedSettingsActive;
  std::optional<bool> managedSettingsExists;
  std::optional<std::string> managedSettingsPath;
  std::optional<bool> signatureVerified;
  std::optional<std::string> signatureVerifySource;
  std::optional<std::string> reason;
};
// `ok` is always true; `presenceOnly` is true exactly when there is no verdict.
void to_json(Json& j, const ManagedSetupStatus& s);

// The error class of a failed setup: cli_missing, timeout, missing_auth, signature_rejected, rejected,
// parse or other (the first matching row of phrases wins).
std::string classify_setup_error(std::string_view text);
// Standard error, else standard output, else the fallback; masked, trimmed, at most 1200 characters.
std::string format_setup_failure(std::string_view out, std::string_view err, std::string_view fallback);
// Key names that hold credentials or signatures in a setup payload.
bool is_setup_secret_key(std::string_view key);
// Strings masked and trimmed, secret keys' values replaced by "[REDACTED]", recursively.
void sanitize_setup_payload(Json& value);
// The preview answer for text the CLI printed: the sanitised JSON payload, else the masked text.
Json build_setup_preview_result(std::string_view text);

// The managed-setting keys and the first signature verdict of an inspection report.
void read_managed_inspect_report(const Json& report, ManagedSetupStatus& status);

// Where the status looks and how long it waits for the inspection (tests shorten it).
struct ManagedProbeOptions {
  std::string system_config = kSystemManagedConfig;
  std::chrono::milliseconds inspect_wait = kManagedInspectWait;
};
// Never fails: the CLI's absence and every inspection failure end up in `reason`.
ManagedSetupStatus probe_managed_setup(const ManagedProbeOptions& options = {});

// Runs the CLI with the arguments and a limit in seconds (run_agent_cli_with_timeout by default).
using SetupCliRunner = std::function<Result<CliRunOutput>(const std::vector<std::string>&, uint64_t)>;
// The answer of `setup --json`: {error, errorKind, message, ok, payload}.
Json run_setup_preview(const SetupCliRunner& run = {});
// The answer of `setup`: {error, errorKind, message, ok}; `applied` is set when the run succeeded (the
// caller then restarts the live agent).
Json run_setup_install(bool& applied, const SetupCliRunner& run = {});

}  // namespace morvet
