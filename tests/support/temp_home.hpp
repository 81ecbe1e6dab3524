// Test fixtures: a temporary application home, HOME and PATH per test, restored afterwards.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvet::test {

namespace fs = std::filesystem;

// Sets an environment variable for the scope and restores the old value (or its absence) after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder removed at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// MORVET_GUI_HOME=<tmp>/app, HOME=<tmp>/home, PATH=<tmp>/bin (empty unless the test puts programs there);
// MORVET_HOME and the XDG data, config, cache and state folders unset, so that they follow this HOME.
class TempHome {
 public:
  TempHome();
  // Waits first for the chats' streaming saves the test's code lent to their writers: each writes into this
  // home and reads its environment, which must not go back under it.
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const fs::path& root() const { return dir_.path(); }
  fs::path app_home() const { return dir_.path() / "app"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path bin() const { return dir_.path() / "bin"; }

  // Writes an executable script into bin() (first line "#!/bin/sh" unless the body has its own).
  fs::path add_program(const std::string& name, const std::string& body) const;

 private:
  TempDir dir_;
  ScopedEnv home_env_;
  ScopedEnv app_env_;
  ScopedEnv path_env_;
  ScopedEnv xdg_env_;
  ScopedEnv xdg_config_env_;
  ScopedEnv xdg_cache_env_;
  ScopedEnv xdg_state_env_;
  ScopedEnv cli_home_env_;
};

// A test case with its own TempHome.
class HomeTest : public ::testing::Test {
 protected:
  TempHome home_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& contents);
// The file's permission bits (mode & 0777), 0 when it cannot be read.
unsigned mode_bits(const fs::path& p);
// Waits up to five seconds for the file to hold `needle` (a helper program writes it in the
// background); true once it does.
bool wait_for_file_text(const fs::path& p, std::string_view needle);

// Collects log records while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> messages() const;
  bool contains(const std::string& needle) const;

 private:
  uint64_t id_;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvet::test
