// Session media roots, relative media, the session window and agent CLI session deletion.
#include <gtest/gtest.h>

#include "cli_sessions/session_folders.hpp"
#include "commands/app_context.hpp"
#include "commands/cli_sessions.hpp"
#include "commands/projects.hpp"
#include "commands/session_media.hpp"
#include "commands/session_meta.hpp"
#include "core/form_decode.hpp"
#include "core/paths.hpp"
#include "core/time_format.hpp"
#include "platform/shell.hpp"
#include "stores/message_journal.hpp"
#include "stores/path_scope.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// Runs the session commands on records in a temporary home, along with functions such as
// resolve_relative_media_path and check_cli_session_dir. A test usually makes folders first, then
// files a project and a session in the index, because the media commands find their folders
// through that record. Agent sessions sit two levels below sessions_root(), under a working folder
// and then the agent session id, and both media lookup and deletion depend on this layout. The
// fixtures further down bind the same command groups for flags, plan chrome and rewind points.
class SessionRecordTest : public HomeTest {
 protected:
  SessionRecordTest() { bind_session_meta_commands(bodies_);
    bind_session_media_commands(bodies_);
    bind_project_commands(bodies_);
    bind_cli_sessions_commands(bodies_); }
  Result<Json> call(const std::string& name, const Json& args) {
    const CommandBody* body = bodies_.find(name);
    EXPECT_NE(body, nullptr) << name;
    return (*body)(app_, args, Invocation{});
  }
  // The independent agent home is also the mode passed to check_cli_session_dir below, so folders
  // made here are inside the root it checks against.
  fs::path sessions_root() { return agent_home_dir("independent") / "sessions"; }
  // A session record in the index with the given project and agent session.
  std::string add_session(const std::optional<std::string>& project_id, const std::optional<std::string>& agent_id) {
    auto meta = create_session_record(project_id, std::string("t"), false);
    EXPECT_TRUE(meta.has_value());
    meta->agentSessionId = agent_id;
    EXPECT_TRUE(upsert_session_meta(*meta).has_value());
    return meta->id;
  }
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(SessionRecordTest, RelativeMediaTable) {
  fs::path proj = home_.root() / "proj";
  fs::create_directories(proj / "images");
  fs::create_directories(proj / "out");
  write_file(proj / "a.png", "x");
  write_file(proj / "out" / "chart.png", "x");
  // This file really exists beside proj, so ../secret.png is refused for leaving the folder and
  // not for being missing.
  write_file(home_.root() / "secret.png", "x");
  struct Case {
    const char* rel;
    std::optional<fs::path> want;
  };
  // Leading ./ steps, outer spaces and doubled slashes are tidied away. An absolute path is
  // refused, and so is a .. step, even in sub/../a.png, which would end up inside proj. The result
  // must be an existing file, so ./images and missing.png give nothing.
  const Case cases[] = {
      {"a.png", proj / "a.png"},        {"./a.png", proj / "a.png"},          {"././a.png", proj / "a.png"},
      {" out//chart.png ", proj / "out/chart.png"}, {"../secret.png", std::nullopt}, {"/etc/hosts", std::nullopt},
      {"sub/../a.png", std::nullopt},   {"", std::nullopt},                   {"   ", std::nullopt},
      {".", std::nullopt},              {"./images", std::nullopt},           {"missing.png", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_relative_media_path(proj, c.rel), c.want) << "'" << c.rel << "'";
  }
}

TEST_F(SessionRecordTest, ResolveRelativeMediaPrefersAgentFolderAndDropsDuplicates) {
  fs::path proj = home_.root() / "proj";
  fs::create_directories(proj);
  auto project = upsert_project_by_path(proj.string(), true);
  ASSERT_TRUE(project.has_value());
  // The working folder level is the project path, percent-encoded into a single folder name. The
  // media lookup must arrive at the same name, or the agent's files are not found.
  fs::path agent_dir = sessions_root() / percent_encode_component(proj.string()) / "ag-1";
  fs::create_directories(agent_dir);
  // both.png is placed in both folders, so the path in the reply tells which folder is preferred.
  write_file(agent_dir / "both.png", "a");
  write_file(proj / "both.png", "p");
  write_file(proj / "a.png", "p");
  const std::string sid = add_session(project->id, std::string("ag-1"));

  // Four names give two results: a.png and ./a.png are the same file and listed once, both.png
  // comes from the agent folder, and ../x is dropped without failing the call.
  auto r = call("session_resolve_relative_media", {{"id", sid}, {"relatives", {"a.png", "./a.png", "both.png", "../x"}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 2u) << r->dump();
  EXPECT_EQ((*r)[0].dump(), Json({{"path", (proj / "a.png").string()}, {"name", "a.png"}, {"isDir", false}}).dump());
  EXPECT_EQ((*r)[1]["path"], (agent_dir / "both.png").string());

  auto root = call("session_media_root", {{"id", sid}});
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, Json(agent_dir.string()));
  // The id is not trimmed here: with a leading space it finds no session, and the reply is null
  // instead of an error.
  EXPECT_TRUE(call("session_media_root", {{"id", " " + sid}})->is_null());
}

TEST_F(SessionRecordTest, RelativeMediaLinkLeavingTheSessionFoldersIsDropped) {
  // The temporary folder is a built-in root: move it inside the test home so "outside" is outside.
  ScopedEnv tmp("TMPDIR", (home_.root() / "tmp").string());
  fs::create_directories(home_.root() / "tmp");
  const fs::path proj = home_.root() / "proj";
  const fs::path outside = home_.root() / "outside";
  write_file(outside / "secret.png", "s");
  write_file(proj / "real.png", "r");
  // pic.png and ext lead out of the project, while alias.png points to a file within it. By their
  // text all these paths lie under proj, so a link has to be followed before it can be judged.
  fs::create_symlink(outside / "secret.png", proj / "pic.png");
  fs::create_symlink(outside, proj / "ext");
  fs::create_symlink(proj / "real.png", proj / "alias.png");
  auto project = upsert_project_by_path(proj.string(), false);
  ASSERT_TRUE(project.has_value());
  // Must come after TMPDIR is moved and the project is added; roots worked out earlier could still
  // contain the old temporary folder, and with it outside.
  refresh_path_scope_roots();
  const std::string sid = add_session(project->id, std::nullopt);
  struct Case {
    const char* rel;
    bool kept;
  };
  for (const Case& c : {Case{"pic.png", false}, Case{"ext/secret.png", false}, Case{"alias.png", true},
                        Case{"real.png", true}}) {
    auto r = call("session_resolve_relative_media", {{"id", sid}, {"relatives", {c.rel}}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->size(), c.kept ? 1u : 0u) << c.rel << " " << r->dump();
  }
  // The folder outside must also be refused when asked for directly, and no allowed root may
  // contain it after the calls above.
  EXPECT_FALSE(resolve_scoped_path((outside / "secret.png").string()).has_value());
  for (const auto& root : allowed_path_roots()) EXPECT_FALSE(path_under_root(root, outside)) << root;
}

TEST_F(SessionRecordTest, SessionWithNeitherRootGivesEmpty) {
  // Without a project or an agent session there is no folder to search, which gives an empty array
  // and not an error.
  const std::string sid = add_session(std::nullopt, std::nullopt);
  auto r = call("session_resolve_relative_media", {{"id", sid}, {"relatives", {"a.png"}}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST_F(SessionRecordTest, SessionWindowOpensOnceWithLabelAndSize) {
  TempDir cfg;
  auto shell = std::make_shared<platform::Shell>(cfg.path());
  app_.shell = shell;
  // Both values are trimmed: the window label is session- followed by the id, and the title goes
  // behind a fixed prefix.
  ASSERT_TRUE(call("open_session_window", {{"sessionId", "  abc-1_x "}, {"title", " Fix login "}}).has_value());
  auto w = shell->window("session-abc-1_x");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->title, "Zivo · Fix login");
  EXPECT_EQ(w->width, 1000);
  EXPECT_EQ(w->height, 720);
  EXPECT_EQ(session_window_page("abc-1_x"), "index.html#/session/abc-1_x");

  // Opening the same session again must reuse its window. The count stays 1, and the minimised
  // window is restored and focused.
  ASSERT_TRUE(shell->minimize_window("session-abc-1_x").has_value());
  ASSERT_TRUE(call("open_session_window", {{"sessionId", "abc-1_x"}}).has_value());
  EXPECT_EQ(shell->window_labels().size(), 1u);
  EXPECT_FALSE(shell->window("session-abc-1_x")->minimized);
  EXPECT_TRUE(shell->window("session-abc-1_x")->focused);

  // Letters, digits, a hyphen and an underscore pass above. A slash, a dot, a non-ASCII letter and
  // a blank id are refused before a window is made, so the count is still 1.
  for (const char* bad : {"a/b", "a.b", "é", "   ", ""}) {
    auto r = call("open_session_window", {{"sessionId", bad}});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "invalid session id for window label");
  }
  EXPECT_EQ(shell->window_labels().size(), 1u);

  // A blank title counts as none, so the window gets the plain name without the prefix form.
  ASSERT_TRUE(call("open_session_window", {{"sessionId", "n2"}, {"title", "  "}}).has_value());
  EXPECT_EQ(shell->window("session-n2")->title, "Morvet");
}

TEST_F(SessionRecordTest, CliSessionDirCheck) {
  // The accepted place is exactly two levels below the sessions folder, ending in the id. The
  // other folders each break this in one way: sessions/s1 is one level down, deep/s1 is four,
  // x/cwdA/s1 has the right ending under another root, and s9 is a link whose target lies outside.
  fs::path good = sessions_root() / "cwdA" / "s1";
  fs::create_directories(good);
  fs::create_directories(sessions_root() / "s1");
  fs::path outside = home_.root() / "x" / "cwdA" / "s1";
  fs::create_directories(outside);
  fs::create_directories(sessions_root() / "cwdA" / "s1" / "deep" / "s1");
  fs::create_symlink(outside, sessions_root() / "cwdA" / "s9");
  struct Case {
    const char* id;
    fs::path dir;
    const char* err;  // nullptr: accepted
  };
  const std::string not_allowed = "path not allowed: outside MORVET_HOME/sessions or id mismatch";
  // The row with several .. steps is accepted because it leads back to cwdA/s1, so the resolved
  // path counts and not its text. The last rows pass a good folder with a bad id, which gets its
  // own message.
  const Case cases[] = {
      {"s1", good, nullptr},
      {"s1", sessions_root() / "s1", not_allowed.c_str()},
      {"s1", outside, not_allowed.c_str()},
      {"s1", good / "deep" / "s1", not_allowed.c_str()},
      {"s9", sessions_root() / "cwdA" / "s9", not_allowed.c_str()},
      {"s2", good, not_allowed.c_str()},
      {"s1", sessions_root() / "cwdA" / "s1" / ".." / ".." / ".." / "sessions" / "cwdA" / "s1", nullptr},
      {"s1", sessions_root() / "none" / "s1", nullptr},
      {"", good, "empty agent_session_id"},
      {"a/b", good, "invalid agent_session_id"},
      {"a\\b", good, "invalid agent_session_id"},
      {"x..y", good, "invalid agent_session_id"},
  };
  for (const auto& c : cases) {
    auto r = check_cli_session_dir(c.id, c.dir.string(), "independent");
    const std::string what = std::string(c.id) + " " + c.dir.string();
    // This folder has the right shape but does not exist. It is marked nullptr in the table yet
    // must fail, with a not found error instead of a not allowed one.
    if (c.dir.filename() == "s1" && c.dir.parent_path().filename() == "none") {
      ASSERT_FALSE(r.has_value()) << what;
      EXPECT_TRUE(r.error().starts_with("session dir not found: ")) << r.error();
    } else if (c.err == nullptr) {
      EXPECT_TRUE(r.has_value()) << what << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << what;
      EXPECT_EQ(r.error(), c.err) << what;
    }
  }
}

TEST_F(SessionRecordTest, CliSessionsDeleteByIdAndAmbiguity) {
  fs::create_directories(sessions_root() / "cwdA" / "one");
  write_file(sessions_root() / "cwdA" / "one" / "chat_history.jsonl", "{}");
  // Without dir the id is searched for under the working folders, and a single match is deleted
  // together with its contents.
  ASSERT_TRUE(call("cli_sessions_delete", {{"agentSessionId", "one"}}).has_value());
  EXPECT_FALSE(fs::exists(sessions_root() / "cwdA" / "one"));

  fs::create_directories(sessions_root() / "cwdA" / "two");
  fs::create_directories(sessions_root() / "cwdB" / "two");
  // A blank dir counts as not given. Two working folders hold the id two, so the command refuses
  // to choose and deletes neither.
  auto amb = call("cli_sessions_delete", {{"agentSessionId", "two"}, {"dir", "  "}});
  ASSERT_FALSE(amb.has_value());
  EXPECT_EQ(amb.error(), "ambiguous CLI session dir for two; pass dir from list");
  auto none = call("cli_sessions_delete", {{"agentSessionId", "zzz"}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "CLI session dir not found for zzz");
  // Naming the folder settles the choice: the copy under cwdB goes and the one under cwdA must
  // stay.
  ASSERT_TRUE(call("cli_sessions_delete", {{"agentSessionId", "two"}, {"dir", (sessions_root() / "cwdB" / "two").string()}}));
  EXPECT_TRUE(fs::exists(sessions_root() / "cwdA" / "two"));
  EXPECT_FALSE(fs::exists(sessions_root() / "cwdB" / "two"));
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

using namespace morvet::test;

// Covers the commands that change one field group of a session record, checking the reply and the
// index after it. call uses the lookup result directly, so a name passed to it must be bound in
// the constructor.
class SessionFilingTest : public HomeTest {
 protected:
  SessionFilingTest() { bind_session_meta_commands(bodies_);
    bind_session_media_commands(bodies_);
    bind_project_commands(bodies_);
    bind_cli_sessions_commands(bodies_); }
  Result<Json> call(const std::string& name, const Json& args) { return (*bodies_.find(name))(app_, args, Invocation{}); }
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(SessionFilingTest, FlagsWorktreeAndRename) {
  auto a = create_session_record(std::nullopt, std::string("a"), false);
  auto b = create_session_record(std::nullopt, std::string("b"), false);
  ASSERT_TRUE(a && b);
  // Taken before the changes, to tell which commands move updatedAt: pinning leaves it alone,
  // while setting archived moves it, even to false.
  const std::string before = format_rfc3339_utc(a->updatedAt);

  auto pinned = call("session_set_pinned", {{"id", a->id}, {"pinned", true}});
  ASSERT_TRUE(pinned.has_value()) << pinned.error();
  EXPECT_EQ((*pinned)["pinned"], true);
  EXPECT_EQ((*pinned)["updatedAt"], before);
  // The pinned record leads the index, and the size of 2 shows that it was replaced and not added
  // a second time.
  EXPECT_EQ(load_sessions_index().front().id, a->id);
  EXPECT_EQ(load_sessions_index().size(), 2u);

  auto arch = call("session_set_archived", {{"id", a->id}, {"archived", false}});
  ASSERT_TRUE(arch.has_value());
  EXPECT_NE((*arch)["updatedAt"], before);
  EXPECT_EQ((*call("session_set_scheduled", {{"id", a->id}, {"scheduled", true}}))["scheduled"], true);

  // The path is trimmed, the blank branch becomes null, and isWorktreeSession turns true although
  // the request did not send it.
  auto wt = call("session_set_worktree", {{"id", b->id}, {"worktreePath", " /w/x "}, {"worktreeBranch", "  "}});
  ASSERT_TRUE(wt.has_value());
  EXPECT_EQ((*wt)["worktreePath"], "/w/x");
  EXPECT_TRUE(wt->value("worktreeBranch", Json()).is_null());
  EXPECT_EQ((*wt)["isWorktreeSession"], true);
  // A null path clears the branch as well, even though main is sent with it, and the session stops
  // counting as a worktree session.
  auto unset = call("session_set_worktree", {{"id", b->id}, {"worktreePath", nullptr}, {"worktreeBranch", "main"}});
  ASSERT_TRUE(unset.has_value());
  EXPECT_TRUE(unset->value("worktreePath", Json()).is_null());
  EXPECT_TRUE(unset->value("worktreeBranch", Json()).is_null());
  EXPECT_FALSE(unset->value("isWorktreeSession", false));

  auto renamed = call("session_rename", {{"id", b->id}, {"title", "  Name  "}});
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ((*renamed)["title"], "Name");
  EXPECT_EQ(call("session_rename", {{"id", b->id}, {"title", "   "}}).error(), "title empty");

  for (const char* cmd : {"session_set_pinned", "session_set_archived", "session_set_scheduled"}) {
    // One set of arguments holds the flags of all three commands, so the error can come from the
    // unknown id and not from a missing flag.
    Json args = {{"id", "nope"}, {"pinned", true}, {"archived", true}, {"scheduled", true}};
    EXPECT_EQ(call(cmd, args).error(), "session not found") << cmd;
  }
  EXPECT_EQ(call("session_set_worktree", {{"id", "nope"}, {"worktreePath", nullptr}}).error(), "session not found");
  EXPECT_EQ(call("session_rename", {{"id", "nope"}, {"title", "x"}}).error(), "session not found");
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

using namespace morvet::test;

// Writes plan chrome for a session and reads it back through the set and get commands, including
// values that must be refused without changing what is stored.
class PlanChromeCmdTest : public HomeTest {
 protected:
  PlanChromeCmdTest() { bind_session_meta_commands(bodies_);
    bind_session_media_commands(bodies_);
    bind_project_commands(bodies_);
    bind_cli_sessions_commands(bodies_); }
  Result<Json> call(const std::string& name, const Json& args) { return (*bodies_.find(name))(app_, args, Invocation{}); }
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(PlanChromeCmdTest, GetSetRoundTripAndArgumentChecks) {
  auto s = create_session_record(std::nullopt, std::string("p"), false);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(call("session_plan_chrome_get", {{"sessionId", s->id}})->is_null());

  // An empty object is a valid value and differs from nothing stored, which reads as null above.
  // It comes back with 14 fields, and updatedAt is filled in because none was sent.
  ASSERT_TRUE(call("session_plan_chrome_set", {{"sessionId", s->id}, {"chrome", Json::object()}}).has_value());
  auto stored = call("session_plan_chrome_get", {{"sessionId", s->id}});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 14u);
  EXPECT_FALSE((*stored)["updatedAt"].get<std::string>().empty());

  // The length 3 keeps the zero byte inside the string; without it the text would end after a. The
  // command drops that byte, so body reads ab. An updatedAt that is sent is kept, and the rpcId of
  // 7 is used again below.
  Json chrome = {{"body", std::string("a\0b", 3)}, {"rpcId", 7}, {"updatedAt", "2026-01-02T03:04:05Z"}, {"extra", 1}};
  ASSERT_TRUE(call("session_plan_chrome_set", {{"sessionId", s->id}, {"chrome", chrome}}).has_value());
  stored = call("session_plan_chrome_get", {{"sessionId", s->id}});
  EXPECT_EQ((*stored)["body"], "ab");
  EXPECT_EQ((*stored)["rpcId"], 7);
  EXPECT_EQ((*stored)["updatedAt"], "2026-01-02T03:04:05Z");

  // A negative id, a fraction and text in place of a flag are refused while the arguments are
  // read, and the message names both the argument and the command.
  for (const Json& bad : {Json{{"rpcId", -1}}, Json{{"closedRpcId", 1.5}}, Json{{"visible", "yes"}}}) {
    auto r = call("session_plan_chrome_set", {{"sessionId", s->id}, {"chrome", bad}});
    ASSERT_FALSE(r.has_value()) << bad.dump();
    EXPECT_TRUE(r.error().starts_with("invalid args `chrome` for command `session_plan_chrome_set`")) << r.error();
  }
  // The refused writes must leave the earlier value in place.
  EXPECT_EQ((*call("session_plan_chrome_get", {{"sessionId", s->id}}))["rpcId"], 7);
  EXPECT_EQ(call("session_plan_chrome_set", {{"sessionId", "  "}, {"chrome", Json::object()}}).error(), "empty session id");
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

using namespace morvet::test;

// The limit is 80 characters, not bytes: 80 letters stay whole, and 81 become 79 plus the
// ellipsis. An é takes two bytes in UTF-8, so cutting 100 of them to 79 shows that characters are
// counted and none is split. Runs of white space, including the wide space U+3000, shrink to one
// space and vanish at the ends. Text with nothing left gives the ellipsis alone.
TEST(RewindPreview, Table) {
  const std::string a80(80, 'a');
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "é";
  std::string accented79;
  for (int i = 0; i < 79; ++i) accented79 += "é";
  const std::pair<std::string, std::string> cases[] = {
      {"  Fix the\n\n  build  ", "Fix the build"},
      {a80, a80},
      {a80 + "b", std::string(79, 'a') + "…"},
      {"", "…"},
      {" \t\n ", "…"},
      {accented, accented79 + "…"},
      {"a\u3000b", "a b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rewind_preview(in), want) << in;
}

// call is tied to session_rewind_points, so the test passes just the arguments. The points are
// derived from the messages saved for the session.
class RewindPointsTest : public HomeTest {
 protected:
  RewindPointsTest() { bind_session_meta_commands(bodies_);
    bind_session_media_commands(bodies_);
    bind_project_commands(bodies_);
    bind_cli_sessions_commands(bodies_); }
  Result<Json> call(const Json& args) { return (*bodies_.find("session_rewind_points"))(app_, args, Invocation{}); }
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(RewindPointsTest, NumbersUserRowsAndChecksTheSession) {
  auto s = create_session_record(std::nullopt, std::string("r"), false);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(call({{"sessionId", s->id}})->dump(), "[]");
  std::vector<ChatMessageStored> rows(4);
  // Rows 0 and 2 are the user's, so they alone become points. promptIndex counts prompts and not
  // rows: m2 gets 1, while messageId leads back to the stored row.
  const char* roles[] = {"user", "assistant", "user", "tool"};
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].id = "m" + std::to_string(i);
    rows[i].role = roles[i];
    rows[i].content = "text " + std::to_string(i);
  }
  ASSERT_TRUE(save_messages(s->id, rows).has_value());
  auto r = call({{"sessionId", s->id}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(),
            R"([{"promptIndex":0,"messageId":"m0","preview":"text 0"},{"promptIndex":1,"messageId":"m2","preview":"text 2"}])");
  // A missing id and a blank one are treated alike, as no active session, whereas an id that is
  // given but unknown is named in the error.
  EXPECT_EQ(call(Json::object()).error(), "no active session");
  EXPECT_EQ(call({{"sessionId", "  "}}).error(), "no active session");
  EXPECT_EQ(call({{"sessionId", "ghost"}}).error(), "session not found: ghost");
}

}  // namespace
}  // namespace morvet
