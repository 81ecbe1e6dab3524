// The subreaper in a process of its own (the test binary stays as it was): adopted orphans reaped once
// they end, children it started itself left to their owner's wait, and every descendant ended.
#include "core/descendants.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "core/spawn_outliving.hpp"
#include "core/whole_file.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

// Whether `pid` is a zombie child of this process.
bool zombie_child(pid_t pid) {
  auto f = process_facts(pid);
  return f && f->zombie && f->parent == ::getpid();
}

// Exits 0 when the orphan a shell leaves behind is reaped after it ends, while an ended child of our
// own start waits, unreaped, for its owner; another code names what went wrong.
[[noreturn]] void orphan_and_own_child() {
  become_subreaper();
  Command own("/bin/true");
  auto mine = spawn(own);
  if (!mine) std::_Exit(10);
  // The shell ends at once; its sleeper becomes our orphan and ends a moment later.
  Command leaves("/bin/sh", {"-c", "sleep 0.2 & echo $!"});
  auto out = run_process(leaves, 10s);
  if (!out || !out->status.success()) std::_Exit(11);
  const pid_t orphan = static_cast<pid_t>(std::stol(out->stdout_bytes));
  auto facts = process_facts(orphan);
  if (!facts || (facts->parent != ::getpid() && !facts->zombie)) std::_Exit(12);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (process_facts(orphan) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  if (process_facts(orphan)) std::_Exit(13);       // still there, as a zombie nobody reaps
  if (!zombie_child(mine->pid())) std::_Exit(14);  // our own child was reaped behind its owner's back
  auto status = mine->wait();
  std::_Exit(status && status->success() ? 0 : 15);
}

TEST(Subreaper, AnEndedOrphanIsReapedAndAnOwnChildIsLeftToItsOwner) {
  EXPECT_EXIT(orphan_and_own_child(), ::testing::ExitedWithCode(0), "");
}

// Whether the process's environment holds the test's mark, as an agent's descendants hold the run's id.
bool marked(pid_t pid) {
  // Quiet: read in a child of the test, where a log's lock may have been held at the fork.
  const std::string env =
      read_file_whole("/proc/" + std::to_string(pid) + "/environ", WholeFileHow{.cap = kSmallFileCap, .quiet = true})
          .text;
  return env.find(std::string("MORVET_TEST_MARK=1") + '\0') != std::string::npos;
}

// Exits 0 when, of two descendants in sessions of their own whose parent has ended, the one proven ours
// is ended and the other (a user's job, adopted) left running; and a child of our own start is ended.
[[noreturn]] void ends_what_it_answers_for() {
  become_subreaper();
  Command leaves("/bin/sh", {"-c",
                             "MORVET_TEST_MARK=1 setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $!; "
                             "setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $!"});
  auto out = run_process(leaves, 10s);
  if (!out || !out->status.success()) std::_Exit(11);
  const size_t nl = out->stdout_bytes.find('\n');
  const pid_t ours = static_cast<pid_t>(std::stol(out->stdout_bytes.substr(0, nl)));
  const pid_t users = static_cast<pid_t>(std::stol(out->stdout_bytes.substr(nl + 1)));
  auto own = spawn(Command("/bin/sleep", {"60"}));
  if (!own) std::_Exit(12);
  // Looked at again until ours is among them, as the exit's end of them looks again at every poll: on a busy
  // machine the shell may end before its job has taken on the mark (its exec), and one look may meet the job
  // between setsid's exec and sleep's.
  std::vector<pid_t> live = answered_descendants(marked);
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::find(live.begin(), live.end(), ours) == live.end() && std::chrono::steady_clock::now() < until;
       live = answered_descendants(marked))
    std::this_thread::sleep_for(10ms);
  if (std::find(live.begin(), live.end(), ours) == live.end()) std::_Exit(13);
  if (std::find(live.begin(), live.end(), users) != live.end()) std::_Exit(14);
  end_descendants(1s, marked);
  const bool users_runs = process_facts(users) && !process_facts(users)->zombie;
  ::kill(users, SIGKILL);
  if (!answered_descendants(marked).empty()) std::_Exit(15);
  auto gone = own->wait_for(1s);
  if (!gone || !*gone) std::_Exit(16);
  std::_Exit(users_runs ? 0 : 17);
}

TEST(Subreaper, TheExitEndsWhatItAnswersForAndLeavesTheUsersJobs) {
  EXPECT_EXIT(ends_what_it_answers_for(), ::testing::ExitedWithCode(0), "");
}

// Exits 0 when what was started to outlive the application (as the agent server is) and what it runs,
// and what an opener started for the user before it ended (adopted by us, in the opener's session),
// are left running by the end of every other descendant.
[[noreturn]] void keeps_what_is_meant_to_outlive() {
  become_subreaper();
  Command server("/bin/sh", {"-c", "sleep 60 & wait"});
  server.stdout_mode = Stdio::Null;
  auto kept = spawn_outliving(server);
  if (!kept) std::_Exit(10);
  auto opener = spawn_outliving(Command("/bin/sh", {"-c", "sleep 60 >/dev/null 2>&1 & echo $!"}));
  if (!opener) std::_Exit(11);
  auto opened = opener->collect(10s);
  if (!opened || !opened->status.success()) std::_Exit(12);
  const pid_t browser = static_cast<pid_t>(std::stol(opened->stdout_bytes));
  Command other("/bin/sleep", {"60"});
  auto ended = spawn(other);
  if (!ended) std::_Exit(13);
  end_descendants(1s, {});
  auto gone = ended->wait_for(1s);
  if (!gone || !*gone) std::_Exit(14);
  auto still = kept->try_wait();
  const bool browser_runs = process_facts(browser) && !process_facts(browser)->zombie;
  kept->kill(SIGKILL);
  ::kill(browser, SIGKILL);
  if (!still || *still) std::_Exit(15);
  std::_Exit(browser_runs ? 0 : 16);
}

TEST(Subreaper, WhatIsMeantToOutliveTheAppIsLeftRunning) {
  EXPECT_EXIT(keeps_what_is_meant_to_outlive(), ::testing::ExitedWithCode(0), "");
}

// The one end with a grace: TERM first, KILL only for what is still left after the grace, nothing at all
// for what is already gone; it returns once nothing is left.
TEST(EndWithGrace, TermFirstThenKillOnlyForWhatOutlivesTheGrace) {
  struct Case {
    const char* what;
    const char* script;  // run by sh; prints "ready" once its signals are set
    std::vector<int> sent;
  } cases[] = {
      {"ends on TERM", "echo ready; exec sleep 60", {SIGTERM}},
      {"ignores TERM", "trap '' TERM; echo ready; exec sleep 60", {SIGTERM, SIGKILL}},
      {"already gone", "echo ready", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Command cmd("/bin/sh", {"-c", c.script});
    auto child = spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    char ready[6] = {};
    ASSERT_EQ(::read(child->stdout_fd(), ready, 5), 5);
    const pid_t pid = child->pid();
    if (c.sent.empty()) {
      ASSERT_TRUE(child->wait());
    }
    auto alive = [&] {
      auto f = process_facts(pid);
      return !child->reaped() && f && !f->zombie;
    };
    std::vector<int> sent;
    const auto began = std::chrono::steady_clock::now();
    end_with_grace(300ms, 10ms, alive, [&](int sig) {
      sent.push_back(sig);
      (void)::kill(pid, sig);
    });
    EXPECT_EQ(sent, c.sent);
    EXPECT_FALSE(alive());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    if (!child->reaped()) (void)child->wait();
  }
}

}  // namespace
}  // namespace morvet
