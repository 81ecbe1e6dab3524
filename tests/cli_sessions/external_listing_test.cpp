// Listing and detecting other clients' transcripts under a fixture HOME.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "cli_sessions/external_listing.hpp"
#include "core/text_util.hpp"
#include "support/fifo_swap.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using K = ExternalSessionKind;

// Lists other clients' transcripts from a fixture home and checks which files count, in what
// order, and under which working directory. The helpers write files at the places where Codex and
// Claude Code keep theirs, with set modification times, because the listing puts the newest first.
// These two lines are the smallest transcripts holding one user turn, without which a file is not
// listed.
const std::string kClaudeUser = R"({"type":"user","message":{"role":"user","content":"hello"}})";
const std::string kCodexUser = R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})";

class ExternalListingTest : public HomeTest {
 protected:
  fs::path home() { return home_.home(); }
  // The time is 1000 hours ago plus mtime_s seconds, so a larger number means a newer file and all
  // of them lie in the past. Setting it explicitly keeps the order independent of how fast the
  // files are written.
  fs::path put(const fs::path& p, const std::string& text, int mtime_s) {
    write_file(p, text);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1000) + std::chrono::seconds(mtime_s));
    return p;
  }
  fs::path codex(const std::string& rel, const std::string& text, int mtime_s) {
    return put(home() / ".codex" / "sessions" / rel, text, mtime_s);
  }
  fs::path claude(const std::string& rel, const std::string& text, int mtime_s) {
    return put(home() / ".claude" / "projects" / rel, text, mtime_s);
  }
  static std::vector<std::string> ids(const std::vector<ExternalSessionSummary>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.id);
    return out;
  }
};

TEST(ExternalCwdKey, Normalize) {
  // Letter case, the kind of slash and a trailing slash do not matter for comparing folders. The
  // root alone therefore becomes empty, while a leading space is kept as part of the name.
  EXPECT_EQ(normalize_cwd_key("/Users/Dev/App/"), normalize_cwd_key("/users/dev/app"));
  EXPECT_EQ(normalize_cwd_key("C:\\Work\\App"), normalize_cwd_key("C:/work/app"));
  EXPECT_EQ(normalize_cwd_key("/"), "");
  EXPECT_EQ(normalize_cwd_key(" /a"), " /a");
}

TEST_F(ExternalListingTest, CodexWalkOrderAndLimit) {
  codex("2026/01/02/deep/a.jsonl", kCodexUser, 10);
  codex("b.jsonl", kCodexUser, 30);
  codex("session.JSONL", kCodexUser, 50);
  codex("2026/c.jsonl", R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":"x"}})",
        40);
  auto all = list_external_sessions(std::nullopt, 10, std::nullopt);
  // The upper-case extension and the file without a user turn have the newest times, 50 and 40, so
  // either would lead the list if it were accepted.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(all[0].userTurns, 1u);
  // A limit of 0 is raised to 1.
  EXPECT_EQ(list_external_sessions(std::nullopt, 0, std::nullopt).size(), 1u);
}

TEST_F(ExternalListingTest, EqualTimesKeepDiscoveryOrderAcrossClients) {
  codex("x.jsonl", kCodexUser, 5);
  claude("-p/y.jsonl", kClaudeUser, 5);
  auto all = list_external_sessions(std::nullopt, 10, std::nullopt);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"y", "x"}));  // claude_code is visited before codex
  // The limit cuts the list after sorting, so the tie is settled the same way as in the full list.
  EXPECT_EQ(ids(list_external_sessions(std::nullopt, 1, std::nullopt)), (std::vector<std::string>{"y"}));
}

TEST_F(ExternalListingTest, KindsSelection) {
  codex("x.jsonl", kCodexUser, 5);
  claude("-p/y.jsonl", kClaudeUser, 6);
  // An empty selection means no client, unlike nullopt, which means all of them. A client named
  // twice is listed once.
  EXPECT_TRUE(list_external_sessions(std::nullopt, 10, std::vector<K>{}).empty());
  EXPECT_EQ(ids(list_external_sessions(std::nullopt, 10, std::vector<K>{K::Codex, K::Codex})),
            (std::vector<std::string>{"x"}));
}

TEST_F(ExternalListingTest, ClaudeCwdFromLinesOrFolderName) {
  fs::create_directories(home() / "w" / "my-app");
  std::string folder = path_text(home() / "w" / "my-app");
  // Claude Code's folder name is the path with each slash turned into a dash. The dash in "my-app"
  // then looks like a slash too, and only the real folder on disk can tell them apart.
  for (char& c : folder) c = c == '/' ? '-' : c;
  // A cwd inside the transcript wins over the folder name, so this file is found under
  // /Users/Dev/App and is absent from the search by folder.
  claude(folder + "/with.jsonl", "{\"cwd\":\"/Users/Dev/App\"}\n" + kClaudeUser, 3);
  claude(folder + "/without.jsonl", kClaudeUser, 2);
  auto by_line = list_external_sessions(std::string("/users/dev/app/"), 10, std::nullopt);
  EXPECT_EQ(ids(by_line), (std::vector<std::string>{"with"}));
  auto by_folder = list_external_sessions(path_text(home() / "w" / "my-app"), 10, std::nullopt);
  EXPECT_EQ(ids(by_folder), (std::vector<std::string>{"without"}));
}

TEST_F(ExternalListingTest, ClaudeUserTurnsBeyondHeadAreNotListed) {
  std::string big;
  const std::string filler = R"({"type":"assistant","message":{"content":")" + std::string(1000, 'a') + "\"}}\n";
  while (big.size() < 1024 * 1024) big += filler;
  // The only user turn comes after more than a mebibyte of assistant lines. The part that is read
  // has no user turn, so the file is left out.
  claude("-p/late.jsonl", big + kClaudeUser + "\n", 1);
  EXPECT_TRUE(list_external_sessions(std::nullopt, 10, std::nullopt).empty());
}

// The head ends on the last whole line within its bound: a user turn whose line ends on the head's last
// byte is read, one whose line ends a byte later is cut away.
TEST_F(ExternalListingTest, HeadEndsOnItsLastWholeLine) {
  for (const auto& [turn_end, listed] : {std::pair{kTranscriptHeadBytes, true}, {kTranscriptHeadBytes + 1, false}}) {
    const std::string start = R"({"type":"assistant","message":{"content":")";
    const std::string end = "\"}}\n";
    // The padding makes the first line, the user line and its line break end exactly at turn_end:
    // the pad is turn_end less the lengths of all the other parts.
    const size_t pad = turn_end - kClaudeUser.size() - 1 - start.size() - end.size();
    // One more line follows, so in both cases the file is longer than the head and really gets
    // cut.
    const std::string after = R"({"type":"assistant","message":{"content":"b"}})";
    claude("-p/edge.jsonl", start + std::string(pad, 'a') + end + kClaudeUser + "\n" + after + "\n", 1);
    EXPECT_EQ(ids(list_external_sessions(std::nullopt, 10, std::nullopt)),
              listed ? std::vector<std::string>{"edge"} : std::vector<std::string>{})
        << turn_end;
  }
}

// A FIFO exchanged in and out at a transcript while the transcripts are listed: every listing answers
// (one that opened the FIFO waiting for a writer held the command for ever), and the listings that met the
// file still list it.
TEST_F(ExternalListingTest, AFifoExchangedInAtATranscriptHoldsNoListing) {
  const fs::path file = claude("-p/y.jsonl", kClaudeUser, 1);
  constexpr int kCalls = 300;
  std::atomic<int> listed{0};
  const int answered = calls_answered_beside_fifo(file, file.parent_path() / "swap", kCalls, [&] {
    // A listing made while the FIFO is in place may come back without the file, so only complete
    // answers are counted, and the test asks for at least one.
    listed += ids(list_external_sessions(std::nullopt, 10, std::nullopt)) == std::vector<std::string>{"y"};
  });
  EXPECT_EQ(answered, kCalls);
  EXPECT_GT(listed.load(), 0);
}

TEST_F(ExternalListingTest, CursorLayout) {
  const fs::path root = home() / ".cursor" / "projects";
  put(root / "nodash" / "agent-transcripts" / "t1" / "t1.jsonl", R"({"role":"user","message":{"content":"a"}})", 1);
  // This file is newer but lies directly in agent-transcripts, without the folder of its own that
  // t1 has, and is passed over.
  put(root / "nodash" / "agent-transcripts" / "plain.jsonl", R"({"role":"user","message":{"content":"a"}})", 2);
  auto all = list_external_sessions(std::nullopt, 10, std::vector<K>{K::Cursor});
  ASSERT_EQ(ids(all), (std::vector<std::string>{"t1"}));
  // "nodash" has no dash to turn back into a path, so the cwd stays unknown, and a search by
  // folder does not match a guess such as /nodash.
  EXPECT_EQ(all[0].cwd, std::nullopt);
  EXPECT_TRUE(list_external_sessions(std::string("/nodash"), 10, std::nullopt).empty());
}

TEST_F(ExternalListingTest, CodexLinkCycleIsWalkedOnce) {
  codex("d/a.jsonl", kCodexUser, 1);
  // The link leads back to the folder where the walk began. Followed blindly, it would list "a"
  // again at every level.
  fs::create_directory_symlink(home() / ".codex" / "sessions", home() / ".codex" / "sessions" / "d" / "loop");
  EXPECT_EQ(ids(list_external_sessions(std::nullopt, 10, std::nullopt)), (std::vector<std::string>{"a"}));
}

TEST_F(ExternalListingTest, Detection) {
  EXPECT_TRUE(detect_external_clients().empty());
  fs::create_directories(home() / ".codex" / "sessions");
  // An empty folder is enough to detect a client. The result has a fixed order, with Cursor before
  // Codex although its folder was made later.
  EXPECT_EQ(detect_external_clients(), (std::vector<K>{K::Codex}));
  fs::create_directories(home() / ".cursor" / "projects");
  EXPECT_EQ(detect_external_clients(), (std::vector<K>{K::Cursor, K::Codex}));
}

}  // namespace
}  // namespace morvet
