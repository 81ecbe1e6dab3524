// The one rule of both homes: the application home's shown folders, and the private files of both.
#include <gtest/gtest.h>

#include "core/home_areas.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/scoped_fd.hpp"
#include "support/secret_files.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

TEST(HomeAreas, OnlyTheShownFoldersOfTheAppHomeAreReadable) {
  const std::vector<std::pair<const char*, bool>> app_home = {
      {"", true},
      {".", true},
      {"settings.json", true},
      {"logs/app.log", true},
      {"cache/Cookies", true},
      {"cache/editors-list.json", true},
      {"x-evidence/evidence.db", true},
      {"workspacesX/a.png", true},
      {"agent-home-official/auth.json", true},
      {"workspaces/general/a.png", false},
      // Inside the shown folders a name makes no secret: these are the user's own files.
      {"workspaces/general/auth.json", false},
      {"workspaces/general/db-credentials.txt", false},
      {"workspaces/general/app.secrets.json", false},
      {"workspaces/general/w.lock", false},
      {"workspaces/general/Cargo.lock", false},
      {"workspaces/general/docs/credentials-howto.md", false},
      {"attachments/team-secrets.json", false},
      {"attachments/paste/a.png", false},
      {"wallpapers/library/w.jpg", false},
      {"x-evidence/packs/pack-1.md", false},
      {"cache/image-thumbs/t.jpg", false},
      {"agent-home", false},
      {"agent-home/sessions/s/img.png", false},
      {"agent-home/config.toml", true},
      {"agent-home/.morvet.json", true},
      {"agent-home/mcp_credentials.json", true},
      {"agent-home/skills/s/config.toml", false},
      {"agent-home/sessions/s/auth.json", false},
  };
  for (const auto& [rel, secret] : app_home) EXPECT_EQ(app_home_private(rel), secret) << rel;

  // The CLI's own files by place; a file of the same name deeper down is the agent's work.
  const std::vector<std::pair<const char*, bool>> cli_home = {
      {"auth.json", true},
      {"./auth.json", true},
      {".morvet.json", true},
      {"config.toml", true},
      {"mcp_credentials.json", true},
      {"sub/auth.json", false},
      {"credentials.json", false},
      {"leader.sock", false},
      {"sessions/s/a.png", false},
      {"skills/s/config.toml", false},
      {"memory/notes.md", false},
  };
  for (const auto& [rel, secret] : cli_home) EXPECT_EQ(cli_home_private(rel), secret) << rel;
}

struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Whether `known` holds the file at `p`, opened as a reader opens it.
bool holds_file(const PrivateFiles& known, const std::filesystem::path& p) {
  ScopedFd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  EXPECT_TRUE(fd.fd >= 0 && ::fstat(fd.fd, &st) == 0) << p;
  return known.holds(fd.fd, st);
}

// Every secret file any subsystem writes is known by its identity: a hard link to it anywhere is held,
// whatever its name; a copy of its bytes, or a genuine file named like a secret, is not.
TEST(HomeAreas, PrivateFilesAreKnownByIdentity) {
  test::TempDir dir;
  const auto app = dir.path() / "app";
  const auto zivo = dir.path() / "zivo";
  const auto shown = app / "workspaces" / "general";
  std::vector<std::filesystem::path> secrets;
  for (const auto& row : test::app_home_secret_files()) secrets.push_back(app / row.path);
  for (const char* f : {"auth.json", ".morvet.json", "config.toml", "mcp_credentials.json"})
    secrets.push_back(zivo / f);
  for (const auto& p : secrets) test::write_file(p, "secret");
  test::write_file(shown / "Cargo.lock", "genuine");
  test::write_file(app / "attachments" / "team-secrets.json", "genuine");
  const PrivateFiles known = PrivateFiles::of(app, {zivo});
  EXPECT_EQ(known.size(), secrets.size());
  int n = 0;
  for (const auto& p : secrets) {
    const auto link = shown / ("innocent-" + std::to_string(n++) + ".png");
    std::filesystem::create_hard_link(p, link);
    EXPECT_TRUE(holds_file(known, link)) << p;
    EXPECT_TRUE(holds_file(known, p)) << p;
    const auto copy = shown / ("copy-" + std::to_string(n) + ".txt");
    std::filesystem::copy_file(p, copy);
    EXPECT_FALSE(holds_file(known, copy)) << p;
  }
  EXPECT_FALSE(holds_file(known, shown / "Cargo.lock"));
  EXPECT_FALSE(holds_file(known, app / "attachments" / "team-secrets.json"));
  // A secret place that is itself a link makes its target private.
  test::write_file(dir.path() / "dotfiles" / "config.toml", "k");
  std::filesystem::create_directories(dir.path() / "other");
  std::filesystem::create_symlink(dir.path() / "dotfiles" / "config.toml", dir.path() / "other" / "config.toml");
  EXPECT_TRUE(holds_file(PrivateFiles::of(app, {dir.path() / "other"}), dir.path() / "dotfiles" / "config.toml"));
}

// A file of many names outside the home's private part is judged without a look through the home each
// time: the home is looked through again only for a file changed since the last look, so a private file
// linked, or a file made in the private part and linked, after a look is still found.
TEST(HomeAreas, FilesOfManyNamesAreJudgedWithoutALookPerFileAndLateLinksAreFound) {
  test::TempDir dir;
  const auto app = dir.path() / "app";
  const auto project = dir.path() / "proj";
  for (int i = 0; i < 50; ++i) test::write_file(app / "sessions" / ("s-" + std::to_string(i)) / "messages.json", "[]");
  test::write_file(project / "a.txt", "shared");
  std::filesystem::create_hard_link(project / "a.txt", project / "b.txt");
  const PrivateFiles known = PrivateFiles::of(app, {});
  // Files changed within the clock's tick of a look are looked for again, until the clock moves on.
  for (uint64_t before = ~0ull; before != private_part_walks();) {
    before = private_part_walks();
    EXPECT_FALSE(holds_file(known, project / "a.txt"));
  }
  const uint64_t walks = private_part_walks();
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(holds_file(PrivateFiles::of(app, {}), project / "b.txt"));
  }
  EXPECT_EQ(private_part_walks(), walks);
  struct Late {
    const char* what;
    std::function<std::filesystem::path()> make;  // the other name, outside the private part
  };
  const Late late[] = {
      {"a chat's journal linked after the look",
       [&] {
         const auto link = project / "journal.md";
         std::filesystem::create_hard_link(app / "sessions" / "s-7" / "messages.json", link);
         return link;
       }},
      {"a journal made after the look, then linked",
       [&] {
         test::write_file(app / "sessions" / "s-new" / "messages.json", "[]");
         const auto link = project / "new.md";
         std::filesystem::create_hard_link(app / "sessions" / "s-new" / "messages.json", link);
         return link;
       }},
  };
  for (const auto& l : late) EXPECT_TRUE(holds_file(PrivateFiles::of(app, {}), l.make())) << l.what;
  EXPECT_FALSE(holds_file(PrivateFiles::of(app, {}), project / "a.txt"));
}

// A private file's old inode that a replace left under the user's other name stays private, read from
// the home's note: across the processes that read it, and after the note is written again.
TEST(HomeAreas, AReplacedPrivateFilesOtherNamesStayPrivate) {
  test::TempHome home;
  const auto app = app_home_dir();
  test::write_file(app / "secrets.json", "old");
  std::filesystem::create_directories(home.root() / "backup");
  std::filesystem::create_hard_link(app / "secrets.json", home.root() / "backup" / "secrets.json");
  const struct stat old = stat_of(app / "secrets.json");
  ASSERT_TRUE(replace_file_atomically(app / "secrets.json", "new", ReplaceFileOptions{}));
  EXPECT_EQ(test::read_file(home.root() / "backup" / "secrets.json"), "old");
  const struct stat kept = stat_of(home.root() / "backup" / "secrets.json");
  EXPECT_EQ(kept.st_ino, old.st_ino);
  EXPECT_TRUE(holds_file(PrivateFiles::of(app, {}), home.root() / "backup" / "secrets.json"));
  EXPECT_TRUE(holds_file(PrivateFiles::of(app, {}), app / "secrets.json"));
  // A file of the user's that was never private is not.
  test::write_file(home.root() / "backup" / "notes.txt", "mine");
  EXPECT_FALSE(holds_file(PrivateFiles::of(app, {}), home.root() / "backup" / "notes.txt"));
}

// The note keeps every old copy that may still live, however many rewrites came after it; it forgets
// one only when its number is found holding a new file, or a later replace takes that number.
TEST(HomeAreas, ANotedCopyIsForgottenOnlyWhenItsNumberHoldsANewFile) {
  std::vector<ReplacedCopy> noted;
  for (uint64_t i = 1; i <= 4200; ++i) {
    auto next =
        copies_with(std::move(noted), ReplacedCopy{7, i, 1000 + static_cast<int64_t>(i)}, {}, kReplacedCopiesCap);
    ASSERT_TRUE(next) << i;
    noted = std::move(*next);
  }
  EXPECT_EQ(noted.size(), 4200u);
  EXPECT_TRUE(std::binary_search(noted.begin(), noted.end(), ReplacedCopy{7, 1, 1001}));

  const std::vector<ReplacedCopy> three = {{7, 1, 10}, {7, 2, 20}, {7, 3, 30}};
  struct Case {
    const char* what;
    ReplacedCopy replaced;
    std::vector<ReplacedCopy> gone;
    size_t cap;
    std::optional<std::vector<ReplacedCopy>> after;  // nothing: the note refuses
  };
  const Case cases[] = {
      {"one more", {7, 4, 40}, {}, 10, std::vector<ReplacedCopy>{{7, 1, 10}, {7, 2, 20}, {7, 3, 30}, {7, 4, 40}}},
      {"a copy found gone",
       {7, 4, 40},
       {{7, 1, 10}},
       10,
       std::vector<ReplacedCopy>{{7, 2, 20}, {7, 3, 30}, {7, 4, 40}}},
      {"a noted number replaced again",
       {7, 2, 25},
       {},
       10,
       std::vector<ReplacedCopy>{{7, 1, 10}, {7, 2, 25}, {7, 3, 30}}},
      {"full: nothing forgotten", {7, 4, 40}, {}, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = copies_with(three, c.replaced, c.gone, c.cap);
    ASSERT_EQ(got.has_value(), c.after.has_value()) << c.what;
    if (got) EXPECT_EQ(*got, *c.after) << c.what;
    else EXPECT_EQ(got.error(), ENOSPC) << c.what;
  }
}

// The home's note, written as an older build wrote it or as this one does.
void write_note(const std::filesystem::path& app, const Json& entries) {
  std::filesystem::remove(app / kReplacedPrivateFiles);
  test::write_file(app / kReplacedPrivateFiles, entries.dump());
}

Json id_entry(const struct stat& st) {
  return Json::array({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

// After thousands of rewrites each with a fresh link, the first link, holding the first key, is refused
// still; so is a file on a number noted without a birth time, whatever its modification time: nothing
// tells it from the old copy.
TEST(HomeAreas, AfterThousandsOfRewritesTheFirstLinkIsStillRefused) {
  test::TempHome home;
  const auto app = app_home_dir();
  std::filesystem::create_directories(home.root() / "backup");
  test::write_file(app / "secrets.json", "key-1");
  std::filesystem::create_hard_link(app / "secrets.json", home.root() / "backup" / "first");
  // The note as 4,200 earlier rewrites left it, the first link's copy noted first.
  Json entries = Json::array({id_entry(stat_of(home.root() / "backup" / "first"))});
  for (uint64_t i = 1; i < 4200; ++i)
    entries.push_back(Json::array({static_cast<uint64_t>(stat_of(app).st_dev), uint64_t{4000000000} + i}));
  write_note(app, entries);
  ASSERT_TRUE(replace_file_atomically(app / "secrets.json", "key-2", ReplaceFileOptions{}));
  std::filesystem::create_hard_link(app / "secrets.json", home.root() / "backup" / "second");
  ASSERT_TRUE(replace_file_atomically(app / "secrets.json", "key-3", ReplaceFileOptions{}));
  EXPECT_EQ(test::read_file(home.root() / "backup" / "first"), "key-1");
  EXPECT_TRUE(holds_file(PrivateFiles::of(app, {}), home.root() / "backup" / "first"));
  EXPECT_TRUE(holds_file(PrivateFiles::of(app, {}), home.root() / "backup" / "second"));

  // A user's file under a number noted without a birth time: held, whether it carries the noted
  // modification time or another.
  test::write_file(home.root() / "mine.txt", "mine");
  const struct stat mine = stat_of(home.root() / "mine.txt");
  const int64_t mtime = static_cast<int64_t>(mine.st_mtim.tv_sec) * 1000000000 + mine.st_mtim.tv_nsec;
  for (const auto& [noted_mtime, held] : std::vector<std::pair<int64_t, bool>>{{mtime, true}, {mtime - 5, true}}) {
    write_note(app, Json::array({Json::array(
                        {static_cast<uint64_t>(mine.st_dev), static_cast<uint64_t>(mine.st_ino), noted_mtime})}));
    EXPECT_EQ(holds_file(PrivateFiles::of(app, {}), home.root() / "mine.txt"), held) << noted_mtime - mtime;
  }
}

// A user's hard link to the home's secrets.json, which a rewrite then replaced: the link keeps the old key.
std::filesystem::path old_link_of_replaced_secret(const test::TempHome& home) {
  const auto app = app_home_dir();
  const auto link = home.root() / "backup" / "secrets.json";
  test::write_file(app / "secrets.json", "key-1");
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_hard_link(app / "secrets.json", link);
  EXPECT_TRUE(replace_file_atomically(app / "secrets.json", "key-2", ReplaceFileOptions{}));
  return link;
}

// The file at `p` as the note keeps a copy.
ReplacedCopy copy_at(const std::filesystem::path& p) {
  ScopedFd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  EXPECT_TRUE(fd.fd >= 0 && ::fstat(fd.fd, &st) == 0) << p;
  return replaced_copy_of_open(fd.fd, st);
}

// An old copy is told from a new file on its number by its birth time where the file system keeps one:
// a touch or an appended byte leaves the old link refused, and a file born at another time on a noted
// number is served. Without a birth time on either side nothing tells them apart: the copy is refused.
TEST(HomeAreas, ATouchedOrAppendedOldLinkStaysRefusedWhileANewFileOnItsNumberIsServed) {
  struct Case {
    const char* what;
    ReplacedCopy noted, now;
    bool same;
  };
  const Case cases[] = {
      {"touched, born the same", {7, 1, 10, 5}, {7, 1, 11, 5}, true},
      {"born again, the same modification time", {7, 1, 10, 5}, {7, 1, 10, 6}, false},
      {"another number", {7, 1, 10, 5}, {7, 2, 10, 5}, false},
      {"no birth time noted, the same modification time", {7, 1, 10, -1}, {7, 1, 10, 6}, true},
      {"no birth time noted, touched", {7, 1, 10, -1}, {7, 1, 11, 6}, true},
      {"no birth time now, touched", {7, 1, 10, 5}, {7, 1, 11, -1}, true},
      {"no birth time either side, touched", {7, 1, 10, -1}, {7, 1, 11, -1}, true},
      {"no birth time either side, another number", {7, 1, 10, -1}, {7, 2, 10, -1}, false},
      {"the identity alone noted", {7, 1, -1, -1}, {7, 1, 11, 6}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_replaced_copy(c.noted, c.now), c.same) << c.what;

  test::TempHome home;
  const auto app = app_home_dir();
  const auto link = old_link_of_replaced_secret(home);
  if (copy_at(link).btime_ns < 0) GTEST_SKIP() << "the file system keeps no birth times";
  const struct timespec later[2] = {{0, UTIME_OMIT}, {stat_of(link).st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), later, 0), 0);
  EXPECT_TRUE(holds_file(PrivateFiles::of(app, {}), link)) << "touched";
  std::ofstream(link, std::ios::app) << "x";
  EXPECT_TRUE(holds_file(PrivateFiles::of(app, {}), link)) << "a byte appended";

  // A new file on a noted number: its birth time is not the noted one.
  test::write_file(home.root() / "mine.txt", "mine");
  const ReplacedCopy mine = copy_at(home.root() / "mine.txt");
  for (const auto& [noted_btime, held] :
       std::vector<std::pair<int64_t, bool>>{{mine.btime_ns, true}, {mine.btime_ns - 1, false}}) {
    write_note(app, Json::array({Json::array({mine.id.dev, mine.id.ino}),
                                 Json{{"times", Json::array({Json::array({mine.mtime_ns, noted_btime})})}}}));
    EXPECT_EQ(holds_file(PrivateFiles::of(app, {}), home.root() / "mine.txt"), held) << noted_btime - mine.btime_ns;
  }
}

// An entry the build before noted without a birth time, of an old link whose inode still carries the noted
// modification time: the first look takes the inode's birth time, which the note keeps from its next
// write on, so a touch after it leaves the link refused and told by that time. An entry whose inode
// carries another time takes none.
TEST(HomeAreas, AnOldEntryStillCarryingItsTimeTakesTheBirthTimeAtTheFirstLook) {
  test::TempHome home;
  const auto app = app_home_dir();
  const auto link = old_link_of_replaced_secret(home);
  const ReplacedCopy old = copy_at(link);
  if (old.btime_ns < 0) GTEST_SKIP() << "the file system keeps no birth times";
  test::write_file(home.root() / "other.txt", "other");
  const ReplacedCopy other = copy_at(home.root() / "other.txt");
  write_note(app, Json::array({Json::array({old.id.dev, old.id.ino, old.mtime_ns}),
                               Json::array({other.id.dev, other.id.ino, other.mtime_ns - 5})}));
  EXPECT_TRUE(holds_file(PrivateFiles::of(app, {}), link));
  EXPECT_TRUE(holds_file(PrivateFiles::of(app, {}), home.root() / "other.txt"));
  // The note's next write: another rewrite of the secret, with a link of its own.
  std::filesystem::create_hard_link(app / "secrets.json", home.root() / "backup" / "second");
  ASSERT_TRUE(replace_file_atomically(app / "secrets.json", "key-3", ReplaceFileOptions{}));
  const auto noted = parse_replaced_note(test::read_file(app / kReplacedPrivateFiles));
  EXPECT_NE(std::find(noted.begin(), noted.end(), old), noted.end()) << "the old link's birth time is not noted";
  EXPECT_NE(std::find(noted.begin(), noted.end(), ReplacedCopy{other.id, other.mtime_ns - 5, -1}), noted.end());
  const struct timespec later[2] = {{0, UTIME_OMIT}, {stat_of(link).st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), later, 0), 0);
  EXPECT_TRUE(holds_file(PrivateFiles::of(app, {}), link)) << "touched";
}

// The identities an older build keeps of the note, by its own rule: a [dev, ino] pair each, every other
// element passed over.
std::set<std::pair<uint64_t, uint64_t>> ids_the_build_before_keeps(const std::string& text) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_array() && e.size() == 2 && e[0].is_number_unsigned() && e[1].is_number_unsigned())
      out.emplace(e[0].get<uint64_t>(), e[1].get<uint64_t>());
  }
  return out;
}

// What this build writes the build before still reads as the copies it refuses; and this build reads
// each shape a build wrote: the pairs of the build before, the [dev, ino, mtime_ns] entries of the one
// after it, and its own.
TEST(HomeAreas, TheNoteThisBuildWritesKeepsTheShapeTheBuildBeforeReads) {
  test::TempHome home;
  const auto app = app_home_dir();
  const auto link = old_link_of_replaced_secret(home);
  const ReplacedCopy old = copy_at(link);
  const std::string written = test::read_file(app / kReplacedPrivateFiles);
  EXPECT_EQ(ids_the_build_before_keeps(written), (std::set<std::pair<uint64_t, uint64_t>>{{old.id.dev, old.id.ino}}));
  EXPECT_EQ(parse_replaced_note(written), std::vector<ReplacedCopy>{old});

  const std::vector<ReplacedCopy> copies = {{7, 1, 10, 5}, {7, 2, 20, -1}, {8, 1, -1, -1}};
  struct Shape {
    const char* what;
    std::string text;
    std::vector<ReplacedCopy> read;
  };
  const Shape shapes[] = {
      {"the build before", "[[7,1],[7,2]]", {{7, 1, -1, -1}, {7, 2, -1, -1}}},
      {"the build after it", "[[7,1,10],[7,2,20]]", {{7, 1, 10, -1}, {7, 2, 20, -1}}},
      {"this build", replaced_note_text(copies), copies},
      {"this build's, rewritten by the build before",
       "[[8,1],[7,2],[7,1]]",
       {{7, 1, -1, -1}, {7, 2, -1, -1}, {8, 1, -1, -1}}},
      {"times that are not the pairs'", R"([[7,1],[7,2],{"times":[[10,5]]}])", {{7, 1, -1, -1}, {7, 2, -1, -1}}},
      {"not a note", R"({"times":[[10,5]]})", {}},
  };
  for (const auto& s : shapes) EXPECT_EQ(parse_replaced_note(s.text), s.read) << s.what;
  EXPECT_EQ(ids_the_build_before_keeps(replaced_note_text(copies)),
            (std::set<std::pair<uint64_t, uint64_t>>{{7, 1}, {7, 2}, {8, 1}}));
}

}  // namespace
}  // namespace morvet
