// One-time set-up of the crypto library shared by every user of random bytes and digests.
#pragma once

namespace morvet {

// Initialises OpenSSL without its exit-time clean-up: detached worker threads may still draw random
// bytes while the process exits, and must not find the library torn down under them.
void init_crypto_once();

}  // namespace morvet
