// The secrets file itself (secrets.json, mode 0600): its record, reads and writes under its lock, and the
// proxy password kept beside the record.
#include "stores/secrets_file.hpp"

#include <sys/stat.h>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

constexpr mode_t kPrivateMode = 0600;
constexpr const char* kProxyPasswordKey = "proxyPassword";

// Text and whether an existing file cannot be read as a secrets record.
struct SecretsRead {
  SecretsFile record;
  bool existing_unusable = false;
};

SecretsRead read_secrets(const fs::path& path) {
  SecretsRead out;
  std::error_code ec;
  // A missing file reports ENOENT in `ec` as well: it is no record yet, not an unreadable one.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return out;
  // Through the whole-file door, which logs a refusal (a FIFO, a device, a folder, past the cap).
  WholeFile read = read_file_whole(path, WholeFileHow{.cap = kSettingsFileCap});
  const std::string& text = read.text;
  if (!read.read() || !is_valid_utf8(text)) {
    out.existing_unusable = true;
    return out;
  }
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) {
    out.existing_unusable = true;
    return out;
  }
  try {
    out.record = parsed->get<SecretsFile>();
  } catch (const std::exception&) {
    out.existing_unusable = true;
  }
  return out;
}

// The proxy password kept beside the record; the record's own flows (keys, keychain moves) never see
// it, so every write of the record carries it over from the file.
std::optional<std::string> read_proxy_password_at(const fs::path& path) {
  auto text = read_whole_file(path, kSettingsFileCap);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find(kProxyPasswordKey);
  if (it == parsed->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Writes the record and the proxy password with the lock held; an unreadable file is moved aside first.
Status write_secrets_locked(const StoreLock& lock, const SecretsFile& secrets,
                            const std::optional<std::string>& proxy_password) {
  const fs::path& path = lock.path();
  std::string text;
  try {
    Json out = secrets;
    if (proxy_password) out[kProxyPasswordKey] = *proxy_password;
    text = out.dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (read_secrets(path).existing_unusable) {
    // Keep the unreadable file (it may hold keys) aside, private, instead of writing over it. The
    // parser's message is not logged: it can quote the file's text.
    ::chmod(path.c_str(), kPrivateMode);
    quarantine_store_file(path, "does not read as a secrets record");
  }
  if (auto st = lock.write(text); !st) return fail(st.error());
  ::chmod(path.c_str(), kPrivateMode);
  return {};
}

Result<StoreLock> lock_secrets(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  StoreWriteOptions options;
  options.mode = kPrivateMode;
  return StoreLock::acquire(path, options);
}

}  // namespace

void to_json(Json& j, const SecretsFile& s) {
  j = Json::object();
  j["officialApiKey"] = json_or_null(s.officialApiKey);
  j["relayBaseUrl"] = json_or_null(s.relayBaseUrl);
  j["relayApiKey"] = json_or_null(s.relayApiKey);
  j["defaultModel"] = json_or_null(s.defaultModel);
  j["keychainHasOfficial"] = s.keychainHasOfficial;
  j["keychainHasRelay"] = s.keychainHasRelay;
}

void from_json(const Json& j, SecretsFile& s) {
  s.officialApiKey = read_opt_string(field(j, "officialApiKey"), "officialApiKey");
  s.relayBaseUrl = read_opt_string(field(j, "relayBaseUrl"), "relayBaseUrl");
  s.relayApiKey = read_opt_string(field(j, "relayApiKey"), "relayApiKey");
  s.defaultModel = read_opt_string(field(j, "defaultModel"), "defaultModel");
  s.keychainHasOfficial = read_bool_or(field(j, "keychainHasOfficial"), "keychainHasOfficial", false);
  s.keychainHasRelay = read_bool_or(field(j, "keychainHasRelay"), "keychainHasRelay", false);
}

fs::path secrets_path() { return app_home_dir() / "secrets.json"; }

SecretsFile read_secrets_file(const fs::path& path) { return read_secrets(path).record; }

Status write_secrets_file(const fs::path& path, const SecretsFile& secrets) {
  auto lock = lock_secrets(path);
  if (!lock) return fail(lock.error());
  return write_secrets_locked(*lock, secrets, read_proxy_password_at(path));
}

std::optional<std::string> load_proxy_password() {
  (void)ensure_app_home();
  return read_proxy_password_at(secrets_path());
}

Status save_proxy_password(const std::optional<std::string>& password) {
  (void)ensure_app_home();
  const fs::path path = secrets_path();
  const std::optional<std::string> wanted = password && !password->empty() ? password : std::nullopt;
  // Every settings save comes here: one that changes nothing does not line up for the file's lock (a read
  // sees one whole version of the file, as the check under the lock would).
  if (read_proxy_password_at(path) == wanted) return {};
  auto lock = lock_secrets(path);
  if (!lock) return fail(lock.error());
  if (read_proxy_password_at(path) == wanted) return {};
  return write_secrets_locked(*lock, read_secrets(path).record, wanted);
}

SecretsFile load_secrets_file() {
  (void)ensure_app_home();
  return read_secrets_file(secrets_path());
}

}  // namespace morvet
