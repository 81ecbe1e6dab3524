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
#include <functional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/process_resets.hpp"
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

// A change in place cut short, found at the next look with the record it committed: a whole record of the
// file finishes it; a record a power cut damaged, one of a file since replaced, or one whose file's bytes
// before the change are no longer those it was made over is dropped and the file left as it is.
TEST(AtomicReplace, ACutChangeInPlaceIsFinishedOnlyFromAWholeRecordOfItsFile) {
  const std::string before = std::string(5000, 'p') + "old end";
  const std::string after = std::string(5000, 'p') + "the new end, longer";
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& record)> damage;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"a whole record", [](const fs::path&, const fs::path&) {}, true},
      {"a byte of the new end changed",
       [](const fs::path&, const fs::path& record) {
         std::string r = read_file(record);
         r[3] ^= 1;
         write_file(record, r);
       },
       false},
      {"the record cut short",
       [](const fs::path&, const fs::path& record) { write_file(record, read_file(record).substr(0, 10)); }, false},
      {"the file replaced since",
       [](const fs::path& file, const fs::path&) {
         write_file(fs::path(file.string() + ".new"), read_file(file));
         fs::rename(file.string() + ".new", file);
       },
       false},
      {"a byte before the change changed",
       [](const fs::path& file, const fs::path&) {
         std::string t = read_file(file);
         t[4990] = 'x';
         const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::pwrite(fd, t.data(), t.size(), 0), static_cast<ssize_t>(t.size()));
         ::close(fd);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    const fs::path file = d.path() / "journal";
    const fs::path record = d.path() / in_place_record_name("journal");
    write_file(file, before);
    ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const InPlaceChange change{identity_of(st), before.size(), 5000, after.size()};
    AtomicReplaceOptions unflushed;
    unflushed.sync = false;
    auto done = commit_in_place(
        dir.fd, "journal", change,
        [&](int fd) { return ::write(fd, after.data() + 5000, after.size() - 5000) < 0 ? errno : 0; }, unflushed);
    ASSERT_TRUE(done && *done);
    ASSERT_EQ(read_file(file), after);
    ASSERT_TRUE(fs::exists(record));
    // Cut after its first new bytes, as a kill inside the copy leaves it.
    const std::string cut = after.substr(0, 5004) + before.substr(5004);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, cut.data(), cut.size(), 0), static_cast<ssize_t>(cut.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(cut.size())), 0);
    ::close(fd);
    c.damage(file, record);
    const std::string left = read_file(file);
    // The look of a process that did not write the record.
    reset_process_state();
    EXPECT_EQ(finish_in_place_change(dir.fd, "journal"), c.finished);
    EXPECT_EQ(read_file(file), c.finished ? after : left);
    EXPECT_FALSE(fs::exists(record));
  }
}

// The record's hash as its format has it: eight bytes at a time, little-endian, the last word short.
uint64_t record_format_hash(std::string_view bytes) {
  uint64_t h = 0x9e3779b97f4a7c15ull, carry = 0;
  unsigned held = 0;
  auto mix = [&] {
    h = (h ^ carry) * 0x100000001b3ull;
    h ^= h >> 29;
    carry = 0;
    held = 0;
  };
  for (const char c : bytes) {
    carry |= static_cast<uint64_t>(static_cast<unsigned char>(c)) << (8 * held);
    if (++held == 8) mix();
  }
  if (held) mix();
  return h;
}

// A record made by hand to the format (one an earlier build left at a kill) is still finished, however its
// length falls against the words and the reads; a new end long enough to be read in several pieces.
TEST(AtomicReplace, ARecordOfTheFormatIsFinishedWhateverItsLength) {
  for (const size_t tail : {size_t{13}, size_t{4096}, size_t{600001}}) {
    SCOPED_TRACE(tail);
    const size_t offset = 5003;
    std::string before(offset, 'p');
    before += "old end";
    std::string after(offset, 'p');
    for (size_t i = 0; i < tail; ++i) after.push_back(static_cast<char>('a' + (i * 7) % 26));
    test::TempDir d;
    const fs::path file = d.path() / "journal";
    write_file(file, after.substr(0, offset + 3) + before.substr(offset + 3));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const std::string_view window = std::string_view(before).substr(offset - 4096, 4096);
    write_file(
        d.path() / in_place_record_name("journal"),
        after.substr(offset) + fmt::format("\nmorvet-in-place 1 {} {} {} {} {:016x} {} {:016x}\n",
                                           static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), offset,
                                           after.size(), record_format_hash(std::string_view(after).substr(offset)),
                                           window.size(), record_format_hash(window)));
    ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    reset_process_state();
    EXPECT_TRUE(finish_in_place_change(dir.fd, "journal"));
    EXPECT_EQ(read_file(file), after);
  }
}

}  // namespace
}  // namespace morvet
