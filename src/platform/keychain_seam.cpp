// The test seam into the credential store: the opener platform/keychain.cpp asks for, defined here alone.
#include "platform/keychain_seam.hpp"

#include <atomic>

namespace morvet::platform {

// Declared weak by platform/keychain.cpp, which asks for it only where it is defined: here.
KeychainOpener keychain_opener_of_tests();

namespace {

std::atomic<KeychainOpener> g_opener{nullptr};

}  // namespace

KeychainOpener keychain_opener_of_tests() { return g_opener.load(); }

void set_keychain_opener_for_tests(KeychainOpener opener) { g_opener.store(opener); }

}  // namespace morvet::platform
