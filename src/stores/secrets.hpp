// The secrets (secrets.json, mode 0600): API keys, relay URL, default model and the proxy password; the keychain as the keys' other home.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"

namespace morvet {

namespace fs = std::filesystem;

struct SecretsFile {
  std::optional<std::string> officialApiKey;
  std::optional<std::string> relayBaseUrl;
  std::optional<std::string> relayApiKey;
  std::optional<std::string> defaultModel;
  bool keychainHasOfficial = false;
  bool keychainHasRelay = false;
  bool operator==(const SecretsFile&) const = default;
};
// All six keys, absent texts as null.
void to_json(Json& j, const SecretsFile& s);
// Every key optional; strict types; throws nlohmann exceptions on a fault.
void from_json(const Json& j, SecretsFile& s);

inline constexpr const char* kKeychainService = kAppIdentifier;
inline constexpr const char* kOfficialKeyAccount = "official_api_key";
inline constexpr const char* kRelayKeyAccount = "relay_api_key";
inline constexpr const char* kKeychainProbeAccount = "__morvet_gui_keychain_probe__";

// <app home>/secrets.json.
fs::path secrets_path();

// The record stored at `path`, or the default when it is missing, unreadable or does not parse.
SecretsFile read_secrets_file(const fs::path& path);

// Writes the record under the store lock; the file and its temporary are created 0600 before any
// byte is written. An existing file that does not read as a record is first moved aside (mode 0600).
Status write_secrets_file(const fs::path& path, const SecretsFile& secrets);

// The password of the manual proxy URL (as written in the URL, percent-encoding kept), stored in
// secrets.json under "proxyPassword" beside the record; every write of the record keeps it.
std::optional<std::string> load_proxy_password();
// Sets it, or removes it with nullopt or an empty text; the other keys stay as they are.
Status save_proxy_password(const std::optional<std::string>& password);

// The file's own content (no keychain, no cache).
SecretsFile load_secrets_file();

// The effective secrets: in keychain mode the keys come from the keychain. Cached until the next save,
// switch or clear_secrets_cache.
SecretsFile load_app_secrets();

// Stores the four values (into the keychain or the file, as the setting and the keychain allow).
Status save_secrets(const SecretsFile& secrets);

// Moves both keys into the keychain (true) or back into the file (false).
Status select_api_key_storage(bool use_keychain);

// Empties the process-wide cache of load_app_secrets.
void clear_secrets_cache();

// Whether the keychain is usable; probed once per process.
bool keychain_available();

// Forgets the probe's result so the next keychain_available probes again (tests swap the store).
void reset_keychain_probe_for_tests();

Status keychain_set_secret(const std::string& account, const std::string& value);
std::optional<std::string> keychain_get_secret(const std::string& account);
Status keychain_delete_secret(const std::string& account);

}  // namespace morvet
