// The bundle's disk readers: log tails, the recent logs and the agent session trail.
#include <gtest/gtest.h>

#include <algorithm>

#include "doctor/bundle_files.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// Sets the file's modification time `age` seconds before a fixed moment, so "newest" is defined.
void set_age(const fs::path& p, int age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(1000 + age));
}

// What these tests run reaches the application home: each has a home of its own.
using BundleFiles = test::HomeTest;

TEST_F(BundleFiles, LogTailCutsAtTheLimit) {
  TempDir dir;
  const fs::path exact = dir.path() / "exact.log";
  write_file(exact, std::string(kAppLogTailBytes, 'a'));
  EXPECT_EQ(*read_log_tail(exact, kAppLogTailBytes), std::string(kAppLogTailBytes, 'a'));

  const fs::path longer = dir.path() / "app.log";
  write_file(longer, "X" + std::string(kAppLogTailBytes - 1, 'b') + "E");
  auto tail = read_log_tail(longer, kAppLogTailBytes);
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_EQ(*tail, "[…truncated 1 bytes from start of app.log…]\n" + std::string(kAppLogTailBytes - 1, 'b') + "E");

  // The cut falls on the second byte of "—": the tail starts at the next character.
  const fs::path dash = dir.path() / "dash.log";
  write_file(dash, "ab—cd");
  auto cut = read_log_tail(dash, 4);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(*cut, "[…truncated 5 bytes from start of dash.log…]\ncd");

  EXPECT_TRUE(read_log_tail(dir.path() / "none.log", 10).error().starts_with("open "));
  write_file(dir.path() / "bin.log", "ok\xff");
  EXPECT_EQ(read_log_tail(dir.path() / "bin.log", 10).error(),
            "read " + (dir.path() / "bin.log").string() + ": stream did not contain valid UTF-8");
}

TEST_F(BundleFiles, RecentLogsSkipSecretNamesAmongTheTwelveNewest) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  for (int i = 0; i < 13; ++i) {
    write_file(logs / ("app-" + std::to_string(i) + ".log"), "x");
    set_age(logs / ("app-" + std::to_string(i) + ".log"), i + 2);
  }
  write_file(logs / "auth-cache.log", "x");
  set_age(logs / "auth-cache.log", 0);
  write_file(logs / "TOKEN.txt", "x");
  set_age(logs / "TOKEN.txt", 1);
  fs::create_directories(logs / "folder");
  auto chosen = recent_log_files(logs);
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_EQ(chosen->size(), 10u);
  EXPECT_EQ(chosen->front().name, "app-0.log");
  EXPECT_EQ(chosen->back().name, "app-9.log");

  EXPECT_TRUE(recent_log_files(dir.path() / "missing")->empty());
  write_file(dir.path() / "file-logs", "x");
  EXPECT_TRUE(recent_log_files(dir.path() / "file-logs")->empty());
}

TEST_F(BundleFiles, TrailKeepsTextFilesNewestFirstToItsLimits) {
  TempDir dir;
  const fs::path root = dir.path() / "sess";
  int age = 0;
  for (const char* name : {"session.lock", "image.PNG", "auth.json", "notes.yaml", "History.JSONL",
                           "a/b/c/d/four.txt", "a/b/c/d/e/five.txt"}) {
    write_file(root / name, "{}");
    set_age(root / name, age++);
  }
  std::vector<std::string> names;
  for (const auto& e : choose_agent_trail(root)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"History.JSONL", "a/b/c/d/four.txt"}));

  TempDir many;
  for (int i = 0; i < 30; ++i) {
    write_file(many.path() / (std::to_string(i) + ".json"), "{}");
    set_age(many.path() / (std::to_string(i) + ".json"), i);
  }
  const auto trail = choose_agent_trail(many.path());
  ASSERT_EQ(trail.size(), kAgentTrailMaxFiles);
  EXPECT_EQ(trail.front().name, "0.json");
  EXPECT_EQ(trail.back().name, "23.json");
}

TEST_F(BundleFiles, TrailStoresTheTailOfALargeFile) {
  TempDir dir;
  write_file(dir.path() / "events.jsonl", std::string(5 * 1024 * 1024, 'x'));
  const auto trail = choose_agent_trail(dir.path());
  ASSERT_EQ(trail.size(), 1u);
  const std::string header = "[…truncated 4456448 bytes from start of events.jsonl…]\n";
  EXPECT_EQ(trail[0].text.size(), header.size() + kAgentTrailTailBytes);
  EXPECT_TRUE(trail[0].text.starts_with(header));
}

}  // namespace
}  // namespace morvet
