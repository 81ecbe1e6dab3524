// The stores' half of a chat's delete: the deletes a kill cut, finished at the start from their notes, and
// nothing removed that no note names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/paths.hpp"
#include "stores/chat_delete.hpp"
#include "stores/message_journal.hpp"
#include "stores/session_writes.hpp"
#include "stores/sessions_index.hpp"
#include "support/path_swapper.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {
namespace fs = std::filesystem;

struct ChatDeleteStores : test::HomeTest {
  static fs::path sessions() { return app_home_dir() / "sessions"; }
  static fs::path folder(const std::string& sid) { return sessions() / sid; }
  static fs::path note(const std::string& sid) { return sessions() / ("." + sid + ".deleting"); }
  static bool indexed(const std::string& sid) {
    for (const auto& r : load_sessions_index())
      if (r.id == sid) return true;
    return false;
  }
  // The note a delete writes before the record goes (a file kept from one run to the next): the folder's
  // device, inode and birth time.
  static void plant_note(const std::string& sid) {
    struct statx st {};
    ASSERT_EQ(::statx(AT_FDCWD, folder(sid).c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st), 0);
    const bool born = st.stx_mask & STATX_BTIME;
    std::ofstream(note(sid)) << makedev(st.stx_dev_major, st.stx_dev_minor) << " " << st.stx_ino << " "
                             << (born ? st.stx_btime.tv_sec : 0) << " " << (born ? st.stx_btime.tv_nsec : 0) << "\n";
  }
  // A chat with 64 files in a subfolder whose delete a kill cut before its record went: its id.
  static std::string cut_chat_with_media() {
    auto meta = create_session_record(std::nullopt, std::string("cut"), false);
    EXPECT_TRUE(meta);
    if (!meta) return {};
    fs::create_directories(folder(meta->id) / "media");
    for (int i = 0; i < 64; ++i) test::write_file(folder(meta->id) / "media" / fmt::format("{}.png", i), "x");
    plant_note(meta->id);
    return meta->id;
  }
  // A user's folder in the home with a file below a subfolder of its own.
  static fs::path users_folder(const std::string& name) {
    const fs::path mine = app_home_dir() / name;
    fs::create_directories(mine / "deep");
    test::write_file(mine / "deep" / "keep.txt", "the user's");
    return mine;
  }
  static void forget_record(const std::string& sid) {
    ASSERT_TRUE(update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
      std::erase_if(records, [&](const SessionMeta& m) { return m.id == sid; });
      return true;
    }));
  }
};

// Where a run was cut, as the start finds it, and what the start leaves.
struct CutCase {
  const char* name;
  std::function<void(const std::string& sid)> leave;
  bool listed, folder_left, note_left;
};
const CutCase kCutCases[] = {
    {"cut before the record went", [](const std::string& sid) { ChatDeleteStores::plant_note(sid); }, false, false,
     false},
    {"cut inside the folder's removal",
     [](const std::string& sid) {
       ChatDeleteStores::plant_note(sid);
       ChatDeleteStores::forget_record(sid);
       fs::remove(ChatDeleteStores::folder(sid) / "messages.json");
     },
     false, false, false},
    {"the folder at the name is another one, made after the note",
     [](const std::string& sid) {
       ChatDeleteStores::plant_note(sid);
       fs::remove_all(ChatDeleteStores::folder(sid));
       fs::create_directories(ChatDeleteStores::folder(sid) / "media");
     },
     false, true, false},
    {"no note: a folder no record names", [](const std::string& sid) { ChatDeleteStores::forget_record(sid); }, false,
     true, false},
    {"a file of that name that is no note of ours",
     [](const std::string& sid) { std::ofstream(ChatDeleteStores::note(sid)) << "not a note"; }, true, true, true},
    // Nothing writes to it: a start that opened it to read would wait for ever.
    {"a FIFO at the note's name",
     [](const std::string& sid) { ASSERT_EQ(::mkfifo(ChatDeleteStores::note(sid).c_str(), 0600), 0); }, true, true,
     true},
};

TEST_F(ChatDeleteStores, TheStartFinishesWhatANoteNamesAndRemovesNothingElse) {
  for (const auto& c : kCutCases) {
    SCOPED_TRACE(c.name);
    auto meta = create_session_record(std::nullopt, std::string("cut"), false);
    ASSERT_TRUE(meta);
    fs::create_directories(folder(meta->id) / "media");
    std::ofstream(folder(meta->id) / "media" / "a.png") << "x";
    c.leave(meta->id);
    (void)finish_noted_chat_deletes();
    EXPECT_EQ(indexed(meta->id), c.listed);
    EXPECT_EQ(fs::exists(folder(meta->id)), c.folder_left);
    EXPECT_EQ(fs::exists(note(meta->id)), c.note_left);
  }
}

// The index cannot be written at the start: the chat stays whole and writable, and its note waits for a
// later start, which finishes the delete.
TEST_F(ChatDeleteStores, ACutDeleteWhoseIndexCannotBeWrittenWaitsForALaterStart) {
  auto meta = create_session_record(std::nullopt, std::string("cut"), false);
  ASSERT_TRUE(meta);
  plant_note(meta->id);
  const fs::path lock = app_home_dir() / "sessions_index.json.lock";
  fs::create_directories(lock);  // no lock can be taken: the index cannot be written
  EXPECT_EQ(finish_noted_chat_deletes(), 0u);
  fs::remove(lock);
  EXPECT_TRUE(indexed(meta->id));
  EXPECT_TRUE(fs::exists(folder(meta->id) / "messages.json"));
  EXPECT_TRUE(fs::exists(note(meta->id)));
  EXPECT_TRUE(save_messages(meta->id, {}));
  EXPECT_EQ(finish_noted_chat_deletes(), 1u);
  EXPECT_FALSE(indexed(meta->id));
  EXPECT_FALSE(fs::exists(folder(meta->id)));
}

// A delete that runs to its end leaves no note, and neither does one the index refuses, which keeps the chat.
TEST_F(ChatDeleteStores, ADeleteLeavesNoNoteWhetherItWentThroughOrNot) {
  auto gone = create_session_record(std::nullopt, std::string("gone"), false);
  auto kept = create_session_record(std::nullopt, std::string("kept"), false);
  ASSERT_TRUE(gone && kept);
  ASSERT_TRUE(delete_chat_stores(gone->id, std::chrono::milliseconds(100)));
  EXPECT_FALSE(fs::exists(folder(gone->id)));
  EXPECT_FALSE(fs::exists(note(gone->id)));
  const fs::path lock = app_home_dir() / "sessions_index.json.lock";
  fs::create_directories(lock);
  EXPECT_FALSE(delete_chat_stores(kept->id, std::chrono::milliseconds(100)));
  fs::remove(lock);
  EXPECT_FALSE(fs::exists(note(kept->id)));
  EXPECT_TRUE(fs::exists(folder(kept->id) / "messages.json"));
  EXPECT_EQ(finish_noted_chat_deletes(), 0u);
  EXPECT_TRUE(indexed(kept->id));
}

// Another program exchanging a user's folder with a cut delete's chat folder again and again while the
// start finishes the delete: none of the user's files goes, in any of the starts (the chat's own folder
// goes in those where the start found it at its name). The starts go on past the eighth until one had an
// exchange while it ran (a busy machine may give the swapping thread no time in some); with none in 64,
// the race never ran and the test says so instead of passing.
TEST_F(ChatDeleteStores, AFolderExchangedInAtTheChatsNameWhileTheStartFinishesLosesNothing) {
  constexpr int kAtLeast = 8, kAtMost = 64;
  int lost = 0, raced = 0, round = 0;
  for (; round < kAtMost && (round < kAtLeast || raced == 0); ++round) {
    const std::string sid = cut_chat_with_media();
    ASSERT_FALSE(sid.empty());
    const fs::path mine = users_folder(fmt::format("mine-{}", round));
    {
      test::PathSwapper swapper(folder(sid), mine);
      ASSERT_TRUE(swapper.wait_for_first_exchange()) << "the two folders were never exchanged";
      raced += swapper.exchanged_during([] { (void)finish_noted_chat_deletes(); }) ? 1 : 0;
    }
    bool kept = false;
    for (const fs::path& p : {mine, folder(sid)}) kept = kept || fs::exists(p / "deep" / "keep.txt");
    lost += kept ? 0 : 1;
  }
  EXPECT_EQ(lost, 0) << "of " << round << " starts, " << raced << " with an exchange while they ran";
  if (raced == 0 && lost == 0)
    GTEST_SKIP() << "no exchange took place while any of " << round
                 << " starts ran: the machine gave the swapping thread no time then";
}

// What another program exchanges a cut delete's chat's subfolder with while the start finishes the delete:
// a link to a user's folder, or the user's folder itself.
struct ExchangedSubfolder {
  const char* name;
  bool link;
};
const ExchangedSubfolder kExchangedSubfolders[] = {{"a link to a user's folder", true}, {"a user's folder", false}};

// The subfolder exchanged again and again while the start finishes the delete: none of the user's files
// goes, in any of the starts (before, the user's folder went in about one start of ten). As above, the starts
// go on until one had an exchange while it ran.
TEST_F(ChatDeleteStores, ASubfolderExchangedWhileTheStartFinishesLosesNoUsersFile) {
  for (const auto& c : kExchangedSubfolders) {
    SCOPED_TRACE(c.name);
    constexpr int kAtLeast = 24, kAtMost = 64;
    int lost = 0, raced = 0, round = 0;
    for (; round < kAtMost && (round < kAtLeast || raced == 0); ++round) {
      // The user's folder is older than the chat.
      const fs::path mine = users_folder(fmt::format("mine-{}-{}", c.link ? "link" : "folder", round));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::string sid = cut_chat_with_media();
      ASSERT_FALSE(sid.empty());
      const fs::path link = app_home_dir() / fmt::format("link-{}", round);
      if (c.link) fs::create_directory_symlink(mine, link);
      {
        test::PathSwapper swapper(folder(sid) / "media", c.link ? link : mine);
        ASSERT_TRUE(swapper.wait_for_first_exchange()) << "the two names were never exchanged";
        raced += swapper.exchanged_during([] { (void)finish_noted_chat_deletes(); }) ? 1 : 0;
      }
      bool kept = false;
      for (const fs::path& p : {mine, folder(sid) / "media", link})
        kept = kept || fs::exists(fs::path(p) / "deep" / "keep.txt");
      lost += kept ? 0 : 1;
    }
    EXPECT_EQ(lost, 0) << "of " << round << " starts, " << raced << " with an exchange while they ran";
    if (raced == 0 && lost == 0) ADD_FAILURE() << "no exchange took place while any of " << round << " starts ran";
  }
}

}  // namespace
}  // namespace morvet
