// One-time set-up of the crypto library.
#include "core/crypto_init.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace morvet {

void init_crypto_once() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

}  // namespace morvet
