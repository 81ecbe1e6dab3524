// Trusted projects, a project's session list and the project, session and account pick resolvers.
#include <gtest/gtest.h>

#include "account/profiles.hpp"
#include "core/paths.hpp"
#include "remote_im/picks.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

class TrustedProjectsTest : public test::HomeTest {};

TEST_F(TrustedProjectsTest, OnlyUsableTrustedEntriesInFileOrder) {
  EXPECT_TRUE(list_trusted_projects().empty()) << "no file";
  // Only the boolean true counts as trusted, so the string "true" and a missing key both drop the
  // entry. A missing name falls back to the id, as for "d", while a present but empty name is
  // kept, as for "e". An empty path, a numeric id or an entry that is no object is left out
  // without spoiling the others.
  test::write_file(home_.app_home() / "projects.json", R"([
    {"id":"a","name":"Alpha","path":"/p/a","trusted":true},
    {"id":"b","name":"Beta","path":"/p/b","trusted":"true"},
    {"id":"c","name":"Gamma","path":"/p/c"},
    {"id":"d","path":"/p/d","trusted":true},
    {"id":"e","name":"","path":"/p/e","trusted":true},
    {"id":"f","name":"F","path":"","trusted":true},
    {"id":7,"name":"G","path":"/p/g","trusted":true},
    "junk"
  ])");
  EXPECT_EQ(list_trusted_projects(), (std::vector<TrustedProject>{{"a", "Alpha", "/p/a"}, {"d", "d", "/p/d"}, {"e", "", "/p/e"}}));
  // A top level that is an object and not an array gives an empty list, even with an id in it.
  test::write_file(home_.app_home() / "projects.json", R"({"id":"a"})");
  EXPECT_TRUE(list_trusted_projects().empty());
}

// The order matters to the tests below, since a number picks by position counted from one: "2" is
// Web.
std::vector<TrustedProject> three() { return {{"a1", "Api", "/src/api"}, {"b2", "Web", "/src/web"}, {"c3", "Docs", "/src/docs"}}; }

TEST(ProjectPicks, NumbersIdsAndNames) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  for (const Case& c : std::vector<Case>{
           {"2", "b2"},
           {"2.", "b2"},
           {"2)", "b2"},
           {"2\u3001", "b2"},
           {" 2 ", "b2"},
           {"+2", "b2"},
           {"2\uff0e", "b2"},
           {"12. Web", "b2"},
           {"12. wEB", "b2"},
           {"c3", "c3"},
           {"project:c3", "c3"},
           {"We\u200Bb", "b2"},
           {"doc", "c3"},
           {"0", std::nullopt},
           {"4", std::nullopt},
           {"-1", std::nullopt},
           {".", std::nullopt},
           {" nothing ", std::nullopt},
       }) {
    auto r = resolve_project_pick(three(), c.text);
    if (!c.id) {
      ASSERT_FALSE(r) << c.text;
      // The error repeats the text as it was typed, so " nothing " keeps its blanks.
      EXPECT_EQ(r.error(), "project_not_found:" + c.text);
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->projectId, c.id) << c.text;
  }
  auto b = resolve_project_pick(three(), "2");
  EXPECT_EQ(b->workDir, "/src/web");
  // A project pick starts afresh: new mode, no turns and no agent session, with a local id as long
  // as a UUID written with hyphens.
  EXPECT_EQ(b->pendingMode, PendingMode::New);
  EXPECT_EQ(b->turnCount, 0u);
  EXPECT_FALSE(b->agentSessionId);
  EXPECT_EQ(b->localSessionId.size(), 36u);
}

TEST(ProjectPicks, ExactNameBeatsAnotherProjectsPath) {
  // "tools" also occurs in the path of p1, which comes first in the list, so taking the first
  // partial match would pick the wrong project.
  std::vector<TrustedProject> ps{{"p1", "One", "/home/me/tools"}, {"p2", "Two", "/x"}, {"p3", "tools", "/y"}};
  EXPECT_EQ(resolve_project_pick(ps, "tools")->projectId, "p3");
  EXPECT_EQ(resolve_project_pick(ps, "home/me")->projectId, "p1");
}

std::vector<SessionListEntry> sessions() {
  // The agent ids cover three forms: a usable one, none at all, and one with blanks around it.
  return {{"s1", "Fix bug", "2025-01-02T00:00:00+00:00", "p", std::string("agent-1")},
          {"s2", "Write docs", "2025-01-01T00:00:00+00:00", "p", std::nullopt},
          {"s3", "Other", "2025-01-01T00:00:00+00:00", "p", std::string("  agent-3 ")}};
}

TEST(SessionPicks, NumbersIdsAndTitles) {
  ScopeBinding base = new_scope_binding("/w");
  // The base gets values that differ from the picked session's, so the checks below can tell what
  // a pick replaces (project and context usage) from what it carries over (turn count and work
  // directory).
  base.projectId = "old";
  base.turnCount = 5;
  base.contextUsage = ContextUsageSnapshot{1, {}, {}, {}, {}, {}, "result"};
  struct Case {
    std::string text;
    std::optional<std::string> local;
    std::optional<std::string> agent;
  };
  // A session without an agent id is resumed under its own id, so "2" gives "s2" for both. The
  // stored "  agent-3 " comes back trimmed. A pick can also be an agent id or a title in any case,
  // and blank text matches nothing.
  for (const Case& c : std::vector<Case>{{" 2 ", "s2", "s2"},
                                         {"agent-1", "s1", "agent-1"},
                                         {"WRITE DOCS", "s2", "s2"},
                                         {"3", "s3", "agent-3"},
                                         {"s1", "s1", "agent-1"},
                                         {"4", std::nullopt, std::nullopt},
                                         {"  ", std::nullopt, std::nullopt}}) {
    auto r = resolve_session_pick(base, sessions(), c.text);
    if (!c.local) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "session_not_found:" + c.text);
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->localSessionId, *c.local);
    EXPECT_EQ(r->agentSessionId, c.agent);
    EXPECT_EQ(r->projectId, "p");
    EXPECT_EQ(r->pendingMode, PendingMode::Resume);
    EXPECT_EQ(r->turnCount, 5u);
    EXPECT_EQ(r->workDir, "/w");
    EXPECT_FALSE(r->contextUsage);
  }
}

TEST(AccountPicks, Table) {
  std::vector<SavedAccount> accounts(2);
  accounts[0].id = "id-w";
  accounts[0].label = "Work";
  accounts[1].id = "id-w2";
  accounts[1].label = "work2";
  accounts[1].email = "me@example.com";
  struct Case {
    std::string text;
    std::string want;  // an id, or the error text
    bool ok;
  };
  // "work" is the first label exactly, ignoring case, and wins although "work2" starts with it
  // too. "wor" begins both labels and finds neither, while "EXAMPLE" occurs in one email only and
  // is enough.
  for (const Case& c : std::vector<Case>{{"work", "id-w", true},
                                         {"wor", "account not found: wor", false},
                                         {"3", "index out of range (1\u20132)", false},
                                         {"0", "index out of range (1\u20132)", false},
                                         {"2", "id-w2", true},
                                         {"id-w2", "id-w2", true},
                                         {"EXAMPLE", "id-w2", true},
                                         {"", "empty pick", false}}) {
    auto r = resolve_account_pick(accounts, c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // The assertion above has matched the result's state to c.ok, so each branch reads the side
    // that is really there.
    EXPECT_EQ(c.ok ? *r : r.error(), c.want) << c.text;
  }
  // The display name now equals the first account's label when case is ignored, so an exact match
  // has two owners and is refused instead of going to the first.
  accounts[1].displayName = "work";
  EXPECT_EQ(resolve_account_pick(accounts, "Work").error(), "ambiguous account name");
  EXPECT_EQ(resolve_account_pick({}, "x").error(), "no saved accounts");
}

TEST(TurnTargets, ResumeOnlyWithAUsableAgentSession) {
  ScopeBinding b = new_scope_binding("/w");
  // The blanks around the id show, once the mode allows a session, that the target holds the
  // trimmed "a1".
  b.agentSessionId = " a1 ";
  EXPECT_EQ(turn_target(b), (TurnTarget{"/w", std::nullopt})) << "new ignores the stored session";
  b.pendingMode = PendingMode::Resume;
  EXPECT_EQ(turn_target(b), (TurnTarget{"/w", "a1"}));
  b.pendingMode = PendingMode::Continue;
  // An id of blanks counts as none, so even the continue mode starts without a session.
  b.agentSessionId = "   ";
  EXPECT_EQ(turn_target(b), (TurnTarget{"/w", std::nullopt}));
}

class SessionListTest : public test::HomeTest {};

TEST_F(SessionListTest, NewestFirstWithoutArchivedOrOtherProjects) {
  // The assertion inside returns from this lambda only, so a failed insert does not end the test
  // by itself; the size check on the list would then stop it.
  auto add = [](const std::string& id, const std::optional<std::string>& project, int day, bool archived) {
    SessionMeta m;
    m.id = id;
    m.title = "t-" + id;
    m.projectId = project;
    // Days are counted from the epoch, so day 3 is 1970-01-04. The 120 ms added for the update
    // time show that the list prints that time, with its fraction, and not the creation time.
    m.createdAt = UtcTime{} + std::chrono::hours(24 * day);
    m.updatedAt = m.createdAt + std::chrono::milliseconds(120);
    m.archived = archived;
    ASSERT_TRUE(upsert_session_meta(m));
  };
  (void)ensure_app_home();
  // "old" goes in before "new", so insertion order would fail the check. The archived, foreign and
  // projectless sessions are all newer than both, so one that slipped through the filter would
  // come first.
  add("old", "p", 1, false);
  add("arch", "p", 5, true);
  add("other", "q", 6, false);
  add("new", "p", 3, false);
  add("none", std::nullopt, 7, false);
  auto list = list_project_sessions(std::string("p"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "new");
  EXPECT_EQ(list[0].updatedAt, "1970-01-04T00:00:00.120+00:00");
  EXPECT_EQ(list[0].projectId, "p");
  EXPECT_EQ(list[1].id, "old");
  // No project and an empty project both list nothing; in particular, they do not select the
  // session stored without a project.
  EXPECT_TRUE(list_project_sessions(std::nullopt).empty());
  EXPECT_TRUE(list_project_sessions(std::string()).empty());
}

}  // namespace
}  // namespace morvet
