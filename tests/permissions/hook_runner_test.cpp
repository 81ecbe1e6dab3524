// The guarded hook runner: refusals in order, the time limit, exit statuses and the child's end.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "permissions/hook_scripts.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::write_file;

class HookRunnerTest : public test::HomeTest {
 protected:
  void SetUp() override {
    // The reported path and the output of pwd are compared as text with paths built from this
    // folder, so any link in the temporary path has to be resolved first.
    hooks_ = fs::canonical(home_.root()) / "home/.zivo/hooks";
    fs::create_directories(hooks_);
    roots_ = hook_roots_for(std::nullopt);
  }
  fs::path script(const std::string& name, const std::string& body, bool executable = true) {
    fs::path p = hooks_ / name;
    write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }
  HookRunResult run(const std::string& path, std::optional<std::string> in = std::nullopt,
                    std::optional<uint64_t> secs = std::nullopt) {
    return run_hook_script(path, roots_, in, secs);
  }
  // As a fixture member this is set before SetUp runs and lasts for the whole test, so commands
  // such as cat, sleep and yes are looked up in known folders.
  ScopedEnv path_env_{"PATH", "/usr/bin:/bin"};
  fs::path hooks_;
  std::vector<HookRoot> roots_;
};

TEST_F(HookRunnerTest, StdinLimitAndJson) {
  fs::path p = script("ok.sh", "cat >/dev/null; echo done");
  // 32766 letters and two quotes make 32768 bytes, exactly the limit. The space appended for the
  // next run leaves the JSON valid, so size alone can cause that refusal.
  std::string exact = "\"" + std::string(32766, 'a') + "\"";
  EXPECT_TRUE(run(p.string(), exact).ok);
  auto big = run(p.string(), exact + " ");
  EXPECT_TRUE(big.refused);
  EXPECT_EQ(big.reason, "stdin_too_large");
  EXPECT_EQ(big.message, "stdin exceeds 32768 byte limit (got 32769)");
  EXPECT_EQ(big.path, "");
  // Blank input counts as no input: parsed as JSON it would be refused, since an empty text is not
  // a JSON value.
  auto blanks = run(p.string(), "   \n ");
  EXPECT_TRUE(blanks.ok);
  // Each half is valid by itself, but the input must hold a single JSON value.
  auto two = run(p.string(), "{} {}");
  EXPECT_EQ(two.reason, "invalid_json");
  EXPECT_TRUE(two.message->starts_with("stdin is not valid JSON: "));
}

TEST_F(HookRunnerTest, PathRefusals) {
  fs::path p = script("a.sh", "exit 0");
  fs::path outside = home_.root() / "elsewhere.sh";
  write_file(outside, "#!/bin/sh\necho hi\n");
  ::chmod(outside.c_str(), 0755);
  // The link sits inside the hooks folder and its target does not. The refusal expected below
  // shows that the resolved path decides.
  fs::create_symlink(outside, hooks_ / "link.sh");
  struct Case {
    std::string path;
    std::string reason;
    std::string message;
  };
  // The NUL case passes its length, 4, because a string built from the bare literal would end
  // after "/a" and never contain the NUL.
  const std::vector<Case> cases = {
      {"   ", "empty_path", "path is required"},
      {std::string("/a\0b", 4), "invalid_path", "path contains NUL"},
      {"home/.zivo/hooks/a.sh", "path_not_absolute", "hook try-run requires an absolute path under a hooks folder"},
      {hooks_.string(), "not_a_file", "path is a directory, not a script"},
      {(hooks_ / "link.sh").string(), "path_outside_hooks", "refused: path is outside user/project hooks directories"},
      {outside.string(), "path_outside_hooks", "refused: path is outside user/project hooks directories"},
  };
  for (const auto& c : cases) {
    auto r = run(c.path);
    EXPECT_TRUE(r.refused) << c.path;
    EXPECT_EQ(r.reason, c.reason) << c.path;
    EXPECT_EQ(r.message, c.message) << c.path;
    // No script has run when a request is refused, so the duration stays zero and the exit code
    // stays unset.
    EXPECT_EQ(r.durationMs, 0u);
    EXPECT_FALSE(r.exitCode);
  }
  auto missing = run((hooks_ / "nope.sh").string());
  EXPECT_EQ(missing.reason, "not_found");
  EXPECT_TRUE(missing.message->starts_with("path not found: "));
  auto trimmed = run("  " + p.string() + "  ");
  EXPECT_TRUE(trimmed.ok);
  EXPECT_EQ(trimmed.path, p.string());
  EXPECT_EQ(trimmed.scope, "user");
}

TEST_F(HookRunnerTest, ProjectScope) {
  fs::path proj = fs::canonical(home_.root()) / "proj";
  fs::create_directories(proj / ".zivo/hooks");
  fs::path p = proj / ".zivo/hooks/p.sh";
  // There is no shebang line here and no chmod, yet the script must still run.
  write_file(p, "echo project\n");
  auto r = run_hook_script(p.string(), hook_roots_for(proj.string()), std::nullopt, std::nullopt);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.scope, "project");
  EXPECT_EQ(r.stdout_text, "project\n");
}

TEST_F(HookRunnerTest, WithoutExecuteBitRunsThroughSh) {
  fs::path p = script("plain.sh", "echo \"$0\"; pwd", false);
  auto r = run(p.string());
  EXPECT_TRUE(r.ok);
  // The script sees its full path as $0 and starts in the folder that holds it.
  EXPECT_EQ(r.stdout_text, p.string() + "\n" + hooks_.string() + "\n");
}

TEST_F(HookRunnerTest, ExitStatusAndStdin) {
  auto three = run(script("three.sh", "echo oops >&2; exit 3").string());
  EXPECT_FALSE(three.ok);
  EXPECT_EQ(three.exitCode, 3);
  EXPECT_EQ(three.reason, "exit_nonzero");
  EXPECT_EQ(three.message, "exit 3");
  EXPECT_EQ(three.stderr_text, "oops\n");
  // Since cat copies its input, this checks both that the JSON reaches the script and that the
  // output is cleaned. Everything after the first colon is replaced, the closing brace included.
  auto echo = run(script("echo.sh", "cat").string(), R"({"k":"API_KEY=1"})");
  EXPECT_TRUE(echo.ok);
  EXPECT_FALSE(echo.reason);
  EXPECT_FALSE(echo.message);
  EXPECT_EQ(echo.stdout_text, "{\"k\": [REDACTED]");
  // The shell kills itself with a signal, so there is no exit status to report and the message
  // says so instead of giving a number.
  auto sig = run(script("sig.sh", "kill -9 $$").string());
  EXPECT_FALSE(sig.exitCode);
  EXPECT_EQ(sig.message, "exit unknown");
}

// Reads a process id from the file and looks up its state under /proc, so it depends on Linux.
// Empty text from either file counts as not alive.
bool process_alive_now(const fs::path& pid_file) {
  std::string text = read_file(pid_file);
  if (text.empty()) return false;
  // A killed process may linger as a zombie until its new parent reaps it: that counts as ended.
  std::string stat = read_file(fs::path("/proc") / std::to_string(std::stoi(text)) / "stat");
  if (stat.empty()) return false;
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // search is for the last one. In "123 (sleep) Z" it is at index 10 and the state letter at 12.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// SIGKILL lands asynchronously for processes nobody waits on: allow it a moment to take effect.
bool process_alive(const fs::path& pid_file) {
  // Polls up to 200 times at 10 ms, about two seconds, and stops as soon as the process is gone.
  for (int i = 0; i < 200 && process_alive_now(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return process_alive_now(pid_file);
}

TEST_F(HookRunnerTest, TimeLimitKillsScriptAndWhatItStarted) {
  // The script records the background sleep ($!) and itself ($$) before it blocks. Ending the
  // shell alone would leave the background sleep running, which is why both ids are checked.
  fs::path p = script("slow.sh", "sleep 30 & echo $! > \"$HOME/bg.pid\"; echo $$ > \"$HOME/fg.pid\"; sleep 30");
  // A limit of 0 is raised to one second, hence the 1 in the result and in the message.
  auto r = run(p.string(), std::nullopt, 0);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.timeoutSecs, 1u);
  EXPECT_EQ(r.reason, "timeout");
  EXPECT_EQ(r.message, "timed out after 1s");
  EXPECT_FALSE(r.exitCode);
  // Far below the 30 seconds of either sleep, so the run cannot have waited for one to finish,
  // with room left for a slow machine.
  EXPECT_LT(r.durationMs, 3000u);
  EXPECT_FALSE(process_alive(home_.home() / "fg.pid"));
  EXPECT_FALSE(process_alive(home_.home() / "bg.pid"));
}

TEST_F(HookRunnerTest, EndlessWriterThatNeverReadsIsBounded) {
  fs::path p = script("yes.sh", "yes");
  // The program never reads its 30002 bytes of input and prints without end. The runner must
  // neither block while writing to it nor let the collected output grow without bound.
  auto r = run(p.string(), "\"" + std::string(30000, 'x') + "\"", 1);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.stdout_text.size(), 16383u + 3u);  // the cap plus the three bytes of the ellipsis
}

TEST_F(HookRunnerTest, ScriptThatClosesItsInputEarly) {
  // The script closes its input before it has read any of the 32002 bytes. Writing to a pipe that
  // nobody reads fails with a broken pipe, and that must not turn a successful script into a
  // failed run.
  fs::path p = script("closer.sh", "exec 0<&-; echo closed");
  auto r = run(p.string(), "\"" + std::string(32000, 'x') + "\"");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.stdout_text, "closed\n");
}

}  // namespace
}  // namespace morvet
