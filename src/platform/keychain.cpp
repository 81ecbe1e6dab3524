// The credential store on Linux: none is used, so every entry fails to open and the keys stay in secrets.json.
#include "platform/keychain.hpp"

namespace morvet::platform {

// The store a test program put in place (platform/keychain_seam.cpp, built into the tests alone): weak,
// so the app, which links no seam, always has the platform's.
[[gnu::weak]] KeychainOpener keychain_opener_of_tests();

std::variant<std::unique_ptr<KeychainEntry>, KeychainFailure> open_keychain_entry(const std::string& service,
                                                                                  const std::string& account) {
  if (keychain_opener_of_tests != nullptr) {
    if (KeychainOpener opener = keychain_opener_of_tests()) return opener(service, account);
  }
  return KeychainFailure{"no OS keychain on this platform"};
}

}  // namespace morvet::platform
