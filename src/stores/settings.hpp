// The settings record (settings.json): its 70 fields, reading, writing, loading with migrations, saving.
#pragma once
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

// Field names are the file's keys; the defaults are those of a fresh installation.
struct AppSettings {
  std::string theme = "system";
  std::string locale = "system";
  std::string sessionDataMode = "independent";
  std::optional<std::string> manualCliPath;
  std::string permissionPolicy = "ask";
  std::optional<std::string> modelId;
  std::optional<std::string> effort = std::string("high");
  std::string mode = "agent";
  bool onboardingDone = false;
  bool setupSkipped = false;
  bool setupWizardCompleted = false;
  bool authSetupDeferred = false;
  std::string defaultOpenTarget = "finder";
  std::string composerPrefsScope = "global";
  std::optional<std::string> acpServerAddr;
  uint32_t maxConcurrentAgents = 8;
  uint32_t agentIdleMinutes = 30;
  bool poolSizeMigrated = true;
  uint32_t streamStallSeconds = 600;
  bool streamStallDefaultMigrated = true;
  bool storeApiKeysInKeychain = false;
  std::string sandboxProfile = "workspace";
  bool experimentalMemory = false;
  std::string compactionMode = "summary";
  std::string compactionDetail = "verbose";
  bool twoPassCompactionEnabled = false;
  std::optional<uint32_t> maxAgentTurns;
  std::string backgroundWaitPolicy = "wait";
  uint32_t backgroundWaitTimeoutSec = 600;
  bool includePartialMessages = false;
  bool disableWebSearch = false;
  bool officialAuxInject = true;
  bool officialAuxWithUserMcp = false;
  bool noAskUser = false;
  std::vector<std::string> disallowedTools;
  std::vector<std::string> allowedTools;
  bool todoGateEnabled = false;
  uint32_t todoGateMaxFiresPerPrompt = 3;
  bool reopenLastSession = false;
  std::optional<std::string> lastSessionId;
  std::optional<std::string> lastProjectId;
  std::vector<std::string> sidebarCollapsedProjectIds;
  bool sidebarOtherSessionsOpen = true;
  bool startupNewChatDefaultMigrated = true;
  bool effortDefaultMigrated = true;
  bool workflowsDefaultMigrated = true;
  bool planEnabled = true;
  bool subagentsEnabled = true;
  bool subagentWorktreeSnapshotEnabled = false;
  bool autoWakeEnabled = false;
  bool workflowsEnabled = true;
  std::string preferredAgent;
  std::string agentProfilePath;
  std::string agentsJson;
  bool useLeader = false;
  std::string voiceId = "eve";
  bool closeToTray = true;
  bool keepTrayForSchedules = true;
  bool schedulesLaunchAgent = false;
  bool launchAtLogin = false;
  bool notifyOnTurnDone = true;
  bool notifyOnPermission = true;
  bool voiceDictationAutoSend = false;
  bool voiceKeepAgentsOnEnd = true;
  std::string proxyMode = "system";
  std::optional<std::string> proxyUrl;
  std::optional<std::string> proxyNoProxy;
  bool allowUnverifiedCliInstall = false;
  std::optional<bool> lastCliChecksumVerified;
  uint32_t auditLedgerRetentionDays = 0;
  bool operator==(const AppSettings&) const = default;
};

AppSettings default_app_settings();

// The record as a JSON object in field order, with the file's omissions (the command replies use it too).
void to_json(Json& j, const AppSettings& s);
// Object or array form, strict types, missing keys filled in as a stored object lacks them; throws
// nlohmann exceptions on a fault (use deserialize_app_settings at a boundary).
void from_json(const Json& j, AppSettings& s);

// Reads settings text: one JSON object (or the positional array form), nothing but white space after
// it, no key twice, no byte-order mark. The error names the fault.
Result<AppSettings> deserialize_app_settings(std::string_view text);

// The file's pretty text: two-space indentation, no line feed at the end.
std::string serialize_app_settings(const AppSettings& s);

// <app home>/settings.json.
fs::path settings_path();

// The settings as they stand, migrated; never fails. May write the file back (migrations, the
// keychain flag of secrets.json). Nothing is cached.
AppSettings load_settings();

// The manual proxy URL's password never rests in settings.json: the file, the loaded record and the
// replies carry this mask in its place ("http://u:********@host:3128"), the password itself is kept in
// secrets.json. A record that comes back with the mask keeps the stored password.
inline constexpr const char* kProxyPasswordMask = "********";

// Moves a clear password out of `s.proxyUrl` into secrets.json and puts the mask in its place; a URL
// without a password removes the stored one; the mask leaves it as it is.
Status stash_proxy_password(AppSettings& s);

// The URL with the stored password in place of the mask: what the proxy is given.
std::optional<std::string> proxy_url_with_password(const std::optional<std::string>& url);

// Writes the whole record to settings.json.
Status save_settings(const AppSettings& settings);

// Writes the record to `path` under its store lock. An existing file that does not read as a record
// is first moved aside as "<stem>.corrupt-<stamp>.json", so its contents are never lost.
Status write_settings_file(const fs::path& path, const AppSettings& settings);

// Load, change and save as one step under the settings file's lock, so concurrent changes are not
// lost. `edit` gets the loaded (migrated) record; its error leaves the file untouched.
Result<AppSettings> update_settings(const std::function<Status(AppSettings&)>& edit);

}  // namespace morvet
