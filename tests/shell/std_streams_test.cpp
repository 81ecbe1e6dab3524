// The built binary started with standard input, output or error closed: the log goes only to its daily
// file and the stores keep their own content.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "shell/real_binary.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {
namespace {

namespace fs = std::filesystem;

class StdStreamsClosed : public RealBinary {
 protected:
  // Starts the binary in the tray with the descriptors of `closed` closed and the others on /dev/null.
  Proc launch_closed(const std::set<int>& closed) {
    std::string exe = MORVET_GUI_EXE, tray = "--start-in-tray";
    char* av[] = {exe.data(), tray.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd) {
      if (closed.contains(fd)) {
        posix_spawn_file_actions_addclose(&fa, fd);
      } else {
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
      }
    }
    Proc p;
    EXPECT_EQ(posix_spawn(&p.pid, av[0], &fa, nullptr, av, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_TRUE(wait_for([&] { return fs::exists(key_path_) && BridgeClient(sock_).connected(); }, 30s));
    return p;
  }
};

std::string whole_file(const fs::path& p) { return read_file(p); }

TEST_F(StdStreamsClosed, NoLogLineLandsInAFileOtherThanTheDailyLog) {
  const std::vector<std::set<int>> cases = {{0}, {1}, {2}, {0, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    const std::string label = fmt::format("closed {}", fmt::join(closed, ","));
    fs::remove_all(home_.app_home());
    fs::create_directories(home_.app_home());
    Proc app = launch_closed(closed);
    {
      KeyedClient c(sock_, key());
      ASSERT_TRUE(c.connected()) << label;
      const Json made = c.result("session_create", {{"title", "kept"}});
      ASSERT_TRUE(made.is_object()) << label;
      // A failed command logs a warning on its way back, so at least one line follows the start's.
      (void)c.call("session_messages", {{"id", "no-such-session"}});
    }
    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    ASSERT_EQ(app.wait_exit(30s), 0) << label;

    bool daily_log_seen = false;
    for (const auto& entry : fs::recursive_directory_iterator(home_.app_home())) {
      if (!entry.is_regular_file()) continue;
      const std::string text = whole_file(entry.path());
      const bool is_daily_log = entry.path().filename().string().starts_with("app.log.");
      if (is_daily_log) {
        daily_log_seen = daily_log_seen || text.find("diagnostic file logging enabled") != std::string::npos;
        continue;
      }
      EXPECT_EQ(text.find("diagnostic file logging enabled"), std::string::npos) << label << ": " << entry.path();
      EXPECT_EQ(text.find("\x1b["), std::string::npos) << label << ": a coloured line in " << entry.path();
    }
    EXPECT_TRUE(daily_log_seen) << label;
    const Json index = Json::parse(whole_file(home_.app_home() / "sessions_index.json"), nullptr, false);
    ASSERT_FALSE(index.is_discarded()) << label << ": the sessions index no longer parses";
    EXPECT_NE(index.dump().find("kept"), std::string::npos) << label;
  }
}

}  // namespace
}  // namespace morvet::test
