// The secrets file itself (secrets.json, mode 0600): its record, path, reads and writes, and the proxy password.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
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

}  // namespace morvet
