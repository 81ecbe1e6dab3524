// The atomic replace: what each failing step reports and leaves, temporary names a link cannot take, the
// other names of a replaced file left as they were.
#include "core/atomic_replace.hpp"
#include "core/dead_temporaries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include <fmt/format.h>

#include "core/scoped_fd.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The folder's entries other than `keep`: what a replace left behind.
std::vector<std::string> leftovers(const fs::path& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
  }
  return out;
}

TEST(AtomicReplace, EachFailureNamesItsStepAndLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& dir);
    std::function<int(int)> fill;
    std::string text;
  };
  const Case cases[] = {
      {"the content cannot be written", [](const fs::path& d) { write_file(d / "t", "old"); },
       [](int) { return ENOSPC; }, "write temp: No space left on device"},
      {"the target is a folder", [](const fs::path& d) { write_file(d / "t" / "inside", "kept"); },
       [](int fd) { return ::write(fd, "new", 3) == 3 ? 0 : errno; }, "rename into place: Is a directory"},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    c.prepare(d.path());
    ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto done = atomic_replace(dir.fd, "t", c.fill);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().text(), c.text) << c.what;
    EXPECT_EQ(leftovers(d.path(), {"t"}), std::vector<std::string>{}) << c.what;
    if (fs::is_regular_file(d.path() / "t")) EXPECT_EQ(read_file(d.path() / "t"), "old") << c.what;
    else EXPECT_EQ(read_file(d.path() / "t" / "inside"), "kept") << c.what;
  }
}

TEST(AtomicReplace, ALinkPlantedAtTheTemporaryNameIsNeitherFollowedNorKept) {
  test::TempDir d;
  write_file(d.path() / "outside", "untouched");
  ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The temporary's number, seen from inside a first write: the next write takes the next one.
  uint64_t number = 0;
  ASSERT_TRUE(atomic_replace(dir.fd, "t", [&](int) {
    for (const auto& e : fs::directory_iterator(d.path())) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(".t.")) number = std::stoull(n.substr(n.rfind('-') + 1));
    }
    return 0;
  }));
  const std::string planted = temporary_name("t", "tmp", number + 1);
  fs::create_symlink(d.path() / "outside", d.path() / planted);
  AtomicReplaceOptions how;
  how.mode = 0600;
  ASSERT_TRUE(atomic_replace_bytes(dir.fd, "t", "new", how));
  EXPECT_EQ(read_file(d.path() / "t"), "new");
  EXPECT_EQ(read_file(d.path() / "outside"), "untouched");
  EXPECT_EQ(fs::status(d.path() / "t").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(leftovers(d.path(), {"t", "outside", planted}), std::vector<std::string>{});
}

TEST(AtomicReplace, OtherNamesKeepTheirBytesAndAreReportedUnlessTheCallersOwn) {
  struct Case {
    bool own;  // the other name is the caller's own kept version
    bool asked;
    bool reported;
  };
  for (const Case c : {Case{false, true, true}, Case{true, true, false}, Case{false, false, false}}) {
    test::TempDir d;
    write_file(d.path() / "secret", "old secret");
    const fs::path other = d.path() / (c.own ? "secret.prev" : "copy");
    fs::create_hard_link(d.path() / "secret", other);
    struct stat before {};
    ASSERT_EQ(::stat(other.c_str(), &before), 0);
    ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    AtomicReplaceOptions how;
    std::vector<ino_t> reported;
    if (c.asked)
      how.other_names_kept = [&](const struct statx& st) {
        reported.push_back(st.stx_ino);
        return 0;
      };
    if (c.own) how.own_link = "secret.prev";
    ASSERT_TRUE(atomic_replace_bytes(dir.fd, "secret", "new secret", how));
    EXPECT_EQ(read_file(d.path() / "secret"), "new secret");
    EXPECT_EQ(read_file(other), "old secret") << c.own << c.asked;
    EXPECT_EQ(reported, c.reported ? std::vector<ino_t>{before.st_ino} : std::vector<ino_t>{}) << c.own << c.asked;
  }
}

TEST(AtomicReplace, ANoteThatCannotBeTakenFailsTheReplaceBeforeAnythingChanged) {
  test::TempDir d;
  write_file(d.path() / "secret", "old secret");
  fs::create_hard_link(d.path() / "secret", d.path() / "copy");
  ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  AtomicReplaceOptions how;
  how.other_names_kept = [](const struct statx&) { return ENOSPC; };
  auto done = atomic_replace_bytes(dir.fd, "secret", "new secret", how);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "write temp: No space left on device");
  EXPECT_EQ(read_file(d.path() / "secret"), "old secret");
  EXPECT_EQ(leftovers(d.path(), {"secret", "copy"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvet
