// The secrets (secrets.json, mode 0600): API keys, relay URL, default model and the proxy password; the keychain as the keys' other home.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "stores/secrets_file.hpp"

namespace morvet {

namespace fs = std::filesystem;

inline constexpr const char* kKeychainService = kAppIdentifier;
inline constexpr const char* kOfficialKeyAccount = "official_api_key";
inline constexpr const char* kRelayKeyAccount = "relay_api_key";
inline constexpr const char* kKeychainProbeAccount = "__morvet_gui_keychain_probe__";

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

Status keychain_set_secret(const std::string& account, const std::string& value);
std::optional<std::string> keychain_get_secret(const std::string& account);
Status keychain_delete_secret(const std::string& account);

}  // namespace morvet
