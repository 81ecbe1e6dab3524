// The settings record: its field table, strict reading, the file's form, loading with the one-time migrations, saving.
#include "stores/settings.hpp"

#include <fmt/format.h>

#include <variant>

#include "agent_config/workflows.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"
#include "core/whole_file.hpp"
#include "stores/secrets_file.hpp"

namespace morvet {

namespace {

constexpr const char* kSettingsLogTarget = "morvet_gui_lib::store";

using S = AppSettings;
using Member = std::variant<std::string S::*, std::optional<std::string> S::*, bool S::*, uint32_t S::*,
                            std::optional<uint32_t> S::*, std::optional<bool> S::*, std::vector<std::string> S::*>;

// What a stored object that lacks the key gives.
enum class Missing { Default, Required, Absent, False };

struct FieldDesc {
  const char* key;
  Member member;
  Missing missing = Missing::Default;
  bool null_when_absent = false;  // optional texts written as null instead of left out
};

#define F(name, ...) FieldDesc{#name, &S::name, ##__VA_ARGS__}
const FieldDesc kFields[] = {
    F(theme, Missing::Required),
    F(locale, Missing::Required),
    F(sessionDataMode, Missing::Required),
    F(manualCliPath, Missing::Absent, true),
    F(permissionPolicy, Missing::Required),
    F(modelId, Missing::Absent, true),
    F(effort, Missing::Absent, true),
    F(mode, Missing::Required),
    F(onboardingDone, Missing::Required),
    F(setupSkipped, Missing::Required),
    F(setupWizardCompleted),
    F(authSetupDeferred),
    F(defaultOpenTarget),
    F(composerPrefsScope),
    F(acpServerAddr, Missing::Absent),
    F(maxConcurrentAgents),
    F(agentIdleMinutes),
    F(poolSizeMigrated, Missing::False),
    F(streamStallSeconds),
    F(streamStallDefaultMigrated, Missing::False),
    F(storeApiKeysInKeychain),
    F(sandboxProfile),
    F(experimentalMemory),
    F(compactionMode),
    F(compactionDetail),
    F(twoPassCompactionEnabled),
    F(maxAgentTurns, Missing::Absent),
    F(backgroundWaitPolicy),
    F(backgroundWaitTimeoutSec),
    F(includePartialMessages),
    F(disableWebSearch),
    F(officialAuxInject),
    F(officialAuxWithUserMcp),
    F(noAskUser),
    F(disallowedTools),
    F(allowedTools),
    F(todoGateEnabled),
    F(todoGateMaxFiresPerPrompt),
    F(reopenLastSession),
    F(lastSessionId, Missing::Absent),
    F(lastProjectId, Missing::Absent),
    F(sidebarCollapsedProjectIds),
    F(sidebarOtherSessionsOpen),
    F(startupNewChatDefaultMigrated, Missing::False),
    F(effortDefaultMigrated, Missing::False),
    F(workflowsDefaultMigrated, Missing::False),
    F(planEnabled),
    F(subagentsEnabled),
    F(subagentWorktreeSnapshotEnabled),
    F(autoWakeEnabled),
    F(workflowsEnabled),
    F(preferredAgent),
    F(agentProfilePath),
    F(agentsJson),
    F(useLeader),
    F(voiceId),
    F(closeToTray),
    F(keepTrayForSchedules),
    F(schedulesLaunchAgent),
    F(launchAtLogin),
    F(notifyOnTurnDone),
    F(notifyOnPermission),
    F(voiceDictationAutoSend),
    F(voiceKeepAgentsOnEnd),
    F(proxyMode),
    F(proxyUrl, Missing::Absent),
    F(proxyNoProxy, Missing::Absent),
    F(allowUnverifiedCliInstall),
    F(lastCliChecksumVerified, Missing::Absent),
    F(auditLedgerRetentionDays),
};
#undef F
constexpr size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);
static_assert(kFieldCount == 70);
// The array form must hold at least theme .. setupSkipped.
constexpr size_t kArrayRequired = 10;

// Reads one field from `v` (null when the key or element is missing).
void read_field(S& s, const FieldDesc& f, const Json* v) {
  const std::string_view name = f.key;
  if (!v && f.missing == Missing::Required) throw JsonReadError(fmt::format("missing field `{}`", name));
  std::visit(
      [&](auto m) {
        using T = std::remove_cvref_t<decltype(s.*m)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (v) s.*m = read_string(v, name);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          if (v) s.*m = read_opt_string(v, name);
          else s.*m = std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (v) s.*m = read_bool(v, name);
          else if (f.missing == Missing::False) s.*m = false;
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          if (v) s.*m = read_u32(v, name);
        } else if constexpr (std::is_same_v<T, std::optional<uint32_t>>) {
          s.*m = read_opt_u32(v, name);
        } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
          s.*m = read_opt_bool(v, name);
        } else {
          if (v) s.*m = read_string_list_or(v, name);
        }
      },
      f.member);
}

void write_field(Json& j, const S& s, const FieldDesc& f) {
  std::visit(
      [&](auto m) {
        using T = std::remove_cvref_t<decltype(s.*m)>;
        const auto& value = s.*m;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          if (value) j[f.key] = *value;
          else if (f.null_when_absent) j[f.key] = nullptr;
        } else if constexpr (std::is_same_v<T, std::optional<uint32_t>> || std::is_same_v<T, std::optional<bool>>) {
          if (value) j[f.key] = *value;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (!value.empty()) j[f.key] = value;
        } else {
          j[f.key] = value;
        }
      },
      f.member);
}

// What reading settings.json found.
enum class FileState { Missing, Unreadable, Text };
struct FileRead {
  FileState state = FileState::Missing;
  std::string text;
};

FileRead read_settings_text(const fs::path& path) {
  FileRead out;
  // Through the whole-file door, which logs a refusal (a FIFO, a device, a folder, past the cap).
  WholeFile read = read_file_whole(path, WholeFileHow{.cap = kSettingsFileCap});
  if (read.kind == WholeFile::Kind::Missing && read.err == ENOENT) return out;
  if (!read.read() || !is_valid_utf8(read.text)) {
    out.state = FileState::Unreadable;
    return out;
  }
  out.text = std::move(read.text);
  out.state = FileState::Text;
  return out;
}

// The record a read gives, and whether an existing file failed to read as one.
struct Parsed {
  AppSettings settings;
  bool existing_file_unusable = false;
};

Parsed parse_read(const FileRead& r) {
  Parsed p;
  if (r.state == FileState::Missing) return p;
  if (r.state == FileState::Text) {
    if (auto s = deserialize_app_settings(r.text)) {
      p.settings = std::move(*s);
      return p;
    }
  }
  p.existing_file_unusable = true;
  return p;
}

// Rust-style debug text of an optional string, as the effort migration line shows it.
std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  const std::string& s = *v;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0xA0) {
      // C1 controls and the no-break space are not printable as themselves.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\")";
  return out;
}

// Where the password of "[scheme://]user:password@host..." lies in the text: between the first ':' of
// the user part and its '@'. Text only, so a URL no parser accepts is masked all the same.
std::optional<std::pair<size_t, size_t>> proxy_password_span(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(begin, end - begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::nullopt;
  return std::make_pair(begin + colon + 1, begin + at);
}

bool has_clear_proxy_password(const AppSettings& s) {
  if (!s.proxyUrl) return false;
  auto span = proxy_password_span(*s.proxyUrl);
  return span && std::string_view(*s.proxyUrl).substr(span->first, span->second - span->first) != kProxyPasswordMask;
}

// The write-backs of one load, sharing one hold of the lock. Before the first write an existing file
// that did not read as a record is moved aside so its contents survive.
class LoadWriter {
 public:
  LoadWriter(const StoreLock* lock, bool existing_file_unusable)
      : lock_(lock), aside_pending_(existing_file_unusable) {}
  void write(const AppSettings& s) {
    if (!lock_) return;
    if (aside_pending_) {
      quarantine_store_file(lock_->path(), "does not read as a settings record");
      aside_pending_ = false;
    }
    try {
      AppSettings stored = s;
      (void)stash_proxy_password(stored);
      (void)lock_->write(serialize_app_settings(stored));
    } catch (const std::exception&) {
      // A text that is not UTF-8 cannot be written; the load still returns the migrated record.
    }
  }

 private:
  const StoreLock* lock_;
  bool aside_pending_;
};

bool secrets_flag_set() {
  const SecretsFile f = load_secrets_file();
  return f.keychainHasOfficial || f.keychainHasRelay;
}

// Steps that may change the record, in their order; `writer` is told after each one that applies.
void migrate(AppSettings& s, LoadWriter& writer) {
  if (has_clear_proxy_password(s)) {
    // A file from before the password moved to secrets.json.
    (void)stash_proxy_password(s);
    writer.write(s);
  }
  if (!s.storeApiKeysInKeychain && secrets_flag_set()) {
    s.storeApiKeysInKeychain = true;
    writer.write(s);
  }
  if (!s.poolSizeMigrated) {
    if (s.maxConcurrentAgents == 3) {
      log::info(kSettingsLogTarget, "settings migration: maxConcurrentAgents {} \u2192 {}", 3, 8);
      s.maxConcurrentAgents = 8;
    }
    s.poolSizeMigrated = true;
    writer.write(s);
  }
  if (!s.streamStallDefaultMigrated) {
    if (s.streamStallSeconds == 120 || s.streamStallSeconds == 180) {
      log::info(kSettingsLogTarget, "settings migration: streamStallSeconds {} \u2192 {}", s.streamStallSeconds, 600);
      s.streamStallSeconds = 600;
    }
    s.streamStallDefaultMigrated = true;
    writer.write(s);
  }
  if (!s.startupNewChatDefaultMigrated) {
    s.reopenLastSession = false;
    s.startupNewChatDefaultMigrated = true;
    log::info(kSettingsLogTarget, "settings migration: reopenLastSession \u2192 false (start on new chat)");
    writer.write(s);
  }
  if (!s.effortDefaultMigrated) {
    const std::string_view trimmed = s.effort ? trim_unicode(*s.effort) : std::string_view();
    if (!s.effort || trimmed.empty() || trimmed == "medium") {
      log::info(kSettingsLogTarget, "settings migration: effort {} \u2192 {} (Morvet 1.0 default)", debug_optional(s.effort),
                "high");
      s.effort = "high";
    }
    s.effortDefaultMigrated = true;
    writer.write(s);
  }
  if (!s.workflowsDefaultMigrated) {
    if (!s.workflowsEnabled) {
      log::info(kSettingsLogTarget, "settings migration: workflowsEnabled false \u2192 true (CLI default)");
      s.workflowsEnabled = true;
      (void)sync_agent_workflows(s.sessionDataMode, true);
    }
    s.workflowsDefaultMigrated = true;
    writer.write(s);
  }
}

bool needs_migration(const AppSettings& s) {
  return has_clear_proxy_password(s) || !s.poolSizeMigrated || !s.streamStallDefaultMigrated || !s.startupNewChatDefaultMigrated ||
         !s.effortDefaultMigrated || !s.workflowsDefaultMigrated ||
         (!s.storeApiKeysInKeychain && secrets_flag_set());
}

// Loads under a held lock (or none: then nothing is written), running the migrations.
AppSettings load_locked(const fs::path& path, const StoreLock* lock) {
  Parsed p = parse_read(read_settings_text(path));
  LoadWriter writer(lock, p.existing_file_unusable);
  migrate(p.settings, writer);
  return p.settings;
}

}  // namespace

AppSettings default_app_settings() { return AppSettings{}; }

void to_json(Json& j, const AppSettings& s) {
  j = Json::object();
  for (const auto& f : kFields) write_field(j, s, f);
}

void from_json(const Json& j, AppSettings& s) {
  s = AppSettings{};
  if (j.is_object()) {
    for (const auto& f : kFields) read_field(s, f, field(j, f.key));
  } else if (j.is_array()) {
    if (j.size() < kArrayRequired) {
      throw JsonReadError(fmt::format("invalid length {}, expected at least {} elements", j.size(), kArrayRequired));
    }
    if (j.size() > kFieldCount) {
      throw JsonReadError(fmt::format("invalid length {}, expected at most {} elements", j.size(), kFieldCount));
    }
    for (size_t i = 0; i < kFieldCount; ++i) read_field(s, kFields[i], i < j.size() ? &j[i] : nullptr);
  } else {
    throw JsonReadError(fmt::format("invalid type: {}, expected struct AppSettings", j.type_name()));
  }
}

Result<AppSettings> deserialize_app_settings(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  try {
    return parsed->get<AppSettings>();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string serialize_app_settings(const AppSettings& s) { return Json(s).dump(2); }

fs::path settings_path() { return app_home_dir() / "settings.json"; }

AppSettings load_settings() {
  (void)ensure_app_home();
  const fs::path path = settings_path();
  Parsed first = parse_read(read_settings_text(path));
  if (!needs_migration(first.settings)) return first.settings;
  // Something is to be written back: do the whole load again under the lock, so a concurrent save
  // is neither overwritten nor lost. Without the lock the writes would fail anyway.
  auto lock = StoreLock::acquire(path);
  return load_locked(path, lock ? &*lock : nullptr);
}

Status stash_proxy_password(AppSettings& s) {
  if (!s.proxyUrl) return save_proxy_password(std::nullopt);
  auto span = proxy_password_span(*s.proxyUrl);
  if (!span) return save_proxy_password(std::nullopt);
  const std::string password = s.proxyUrl->substr(span->first, span->second - span->first);
  if (password == kProxyPasswordMask) return {};
  if (auto st = save_proxy_password(password); !st) return st;
  s.proxyUrl->replace(span->first, span->second - span->first, kProxyPasswordMask);
  return {};
}

std::optional<std::string> proxy_url_with_password(const std::optional<std::string>& url) {
  if (!url) return url;
  auto span = proxy_password_span(*url);
  if (!span || std::string_view(*url).substr(span->first, span->second - span->first) != kProxyPasswordMask) return url;
  auto password = load_proxy_password();
  if (!password) return url;
  std::string out = *url;
  out.replace(span->first, span->second - span->first, *password);
  return out;
}

Status write_settings_file(const fs::path& path, const AppSettings& submitted) {
  AppSettings settings = submitted;
  if (auto st = stash_proxy_password(settings); !st) return fail(st.error());
  std::string text;
  try {
    text = serialize_app_settings(settings);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  auto lock = StoreLock::acquire(path);
  if (!lock) return fail(lock.error());
  if (parse_read(read_settings_text(path)).existing_file_unusable) {
    quarantine_store_file(path, "does not read as a settings record");
  }
  return lock->write(text);
}

Status save_settings(const AppSettings& settings) {
  (void)ensure_app_home();
  return write_settings_file(settings_path(), settings);
}

Result<AppSettings> update_settings(const std::function<Status(AppSettings&)>& edit) {
  (void)ensure_app_home();
  const fs::path path = settings_path();
  auto lock = StoreLock::acquire(path);
  if (!lock) return fail(lock.error());
  AppSettings s = load_locked(path, &*lock);
  if (auto st = edit(s); !st) return fail(st.error());
  if (auto st = stash_proxy_password(s); !st) return fail(st.error());
  std::string text;
  try {
    text = serialize_app_settings(s);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (parse_read(read_settings_text(path)).existing_file_unusable) {
    quarantine_store_file(path, "does not read as a settings record");
  }
  if (auto st = lock->write(text); !st) return fail(st.error());
  return s;
}

}  // namespace morvet
