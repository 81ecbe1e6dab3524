// Which other processes hold a file open for writing or mapped writable: child processes holding it each
// way, seen through the lease and through /proc; a writer that opens the file while the lease is held.
#include "core/file_writers.hpp"
#include "core/writer_watch_seam.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "core/descendants.hpp"
#include "core/process.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// A child that opens `path` with `flags` and, with `map_flags`, maps it and closes the descriptor; it waits
// until it is killed. Its pid once it holds the file.
pid_t holder(const std::filesystem::path& path, int flags, int map_flags) {
  int ready[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) ::_exit(1);
    if (map_flags != 0) {
      const int prot = (flags & O_ACCMODE) == O_RDONLY ? PROT_READ : PROT_READ | PROT_WRITE;
      if (::mmap(nullptr, 4096, prot, map_flags, fd, 0) == MAP_FAILED) ::_exit(1);
      ::close(fd);
    }
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  return child;
}

// Whether, within 30 s, no process of the group `group` runs any more (a zombie has closed its files).
bool process_tree_ended(pid_t group) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!living_group_members(group).empty()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    ::usleep(10000);
  }
  return true;
}

// The lease refused, or /proc read in its stead, for every way of holding it.
class FileWriters : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { set_leases_refused_for_tests(GetParam()); }
  void TearDown() override { set_leases_refused_for_tests(false); }
};

TEST_P(FileWriters, AProcessHoldingTheFileForWritingOrMappedSharedAndWritableIsFound) {
  const bool by_proc = GetParam();
  test::TempDir d;
  const auto file = d.path() / "config.toml", other = d.path() / "other.toml";
  test::write_file(file, std::string(4096, 'x'));
  test::write_file(other, std::string(4096, 'x'));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* what;
    std::filesystem::path held;
    int flags;
    int map_flags;
    bool found;
  };
  const Case cases[] = {
      {"open for writing", file, O_WRONLY, 0, true},
      {"open for reading and writing", file, O_RDWR, 0, true},
      {"open for appending", file, O_WRONLY | O_APPEND, 0, true},
      {"open for reading", file, O_RDONLY, 0, false},
      {"mapped shared and writable, its descriptor closed", file, O_RDWR, MAP_SHARED, true},
      // Its mapping keeps a descriptor opened for writing: the kernel counts it a writer, /proc's maps do not.
      {"mapped private and writable, its descriptor closed", file, O_RDWR, MAP_PRIVATE, !by_proc},
      {"mapped for reading", file, O_RDONLY, MAP_SHARED, false},
      {"another file open for writing", other, O_WRONLY, 0, false},
  };
  {
    WriterWatch nobody(fd);
    EXPECT_EQ(nobody.leased(), !by_proc);
    EXPECT_FALSE(nobody.writer().has_value()) << "nobody";
    EXPECT_FALSE(nobody.writer_since().has_value()) << "nobody";
  }
  for (const auto& c : cases) {
    const pid_t child = holder(c.held, c.flags, c.map_flags);
    {
      WriterWatch watch(fd);
      const auto writer = watch.writer();
      EXPECT_EQ(writer.has_value(), c.found) << c.what;
      // /proc names the writer; a refused lease only tells that there is one.
      if (writer) {
        EXPECT_EQ(writer->pid, by_proc ? std::optional<pid_t>(child) : std::nullopt) << c.what;
      }
      EXPECT_EQ(watch.writer_since().has_value(), c.found) << c.what;
    }
    if (by_proc) {
      EXPECT_EQ(other_writer_of(fd), c.found ? std::optional<pid_t>(child) : std::nullopt) << c.what;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // This process's own descriptors are not another's to /proc.
  const int own = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(other_writer_of(fd), std::nullopt) << "this process";
  ::close(own);
  ::close(fd);
}

// A writer in mount and pid namespaces of its own: its descriptor's mount is not the file's here, and
// still the file's. Where the kernel offers no such namespaces to this test, it says so and passes.
TEST_P(FileWriters, AWriterInOtherMountAndPidNamespacesIsFound) {
  test::TempDir d;
  const auto file = d.path() / "config.toml";
  test::write_file(file, "a = 1\n");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto found = [&] { return WriterWatch(fd).writer().has_value(); };
  for (const bool writes : {true, false}) {
    SCOPED_TRACE(writes ? "open for writing" : "open for reading");
    Command cmd("/usr/bin/unshare",
                {"--mount", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
                 writes ? "exec 3>>\"$0\"; echo held; exec sleep 30" : "exec 3<\"$0\"; echo held; exec sleep 30",
                 file.string()});
    cmd.stdout_mode = Stdio::Pipe;
    cmd.stderr_mode = Stdio::Null;
    // The holder is unshare's child, not ours: the group they share is what ends them both.
    cmd.new_process_group = true;
    auto child = spawn(cmd);
    ASSERT_TRUE(child.has_value()) << child.error();
    const pid_t group = child->pid();
    char c = 0;
    const bool held = ::read(child->stdout_fd(), &c, 1) == 1;
    if (held) {
      EXPECT_EQ(found(), writes);
    }
    (void)child->kill_and_reap();
    // Reaping unshare does not wait for its child, which a busy machine may not have ended yet: the next
    // look is only for what comes after it.
    ASSERT_TRUE(process_tree_ended(group)) << "the holder still runs 30 s after it was killed";
    if (!held) {
      ::close(fd);
      GTEST_SKIP() << "no mount and pid namespaces for this test";
    }
  }
  EXPECT_FALSE(found()) << "once it has ended";
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(LeaseAndProc, FileWriters, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByProc" : "ByLease"; });

// A child that opens `path` with `flags` and ends at once; its end status within 10 s.
std::optional<int> open_and_end(const std::filesystem::path& path, int flags) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    ::_exit(fd < 0 ? 1 : 0);
  }
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return std::nullopt;
}

// A writer that opens the file while the lease is held breaks it: the watch tells it, and the writer's
// open goes on at once (the lease given back), not after the kernel's break time of 45 s. A reader
// leaves the lease as it was.
TEST(WriterWatch, AWriterOpeningTheFileMeanwhileBreaksTheLeaseAndNeverWaits) {
  test::TempDir d;
  const auto file = d.path() / "config.toml";
  test::write_file(file, "a = 1\n");
  struct Case {
    const char* what;
    int flags;
    bool breaks;
  };
  const Case cases[] = {{"a writer", O_WRONLY, true}, {"a reader", O_RDONLY, false}};
  for (const auto& c : cases) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    WriterWatch watch(fd);
    ASSERT_TRUE(watch.leased()) << "this file system grants no lease";
    const auto started = std::chrono::steady_clock::now();
    const auto end = open_and_end(file, c.flags);
    ASSERT_TRUE(end.has_value()) << c.what << " still waits on the lease after 10 s";
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.what;
    EXPECT_EQ(watch.writer_since().has_value(), c.breaks) << c.what;
    ::close(fd);
  }
}

}  // namespace
}  // namespace morvet
