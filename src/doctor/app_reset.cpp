// The reset of application data.
#include "doctor/app_reset.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app_config/shell_grant.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/store_lock.hpp"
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
    // The version an unflushed write kept aside goes too: a damaged file must never bring back what the
    // reset took away.
    std::error_code prev_ec;
    const fs::path prev = store_previous_path(p);
    if (!ec && fs::is_regular_file(fs::symlink_status(prev, prev_ec))) fs::remove(prev, ec);
  }
  if (ec) {
    out.failures.push_back(fmt::format("{}: {}", name, ec.message()));
  } else {
    out.removed.push_back(name);
  }
}

// The entries below `home` that a "/"-separated pattern names, in name order. Only real folders are
// walked: a link on the way would lead out of the home.
std::vector<std::string> matching_entries(const fs::path& home, std::string_view pattern) {
  std::vector<std::string> found = {""};
  for (size_t start = 0; start <= pattern.size();) {
    const size_t slash = std::min(pattern.find('/', start), pattern.size());
    const std::string_view part = pattern.substr(start, slash - start);
    std::vector<std::string> next;
    for (const auto& prefix : found) {
      std::error_code ec;
      if (!prefix.empty() && !fs::is_directory(fs::symlink_status(home / prefix, ec))) continue;
      const auto join = [&](std::string_view n) { return prefix.empty() ? std::string(n) : prefix + "/" + std::string(n); };
      if (part.find('*') == std::string_view::npos) {
        next.push_back(join(part));
        continue;
      }
      std::vector<std::string> names;
      for (fs::directory_iterator it(home / prefix, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (label_glob_matches(part, n)) names.push_back(n);
      }
      std::sort(names.begin(), names.end());
      for (const auto& n : names) next.push_back(join(n));
    }
    found = std::move(next);
    start = slash + 1;
  }
  return found;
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
      {"remote/channel-secrets.json", K::File},
      {"remote/weixin/*/context_tokens.json", K::File},
      {"remote/dingtalk-webhooks/*.json", K::File},
      {"cloud_device.json", K::File},
      {"agent-home-official/auth.json", K::File},
      {"agent-home-official/config.toml", K::File},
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
        case ResetCredentialStore::Kind::File:
          for (const auto& entry : matching_entries(home, store.name)) remove_entry(home, entry, false, lists);
          break;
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
