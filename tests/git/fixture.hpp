// A temporary git repository driven by the real git, with a private application home.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

// The test program's own PATH, taken before any fixture replaces it.
inline const std::string& original_path_env() {
  static const std::string path = [] {
    const char* p = std::getenv("PATH");
    return std::string(p ? p : "/usr/bin:/bin");
  }();
  return path;
}
// Taken at start-up, before a fixture's TempHome points PATH at its own bin folder.
inline const std::string& kStartupPath = original_path_env();

class GitRepoTest : public ::testing::Test {
 protected:
  GitRepoTest() : path_env_("PATH", original_path_env()) {
    repo_ = home_.root() / "repo";
    fs::create_directories(repo_);
    git({"init", "-q", "-b", "main"});
  }

  // Runs git in the repository; fails the test when git fails.
  std::string git(std::vector<std::string> args, bool must_succeed = true) {
    Command cmd("git");
    cmd.args = {"-C", repo_.string(), "-c", "user.name=Test", "-c", "user.email=t@example.com",
                "-c", "commit.gpgsign=false"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto out = run_process(cmd);
    EXPECT_TRUE(out.has_value());
    if (out && must_succeed) {
      EXPECT_TRUE(out->status.success()) << out->stderr_bytes;
    }
    return out ? out->stdout_bytes : std::string();
  }
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((repo_ / rel).parent_path());
    write_file(repo_ / rel, content);
  }
  void commit_all(const std::string& message = "c") {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }

  TempHome home_;
  ScopedEnv path_env_;
  fs::path repo_;
};

}  // namespace morvet::test
