// Connecting and resuming sessions, the pre-warm pool, and the composer preferences they start agents with.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

// ---- composer preferences ----

struct ResolvedComposerPrefs {
  std::string modelId;
  std::string effort;
  std::string mode;
  std::string permissionPolicy;
  std::string scope;
  std::string source;
  bool operator==(const ResolvedComposerPrefs&) const = default;
};
void to_json(Json& j, const ResolvedComposerPrefs& p);

inline constexpr const char* kDefaultComposerModel = "morvet-2.1";
inline constexpr const char* kDefaultComposerEffort = "high";
inline constexpr const char* kDefaultComposerMode = "agent";
inline constexpr const char* kDefaultComposerPolicy = "ask";

// Where the composer preferences live: AppSettings, the Project record or the SessionMeta record.
enum class ComposerPrefsScope { Global, Project, Session };
// The setting's text trimmed (Unicode) and ASCII lower-cased: "project", "session", else global.
ComposerPrefsScope parse_scope_kind(std::string_view text);

ResolvedComposerPrefs resolve_composer_prefs(const std::optional<std::string>& project_id,
                                             const std::optional<std::string>& session_id);
std::optional<std::string> parse_sandbox_profile(std::string_view text);
std::string resolve_agent_model_id(std::string_view model);

// ---- connect helpers ----

// The values that decide whether an existing agent process may serve a session.
struct ProcessFingerprint {
  PermissionPolicy policy = PermissionPolicy::Ask;
  std::optional<std::string> effort;
  std::optional<std::string> sandbox_profile;
  bool custom_route = false;
  // The remaining spawn options (working folder, rules, prompt override, schema, plug-ins, turn limit,
  // no-ask-user), so a reused process never drops a session's own options.
  std::string spawn_signature;
};
std::string describe_reuse_mismatch(const ProcessFingerprint& process, bool alive, const ProcessFingerprint& target);

std::string resolve_sandbox_profile(const std::optional<std::string>& settings_profile,
                                    const std::optional<std::string>& project_profile);
std::optional<std::string> project_sandbox_profile(const std::optional<std::string>& project_id);
SessionError cli_not_found_error();
std::string compose_session_rules(const std::optional<std::string>& extra_rules);
// With the official auxiliary block when `official_aux` (custom main route with official credentials).
std::string compose_session_rules_with(const std::optional<std::string>& extra_rules, bool official_aux);
Result<SessionMeta> set_fork_agent_session(const std::string& session_id, bool value);

// The session's own spawn options (working folder, extra rules, prompt override, schema, plug-ins, turn
// limit, no-ask-user) that must match for a process to be reused.
std::string spawn_signature(const std::string& cwd, const SessionMeta& meta);

// Starts an agent process with the current settings' data mode.
AcpSpawnResult spawn_agent_with_settings(const std::string& cli_path, const std::string& cwd,
                                         const AgentSpawnOptions& options);
// One task per agent process applying its events in order; ends when the channel closes.
void start_events_task(const std::shared_ptr<SessionManager>& m, const AppHandle& app, const std::string& label,
                       AcpEventReceiver receiver);

// Starts the startup pre-warm after its delay on its own thread.
void prewarm_after_startup(const std::shared_ptr<SessionManager>& m, std::chrono::milliseconds delay);

}  // namespace morvet
