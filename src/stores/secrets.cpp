// The effective secrets: the keychain items of the two API keys over secrets.json, and the cached view of
// them.
#include "stores/secrets.hpp"

#include <mutex>

#include "core/secret_mask.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "platform/keychain.hpp"
#include "stores/settings.hpp"

namespace morvet {

// The tests' probe round (stores/keychain_probe_seam.cpp, built into the tests alone): weak, so the app,
// which links no seam, probes once per process.
[[gnu::weak]] uint64_t keychain_probe_round_of_tests();

namespace {

constexpr const char* kLogTarget = "morvet_gui::secrets";

void log_event(LogLevel level, std::string message, std::vector<LogField> fields = {}) {
  if (!log_enabled(level, kLogTarget)) return;
  log_emit(level, kLogTarget, std::move(message), std::move(fields));
}

// An empty text counts as no key, so the flows below treat null and "" in the file alike.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

// The cached view belongs to the home it was read from: a process that moves to another home (a
// test, a profile switch) reads that home's file instead of the last one's keys.
struct CachedSecrets {
  fs::path path;
  SecretsFile file;
};
std::mutex g_cache_mu;
// Guarded by g_cache_mu; empty until a load, save or storage switch fills it.
std::optional<CachedSecrets> g_cache;

// Takes g_cache_mu itself, and std::mutex is not recursive, so callers must not hold it. The view
// is stored as given: in keychain mode it carries keys that the file does not.
void cache_set(const SecretsFile& s) {
  // Whatever the app holds is masked in every later log line.
  std::vector<std::string> held;
  for (const auto* key : {&s.officialApiKey, &s.relayApiKey}) {
    if (*key) held.push_back(**key);
  }
  // Done before the view is published, so no other thread can take a key from the cache ahead of
  // this call.
  hold_secret_values("stored-api-keys", held);
  fs::path path = secrets_path();
  std::lock_guard<std::mutex> g(g_cache_mu);
  g_cache = CachedSecrets{std::move(path), s};
}

// Guards the probe's answer together with the round it belongs to.
std::mutex g_probe_mu;
std::optional<bool> g_probe;
// The tests' round the probe was taken in (stores/keychain_probe_seam.cpp): a test that swaps the store
// starts a new round, so the next keychain_available probes again.
uint64_t g_probe_round = 0;

using Entry = std::unique_ptr<platform::KeychainEntry>;

// The entry, or the failure description when it cannot be opened.
std::variant<Entry, std::string> keychain_entry(const std::string& account) {
  // A failure is reduced to its text, so callers recognise it by the std::string alternative of
  // the result.
  auto opened = platform::open_keychain_entry(kKeychainService, account);
  if (auto* f = std::get_if<platform::KeychainFailure>(&opened)) return f->description;
  return std::move(std::get<Entry>(opened));
}

// Asks for an item that need not exist, because what counts is whether the keychain answers. A
// stored password and "no entry" both mean usable; a failure to open or to read means the file
// fallback. The probe itself writes no item.
bool probe_keychain() {
  auto entry = keychain_entry(kKeychainProbeAccount);
  if (auto* err = std::get_if<std::string>(&entry)) {
    log_event(LogLevel::Info, "OS keychain unavailable; using secrets.json fallback", {{"error", *err}});
    return false;
  }
  auto& e = std::get<Entry>(entry);
  auto got = e->get_password();
  if (std::holds_alternative<std::string>(got)) {
    (void)e->delete_password();
    log_event(LogLevel::Info, "OS keychain available for app secrets");
    return true;
  }
  if (std::holds_alternative<platform::KeychainNoEntry>(got)) {
    log_event(LogLevel::Info, "OS keychain available for app secrets (soft probe)");
    return true;
  }
  log_event(LogLevel::Info, "OS keychain probe failed; using secrets.json fallback",
            {{"error", std::get<platform::KeychainFailure>(got).description}});
  return false;
}

}  // namespace

void clear_secrets_cache() {
  std::lock_guard<std::mutex> g(g_cache_mu);
  g_cache.reset();
}

bool keychain_available() {
  // Without the seam the weak symbol is null and the round stays 0, which equals the start value
  // of g_probe_round, so the first answer holds.
  const uint64_t round = keychain_probe_round_of_tests != nullptr ? keychain_probe_round_of_tests() : 0;
  // Held through the probe, so threads that arrive together wait for one result instead of each
  // probing. A negative answer is kept just like a positive one.
  std::lock_guard<std::mutex> g(g_probe_mu);
  if (!g_probe || g_probe_round != round) {
    g_probe = probe_keychain();
    g_probe_round = round;
  }
  return *g_probe;
}

// Anything but KeychainOk is a failure: callers drop the plaintext copy of a key once this
// succeeds.
Status keychain_set_secret(const std::string& account, const std::string& value) {
  auto entry = keychain_entry(account);
  if (auto* err = std::get_if<std::string>(&entry)) return fail(*err);
  auto r = std::get<Entry>(entry)->set_password(value);
  if (std::holds_alternative<platform::KeychainOk>(r)) return {};
  if (auto* f = std::get_if<platform::KeychainFailure>(&r)) return fail(f->description);
  return fail("no matching entry found in secure storage");
}

// Returns nullopt alike for an entry that cannot be opened, a missing one, an empty password and a
// failed read; of these only the failed read is logged here.
std::optional<std::string> keychain_get_secret(const std::string& account) {
  auto entry = keychain_entry(account);
  if (std::holds_alternative<std::string>(entry)) return std::nullopt;
  auto r = std::get<Entry>(entry)->get_password();
  if (auto* pw = std::get_if<std::string>(&r)) {
    if (pw->empty()) return std::nullopt;
    return *pw;
  }
  if (auto* f = std::get_if<platform::KeychainFailure>(&r)) {
    log_event(LogLevel::Warn, "failed to read secret from OS keychain", {{"account", account}, {"error", f->description}});
  }
  return std::nullopt;
}

// Deleting what is not there succeeds, and so does an entry that cannot be opened. Only a delete
// that the keychain itself reports as failed comes back as an error.
Status keychain_delete_secret(const std::string& account) {
  auto entry = keychain_entry(account);
  if (std::holds_alternative<std::string>(entry)) return {};
  auto r = std::get<Entry>(entry)->delete_password();
  if (auto* f = std::get_if<platform::KeychainFailure>(&r)) return fail(f->description);
  return {};
}

SecretsFile load_app_secrets() {
  {
    // Released before the files are read, since cache_set and clear_secrets_cache below lock the
    // same mutex.
    std::lock_guard<std::mutex> g(g_cache_mu);
    if (g_cache && g_cache->path == secrets_path()) return g_cache->file;
  }
  (void)ensure_app_home();
  const fs::path path = secrets_path();
  SecretsFile s = read_secrets_file(path);
  const AppSettings settings = load_settings();
  // The setting is tested first, so in file mode the keychain is not even probed and the file's
  // record is the effective one.
  if (!settings.storeApiKeysInKeychain || !keychain_available()) {
    cache_set(s);
    return s;
  }
  // Plaintext keys in the file while keychain mode is on are moved over during the load.
  if (present(s.officialApiKey) || present(s.relayApiKey)) {
    int moved = 0;
    bool partial = false;
    // The text leaves the record only after the keychain has accepted it. If the official key
    // moves and the relay key fails, moved is 1 and partial is true: the file is rewritten with
    // the official flag set and the relay key still in plain text.
    auto move_key = [&](std::optional<std::string>& key, bool& flag, const char* account) {
      if (!present(key)) return;
      if (auto st = keychain_set_secret(account, *key); st) {
        key.reset();
        flag = true;
        ++moved;
      } else {
        log_event(LogLevel::Warn, "failed to migrate secret field to OS keychain; leaving on disk",
                  {{"field", account}, {"error", st.error()}});
        partial = true;
      }
    };
    move_key(s.officialApiKey, s.keychainHasOfficial, kOfficialKeyAccount);
    move_key(s.relayApiKey, s.keychainHasRelay, kRelayKeyAccount);
    if (moved >= 1) {
      // A failed rewrite is only logged and the load goes on, because the moved keys are read back
      // from the keychain below through their flags.
      if (auto st = write_secrets_file(path, s); st) {
        log_event(LogLevel::Info, "migrated plaintext secrets from secrets.json to OS keychain",
                  {{"migrated_fields", std::to_string(moved)}, {"partial_failure", partial ? "true" : "false"}});
      } else {
        log_event(LogLevel::Warn, "migrated secrets to keychain but failed to rewrite secrets.json",
                  {{"error", st.error()}});
      }
      clear_secrets_cache();
    }
  }
  // The keychain is asked only when the flag or a file copy suggests an item, and its answer wins
  // over the file. With no answer the file copy serves, which covers a key whose move just failed.
  auto from_keychain = [&](const std::optional<std::string>& file_key, bool flag, const char* account) {
    std::optional<std::string> kc;
    if (flag || present(file_key)) kc = keychain_get_secret(account);
    if (kc) return kc;
    if (present(file_key)) return file_key;
    return std::optional<std::string>{};
  };
  SecretsFile r;
  r.officialApiKey = from_keychain(s.officialApiKey, s.keychainHasOfficial, kOfficialKeyAccount);
  r.relayApiKey = from_keychain(s.relayApiKey, s.keychainHasRelay, kRelayKeyAccount);
  r.relayBaseUrl = s.relayBaseUrl;
  r.defaultModel = s.defaultModel;
  // A flag set in the file stays set even when the key could not be read this time.
  r.keychainHasOfficial = s.keychainHasOfficial || r.officialApiKey.has_value();
  r.keychainHasRelay = s.keychainHasRelay || r.relayApiKey.has_value();
  cache_set(r);
  return r;
}

Status save_secrets(const SecretsFile& n) {
  (void)ensure_app_home();
  // Cleared before any step that can fail, so after a failed save the next load reads the stored
  // state again instead of the old view.
  clear_secrets_cache();
  const fs::path path = secrets_path();
  const AppSettings settings = load_settings();
  if (settings.storeApiKeysInKeychain && keychain_available()) {
    SecretsFile f;
    f.relayBaseUrl = n.relayBaseUrl;
    f.defaultModel = n.defaultModel;
    f.keychainHasOfficial = n.keychainHasOfficial;
    f.keychainHasRelay = n.keychainHasRelay;
    // A given key is stored and sets the flag. An absent key with its flag set means removal, so
    // the item is deleted; an absent key without the flag makes no keychain call. In both absent
    // cases the flag ends false.
    auto store_key = [&](const std::optional<std::string>& key, bool given_flag, bool& flag,
                         const char* account) -> Status {
      if (present(key)) {
        if (auto st = keychain_set_secret(account, *key); !st) return st;
        flag = true;
      } else {
        if (given_flag) {
          if (auto st = keychain_delete_secret(account); !st) return st;
        }
        flag = false;
      }
      return {};
    };
    if (auto st = store_key(n.officialApiKey, n.keychainHasOfficial, f.keychainHasOfficial, kOfficialKeyAccount); !st)
      return st;
    if (auto st = store_key(n.relayApiKey, n.keychainHasRelay, f.keychainHasRelay, kRelayKeyAccount); !st) return st;
    // Reached only when both keychain steps succeeded, so the written flags do not claim a key
    // whose store failed.
    if (auto st = write_secrets_file(path, f); !st) return st;
    // The view keeps the key texts for load_app_secrets, while the file received only the flags,
    // URL and model.
    SecretsFile cached = n;
    cached.keychainHasOfficial = f.keychainHasOfficial;
    cached.keychainHasRelay = f.keychainHasRelay;
    cache_set(cached);
    return {};
  }
  SecretsFile f = n;
  if (n.keychainHasOfficial || n.keychainHasRelay) {
    // In file mode a flag without a text means fetch the key, unlike in store_key above, where it
    // means delete. A text given by the caller wins over the keychain's.
    if (n.keychainHasOfficial && !present(f.officialApiKey)) f.officialApiKey = keychain_get_secret(kOfficialKeyAccount);
    if (n.keychainHasRelay && !present(f.relayApiKey)) f.relayApiKey = keychain_get_secret(kRelayKeyAccount);
    if (keychain_available()) {
      (void)keychain_delete_secret(kOfficialKeyAccount);
      (void)keychain_delete_secret(kRelayKeyAccount);
    }
  }
  // In file mode load_app_secrets returns the record as it stands, so the flags must not point to
  // the keychain.
  f.keychainHasOfficial = false;
  f.keychainHasRelay = false;
  if (auto st = write_secrets_file(path, f); !st) return st;
  cache_set(f);
  return {};
}

// Works from the file's own record and neither reads nor writes the storeApiKeysInKeychain
// setting; a caller has to keep that in step.
Status select_api_key_storage(bool use_keychain) {
  clear_secrets_cache();
  const fs::path path = secrets_path();
  SecretsFile s = read_secrets_file(path);
  if (use_keychain) {
    if (!keychain_available()) return fail("OS keychain is not available; keys stay in secrets.json");
    // Keys already in the keychain are fetched so that the cached view below holds their texts
    // too.
    if (s.keychainHasOfficial && !present(s.officialApiKey)) s.officialApiKey = keychain_get_secret(kOfficialKeyAccount);
    if (s.keychainHasRelay && !present(s.relayApiKey)) s.relayApiKey = keychain_get_secret(kRelayKeyAccount);
    SecretsFile f;
    f.relayBaseUrl = s.relayBaseUrl;
    f.defaultModel = s.defaultModel;
    // Start from the old flags, so a key that is in the keychain but could not be read just now
    // stays recorded.
    f.keychainHasOfficial = s.keychainHasOfficial;
    f.keychainHasRelay = s.keychainHasRelay;
    if (present(s.officialApiKey)) {
      if (auto st = keychain_set_secret(kOfficialKeyAccount, *s.officialApiKey); !st) return st;
      f.keychainHasOfficial = true;
    }
    if (present(s.relayApiKey)) {
      if (auto st = keychain_set_secret(kRelayKeyAccount, *s.relayApiKey); !st) return st;
      f.keychainHasRelay = true;
    }
    // The plaintext leaves the file only after the keychain has taken each key that is present.
    if (auto st = write_secrets_file(path, f); !st) return st;
    SecretsFile cached = s;
    cached.keychainHasOfficial = f.keychainHasOfficial;
    cached.keychainHasRelay = f.keychainHasRelay;
    cache_set(cached);
    log_event(LogLevel::Info, "API keys storage: OS keychain");
    return {};
  }
  if (keychain_available()) {
    // The keychain's copy wins, as in load_app_secrets: with "A" in the file and "B" in the
    // keychain, the file gets "B". Without an answer, "A" stays.
    if (s.keychainHasOfficial || present(s.officialApiKey)) {
      if (auto k = keychain_get_secret(kOfficialKeyAccount)) s.officialApiKey = k;
    }
    if (s.keychainHasRelay || present(s.relayApiKey)) {
      if (auto k = keychain_get_secret(kRelayKeyAccount)) s.relayApiKey = k;
    }
    (void)keychain_delete_secret(kOfficialKeyAccount);
    (void)keychain_delete_secret(kRelayKeyAccount);
  }
  s.keychainHasOfficial = false;
  s.keychainHasRelay = false;
  if (auto st = write_secrets_file(path, s); !st) return st;
  cache_set(s);
  log_event(LogLevel::Info, "API keys storage: secrets.json");
  return {};
}

}  // namespace morvet
