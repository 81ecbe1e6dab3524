// The limits of the log: repeated warnings counted per interval, the daily file rotated at its cap.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/log_file.hpp"
#include "core/log_limiter.hpp"
#include "core/logging.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Limiter = LogRepeatLimiter;

// Drives the limiter with made-up time points, so intervals pass without sleeping, then checks the
// same limit through the real logging pipeline and the size cap of the daily file. admit() decides
// whether a record passes, and both it and sweep() append summaries of finished intervals to the
// caller's vector. The caller clears that vector between steps, because entries from earlier calls
// stay in it.
TEST(LogRepeatLimiter, AKindPassesItsBurstThenIsCountedAndSummedUpOnce) {
  Limiter limiter(3, seconds(10));
  const Limiter::Clock::time_point t0{seconds(1000)};
  std::vector<Limiter::Summary> ended;
  int passed = 0;
  // The calls are one microsecond apart, about 20 ms in all, so they share one 10 s interval: 3
  // pass and 20001 - 3 = 19998 are held back.
  for (int i = 0; i < 20001; ++i)
    passed += limiter.admit("bad token", t0 + std::chrono::microseconds(i), ended) ? 1 : 0;
  EXPECT_EQ(passed, 3);
  EXPECT_TRUE(limiter.admit("another kind", t0 + seconds(1), ended)) << "each kind has its own count";
  EXPECT_TRUE(ended.empty());

  // Exactly 10 s after the first record counts as a new interval. This call both passes and closes
  // the old count.
  EXPECT_TRUE(limiter.admit("bad token", t0 + seconds(10), ended)) << "a new interval starts with its burst";
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].kind, "bad token");
  EXPECT_EQ(ended[0].suppressed, 19998u);
  EXPECT_EQ(log_summary_text(ended[0]), "… 19,998 more in the last 10 s");

  // A quiet kind's count is still reported once its interval is over, by any later record.
  ended.clear();
  // The interval opened at t0+10 has used one of its three passes, so two of these five pass and
  // three are suppressed.
  for (int i = 0; i < 5; ++i) (void)limiter.admit("bad token", t0 + seconds(11), ended);
  // The summary gives the time really elapsed, from t0+10 to t0+25, hence 15 s rather than the
  // configured 10.
  limiter.sweep(t0 + seconds(25), ended);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].suppressed, 3u) << "one passed in the interval before, two more here";
  EXPECT_EQ(log_summary_text(ended[0]), "… 3 more in the last 15 s");
  ended.clear();
  limiter.sweep(t0 + seconds(40), ended);
  EXPECT_TRUE(ended.empty()) << "each count is reported once";
}

TEST(LogRepeatLimiter, TheTableOfKindsHasACap) {
  Limiter limiter(1, seconds(10), 2);
  const Limiter::Clock::time_point t0{seconds(50)};
  std::vector<Limiter::Summary> ended;
  EXPECT_TRUE(limiter.admit("a", t0, ended));
  EXPECT_TRUE(limiter.admit("b", t0, ended));
  EXPECT_FALSE(limiter.admit("a", t0, ended));
  // With two kinds followed already, "c" gets no entry and passes each time, although the burst is
  // 1.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit("c", t0, ended)) << "past the cap a kind is not followed";
}

// The pipeline is process-wide, so the flood is logged from a child process with its own home.
TEST(LogRepeatLimiter, AFloodOfOneWarningWritesItsBurstToTheFile) {
  test::TempHome home;
  const pid_t pid = fork();
  if (pid == 0) {
    init_logging();
    // The differing field n does not make these separate kinds; the thousand records share one
    // burst.
    for (int i = 0; i < 1000; ++i) log_emit(LogLevel::Warn, "t", "refused", {{"n", std::to_string(i)}});
    log_emit(LogLevel::Warn, "t", "another warning");
    // _exit runs no destructors or exit handlers, so queued lines must reach the file before it.
    flush_log_file();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = test::read_file(home.app_home() / "logs" / daily_log_file_name());
  size_t refused = 0;
  // Stepping one past each match keeps find from returning the same place again.
  for (size_t at = 0; (at = text.find("t: refused n=", at)) != std::string::npos; ++at) ++refused;
  EXPECT_EQ(refused, kLogRepeatBurst);
  EXPECT_NE(text.find("t: another warning"), std::string::npos);
}

// Past the cap the day's file moves to ".1" (".1" to ".2"), a bounded number of them kept, no line split.
TEST(DailyLogFile, RotatesAtItsCapAndKeepsABoundedNumber) {
  test::TempDir dir;
  const std::string name = "app.log.2026-12-17";
  {
    // The cap is 100 bytes with two older files kept. A line is 20 letters, a digit and a newline,
    // 22 bytes, so a batch of four takes 88 and a second batch would not fit. After ten batches
    // the current file holds the j lines and ".1" the i lines.
    DailyLogFile file(dir.path(), 100, 2);
    for (int batch = 0; batch < 10; ++batch) {
      std::deque<std::string> lines;
      for (int i = 0; i < 4; ++i) lines.push_back(std::string(20, static_cast<char>('a' + batch)) + std::to_string(i));
      file.write(name, lines);
    }
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{name, name + ".1", name + ".2"}));
  for (const auto& n : names) {
    EXPECT_LE(fs::file_size(dir.path() / n), 100u) << n;
    const std::string text = test::read_file(dir.path() / n);
    EXPECT_EQ(text.size() % 22, 0u) << "whole lines only: " << text;
  }
  EXPECT_NE(test::read_file(dir.path() / name).find(std::string(20, 'j') + "3\n"), std::string::npos);
  EXPECT_NE(test::read_file(dir.path() / (name + ".1")).find(std::string(20, 'i')), std::string::npos);
}

}  // namespace
}  // namespace morvet
