// The atomic replace: what each failing step reports and leaves, temporary names a link cannot take, and
// the old bytes of a secret emptied under names made to it elsewhere.
#include "core/atomic_replace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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
  fs::create_symlink(d.path() / "outside", d.path() / ".t.planted");
  ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  AtomicReplaceOptions how;
  how.temp_name = ".t.planted";
  how.mode = 0600;
  ASSERT_TRUE(atomic_replace_bytes(dir.fd, "t", "new", how));
  EXPECT_EQ(read_file(d.path() / "t"), "new");
  EXPECT_EQ(read_file(d.path() / "outside"), "untouched");
  EXPECT_EQ(fs::status(d.path() / "t").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(leftovers(d.path(), {"t", "outside", ".t.planted"}), std::vector<std::string>{});
}

TEST(AtomicReplace, ASecretsOldBytesAreEmptiedUnderEveryNameButTheCallersOwn) {
  struct Case {
    bool wipe;
    bool own;  // the other name is the caller's own kept version
    const char* left;
  };
  for (const Case c : {Case{true, false, ""}, Case{true, true, "old secret"}, Case{false, false, "old secret"}}) {
    test::TempDir d;
    write_file(d.path() / "secret", "old secret");
    fs::create_hard_link(d.path() / "secret", d.path() / (c.own ? "secret.prev" : "copy"));
    ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    AtomicReplaceOptions how;
    how.wipe_other_links = c.wipe;
    if (c.own) how.own_link = "secret.prev";
    ASSERT_TRUE(atomic_replace_bytes(dir.fd, "secret", "new secret", how));
    EXPECT_EQ(read_file(d.path() / "secret"), "new secret");
    EXPECT_EQ(read_file(d.path() / (c.own ? "secret.prev" : "copy")), c.left) << c.wipe << c.own;
  }
}

}  // namespace
}  // namespace morvet
