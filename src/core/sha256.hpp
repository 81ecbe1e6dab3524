// SHA-256 over streamed bytes and over a file, written as lower-case hexadecimal digits.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The 64 lower-case hexadecimal digits; the digest cannot be fed further afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
// Reads the file in blocks of `block` bytes; an open or read failure is the system's error text.
Result<std::string> sha256_file_hex(const std::filesystem::path& path, size_t block = 65536);

}  // namespace morvet
