// The atomic replace: what each failing step reports and leaves, temporary names a link cannot take, the
// other names of a replaced file left as they were.
#include "core/atomic_replace.hpp"
#include "core/dead_temporaries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/process_resets.hpp"
#include "core/record_aside_seam.hpp"
#include "core/scoped_fd.hpp"
#include "core/store_lock.hpp"
#include "support/ext4_image.hpp"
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

// A change in place's new end, handed as one part.
InPlaceProduce new_end_of(std::string_view end) {
  return [end](const InPlaceSink& put) { return put(std::span<const std::string_view>(&end, 1)); };
}

// A change in place cut short, found at the next look with the record it committed: a whole record of the
// file finishes it, or, a change that appends a long new end not all appended, takes it back; a record a power cut
// damaged, one of a file since replaced, or one whose file's bytes before the change are no longer those it
// was made over is set aside and the file left as it is.
TEST(AtomicReplace, ACutChangeInPlaceIsFinishedOrTakenBackOnlyFromAWholeRecordOfItsFile) {
  const std::string grown_before = std::string(5000, 'p') + "old end";
  const std::string grown_after = std::string(5000, 'p') + "the new end, " + std::string(size_t{1} << 20, 'n');
  struct Form {
    const char* name;
    std::string before, after;
    // The file as the cut left it, and as a whole record makes it.
    std::string cut, finished;
  };
  const std::vector<Form> forms = {
      {"the new end kept whole", std::string(5000, 'p') + "the old end, the longer one",
       std::string(5000, 'p') + "new end",
       std::string(5000, 'p') + "new e" + std::string("the old end, the longer one").substr(5), ""},
      {"a short append, cut in it", grown_before, std::string(5000, 'p') + "the new end, longer",
       std::string(5000, 'p') + "the " + grown_before.substr(5004), ""},
      {"appending, all of it written", grown_before, grown_after,
       grown_before + grown_after.substr(grown_before.size()), grown_after},
      {"appending, cut in what it appends", grown_before, grown_after,
       grown_after.substr(0, 5004) + grown_before.substr(5004) + grown_after.substr(grown_before.size(), 3),
       grown_before},
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& record)> damage;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"a whole record", [](const fs::path&, const fs::path&) {}, true},
      {"a byte of the record changed",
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
  for (const auto& f : forms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      test::TempDir d;
      const fs::path file = d.path() / "journal";
      const fs::path record = d.path() / in_place_record_name("journal");
      write_file(file, f.before);
      ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      const InPlaceChange change{identity_of(st), f.before.size(), 5000, f.after.size()};
      AtomicReplaceOptions unflushed;
      unflushed.sync = false;
      auto done =
          commit_in_place(dir.fd, "journal", change, new_end_of(std::string_view(f.after).substr(5000)), unflushed);
      ASSERT_TRUE(done && *done);
      ASSERT_EQ(read_file(file), f.after);
      ASSERT_TRUE(fs::exists(record));
      // As a kill inside the change leaves it.
      const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_EQ(::pwrite(fd, f.cut.data(), f.cut.size(), 0), static_cast<ssize_t>(f.cut.size()));
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(f.cut.size())), 0);
      ::close(fd);
      c.damage(file, record);
      const std::string left = read_file(file);
      // The look of a process that did not write the record.
      reset_process_state();
      EXPECT_EQ(finish_in_place_change(dir.fd, "journal"), c.finished);
      EXPECT_EQ(read_file(file), c.finished ? (f.finished.empty() ? f.after : f.finished) : left);
      EXPECT_FALSE(fs::exists(record));
    }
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

// The names in `dir` that start with `prefix`.
std::vector<std::string> names_from(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

// A file of `offset` bytes and "old end", and the same bytes followed by `tail` new ones in place of its end:
// a change in place made by hand.
std::pair<std::string, std::string> texts_of_a_change(size_t offset, size_t tail) {
  std::string before(offset, 'p');
  before += "old end";
  std::string after(offset, 'p');
  for (size_t i = 0; i < tail; ++i) after.push_back(static_cast<char>('a' + (i * 7) % 26));
  return {before, after};
}

// A record made by hand to the format (one an earlier build left at a kill) is still finished, however its
// length falls against the words and the reads; a new end long enough to be read in several pieces.
TEST(AtomicReplace, ARecordOfTheFormatIsFinishedWhateverItsLength) {
  for (const size_t tail : {size_t{13}, size_t{4096}, size_t{600001}}) {
    SCOPED_TRACE(tail);
    const size_t offset = 5003;
    const auto [before, after] = texts_of_a_change(offset, tail);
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

// A record of a change that appends a long new end made by hand to its format: the bytes written over as they
// were and as they become, then the trailer, its hash over those bytes and the trailer's offset, size, old size
// and the hash of what is appended. With all of that appended it is finished; with one byte of it short, taken
// back; with the size or the hash of what is appended damaged, set aside and the file left as it is.
TEST(AtomicReplace, ARecordOfALongAppendFinishesItOrTakesItBackWhateverItsLength) {
  struct Case {
    const char* name;
    bool appended;
    uint64_t size_plus, grown_hash_xor;
  };
  const std::vector<Case> cases = {{"all appended", true, 0, 0},
                                   {"one short", false, 0, 0},
                                   {"its size damaged", true, 1, 0},
                                   {"the hash of what it appends damaged", true, 0, 1}};
  for (const size_t tail : {(size_t{1} << 20) + 7, (size_t{1} << 20) + 20, (size_t{1} << 20) + 600001}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", tail, c.name));
      const size_t offset = 5003;
      const auto [before, after] = texts_of_a_change(offset, tail);
      test::TempDir d;
      const fs::path file = d.path() / "journal";
      // Cut with what it writes over not yet written.
      write_file(file, before + after.substr(before.size(), after.size() - before.size() - (c.appended ? 0 : 1)));
      const std::string left = read_file(file);
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      const std::string_view window = std::string_view(before).substr(offset - 4096, 4096);
      const std::string over = before.substr(offset) + after.substr(offset, before.size() - offset);
      const uint64_t grown_hash = record_format_hash(std::string_view(after).substr(before.size()));
      std::string hashed = over;
      for (const uint64_t v : {uint64_t{offset}, uint64_t{after.size()}, uint64_t{before.size()}, grown_hash})
        for (int i = 0; i < 8; ++i) hashed.push_back(static_cast<char>(v >> (8 * i)));
      write_file(d.path() / in_place_record_name("journal"),
                 over + fmt::format("\nmorvet-in-place 2 {} {} {} {} {} {:016x} {:016x} {} {:016x}\n",
                                    static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), offset,
                                    after.size() + c.size_plus, before.size(), record_format_hash(hashed),
                                    grown_hash ^ c.grown_hash_xor, window.size(), record_format_hash(window)));
      ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      reset_process_state();
      const bool damaged = c.size_plus != 0 || c.grown_hash_xor != 0;
      EXPECT_EQ(finish_in_place_change(dir.fd, "journal"), !damaged);
      EXPECT_EQ(read_file(file), damaged ? left : c.appended ? after : before);
      EXPECT_FALSE(fs::exists(d.path() / in_place_record_name("journal")));
      EXPECT_EQ(names_from(d.path(), "journal.redo.rejected-").size(), damaged ? 1u : 0u);
    }
  }
}

// A change in place that appends a long new end whose bytes come out otherwise the second time they are made
// (once for its record, once into the file) fails, and is judged at the next look by the record: the bytes it
// writes over as the record has them, or, what it appends not as the record has it, taken back.
TEST(AtomicReplace, ALongAppendMadeOtherwiseTheSecondTimeFailsAndIsJudgedByItsRecord) {
  const std::string before = std::string(5000, 'p') + "old end";
  const std::string first = "the new end" + std::string(size_t{1} << 20, 'n');
  struct Case {
    const char* name;
    std::string second;
    std::string judged;
  };
  std::string head_otherwise = first, tail_otherwise = first;
  head_otherwise[2] = 'E';
  tail_otherwise.back() = 'N';
  const std::vector<Case> cases = {{"in what it writes over", head_otherwise, std::string(5000, 'p') + first},
                                   {"in what it appends", tail_otherwise, before}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    const fs::path file = d.path() / "journal";
    write_file(file, before);
    ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    int made = 0;
    const InPlaceProduce produce = [&](const InPlaceSink& put) {
      const std::string_view end = made++ == 0 ? std::string_view(first) : std::string_view(c.second);
      return put(std::span<const std::string_view>(&end, 1));
    };
    AtomicReplaceOptions unflushed;
    unflushed.sync = false;
    auto done =
        commit_in_place(dir.fd, "journal", InPlaceChange{identity_of(st), before.size(), 5000, 5000 + first.size()},
                        produce, unflushed);
    EXPECT_FALSE(done.has_value());
    EXPECT_EQ(made, 2);
    EXPECT_TRUE(finish_in_place_change(dir.fd, "journal"));
    EXPECT_EQ(read_file(file), c.judged);
  }
}

// The trailer a record of `file`'s change from `offset` to `size` ends with, the new end's hash given.
std::string record_trailer(const FileIdentity& file, uint64_t offset, uint64_t size, uint64_t tail_hash,
                           std::string_view window) {
  return fmt::format("\nmorvet-in-place 1 {} {} {} {} {:016x} {} {:016x}\n", file.dev, file.ino, offset, size,
                     tail_hash, window.size(), record_format_hash(window));
}

// A record planted beside a file, of each kind no save of it writes: the look neither waits on it nor reads
// it before it is judged, changes nothing of the file, and sets the record aside (kept, and the name free for
// the next save's). A whole record of the file's own change beside them is still finished.
// A journal of `text` in a folder of its own, the name its record of a change in place takes beside it, and
// what the journal is as written.
struct JournalBesideItsRecord {
  explicit JournalBesideItsRecord(const std::string& text) {
    write_file(file, text);
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
  }
  test::TempDir d;
  fs::path file = d.path() / "journal";
  fs::path record = d.path() / in_place_record_name("journal");
  struct stat st {};
};

TEST(AtomicReplace, APlantedRecordIsJudgedBeforeItIsReadAndSetAside) {
  const std::string file_text = std::string(5000, 'p') + "the end as it stands";
  struct Case {
    const char* name;
    // Plants the record beside `file` (of identity `id`).
    std::function<void(const fs::path& file, const fs::path& record, const FileIdentity& id)> plant;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"a whole record of the file's change",
       [&](const fs::path&, const fs::path& record, const FileIdentity& id) {
         const std::string tail = "a new end";
         write_file(record, tail + record_trailer(id, 5000, 5000 + tail.size(), record_format_hash(tail),
                                                  std::string_view(file_text).substr(904, 4096)));
       },
       true},
      {"a FIFO",
       [](const fs::path&, const fs::path& record, const FileIdentity&) {
         ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
       },
       false},
      {"a sparse record of 256 GiB with a well-formed trailer of the file",
       [&](const fs::path&, const fs::path& record, const FileIdentity& id) {
         const uint64_t tail = uint64_t{256} << 30;
         const std::string trailer =
             record_trailer(id, 5000, 5000 + tail, 0x1234, std::string_view(file_text).substr(904, 4096));
         const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(tail)), 0) << "this file system keeps no sparse file so large";
         ASSERT_EQ(::pwrite(fd, trailer.data(), trailer.size(), static_cast<off_t>(tail)),
                   static_cast<ssize_t>(trailer.size()));
         ::close(fd);
       },
       false},
      {"a trailer alone, of the file from its start to nothing",
       [](const fs::path&, const fs::path& record, const FileIdentity& id) {
         write_file(record, record_trailer(id, 0, 0, record_format_hash(""), ""));
       },
       false},
      {"a trailer alone, of the file cut where its bytes before the change end",
       [&](const fs::path&, const fs::path& record, const FileIdentity& id) {
         write_file(record, record_trailer(id, 5000, 5000, record_format_hash(""),
                                           std::string_view(file_text).substr(904, 4096)));
       },
       false},
      {"a whole record made for another file",
       [&](const fs::path& file, const fs::path& record, const FileIdentity&) {
         const fs::path other = file.parent_path() / "other";
         write_file(other, file_text);
         struct stat st {};
         ASSERT_EQ(::stat(other.c_str(), &st), 0);
         const std::string tail = "another file's end";
         write_file(record, tail + record_trailer(identity_of(st), 5000, 5000 + tail.size(), record_format_hash(tail),
                                                  std::string_view(file_text).substr(904, 4096)));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JournalBesideItsRecord j(file_text);
    const auto& [d, file, record, st] = j;
    c.plant(file, record, identity_of(st));
    ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    reset_process_state();
    auto look = std::async(std::launch::async, [&] { return finish_in_place_change(dir.fd, "journal"); });
    // A generous bound: the judged look takes milliseconds, one that waits or reads takes minutes or ever.
    if (look.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the look did not end";
      // Let a look held at the FIFO's open, or reading the record, go: a writer at the FIFO, the record cut.
      ScopedFd writer(::open(record.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (fs::is_regular_file(record)) fs::resize_file(record, 0);
    }
    EXPECT_EQ(look.get(), c.finished);
    EXPECT_EQ(read_file(file), c.finished ? std::string(5000, 'p') + "a new end" : file_text);
    EXPECT_FALSE(fs::exists(fs::symlink_status(record))) << "the record was left at its name";
    EXPECT_EQ(names_from(d.path(), "journal.redo.rejected-").size(), c.finished ? 0u : 1u);
  }
}

// A refused record that cannot be set aside (no no-replace rename on the file system, or no names left) may
// be the user's file at that name: it is left as it is, a later look does not judge it again, and no save
// writes a record over it or drops it (the file is written whole instead). Where it can be set aside, the
// next change goes in place as before.
TEST(AtomicReplace, ARefusedRecordThatCannotBeSetAsideIsLeftAndNoSaveTakesItsName) {
  const std::string file_text = std::string(5000, 'p') + "the end as it stands";
  const std::string new_end = "a new end";
  for (const bool aside_refused : {true, false}) {
    SCOPED_TRACE(aside_refused ? "set aside refused" : "set aside");
    const JournalBesideItsRecord j(file_text);
    const auto& [d, file, record, st] = j;
    // Of this file as it stands, its new end damaged: it looks like ours, and cannot be.
    const std::string planted = "not the end it names" + record_trailer(identity_of(st), 5000, 5000 + new_end.size(),
                                                                        record_format_hash(new_end),
                                                                        std::string_view(file_text).substr(904, 4096));
    write_file(record, planted);
    ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    reset_process_state();
    refuse_record_aside_for_tests(aside_refused);
    struct Unrefuse {
      ~Unrefuse() { refuse_record_aside_for_tests(false); }
    } unrefuse;
    EXPECT_FALSE(finish_in_place_change(dir.fd, "journal"));
    EXPECT_EQ(read_file(file), file_text);
    EXPECT_EQ(names_from(d.path(), "journal.redo.rejected-").size(), aside_refused ? 0u : 1u);
    if (aside_refused) {
      ASSERT_TRUE(fs::exists(record)) << "the file at the record's name was removed";
      EXPECT_EQ(read_file(record), planted);
      // The next look leaves it too, as the refused rename is not asked again.
      refuse_record_aside_for_tests(false);
      EXPECT_FALSE(finish_in_place_change(dir.fd, "journal"));
      EXPECT_EQ(names_from(d.path(), "journal.redo.rejected-").size(), 0u) << "the look judged it again";
    } else {
      EXPECT_FALSE(fs::exists(record));
    }
    auto change = commit_in_place(dir.fd, "journal",
                                  InPlaceChange{identity_of(st), file_text.size(), 5000, 5000 + new_end.size()},
                                  new_end_of(new_end));
    ASSERT_TRUE(change.has_value()) << change.error().text();
    EXPECT_EQ(*change, !aside_refused);
    EXPECT_EQ(read_file(file), aside_refused ? file_text : std::string(5000, 'p') + new_end);
    // The drop before a whole write.
    drop_in_place_record(dir.fd, "journal");
    if (aside_refused) {
      EXPECT_EQ(read_file(record), planted);
    }
    EXPECT_EQ(fs::exists(record), aside_refused);
  }
}

// A record this process wrote for an unflushed change is its own: the next change writes its record over it
// and still goes in place.
TEST(AtomicReplace, AnUnflushedChangesOwnRecordIsWrittenOverByTheNext) {
  test::TempDir d;
  const fs::path file = d.path() / "journal";
  std::string text = std::string(5000, 'p') + "end";
  write_file(file, text);
  ScopedFd dir(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  reset_process_state();
  AtomicReplaceOptions unflushed;
  unflushed.sync = false;
  for (const std::string end : {"one end", "another end"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    auto done = commit_in_place(dir.fd, "journal", InPlaceChange{identity_of(st), text.size(), 5000, 5000 + end.size()},
                                new_end_of(end), unflushed);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(*done) << end;
    text = std::string(5000, 'p') + end;
    EXPECT_EQ(read_file(file), text);
    EXPECT_TRUE(fs::exists(d.path() / in_place_record_name("journal")));
  }
}

// A store's writes and reads go on past a FIFO at its record's name: neither the lock's look nor the drop
// before a whole write waits on it.
TEST(AtomicReplace, AFifoAtTheRecordsNameHoldsNoWriteOfTheStore) {
  test::TempDir d;
  const fs::path file = d.path() / "store.json";
  write_file(file, "[]");
  ASSERT_EQ(::mkfifo((d.path() / in_place_record_name("store.json")).c_str(), 0600), 0);
  auto write = std::async(std::launch::async, [&] { return bool(locked_atomic_write(file, "[1]")); });
  if (write.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the write did not end";
    ScopedFd writer(::open((d.path() / in_place_record_name("store.json")).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  EXPECT_TRUE(write.get());
  EXPECT_EQ(read_file(file), "[1]");
}

// An unflushed change in place has its record on disk before it touches the file: a power cut right after the
// change (the change and the record's rename unflushed, its first blocks maybe kept) leaves the record, and
// the next look makes the file whole from it: the change finished from a record of the new end, or, one that
// appends a long new end, finished or taken back, never torn.
TEST(AtomicReplace, AnUnflushedChangeInPlaceKeepsItsRecordThroughAPowerCut) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext4 image on a loop device needs root";
  struct Case {
    const char* name;
    std::string before, after;
    bool may_be_taken_back;
  };
  const std::vector<Case> cases = {
      {"the new end kept whole", std::string(6000, 'p') + std::string(5000, 'o') + " old end",
       std::string(6000, 'p') + std::string(3000, 'n') + " the new end", false},
      {"appending a long new end", std::string(6000, 'p') + "old end",
       std::string(6000, 'p') + std::string(size_t{1} << 20, 'n') + " the new end", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    test::Ext4Image disk(d.path() / "disk.img", d.path() / "mnt");
    if (const std::string why = disk.make(); !why.empty())
      GTEST_SKIP() << "this machine cannot mount an ext4 image: " << why;
    const fs::path at = d.path() / "mnt";
    {
      const int fd = ::open((at / "journal").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.before.data(), c.before.size()), static_cast<ssize_t>(c.before.size()));
      ASSERT_EQ(::fsync(fd), 0);
      ::close(fd);
      ScopedFd folder(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::fsync(folder.fd), 0);
    }
    {
      ScopedFd dir(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      ASSERT_EQ(::stat((at / "journal").c_str(), &st), 0);
      AtomicReplaceOptions unflushed;
      unflushed.sync = false;
      auto done =
          commit_in_place(dir.fd, "journal", InPlaceChange{identity_of(st), c.before.size(), 6000, c.after.size()},
                          new_end_of(std::string_view(c.after).substr(6000)), unflushed);
      ASSERT_TRUE(done && *done);
    }
    ASSERT_TRUE(disk.cut());
    ASSERT_TRUE(disk.unmount());
    ASSERT_EQ(disk.mount(), "");
    ASSERT_TRUE(fs::exists(at / in_place_record_name("journal"))) << "the power cut took the record of the change";
    ScopedFd dir(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    reset_process_state();
    (void)finish_in_place_change(dir.fd, "journal");
    const std::string left = read_file(at / "journal");
    if (c.may_be_taken_back && left == c.before) continue;
    EXPECT_EQ(left, c.after);
  }
}

}  // namespace
}  // namespace morvet
