// Version-4 UUIDs from the operating system's random source, and random URL tokens.
#include "core/ids.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/base64.hpp"
#include "core/crypto_init.hpp"

namespace morvet {

std::string make_uuid_v4() {
  // random_generator draws from the OS source (getrandom) and sets the version and variant bits.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string random_url_text(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  init_crypto_once();
  // A token without fresh randomness would be guessable; there is no safe value to hand out instead.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) std::abort();
  return base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string random_url_token() { return random_url_text(32); }

bool secrets_equal(std::string_view given, std::string_view secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

}  // namespace morvet
