// Log filter directives, line layout, the daily file and the fatal report.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Checks filter parsing and line layout as plain calls, then the process-wide pipeline in forked
// children. Each child calls init_logging, logs or crashes, and ends; the parent waits for it
// before reading the files under the temporary home. The exit status matters as much as the text
// for the crash cases, since the process must still die from the failure after its report is
// written.
TEST(LogFilter, Directives) {
  auto f = parse_log_filter("info");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->allows(LogLevel::Info, "x"));
  EXPECT_FALSE(f->allows(LogLevel::Debug, "x"));
  auto d = parse_log_filter("warn,morvet_gui_lib::store=debug");
  ASSERT_TRUE(d);
  // The rule for the target overrides the general warn level. It also covers names nested below it
  // after "::", but not "stores", which merely begins with the same letters.
  EXPECT_TRUE(d->allows(LogLevel::Debug, "morvet_gui_lib::store"));
  EXPECT_TRUE(d->allows(LogLevel::Debug, "morvet_gui_lib::store::inner"));
  EXPECT_FALSE(d->allows(LogLevel::Debug, "morvet_gui_lib::stores"));
  EXPECT_FALSE(d->allows(LogLevel::Info, "other"));
  // An unknown level or an empty text gives no filter at all rather than a default one.
  EXPECT_FALSE(parse_log_filter("a=loud").has_value());
  EXPECT_FALSE(parse_log_filter("").has_value());
}

TEST(LogLine, Layout) {
  LogRecord r{LogLevel::Info, "morvet_gui_lib::store", "hello", {{"path", "/x"}}};
  std::string line = format_log_line(r, false);
  // 2026-01-01T00:00:00.000000Z  INFO morvet_gui_lib::store: hello path=/x
  ASSERT_GT(line.size(), 28u);
  // The date fills indexes 0 to 9, the time with six decimals 11 to 25, which puts the Z at 26.
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[26], 'Z');
  EXPECT_EQ(line.substr(27), "  INFO morvet_gui_lib::store: hello path=/x");
  // Colour starts at index 28, after the timestamp and one space, so those stay uncoloured.
  EXPECT_EQ(format_log_line(r, true).find("\x1b["), 28u);
}

// The pipeline is process-wide, so its start-up runs in a child process with its own home.
TEST(Logging, StartupLineReachesDailyFile) {
  test::TempHome home;
  pid_t pid = fork();
  if (pid == 0) {
    init_logging();
    log::debug("t", "hidden debug line");
    log::warn("t", "visible warn line");
    // The child leaves by _exit, which skips normal clean-up, so the lines are flushed by hand.
    flush_log_file();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = test::read_file(home.app_home() / "logs" / daily_log_file_name());
  EXPECT_NE(text.find(" INFO morvet_gui_lib::logging: diagnostic file logging enabled (daily rotate "
                      "app.log.YYYY-MM-DD) path=" +
                      (home.app_home() / "logs").string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("visible warn line"), std::string::npos);
  EXPECT_EQ(text.find("hidden debug line"), std::string::npos);
  // The file must hold plain text even though the formatter can colour lines.
  EXPECT_EQ(text.find("\x1b["), std::string::npos);
}

TEST(Logging, FatalSignalWritesReportAndRunsPreviousHandler) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's own fatal-signal handler ends the process first";
#endif
  test::TempHome home;
  pid_t pid = fork();
  if (pid == 0) {
    ::close(2);  // the report must survive a closed standard error too
    init_logging();
    ::raise(SIGSEGV);
    // Reached only if the signal failed to end the process; the parent would then see a normal
    // exit and the WIFSIGNALED check would fail.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The report must not swallow the crash: the parent still has to see SIGSEGV as the cause of
  // death.
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string report = test::read_file(home.app_home() / "logs" / "panic.log");
  EXPECT_NE(report.find(" PANIC thread=main at <signal>: fatal signal SIGSEGV"), std::string::npos) << report;
}

TEST(Logging, UncaughtExceptionReportNamesThreadAndMessage) {
  test::TempHome home;
  pid_t pid = fork();
  if (pid == 0) {
    init_logging();
    std::thread t([] {
      // The report takes the thread's name from the system, so it is set before the throw.
      pthread_setname_np(pthread_self(), "worker");
      throw std::runtime_error("boom in worker");
    });
    // An exception leaving a thread's function calls std::terminate. Joining keeps the main thread
    // from reaching _exit before that happens.
    t.join();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  const std::string report = test::read_file(home.app_home() / "logs" / "panic.log");
  EXPECT_NE(report.find(" PANIC thread=worker at <terminate>: boom in worker"), std::string::npos) << report;
  // The search resumes one past the first PANIC, so a second report, for instance from the abort
  // that follows terminate, would be found.
  EXPECT_EQ(report.find("PANIC", report.find("PANIC") + 1), std::string::npos) << "reported twice";
}

}  // namespace
}  // namespace morvet
