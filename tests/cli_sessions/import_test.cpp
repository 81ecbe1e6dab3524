// Importing agent CLI sessions: the linked record, the journal built from chat history, the project
// choice, the folder check of a caller-named folder, and the bulk import.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "cli_sessions/import.hpp"
#include "core/form_decode.hpp"
#include "cli_sessions/cli_store_fixture.hpp"
#include "core/ids.hpp"
#include "stores/message_journal.hpp"
#include "stores/projects.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Plants CLI session folders in a temporary store, imports them and checks the returned record,
// the journal rows and the session index. The tests share the store fixture's state:
// add_cli_session and add_project set up what an import will find, then import_cli_session or
// import_all_cli_sessions runs, then load_messages and load_sessions_index read back what was
// written. Order matters, because an import leaves a link in the index that later imports in the
// same test will meet. Projects have to be added before the import that should pick them.
class ImportTest : public CliStoreTest {
 protected:
  Project add_project(const std::string& path) {
    Project p;
    p.id = make_uuid_v4();
    p.name = "p";
    p.path = path;
    auto st = update_projects([&](std::vector<Project>& all) -> Result<bool> {
      all.push_back(p);
      return true;
    });
    // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and does not
    // compile in a function returning Project.
    EXPECT_TRUE(st.has_value());
    return p;
  }
};

// Nine history lines go in and three rows come out. Blank, non-JSON, non-object and system lines
// drop out, as does the assistant line holding just spaces. A line without "type" is judged by its
// "role", but a "type" that is present wins: "message" with role "user" is skipped.
TEST_F(ImportTest, ImportBuildsALinkedSessionFromTheTurns) {
  const fs::path dir = add_cli_session(
      "/work/app", "agent-1", summary("Fix build", "2025-01-01"),
      {user("before <user_query> fix it </user_query> after"), "", "not json", "[1,2]",
       R"({"type":"message","role":"user","content":"skipped: type decides"})", R"({"type":"system","content":"x"})",
       R"({"role":"assistant","content":[{"text":"part one"},"part two"]})", assistant("   "),
       R"({"type":"assistant","content":"<user_query>tagged reply</user_query>"})"});
  auto meta = import_cli_session(sessions_, nullptr, "agent-1", std::nullopt, std::nullopt, kMode);
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_EQ(meta->agentSessionId, std::optional<std::string>("agent-1"));
  EXPECT_EQ(meta->title, "Fix build");
  EXPECT_FALSE(meta->scheduled);

  const auto rows = load_messages(meta->id);
  // Fatal on purpose: the checks below index rows 0 to 2.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].role, "user");
  // Only the text between the user_query tags is kept, trimmed; the words before and after it are
  // dropped. The third row shows the same unwrapping for an assistant line.
  EXPECT_EQ(rows[0].content, "fix it");
  EXPECT_EQ(rows[1].role, "assistant");
  // Content given as an array may mix objects with "text" and plain strings; the parts are joined
  // by a newline.
  EXPECT_EQ(rows[1].content, "part one\npart two");
  EXPECT_EQ(rows[2].content, "tagged reply");
  // Rows get the import time plus 0, 1 and 2 milliseconds, so sorting by time keeps the order of
  // the conversation.
  EXPECT_EQ(rows[1].createdAt - rows[0].createdAt, std::chrono::milliseconds(1));
  EXPECT_EQ(rows[2].createdAt - rows[0].createdAt, std::chrono::milliseconds(2));
  EXPECT_EQ(rows[0].createdAt, meta->updatedAt);
  EXPECT_NE(rows[0].id, rows[1].id);
  EXPECT_TRUE(is_uuid_text(rows[0].id));
  EXPECT_FALSE(rows[0].thought.has_value());
  EXPECT_FALSE(rows[0].marker.has_value());

  // The index holds the link and the import time.
  bool seen = false;
  for (const auto& m : load_sessions_index()) {
    if (m.id != meta->id) continue;
    seen = true;
    EXPECT_EQ(m.agentSessionId, std::optional<std::string>("agent-1"));
    EXPECT_EQ(m.updatedAt, meta->updatedAt);
  }
  // Without this flag the loop would pass silently if the index did not hold the session at all.
  EXPECT_TRUE(seen);
  (void)dir;
}

TEST_F(ImportTest, ReimportReturnsTheLinkedSessionEvenWhenTheFolderIsGone) {
  const fs::path dir = add_cli_session("/a", "agent-2", summary("t", "u"), {user("hi")});
  auto first = import_cli_session(sessions_, nullptr, "agent-2", std::nullopt, std::nullopt, kMode);
  ASSERT_TRUE(first.has_value()) << first.error();
  // With the folder gone the second call can succeed just by finding the existing link, so that
  // lookup has to come before the search for the folder.
  fs::remove_all(dir);
  const size_t before = load_sessions_index().size();
  auto again = import_cli_session(sessions_, nullptr, "agent-2", std::nullopt, std::nullopt, kMode);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(load_sessions_index().size(), before);
}

// Covers four ways to fail: no usable turn, no history file, an unreadable history, and an unknown
// id. In "empty-turns" the last line has a numeric "type"; it is skipped even though its "role"
// says user.
TEST_F(ImportTest, FailuresWriteNothing) {
  add_cli_session("/a", "empty-turns", summary("t", "u"),
                  {"", "garbage", R"({"type":"tool","content":"x"})", user("  "), R"({"type":3,"role":"user","content":"x"})"});
  add_cli_session("/a", "no-history", summary("t", "u"));
  const fs::path bad = add_cli_session("/a", "bad-utf8", summary("t", "u"));
  // The byte FF cannot occur in UTF-8. It fails the whole read instead of costing one line, unlike
  // a line that is merely not JSON.
  write_file(bad / "chat_history.jsonl", "{\"type\":\"user\",\"content\":\"\xFF\"}\n");
  struct Case {
    const char* id;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"empty-turns", "no user/assistant messages in chat_history.jsonl"},
      {"no-history", "read chat_history: "},
      {"bad-utf8", "read chat_history: "},
      {"missing", "CLI session dir not found for missing"},
  };
  for (const auto& c : cases) {
    auto r = import_cli_session(sessions_, nullptr, c.id, std::nullopt, std::nullopt, kMode);
    ASSERT_FALSE(r.has_value()) << c.id;
    // rfind with position 0 is a starts-with test. The text after the prefix is left open, as it
    // may carry the reason for the read error.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.id << ": " << r.error();
  }
  // Checked after all the cases, so a record left behind by any one of them fails here.
  EXPECT_TRUE(load_sessions_index().empty());
}

TEST_F(ImportTest, AGivenFolderMustBeASessionFolderOfTheStore) {
  add_cli_session("/a", "good", summary("t", "u"), {user("hi")});
  add_cli_session("/a", "other", summary("t", "u"), {user("hi")});
  // A look-alike session folder outside the store.
  TempDir outside;
  // Its last component equals the id and it holds a readable history, so name and content give no
  // ground for refusal; its place outside the store does.
  const fs::path fake = outside.path() / "x" / "good";
  fs::create_directories(fake);
  write_file(fake / "chat_history.jsonl", user("stolen") + "\n");
  // The link's own path lies inside the store while its target does not, and the target's last
  // component matches the id.
  fs::create_symlink(fake, sessions_root() / percent_encode_component("/a") / "linked-out");

  const std::string in_store = (sessions_root() / percent_encode_component("/a") / "other").string();
  const std::string cases[] = {
      fake.string(),                                                        // outside the store
      in_store,                                                             // id mismatch
      (sessions_root() / percent_encode_component("/a") / "linked-out").string(),  // link leading outside
      (sessions_root() / percent_encode_component("/a")).string(),              // one level only
      (sessions_root() / "nope" / "good").string(),                         // missing
  };
  for (const auto& dir : cases) {
    // The id "good" exists in the store and could be found without a folder. A refusal therefore
    // also shows that a bad folder is not quietly replaced by a search for the id.
    auto r = import_cli_session(sessions_, nullptr, "good", dir, std::nullopt, kMode);
    EXPECT_FALSE(r.has_value()) << dir;
  }
  EXPECT_TRUE(load_sessions_index().empty());

  auto ok =
      import_cli_session(sessions_, nullptr, "good",
                         (sessions_root() / percent_encode_component("/a") / "good").string(), std::nullopt, kMode);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // The text "hi" proves that the store's history was read and not the look-alike's.
  EXPECT_EQ(load_messages(ok->id).at(0).content, "hi");
}

// The project is found by comparing the session's working folder with project paths. A trailing
// slash does not matter, letter case does, and an id given by the caller wins over the match.
TEST_F(ImportTest, ProjectChoice) {
  const Project app = add_project("/work/app");
  add_project("/Work/Case");
  add_cli_session("/ignored", "s-trailing", summary("t", "u", std::string("/work/app/")), {user("hi")});
  add_cli_session("/ignored", "s-case", summary("t", "u", std::string("/work/case")), {user("hi")});
  add_cli_session("/ignored", "s-given", summary("t", "u", std::string("/work/app")), {user("hi")});
  add_cli_session("/work/app", "s-folder", "", {user("hi")});

  auto trailing = import_cli_session(sessions_, nullptr, "s-trailing", std::nullopt, std::nullopt, kMode);
  ASSERT_TRUE(trailing.has_value()) << trailing.error();
  EXPECT_EQ(trailing->projectId, std::optional<std::string>(app.id));

  auto wrong_case = import_cli_session(sessions_, nullptr, "s-case", std::nullopt, std::nullopt, kMode);
  ASSERT_TRUE(wrong_case.has_value());
  EXPECT_FALSE(wrong_case->projectId.has_value());

  // The working folder would match the first project, and no project "proj-x" exists: the caller's
  // id is taken as it is.
  auto given = import_cli_session(sessions_, nullptr, "s-given", std::nullopt, std::string("proj-x"), kMode);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->projectId, std::optional<std::string>("proj-x"));

  // Without a summary the working folder comes from the cwd folder's name.
  auto folder = import_cli_session(sessions_, nullptr, "s-folder", std::nullopt, std::nullopt, kMode);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->projectId, std::optional<std::string>(app.id));
  EXPECT_EQ(folder->title, "CLI s-folder");
}

TEST_F(ImportTest, ImportAllLimitsAndSkipsLinked) {
  for (int i = 0; i < 120; ++i) {
    // The index becomes minutes and seconds, so s119 gets 00:01:59 and s000 gets 00:00:00. Zero
    // padding makes the text order equal the time order, which fixes which sessions are newest.
    add_cli_session("/bulk", fmt::format("s{:03}", i), summary("t", fmt::format("2025-01-01T00:{:02}:{:02}Z", i / 60, i % 60)),
                    {user("hi")});
  }
  add_cli_session("/bulk", "broken", summary("t", "2030-01-01T00:00:00Z"));  // newest, fails (no history)
  add_linked_session(std::string("s119"));

  // Newest first: "broken" uses up the first attempt and fails, s118 uses the second. A failed
  // session does not make the whole call fail.
  auto two = import_all_cli_sessions(sessions_, nullptr, 2u, kMode);
  ASSERT_TRUE(two.has_value());
  // "broken" is attempted and counts; s119 is linked and passed over without counting.
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ(two->front().agentSessionId, std::optional<std::string>("s118"));

  // Zero means no imports; it is not raised to one or read as "no limit".
  auto none = import_all_cli_sessions(sessions_, nullptr, 0u, kMode);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto many = import_all_cli_sessions(sessions_, nullptr, 500u, kMode);
  ASSERT_TRUE(many.has_value());
  // The request for 500 is cut to 100 attempts. After the broken one these take s117 down to s019,
  // which is 99 sessions.
  EXPECT_EQ(many->size(), 99u);  // 100 attempts, the first of them the broken one

  auto rest = import_all_cli_sessions(sessions_, nullptr, std::nullopt, kMode);
  ASSERT_TRUE(rest.has_value());
  // From 120 sessions, s119 was linked beforehand, s118 came with the first call and 99 with the
  // third, which leaves s018 to s000.
  EXPECT_EQ(rest->size(), 19u);  // what is left unlinked (the broken one fails again)
}

}  // namespace
}  // namespace morvet
