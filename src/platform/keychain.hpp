// The OS credential store as the secrets code needs it: generic passwords addressed by service and account.
#pragma once
#include <memory>
#include <string>
#include <variant>

namespace morvet::platform {

// The outcome of a keychain call: done, no such item, or another failure with its description.
struct KeychainOk {};
struct KeychainNoEntry {};
struct KeychainFailure {
  std::string description;
};
template <class T>
using KeychainOutcome = std::variant<T, KeychainNoEntry, KeychainFailure>;

// One item of the credential store.
class KeychainEntry {
 public:
  virtual ~KeychainEntry() = default;
  virtual KeychainOutcome<KeychainOk> set_password(const std::string& password) = 0;
  virtual KeychainOutcome<std::string> get_password() = 0;
  virtual KeychainOutcome<KeychainOk> delete_password() = 0;
};

// Opens the entry of (service, account); a failure description when the store cannot be reached.
// On Linux there is no such store: every open fails, so the keys stay in secrets.json.
std::variant<std::unique_ptr<KeychainEntry>, KeychainFailure> open_keychain_entry(const std::string& service,
                                                                                  const std::string& account);

// A store's opener, as tests put one in place of the platform's (platform/keychain_seam.hpp).
using KeychainOpener = std::variant<std::unique_ptr<KeychainEntry>, KeychainFailure> (*)(const std::string& service,
                                                                                         const std::string& account);

}  // namespace morvet::platform
