// SHA-256 through OpenSSL's EVP interface.
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/crypto_init.hpp"
#include "core/errno_text.hpp"

namespace morvet {

// Hashes bytes fed in pieces through one OpenSSL digest context, which each object holds from
// constructor to destructor. Updates add to the hash in call order, and the hex digest ends the
// sequence. The string and file helpers both drive a local object through these same steps.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  init_crypto_once();
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits go first: byte 0x3A gives '3', then 'a'.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path, size_t block) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errno_text(errno));
  Sha256 h;
  std::vector<char> buf(block);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) return fail(errno_text(errno));
    // The last read can fall short, so gcount sets the length: with 65536-byte blocks, a
    // 70000-byte file arrives as 65536, then 4464.
    h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  return h.hex_digest();
}

}  // namespace morvet
