// Child processes: argv without a shell, environment, folder, pipes, time limits, kills and descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "core/process.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

Command sh(const std::string& script) { return Command("/bin/sh", {"-c", script}); }

TEST(Process, ArgumentsReachTheChildVerbatim) {
  Command cmd("/usr/bin/printf", {"%s|", "a b", "$(id)", "*", ""});
  auto out = run_process(cmd, 5s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "a b|$(id)|*||");
  EXPECT_TRUE(out->status.success());
}

TEST(Process, EnvironmentIsExactlyTheMapAndFolderIsHonoured) {
  TempDir dir;
  Command cmd = sh("echo \"$ONLY|$HOME\"; pwd; /usr/bin/env | /usr/bin/wc -l");
  cmd.env = {{"ONLY", "x=y"}};
  cmd.cwd = dir.path();
  auto out = run_process(cmd, 5s);
  ASSERT_TRUE(out) << out.error();
  // sh itself adds PWD (and may add others); our map brought exactly ONLY.
  EXPECT_EQ(out->stdout_bytes.substr(0, out->stdout_bytes.find('\n')), "x=y|");
  EXPECT_NE(out->stdout_bytes.find(dir.path().string() + "\n"), std::string::npos);
}

TEST(Process, BareNameIsLookedUpInTheChildPath) {
  TempDir dir;
  write_file(dir.path() / "tool", "#!/bin/sh\necho found \"$1\"\n");
  ::chmod((dir.path() / "tool").c_str(), 0755);
  write_file(dir.path() / "plain", "not executable");
  Command cmd("tool", {"it"});
  cmd.env["PATH"] = "/nonexistent:" + dir.path().string();
  auto out = run_process(cmd, 5s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "found it\n");
  Command missing("plain");
  missing.env["PATH"] = dir.path().string();
  auto err = spawn(missing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "No such file or directory");
}

TEST(Process, StartFailuresAreSystemTexts) {
  TempDir dir;
  write_file(dir.path() / "noexec", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {{(dir.path() / "absent").string(), "No such file or directory"},
               {(dir.path() / "noexec").string(), "Permission denied"}};
  for (const auto& c : cases) {
    auto r = spawn(Command(c.program));
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error(), c.error);
  }
  Command bad_dir("/bin/true");
  bad_dir.cwd = dir.path() / "missing";
  EXPECT_FALSE(spawn(bad_dir));
}

TEST(Process, StdinIsWrittenAndExitStatusAndSignalAreTold) {
  auto out = run_process(sh("/bin/cat; echo err >&2; exit 3"), 5s, "hello\nworld");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "hello\nworld");
  EXPECT_EQ(out->stderr_bytes, "err\n");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_FALSE(out->status.success());
  auto sig = run_process(sh("kill -TERM $$"), 5s);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->status.signal, SIGTERM);
  EXPECT_FALSE(sig->status.exited());
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto out = run_process(sh("/usr/bin/head -c 300000 /dev/zero; /usr/bin/head -c 200000 /dev/zero >&2"), 10s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes.size(), 300000u);
  EXPECT_EQ(out->stderr_bytes.size(), 200000u);
}

// A child that writes far past the cap: what is kept stops at the cap, the rest is read and dropped,
// so the child runs to its end and the call returns with its exit (or at its limit).
TEST(Process, OutputPastTheCapIsDroppedAndTheEndStillSeen) {
  const auto start = std::chrono::steady_clock::now();
  auto out = run_process(sh("/usr/bin/head -c 100000000 /dev/zero; echo err >&2; exit 4"), 60s, {}, 1000);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.code, 4);
  EXPECT_EQ(out->stdout_bytes, std::string(1000, '\0'));
  EXPECT_TRUE(out->stdout_clipped);
  EXPECT_EQ(out->stdout_dropped, 100000000u - 1000u);
  EXPECT_EQ(out->stderr_bytes, "err\n");
  EXPECT_FALSE(out->stderr_clipped);
  EXPECT_EQ(out->stderr_dropped, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  Command endless = sh("/usr/bin/yes");
  endless.new_process_group = true;
  auto cut = run_process(endless, 300ms, {}, 10);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->timed_out);
  EXPECT_EQ(cut->stdout_bytes, "y\ny\ny\ny\ny\n");
  EXPECT_TRUE(cut->stdout_clipped);
}

TEST(Process, TimeLimitKillsTheWholeGroupIncludingGrandchildren) {
  TempDir dir;
  const auto marker = dir.path() / "grandchild.pid";
  Command cmd = sh("/bin/sleep 30 & echo $! > " + marker.string() + "; echo started; wait");
  cmd.new_process_group = true;
  const auto start = std::chrono::steady_clock::now();
  auto out = run_process(cmd, 300ms);
  ASSERT_TRUE(out) << out.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->status.signal, SIGKILL);
  EXPECT_EQ(out->stdout_bytes, "started\n");
  const pid_t grandchild = std::stoi(test::read_file(marker));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Process, ExitedChildIsNotHeldByAGrandchildKeepingThePipe) {
  const auto start = std::chrono::steady_clock::now();
  auto out = run_process(sh("echo done; /bin/sleep 5 &"), 10s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->stdout_bytes, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The child's end is its wait status: a grandchild in a session of its own that keeps both pipes open
// ends the reading a drain after the child, with all the child wrote; without the end's descriptor
// only the deadline ends it.
TEST(Process, ReadingEndsADrainAfterTheChildWhileAGrandchildHoldsThePipes) {
  for (bool watch_end : {true, false}) {
    SCOPED_TRACE(watch_end ? "the end watched" : "only the pipes");
    auto child = spawn(sh("echo err >&2; /usr/bin/setsid /bin/sleep 60 & echo $!"));
    ASSERT_TRUE(child) << child.error();
    const int end_fd = watch_end ? open_child_end_fd(child->pid()) : -1;
    if (watch_end) {
      ASSERT_GE(end_fd, 0);
    }
    std::string out, err;
    const bool ended = read_pipes_until_end(
        {child->release_stdout(), child->release_stderr()}, end_fd, 100ms,
        [&](size_t which, std::string_view bytes) { (which == 0 ? out : err).append(bytes); },
        std::chrono::steady_clock::now() + (watch_end ? 30s : 1s));
    if (end_fd >= 0) ::close(end_fd);
    EXPECT_EQ(ended, watch_end);
    EXPECT_EQ(err, "err\n");
    ASSERT_FALSE(out.empty());
    const pid_t grandchild = std::stoi(out);
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild was to run on";
    ::kill(grandchild, SIGKILL);
    auto st = child->wait_for(10s);
    ASSERT_TRUE(st && st->has_value());
    EXPECT_TRUE((*st)->success());
  }
}

TEST(Process, WaitForAndKillAndReap) {
  auto child = spawn(Command("/bin/sleep", {"30"}));
  ASSERT_TRUE(child) << child.error();
  auto w = child->wait_for(50ms);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->has_value());
  auto st = child->kill_and_reap();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(child->reaped());
  EXPECT_NE(::kill(child->pid(), 0), 0);  // reaped: no zombie left under that pid
}

// A child reaped behind the runner's back: the wait fails, what the pipes held is kept, and nothing is
// sent to the id, which may name another process by now.
TEST(Process, AFailedWaitKeepsTheOutputAndKillsNothing) {
  Command cmd = sh("echo partial; echo oops >&2");
  cmd.stdout_mode = Stdio::Pipe;
  cmd.stderr_mode = Stdio::Pipe;
  auto child = spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
  Child::Output before;
  auto run = child->collect(5s, {}, static_cast<size_t>(-1), &before);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), std::error_code(ECHILD, std::generic_category()).message());
  EXPECT_EQ(before.stdout_bytes, "partial\n");
  EXPECT_EQ(before.stderr_bytes, "oops\n");
  EXPECT_FALSE(child->reaped());
}

TEST(Process, WritingToAGoneChildIsAnErrorNotADeath) {
  Command cmd("/bin/true");
  cmd.stdin_mode = Stdio::Pipe;
  auto child = spawn(cmd);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  std::string big(1 << 20, 'x');
  auto r = child->write_stdin(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Broken pipe");
}

TEST(Process, ChildrenDoNotInheritOtherChildrensPipes) {
  Command holder("/bin/cat");
  holder.stdin_mode = Stdio::Pipe;
  auto held = spawn(holder);
  ASSERT_TRUE(held);
  const std::vector<int> ours = {held->stdin_fd(), held->stdout_fd(), held->stderr_fd()};
  auto out = run_process(Command("/bin/ls", {"/proc/self/fd"}), 5s);
  ASSERT_TRUE(out) << out.error();
  std::vector<int> open_fds;
  std::istringstream lines(out->stdout_bytes);
  for (std::string line; std::getline(lines, line);) open_fds.push_back(std::stoi(line));
  for (int fd : ours) {
    ASSERT_GT(fd, 2);
    EXPECT_EQ(std::count(open_fds.begin(), open_fds.end(), fd), 0) << "inherited fd " << fd;
  }
  held->close_stdin();
  EXPECT_TRUE(held->wait());
}

// The caller is handed the child's pipes before the child runs (so it can put them on record first),
// and they are the very pipes the child then writes to.
TEST(Process, ThePipesAreHandedOnBeforeTheChildRuns) {
  TempDir dir;
  const auto marker = dir.path() / "ran";
  Command cmd = sh("echo > '" + marker.string() + "'; echo out; echo err >&2");
  cmd.stdin_mode = Stdio::Pipe;
  std::vector<ino_t> handed;
  bool ran_before = true;
  auto child = spawn(cmd, [&](const std::vector<int>& fds) {
    for (int fd : fds) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) handed.push_back(st.st_ino);
    }
    // A child already started would have written the marker by now.
    std::this_thread::sleep_for(300ms);
    ran_before = std::filesystem::exists(marker);
  });
  ASSERT_TRUE(child) << child.error();
  std::vector<ino_t> held;
  for (int fd : {child->stdin_fd(), child->stdout_fd(), child->stderr_fd()}) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    held.push_back(st.st_ino);
  }
  auto out = child->collect(10s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "out\n");
  EXPECT_FALSE(ran_before);
  EXPECT_EQ(handed, held);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(Process, NullAndInheritStreams) {
  Command cmd = sh("/bin/cat; echo out");
  cmd.stdin_mode = Stdio::Null;
  cmd.stderr_mode = Stdio::Null;
  auto out = run_process(cmd, 5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "out\n");
  EXPECT_EQ(out->stderr_bytes, "");
}

TEST(Process, DroppedChildIsReapedInTheBackground) {
  pid_t pid;
  {
    auto child = spawn(Command("/bin/true"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;  // a zombie would still answer
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace morvet
