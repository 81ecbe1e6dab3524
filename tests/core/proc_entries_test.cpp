// A process's /proc files read through its folder held open: capped, and nothing of it once it is gone.
#include "core/proc_entries.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/process.hpp"

namespace morvet {
namespace {

TEST(ProcEntries, AProcessFilesReadThroughItsFolderWithinTheCap) {
  const ScopedFd self = open_proc_folder(::getpid());
  ASSERT_GE(self.fd, 0);
  const auto stat = read_proc_file(self.fd, "stat", 1 << 20);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->substr(0, std::to_string(::getpid()).size() + 1), std::to_string(::getpid()) + " ");
  // stat's counters change between two reads, and so does its length: a file read whole at its size
  // is one that stays as it is while the process runs.
  const auto cmdline = read_proc_file(self.fd, "cmdline", 1 << 20);
  ASSERT_TRUE(cmdline);
  struct Case {
    const char* name;
    size_t cap;
    std::optional<size_t> size;  // nothing: no text
  };
  const Case cases[] = {
      {"stat", 4, 4},  // cut at the cap, the rest left unread
      {"cmdline", cmdline->size(), cmdline->size()},
      {"cmdline", cmdline->size() - 1, cmdline->size() - 1},
      {"no-such-file", 100, std::nullopt},
      {"fd", 100, std::nullopt},  // a folder is no file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
    const auto read = read_proc_file(self.fd, c.name, c.cap);
    ASSERT_EQ(read.has_value(), c.size.has_value());
    if (read) {
      EXPECT_EQ(read->size(), *c.size);
    }
  }
}

// The folder held open stays that process's: once it ended and was reaped nothing is read through it,
// whatever process its pid names by then; read while it runs, its own environment.
TEST(ProcEntries, AFolderHeldOpenReadsNothingOnceItsProcessIsGone) {
  Command cmd("/bin/sleep", {"30"});
  cmd.env = {{"MORVET_PROC_ENTRIES_MARK", "held"}};
  auto child = spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  const ScopedFd proc = open_proc_folder(child->pid());
  ASSERT_GE(proc.fd, 0);
  // The child shows its own environment once it has run its program (before that, the starter's image).
  const auto shows_mark = [&] {
    const auto env = read_proc_file(proc.fd, "environ", 1 << 20);
    return env && env->find("MORVET_PROC_ENTRIES_MARK=held") != std::string::npos;
  };
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!shows_mark() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(shows_mark());
  ASSERT_TRUE(child->kill_and_reap());
  EXPECT_FALSE(read_proc_file(proc.fd, "environ", 1 << 20));
  EXPECT_FALSE(read_proc_file(proc.fd, "stat", 1 << 20));
}

}  // namespace
}  // namespace morvet
