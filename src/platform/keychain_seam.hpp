// The test seam into the credential store, built into the test programs alone.
#pragma once
#include "platform/keychain.hpp"

namespace morvet::platform {

// Tests replace the store with their own (nullptr restores the platform's).
void set_keychain_opener_for_tests(KeychainOpener opener);

}  // namespace morvet::platform
