// The credential store on Linux: none is used, so every entry fails to open and the keys stay in secrets.json.
#include "platform/keychain.hpp"

#include <atomic>

namespace morvet::platform {

namespace {

std::atomic<KeychainOpener> g_opener{nullptr};

}  // namespace

std::variant<std::unique_ptr<KeychainEntry>, KeychainFailure> open_keychain_entry(const std::string& service,
                                                                                  const std::string& account) {
  if (KeychainOpener opener = g_opener.load()) return opener(service, account);
  return KeychainFailure{"no OS keychain on this platform"};
}

void set_keychain_opener_for_tests(KeychainOpener opener) { g_opener.store(opener); }

}  // namespace morvet::platform
