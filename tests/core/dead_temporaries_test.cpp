// The temporaries this home's writers made: which names a folder's sweep takes, and what the start after a
// kill removes through the writers' notes, while every look-alike of another writer stays.
#include "core/dead_temporaries.hpp"
#include "core/sweep_seam.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>

#include <csignal>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/atomic_replace.hpp"
#include "core/file_io.hpp"
#include "core/home_areas.hpp"
#include "core/paths.hpp"
#include "core/scoped_fd.hpp"
#include "support/killed_writer.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using test::writer_inside_its_write;

// A pid that no process has: a child's, once it is reaped.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A child that waits for its end.
pid_t waiting_child() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  return child;
}

void end_child(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(DeadTemporaries, AFoldersSweepTakesThisHomesMarkedTemporariesOfDeadWritersOnly) {
  test::TempHome home;
  fs::create_directories(app_home_dir());
  const std::string mark = temporary_mark();
  const std::string other_mark = mark.substr(0, mark.size() - 1) + (mark.back() == '0' ? "1" : "0");
  const pid_t gone = gone_pid();
  const pid_t alive = waiting_child();
  struct Planted {
    std::string name;
    bool stays_marked;  // the sweep of any folder
    bool stays_older;   // the sweep of a folder only this application writes
  };
  const std::vector<Planted> planted = {
      {fmt::format(".t.tmp-{}-{}-5", mark, gone), false, false},             // its writer was killed
      {fmt::format(".t.tmp-{}-{}-7-2", mark, gone), false, false},           // a later try's name
      {fmt::format(".t.partial-{}-{}-5", mark, gone), false, false},         // another tag
      {fmt::format(".t.tmp-{}-{}-999999", mark, ::getpid()), false, false},  // this process's, written by no one
      {fmt::format(".t.tmp-{}-{}-4", mark, alive), false, false},            // written before that process began
      {fmt::format(".t.tmp-{}-{}-3", mark, alive), true, true},              // a writer still at work
      {fmt::format(".t.tmp-{}-{}-5", other_mark, gone), true, true},         // another home's or writer's
      {fmt::format(".t.tmp-{}-5", gone), true, false},                       // an older build's form
      {fmt::format(".t.tmp-{}-3", alive), true, true},
      {".t.tmp-987654321-1", true, false},
      {".t.tmp-x-1", true, true},
      {"t.tmp-1-1", true, true},
  };
  for (const auto forms : {TemporaryForms::Marked, TemporaryForms::MarkedAndOlder}) {
    test::TempDir d;
    for (const auto& p : planted) write_file(d.path() / p.name, "partial");
    fs::last_write_time(d.path() / fmt::format(".t.tmp-{}-{}-4", mark, alive),
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    ScopedFd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    (void)remove_dead_temporaries(dir.fd, forms);
    for (const auto& p : planted) {
      const bool stays = forms == TemporaryForms::Marked ? p.stays_marked : p.stays_older;
      EXPECT_EQ(fs::exists(d.path() / p.name), stays)
          << p.name << (forms == TemporaryForms::Marked ? "" : " (older too)");
    }
  }
  end_child(alive);
}

// The entries of `dir` whose names begin with `prefix`.
std::vector<std::string> entries_of(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DeadTemporaries, TheStartAfterAKillRemovesWhatTheKilledWriterMadeAndNoLookAlike) {
  test::TempHome home;
  const fs::path app = app_home_dir();
  const fs::path project = home.root() / "project";
  const fs::path zivo = home.home() / ".zivo";
  for (const auto& d : {app, project, zivo}) fs::create_directories(d);
  write_file(project / "notes.txt", "v0");
  const pid_t gone = gone_pid();
  // Other writers' files of the temporaries' old form, and an older build's in the home's own folder.
  const std::vector<std::pair<fs::path, bool>> planted = {
      {project / ".notes.txt.tmp-987654321-1", true},
      {project / fmt::format(".notes.txt.tmp-{}-1", gone), true},
      {zivo / fmt::format(".auth.json.tmp-{}-1", gone), true},
      {app / fmt::format(".secrets.json.tmp-{}-1", gone), false},
  };
  for (const auto& [p, stays] : planted) write_file(p, "theirs");

  // Saves of the file the look-alikes sit beside take none of them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(replace_file_atomically(project / "notes.txt", "v", ReplaceFileOptions{}));
  for (const auto& [p, stays] : planted) EXPECT_TRUE(fs::exists(p)) << p;

  // An export beside the user's file and a store in the home, each killed inside its write; and a
  // writer still at work on another file.
  const std::vector<fs::path> killed_targets = {project / "export.md", app / "settings.json"};
  for (const auto& target : killed_targets) end_child(writer_inside_its_write(target));
  struct Live {
    pid_t pid;
    ~Live() {
      if (pid > 0) end_child(pid);
    }
  } live{writer_inside_its_write(project / "draft.md")};
  ASSERT_EQ(entries_of(project, ".export.md.").size(), 1u);
  ASSERT_EQ(entries_of(app, ".settings.json.").size(), 1u);

  // The start: the killed writers' temporaries go, the live one's and every look-alike stay.
  EXPECT_EQ(clear_dead_temporaries_of_homes(), 3u);
  EXPECT_EQ(entries_of(project, ".export.md."), std::vector<std::string>{});
  EXPECT_EQ(entries_of(app, ".settings.json."), std::vector<std::string>{});
  EXPECT_EQ(entries_of(project, ".draft.md.").size(), 1u);
  for (const auto& [p, stays] : planted) EXPECT_EQ(fs::exists(p), stays) << p;
  (void)clear_dead_temporaries_of_homes();
  for (const auto& [p, stays] : planted) EXPECT_EQ(fs::exists(p), stays) << p << " (a second start)";
  EXPECT_EQ(test::read_file(project / "notes.txt"), "v");

  // Once its writer is gone, the next start takes the live one's too, and no note is left.
  end_child(std::exchange(live.pid, 0));
  EXPECT_EQ(clear_dead_temporaries_of_homes(), 1u);
  EXPECT_EQ(entries_of(project, ".draft.md."), std::vector<std::string>{});
  EXPECT_EQ(entries_of(app / "temporaries", ""), std::vector<std::string>{"mark"});

  // A killed writer's temporary goes at this process's first write of its file too.
  end_child(writer_inside_its_write(project / "late.md"));
  ASSERT_EQ(entries_of(project, ".late.md.").size(), 1u);
  ASSERT_TRUE(replace_file_atomically(project / "late.md", "late", ReplaceFileOptions{}));
  EXPECT_EQ(entries_of(project, ".late.md."), std::vector<std::string>{});
  for (const auto& [p, stays] : planted) EXPECT_EQ(fs::exists(p), stays) << p << " (a write beside)";
}

// A process's first write of a file takes beside it only what a dead writer's note proves its own: a
// user's file exchanged in at a killed writer's temporary name stays, with its bytes, and so does a marked
// name of a dead writer that no note tells of; a killed writer's temporary beside another file goes.
TEST(DeadTemporaries, AFirstWritesSweepRemovesOnlyWhatADeadWritersNoteProvesItsOwn) {
  test::TempHome home;
  fs::create_directories(app_home_dir());
  test::TempDir d;
  end_child(writer_inside_its_write(d.path() / "a.md"));
  const auto exchanged = entries_of(d.path(), ".a.md.");
  ASSERT_EQ(exchanged.size(), 1u);
  write_file(d.path() / "mine", "mine");
  ASSERT_EQ(
      ::renameat2(AT_FDCWD, (d.path() / "mine").c_str(), AT_FDCWD, (d.path() / exchanged[0]).c_str(), RENAME_EXCHANGE),
      0);
  const std::string unnoted = fmt::format(".b.md.tmp-{}-{}-5", temporary_mark(), gone_pid());
  write_file(d.path() / unnoted, "partial");
  end_child(writer_inside_its_write(d.path() / "c.md"));
  for (const char* name : {"a.md", "b.md", "c.md"})
    ASSERT_TRUE(replace_file_atomically(d.path() / name, "saved", ReplaceFileOptions{})) << name;
  EXPECT_EQ(test::read_file(d.path() / exchanged[0]), "mine");
  EXPECT_EQ(test::read_file(d.path() / unnoted), "partial");
  EXPECT_EQ(entries_of(d.path(), ".c.md."), std::vector<std::string>{});
}

// The start's removal of a noted temporary judges what it removes after moving it aside: a file renamed in
// at the noted name once the name was judged (a user's program at work in the folder) is put back and
// keeps its bytes; one whose name was taken again meanwhile is kept in the home, never overwritten, and
// put back by a later start. A genuine dead temporary beside them is still removed.
TEST(DeadTemporaries, AFileRenamedInAtTheNotedNameIsNeverRemoved) {
  struct Case {
    const char* what;
    bool swap;    // the user's file renamed in once the name was judged
    bool retake;  // and the name taken again once it was moved aside
  };
  for (const Case c :
       {Case{"a dead temporary"}, Case{"swapped in", true}, Case{"swapped in, name retaken", true, true}}) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    const fs::path app = app_home_dir(), project = home.root() / "project";
    for (const auto& d : {app, project}) fs::create_directories(d);
    end_child(writer_inside_its_write(project / "export.md"));
    const auto temps = entries_of(project, ".export.md.");
    ASSERT_EQ(temps.size(), 1u);
    const fs::path at = project / temps[0];
    write_file(project / "mine.md", "mine");
    set_sweep_seam_for_tests([&](SweepStep step, int, const std::string& name) {
      if (name != temps[0]) return;
      if (step == SweepStep::Judged && c.swap) fs::rename(project / "mine.md", at);
      if (step == SweepStep::Moved && c.retake) write_file(at, "later");
    });
    const size_t removed = clear_dead_temporaries_of_homes();
    set_sweep_seam_for_tests(nullptr);
    EXPECT_EQ(removed, c.swap ? 0u : 1u);
    if (!c.swap) {
      EXPECT_FALSE(fs::exists(at));
      EXPECT_EQ(entries_of(app / "temporaries", ""), std::vector<std::string>{"mark"});
      continue;
    }
    EXPECT_EQ(test::read_file(at), c.retake ? "later" : "mine");
    if (!c.retake) {
      EXPECT_EQ(entries_of(app / "temporaries", ""), std::vector<std::string>{"mark"});
      continue;
    }
    // Kept aside under its note's name while the name is taken; put back once it is free.
    const auto kept = entries_of(app / "temporaries", "");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(test::read_file(app / "temporaries" / kept[1]), "mine");
    EXPECT_EQ(clear_dead_temporaries_of_homes(), 0u);
    EXPECT_EQ(test::read_file(at), "later");
    EXPECT_EQ(entries_of(app / "temporaries", ""), kept);
    fs::remove(at);
    EXPECT_EQ(clear_dead_temporaries_of_homes(), 0u);
    EXPECT_EQ(test::read_file(at), "mine");
    EXPECT_EQ(entries_of(app / "temporaries", ""), std::vector<std::string>{"mark"});
  }
}

// A folder's sweep judges what it removes in the same way: a file renamed in at a dead writer's marked
// name once the name was judged stays, with its bytes; the dead temporary beside it goes.
TEST(DeadTemporaries, AFoldersSweepLeavesAFileRenamedInAtADeadTemporarysName) {
  test::TempHome home;
  fs::create_directories(app_home_dir());
  test::TempDir d;
  const pid_t gone = gone_pid();
  const std::string swapped = fmt::format(".t.tmp-{}-{}-5", temporary_mark(), gone);
  const std::string dead = fmt::format(".t.tmp-{}-{}-6", temporary_mark(), gone);
  for (const auto& n : {swapped, dead}) write_file(d.path() / n, "partial");
  write_file(d.path() / "mine", "mine");
  set_sweep_seam_for_tests([&](SweepStep step, int, const std::string& name) {
    if (step == SweepStep::Judged && name == swapped) fs::rename(d.path() / "mine", d.path() / swapped);
  });
  ScopedFd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(remove_dead_temporaries(dir.fd), 1u);
  set_sweep_seam_for_tests(nullptr);
  EXPECT_EQ(test::read_file(d.path() / swapped), "mine");
  EXPECT_FALSE(fs::exists(d.path() / dead));
  EXPECT_EQ(entries_of(app_home_dir() / "temporaries", ""), std::vector<std::string>{"mark"});
}

// The home's mark as the first write finds it: a mark of ours is the home's; a FIFO put at its name
// never holds the write (nothing would open it for writing) and is left as it is.
TEST(DeadTemporaries, TheHomesMarkIsReadOnlyFromAFileOfOurs) {
  struct Case {
    const char* name;
    bool fifo;
    bool kept_mark;
  };
  for (const Case c : {Case{"a mark of ours", false, true}, Case{"a FIFO at the mark's name", true, false}}) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    const fs::path mark = home.app_home() / "temporaries" / "mark";
    fs::create_directories(mark.parent_path());
    if (c.fifo) ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
    else write_file(mark, "m0123456789");
    const std::string got = temporary_mark();
    EXPECT_EQ(got == "m0123456789", c.kept_mark) << got;
    EXPECT_EQ(got.size(), 11u);
    struct stat st {};
    ASSERT_EQ(::lstat(mark.c_str(), &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode), c.fifo);
  }
}

}  // namespace
}  // namespace morvet
