// The agent CLI's recorded plan of one session and the plan bar it marks.
#include <gtest/gtest.h>

#include "cli_sessions/session_folders.hpp"
#include "commands/app_context.hpp"
#include "commands/session_settings.hpp"
#include "core/form_decode.hpp"
#include "core/paths.hpp"
#include "core/time_format.hpp"
#include "session_manager/plan_chrome.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// The whole reply for a session with nothing recorded. It is compared as one value, so a stray or
// missing key fails the test as well.
const Json kEmptyReply = {{"found", false},         {"awaitingPlanApproval", false}, {"planModeState", nullptr},
                          {"planBody", nullptr},    {"planPath", nullptr},           {"agentSessionId", nullptr}};

// Lays out sessions, a project and the agent CLI's folders in a temporary home, then asks the
// command about them. Each test varies which of these pieces exist and what the plan files hold.
class PlanSnapshotTest : public HomeTest {
 protected:
  PlanSnapshotTest() { bind_session_settings_commands(bodies_); }
  Json snapshot(const std::string& sid) {
    auto r = (*bodies_.find("session_agent_plan_snapshot"))(app_, {{"sessionId", sid}}, Invocation{});
    // Finding no plan is still a successful reply, so an error here always fails the test.
    EXPECT_TRUE(r.has_value());
    return r ? *r : Json();
  }
  // The data mode in the settings decides which agent home is used, so the path is worked out from
  // them and not fixed.
  fs::path sessions_root() { return agent_home_dir(load_settings().sessionDataMode) / "sessions"; }
  std::string add_session(const std::optional<std::string>& project_id, const std::optional<std::string>& agent_id) {
    auto meta = create_session_record(project_id, std::string("t"), false);
    EXPECT_TRUE(meta.has_value());
    // The record is created without an agent session id, so the id is added and the record saved a
    // second time. Without that save the command would not see it.
    meta->agentSessionId = agent_id;
    EXPECT_TRUE(upsert_session_meta(*meta).has_value());
    return meta->id;
  }
  // A session of a project with its agent CLI folder under the project's working-folder entry.
  std::pair<std::string, fs::path> session_with_folder(const std::string& agent_id = "ag-1") {
    fs::path proj = home_.root() / "proj";
    fs::create_directories(proj);
    auto project = upsert_project_by_path(proj.string(), true);
    EXPECT_TRUE(project.has_value());
    // The project path is percent-encoded to fit into one folder name. The command must encode it
    // the same way to find the folder.
    fs::path dir = sessions_root() / percent_encode_component(proj.string()) / agent_id;
    fs::create_directories(dir);
    return {add_session(project->id, agent_id), dir};
  }
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(PlanSnapshotTest, NothingToFind) {
  EXPECT_EQ(snapshot("   "), kEmptyReply);
  EXPECT_EQ(snapshot("no-such"), kEmptyReply);
  const std::string bare = add_session(std::nullopt, std::nullopt);
  EXPECT_EQ(snapshot(bare), kEmptyReply);
  // An empty agent session id is treated like none at all, and is reported as null and not as "".
  EXPECT_EQ(snapshot(add_session(std::nullopt, std::string(""))), kEmptyReply);
  EXPECT_EQ(snapshot(" " + bare), kEmptyReply) << "the id is matched untrimmed";

  // The folder is gone: not found, but the agent session id is reported.
  const std::string gone = add_session(std::nullopt, std::string("ag-gone"));
  Json want = kEmptyReply;
  want["agentSessionId"] = "ag-gone";
  EXPECT_EQ(snapshot(gone), want);
  // A lookup that finds no folder must not create a plan bar for the session.
  EXPECT_FALSE(load_plan_chrome(gone).has_value());
}

TEST_F(PlanSnapshotTest, ReplyKeysInOrderAndFolderWithoutPlan) {
  auto [sid, dir] = session_with_folder();
  const Json r = snapshot(sid);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"found", "awaitingPlanApproval", "planModeState", "planBody", "planPath",
                                            "agentSessionId"}));
  EXPECT_EQ(r["found"], true);
  // The folder alone makes the session found. The path of plan.md is reported although no such
  // file was written, and only the body is null.
  EXPECT_EQ(r["planPath"], (dir / "plan.md").string());
  EXPECT_TRUE(r["planBody"].is_null());
  EXPECT_EQ(r["agentSessionId"], "ag-1");
}

TEST_F(PlanSnapshotTest, ProjectGoneStillFindsTheFolderByScan) {
  // No project has this id, so there is no path to build the folder name from.
  auto meta = create_session_record(std::string("removed-project"), std::string("t"), false);
  ASSERT_TRUE(meta.has_value());
  meta->agentSessionId = "ag-9";
  ASSERT_TRUE(upsert_session_meta(*meta).has_value());
  // The parent folder's name has nothing to do with the session. Only the agent session id below
  // it can lead the scan here.
  fs::create_directories(sessions_root() / "-some-cwd" / "ag-9");
  EXPECT_EQ(snapshot(meta->id)["found"], true);
}

TEST_F(PlanSnapshotTest, PlanFilesTable) {
  struct Case {
    const char* name;
    std::optional<std::string> plan_md;
    std::optional<std::string> plan_mode;
    Json body;
    Json state;
    bool awaiting;
  };
  // Unusable content does not fail the call: a blank or non-UTF-8 plan and broken JSON read as
  // null or false. Only a JSON true means that approval is awaited, so the text "true" does not.
  // The plan is trimmed at its ends, while its inner line break stays. The NUL row gives its
  // length of 3, because the string would otherwise end after the "a".
  const Case cases[] = {
      {"plain", std::string("\n  # Plan\n1. do it  \n"), std::string(R"({"state":"planning"})"), "# Plan\n1. do it",
       "planning", false},
      {"blank plan", std::string(" \n\t"), std::nullopt, nullptr, nullptr, false},
      {"not utf-8", std::string("\xff\xfe plan"), std::nullopt, nullptr, nullptr, false},
      {"nul removed", std::string("a\0b", 3), std::nullopt, "ab", nullptr, false},
      {"awaiting", std::nullopt, std::string(R"({"state":"review","awaiting_plan_approval":true})"), nullptr, "review",
       true},
      {"text true", std::nullopt, std::string(R"({"awaiting_plan_approval":"true"})"), nullptr, nullptr, false},
      {"state number", std::nullopt, std::string(R"({"state":3,"awaiting_plan_approval":false})"), nullptr, nullptr,
       false},
      {"malformed", std::nullopt, std::string(R"({"state":"x",)"), nullptr, nullptr, false},
      {"not an object", std::nullopt, std::string("[true]"), nullptr, nullptr, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every row uses the same project, so a separate agent session id is what keeps the files of
    // one row out of the next.
    auto [sid, dir] = session_with_folder("ag-" + std::to_string(n++));
    if (c.plan_md) write_file(dir / "plan.md", *c.plan_md);
    if (c.plan_mode) write_file(dir / "plan_mode.json", *c.plan_mode);
    const Json r = snapshot(sid);
    EXPECT_EQ(r["found"], true) << c.name;
    EXPECT_EQ(r["planBody"], c.body) << c.name;
    EXPECT_EQ(r["planModeState"], c.state) << c.name;
    EXPECT_EQ(r["awaitingPlanApproval"], c.awaiting) << c.name;
    // Looking at a plan leaves a bar behind only when approval is awaited; the other rows must
    // store none.
    EXPECT_EQ(load_plan_chrome(sid).has_value(), c.awaiting) << c.name;
  }
}

TEST_F(PlanSnapshotTest, AwaitingApprovalMarksThePlanBar) {
  struct Case {
    const char* name;
    std::optional<PlanChromeStored> before;
    bool with_plan;
    // What the bar holds afterwards.
    std::string body;
    bool visible;
    bool gate_stale;
  };
  // visible and waiting are set on purpose, to show that the snapshot turns both off for a bar the
  // user has closed.
  PlanChromeStored closed;
  closed.userClosed = true;
  closed.visible = true;
  closed.waiting = true;
  // This bar still has a request open. Its body differs from the plan file, so the test can tell
  // which of the two is kept.
  PlanChromeStored live_request;
  live_request.body = "old plan";
  live_request.rpcId = 42;
  live_request.waiting = true;
  // In these rows the bar shows when it has a body and the user has not closed it. The gate is
  // stale where no request was stored before, and not stale for the bar that held request 42. The
  // file's text fills only a bar without a body.
  const Case cases[] = {
      {"no bar yet", std::nullopt, true, "the plan", true, true},
      {"no bar, no plan", std::nullopt, false, "", false, true},
      {"closed by the user", closed, true, "the plan", false, true},
      {"bar keeps its own body", live_request, true, "old plan", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto [sid, dir] = session_with_folder("ag-" + std::to_string(n++));
    if (c.with_plan) write_file(dir / "plan.md", "  the plan \n");
    write_file(dir / "plan_mode.json", R"({"awaiting_plan_approval":true})");
    // The earlier bar has to be stored before the snapshot, which works on what it finds there.
    if (c.before) {
      ASSERT_TRUE(save_plan_chrome(sid, *c.before).has_value());
    }
    const Json r = snapshot(sid);
    EXPECT_EQ(r["awaitingPlanApproval"], true) << c.name;
    // The reply does not carry the bar. Marking it is a side effect, so it is read back from the
    // store.
    auto bar = load_plan_chrome(sid);
    ASSERT_TRUE(bar.has_value()) << c.name;
    EXPECT_EQ(bar->body, c.body) << c.name;
    EXPECT_EQ(bar->visible, c.visible) << c.name;
    EXPECT_EQ(bar->gateStale, c.gate_stale) << c.name;
    EXPECT_TRUE(bar->awaitingAgentApproval) << c.name;
    // The waiting flag and the request id are cleared even in the rows that stored them; the
    // awaited approval is held in its own flag.
    EXPECT_FALSE(bar->waiting) << c.name;
    EXPECT_FALSE(bar->rpcId.has_value()) << c.name;
    // No row sets a time, so a filled one was written by the snapshot.
    EXPECT_FALSE(bar->updatedAt.empty()) << c.name;
    EXPECT_TRUE(parse_rfc3339(bar->updatedAt).has_value()) << bar->updatedAt;
  }
}

}  // namespace
}  // namespace morvet
