// The whole-file door: what it reads, what it refuses and how it says so, never blocking or throwing;
// and /proc's line reader, which drops a line past its cap whole.
#include "core/whole_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "core/proc_entries.hpp"
#include "core/scoped_fd.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test::write_file;

constexpr size_t kCap = 4096;

// A regular file of `size` bytes with no data written (a sparse one: a size past the cap costs nothing).
void sized_file(const fs::path& p, off_t size) {
  ScopedFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_GE(fd.fd, 0);
  ASSERT_EQ(::ftruncate(fd.fd, size), 0);
}

TEST(WholeFile, ReadsARegularFileUpToItsCapAndRefusesEveryOtherThingSayingWhatItIs) {
  test::TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "text", "some bytes\n");
  sized_file(d / "at-cap", kCap);
  sized_file(d / "over-cap", kCap + 1);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_directory(d / "folder");
  fs::create_symlink("/dev/zero", d / "zero");
  fs::create_symlink(d / "text", d / "link");
  struct Case {
    const char* name;
    bool follow_link;
    WholeFile::Kind kind;
    const char* why;  // a part of why(); "" for a read
  };
  const std::vector<Case> cases = {
      {"text", true, WholeFile::Kind::Read, ""},
      {"at-cap", true, WholeFile::Kind::Read, ""},
      {"link", true, WholeFile::Kind::Read, ""},
      {"over-cap", true, WholeFile::Kind::TooLarge, "larger than its 4 KiB cap (4097 bytes)"},
      {"fifo", true, WholeFile::Kind::NotRegular, "a FIFO, not a regular file"},
      {"folder", true, WholeFile::Kind::NotRegular, "a directory, not a regular file"},
      {"zero", true, WholeFile::Kind::NotRegular, "a character device, not a regular file"},
      {"link", false, WholeFile::Kind::Link, "a link, not followed"},
      {"missing", true, WholeFile::Kind::Missing, "No such file or directory"},
      {"text/below", true, WholeFile::Kind::Missing, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow_link ? "" : ", no link followed"));
    test::LogCapture log;
    const WholeFile read = read_file_whole(d / c.name, WholeFileHow{.cap = kCap, .follow_link = c.follow_link});
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_NE(read.why().find(c.why), std::string::npos) << read.why();
    if (c.kind == WholeFile::Kind::Read) {
      EXPECT_EQ(read.text, std::string(c.name) == "at-cap" ? std::string(kCap, '\0') : "some bytes\n");
    } else {
      EXPECT_TRUE(read.text.empty());
    }
    // Each refusal but the plain absence is logged with the name and why.
    const bool refused = c.kind != WholeFile::Kind::Read && c.kind != WholeFile::Kind::Missing;
    EXPECT_EQ(log.contains((d / c.name).string() + " is not read: " + read.why()), refused);
    // The Result form says the same as its error.
    const auto as_result = read_whole_file(d / c.name, kCap, c.follow_link);
    EXPECT_EQ(as_result.has_value(), c.kind == WholeFile::Kind::Read);
    if (!as_result) {
      EXPECT_EQ(as_result.error(), read.why());
    }
  }
  // Nothing refused was changed.
  EXPECT_TRUE(fs::is_fifo(d / "fifo"));
  EXPECT_EQ(fs::read_symlink(d / "zero"), "/dev/zero");
}

TEST(WholeFile, AnOpenFileIsJudgedAtItsReadAndTheDescriptorKeptWhenAsked) {
  test::TempDir dir;
  const fs::path p = dir.path() / "growing";
  write_file(p, std::string(100, 'a'));
  ScopedFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.fd, 0);
  // Opened at 100 bytes, past the cap by the read.
  write_file(p, std::string(kCap + 904, 'b'));
  const WholeFile grown = read_fd_whole(fd.fd, kCap, "growing");
  EXPECT_EQ(grown.kind, WholeFile::Kind::TooLarge);
  EXPECT_TRUE(grown.text.empty());
  // A kept descriptor is the one read through, at the file's end.
  write_file(p, "kept");
  const WholeFile kept = read_file_whole(p, WholeFileHow{.cap = kCap, .keep_fd = true});
  ASSERT_TRUE(kept.read());
  ASSERT_GE(kept.fd.fd, 0);
  EXPECT_EQ(::lseek(kept.fd.fd, 0, SEEK_CUR), 4);
  EXPECT_EQ(kept.st.st_size, 4);
}

// A file of holes past the sparse floor is refused whatever its cap; a written file of that length, and a
// sparse one below the floor (most of a small file may sit in its inode), are read.
TEST(WholeFile, ASparseFileIsRefusedAndAWrittenOneOfTheSameLengthIsRead) {
  test::TempDir dir;
  const fs::path d = dir.path();
  const size_t length = 2 * kSparseFloor;
  sized_file(d / "holes", static_cast<off_t>(length));
  sized_file(d / "small-holes", static_cast<off_t>(kSparseFloor - 1));
  write_file(d / "written", std::string(length, 'x'));
  {
    // Written but for a sixteenth's worth of its length: sparse too.
    ScopedFd fd(::open((d / "mostly-holes").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.fd, 0);
    const std::string part(length / kSparseShare / 2, 'y');
    ASSERT_EQ(::write(fd.fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    ASSERT_EQ(::ftruncate(fd.fd, static_cast<off_t>(length)), 0);
  }
  struct Case {
    const char* name;
    bool read;
  };
  for (const Case c :
       {Case{"holes", false}, Case{"mostly-holes", false}, Case{"small-holes", true}, Case{"written", true}}) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    const WholeFile read = read_file_whole(d / c.name, WholeFileHow{.cap = 4 * length});
    EXPECT_EQ(read.read(), c.read) << read.why();
    if (c.read) continue;
    EXPECT_TRUE(read.text.empty());
    EXPECT_NE(read.why().find("a sparse file"), std::string::npos) << read.why();
    EXPECT_TRUE(log.contains((d / c.name).string() + " is not read: " + read.why()));
    // A store's reader opening to stream it is told the same.
    EXPECT_FALSE(open_file_judged(d / c.name, WholeFileHow{.cap = 4 * length}).read());
  }
}

// A file refused at every look is logged once for each version of it: again when it is another file or
// it changed, and again after it was read in between.
TEST(WholeFile, ARefusalIsLoggedOncePerVersionOfTheFile) {
  test::TempDir dir;
  const fs::path p = dir.path() / "settings.json";
  const std::string line = p.string() + " is not read: ";
  const auto count = [&](const test::LogCapture& log) {
    size_t n = 0;
    for (const auto& m : log.messages()) n += m.find(line) != std::string::npos ? 1 : 0;
    return n;
  };
  test::LogCapture log;
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(read_file_whole(p, WholeFileHow{.cap = kCap}).read());
  EXPECT_EQ(count(log), 1u);
  // Another file at the name: a new version.
  fs::remove(p);
  sized_file(p, kCap + 1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(read_whole_file(p, kCap).has_value());
  EXPECT_EQ(count(log), 2u);
  // The same file grown: a new version.
  sized_file(p, kCap + 2);
  EXPECT_FALSE(read_whole_file(p, kCap).has_value());
  EXPECT_FALSE(read_whole_file(p, kCap).has_value());
  EXPECT_EQ(count(log), 3u);
  // Read once in between (a larger cap): the next refusal is told though the file is as before.
  EXPECT_TRUE(read_whole_file(p, 2 * kCap).has_value());
  EXPECT_FALSE(read_whole_file(p, kCap).has_value());
  EXPECT_EQ(count(log), 4u);
  // Another name is a refusal of its own.
  const fs::path q = dir.path() / "config.toml";
  ASSERT_EQ(::mkfifo(q.c_str(), 0600), 0);
  EXPECT_FALSE(read_whole_file(q, kCap).has_value());
  EXPECT_TRUE(log.contains(q.string() + " is not read: a FIFO"));
}

// A /proc entry whose process ends between the open and the read fails as a value, and never throws.
TEST(WholeFile, AProcEntryOfAProcessThatEndsBetweenTheOpenAndTheReadIsAFailure) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ScopedFd stat(::open(("/proc/" + std::to_string(child) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_GE(stat.fd, 0);
  const auto read = read_whole_fd(stat.fd, kSmallFileCap, "a gone process's stat");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "No such process");
  // A live process's entry reads whole through the same door.
  const auto own = read_whole_file("/proc/self/stat", kSmallFileCap);
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(own->rfind(std::to_string(::getpid()) + " (", 0), 0u);
  EXPECT_EQ(test::read_file("/proc/" + std::to_string(child) + "/stat"), "");
}

TEST(ProcLines, ALineLongerThanTheCapIsDroppedWholeAndTheLinesAroundItPass) {
  test::TempDir dir;
  ScopedFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.fd, 0);
  constexpr size_t cap = 8192;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // Longer than a read's block: the reader holds none of it, and hands none of its rest on.
      {"a first line of 100,000 bytes", std::string(100000, 'x') + "\nafter\n", {"after"}},
      // Within one block: whole in what was read, still no line of the file.
      {"a line of 10,000 bytes between two", "before\n" + std::string(10000, 'y') + "\nafter", {"before", "after"}},
      {"a last line past the cap, unended", "before\n" + std::string(70000, 'z'), {"before"}},
      {"a line of exactly the cap", std::string(cap, 'c') + "\nafter\n", {std::string(cap, 'c'), "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.path() / "maps", c.text);
    std::vector<std::string> seen;
    EXPECT_FALSE(any_proc_line(folder.fd, "maps", cap, [&](std::string_view line) {
      seen.emplace_back(line);
      return false;
    }));
    EXPECT_EQ(seen, c.lines);
  }
}

}  // namespace
}  // namespace morvet
