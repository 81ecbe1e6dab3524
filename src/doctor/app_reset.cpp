// The reset of application data.
#include "doctor/app_reset.hpp"

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "stores/secrets.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSecretsTarget = "morvet_gui::secrets";

const char* const kResetFolders[] = {"sessions", "projects", "attachments", "logs", "agent-home"};
const char* const kResetFiles[] = {"projects.json", "sessions_index.json", "automations.json", "settings.json",
                                   "extensions.json"};

struct ResetLists {
  std::vector<std::string> removed;
  std::vector<std::string> failures;
};

// Removes a folder with everything in it, or a regular file; anything else under the name is left
// alone. What was removed and what failed are both recorded.
void remove_entry(const fs::path& home, const std::string& name, bool folder, ResetLists& out) {
  std::error_code ec;
  const fs::path p = home / name;
  if (folder ? !fs::exists(p, ec) : !fs::is_regular_file(p, ec)) return;
  if (folder) {
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);
  }
  if (ec) {
    out.failures.push_back(fmt::format("{}: {}", name, ec.message()));
  } else {
    out.removed.push_back(name);
  }
}

void wipe_app_secrets(const fs::path& home, ResetLists& out) {
  clear_secrets_cache();
  bool keychain_wiped = true;
  if (keychain_available()) {
    for (const char* account : {kOfficialKeyAccount, kRelayKeyAccount}) {
      if (auto st = keychain_delete_secret(account); !st) {
        log_emit(LogLevel::Warn, kSecretsTarget, "failed to delete secret from OS keychain",
                 {{"account", account}, {"error", st.error()}});
        out.failures.push_back(fmt::format("keychain {}: {}", account, st.error()));
        keychain_wiped = false;
      }
    }
  }
  const fs::path file = home / "secrets.json";
  std::error_code ec;
  const bool regular = fs::is_regular_file(file, ec);
  if (regular) {
    // The keys leave the file before it goes, so a failed removal does not leave them readable.
    SecretsFile s = read_secrets_file(file);
    s.officialApiKey.reset();
    s.relayApiKey.reset();
    s.keychainHasOfficial = false;
    s.keychainHasRelay = false;
    (void)write_secrets_file(file, s);
  }
  log_emit(LogLevel::Info, kSecretsTarget, "cleared app secrets from OS keychain");
  if (regular) {
    fs::remove(file, ec);
    if (ec) {
      out.failures.push_back(fmt::format("secrets wipe: {}", ec.message()));
      return;
    }
  } else if (fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec) {
    out.failures.push_back("secrets wipe: secrets.json is not a regular file");
    return;
  }
  clear_secrets_cache();
  out.removed.push_back("secrets.json");
  if (keychain_wiped) out.removed.push_back("keychain:app-secrets");
}

}  // namespace

const std::vector<ResetCredentialStore>& reset_credential_stores() {
  using K = ResetCredentialStore::Kind;
  static const std::vector<ResetCredentialStore> stores{
      {"accounts", K::Folder},
      {"secrets.json", K::AppSecrets},
      {"mcp_credentials.json", K::File},
      {"membership_session.json", K::Kept},
  };
  return stores;
}

Result<Json> reset_app_data(bool keep_secrets, const std::function<void()>& stop_agents) {
  if (stop_agents) stop_agents();
  const fs::path home = app_home_dir();
  std::error_code ec;
  if (!fs::exists(home, ec)) {
    (void)ensure_app_home();
    return Json{{"ok", true}, {"dataRoot", path_text(home)}, {"removed", Json::array()}, {"keptSecrets", keep_secrets}};
  }
  ResetLists lists;
  for (const char* name : kResetFolders) remove_entry(home, name, true, lists);
  if (!keep_secrets) {
    for (const auto& store : reset_credential_stores()) {
      switch (store.kind) {
        case ResetCredentialStore::Kind::Folder: remove_entry(home, store.name, true, lists); break;
        case ResetCredentialStore::Kind::File: remove_entry(home, store.name, false, lists); break;
        case ResetCredentialStore::Kind::AppSecrets: wipe_app_secrets(home, lists); break;
        case ResetCredentialStore::Kind::Kept: break;
      }
    }
  }
  for (const char* name : kResetFiles) remove_entry(home, name, false, lists);
  if (auto made = ensure_app_home(); !made) return fail(fmt::format("recreate dirs: {}", made.error()));
  if (!lists.failures.empty()) {
    std::string joined;
    for (const auto& f : lists.failures) joined += (joined.empty() ? "" : "; ") + f;
    return fail("Reset partially failed: " + joined);
  }
  Json removed = Json::array();
  for (auto& r : lists.removed) removed.push_back(std::move(r));
  return Json{{"ok", true}, {"dataRoot", path_text(home)}, {"removed", std::move(removed)}, {"keptSecrets", keep_secrets}};
}

}  // namespace morvet
