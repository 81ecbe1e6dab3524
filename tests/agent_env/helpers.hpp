// Helpers of the agent environment tests: executable files anywhere, waiting for a file to appear.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_home.hpp"

namespace morvet::test {

inline std::filesystem::path make_exe(const std::filesystem::path& p, const std::string& body, int mode = 0755) {
  write_file(p, body.rfind("#!", 0) == 0 ? body : "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), mode);
  return p;
}

// A fake CLI answering --version with `line` (and otherwise running `rest`).
inline std::filesystem::path make_cli(const std::filesystem::path& p, const std::string& line,
                                      const std::string& rest = "exit 0\n") {
  return make_exe(p, "if [ \"$1\" = --version ]; then echo '" + line + "'; exit 0; fi\n" + rest);
}

inline bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::filesystem::exists(p);
}

}  // namespace morvet::test
