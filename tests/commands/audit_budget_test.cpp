// The audit ledger's export, prune and clear commands, and the process budget snapshot.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "doctor/private_export.hpp"
#include "permissions/tool_ledger.hpp"
#include "platform/shell.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"
#include "support/thread_waits.hpp"

namespace morvet {

// Exercises the audit ledger commands on a real ledger file in the test's home, and the budget
// snapshot on a session manager without sessions. An export writes a private file first and then
// asks where to put it, so the tests look at the recorded dialogs as well as at the files left
// behind. The two bind functions are declared outside the unnamed namespace, as inside it they
// would name different functions.
void bind_audit_ledger_commands(CommandBodies& bodies);
void bind_process_budget_commands(CommandBodies& bodies);

namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

class AuditBudget : public HomeTest {
 protected:
  AuditBudget() {
    bind_audit_ledger_commands(bodies_);
    bind_process_budget_commands(bodies_);
    app_.shell = std::make_shared<platform::Shell>(cfg_.path());
    // Stands in for the desktop's opener and exits at once, so that showing an exported file
    // starts no real file manager.
    home_.add_program("xdg-open", "exit 0\n");
  }
  // An export shows its file in the file manager from a thread of its own, whose opener runs with this
  // test's home and folders: it ends before they go back.
  void TearDown() override {
    EXPECT_TRUE(wait_for_threads_to_end("reveal-export")) << "the export's reveal still runs";
  }
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    return (*bodies_.find(name))(app_, args, Invocation{});
  }
  void add_entry(const char* session, const char* tool) {
    append_tool_ledger(record_tool_ledger_event(session, std::nullopt, tool, "tool_start"));
  }
  // The export files left in the temporary folder.
  static std::vector<fs::path> leftovers() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(*private_export_dir())) {
      if (e.path().filename().string().starts_with("morvet-gui-audit-ledger-")) out.push_back(e.path());
    }
    return out;
  }
  TempDir tmp_;
  // Needs tmp_ to be built first, as it reads its path. With TMPDIR set here, the private export
  // folder lies in this test's own folder and leftovers() cannot meet files of another run.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  TempDir cfg_;
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(AuditBudget, ExportOfNothingShowsNoDialog) {
  auto r = call("audit_ledger_export", {{"filter", nullptr}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "audit ledger is empty");
  add_entry("s1", "Read");
  // The ledger has an entry now, but the filter matches none. This gives the same error as an
  // empty ledger, again before a dialog is shown.
  r = call("audit_ledger_export", {{"filter", {{"sessionId", "other"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "audit ledger is empty");
  for (const auto& op : app_.shell->operations()) EXPECT_FALSE(op.starts_with("dialog")) << op;
}

TEST_F(AuditBudget, ExportPlacesTheFileWhereChosen) {
  add_entry("s1", "Read");
  add_entry("S2", "Write");
  TempDir out;
  const fs::path target = out.path() / "ledger.jsonl";
  app_.shell->queue_dialog_answer(std::vector<std::string>{target.string()});
  // The entry was written for "S2" and the filter asks for "s2": session ids are matched without
  // regard to case.
  auto r = call("audit_ledger_export", {{"filter", {{"sessionId", "s2"}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["path"], target.string());
  const std::string text = read_file(target);
  EXPECT_EQ((*r)["sizeBytes"], text.size());
  EXPECT_NE(text.find("\"Write\""), std::string::npos);
  EXPECT_EQ(text.find("\"Read\""), std::string::npos);
  // Once the export is at the chosen place, no private copy remains.
  EXPECT_TRUE(leftovers().empty());
  const auto ops = app_.shell->operations();
  bool offered = false;
  for (const auto& op : ops) {
    // The file name has a part that varies between its prefix and the extension, so the two ends
    // of the operation are compared instead of the whole text.
    offered = offered || (op.starts_with("dialog.files Export audit ledger (morvet-gui-audit-ledger-") &&
                          op.ends_with(".jsonl) | JSONL: jsonl,json,txt"));
  }
  EXPECT_TRUE(offered);
}

TEST_F(AuditBudget, CancelledExportKeepsThePrivateFile) {
  add_entry("s1", "Read");
  // No answer is queued, so the dialog counts as cancelled. The command still succeeds and returns
  // the path of the private file, which is why that file must not be deleted. The missing filter
  // argument is accepted too.
  auto r = call("audit_ledger_export");
  ASSERT_TRUE(r) << r.error();
  const auto kept = leftovers();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].parent_path(), tmp_.path() / "morvet-gui-smj-probe");
  EXPECT_EQ(*r, (Json{{"ok", true}, {"path", kept[0].string()}, {"sizeBytes", fs::file_size(kept[0])}}));
}

TEST_F(AuditBudget, PruneAndClear) {
  const fs::path ledger = tool_ledger_path();
  auto cleared = call("audit_ledger_clear");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(ledger));  // a ledger never written is not created
  add_entry("s1", "Read");
  const std::string before = read_file(ledger);
  // An entry written a moment ago survives every retention tried, 0 included, and the file stays
  // the same byte for byte.
  for (uint32_t days : {0u, 1u, 14u, 365u}) {
    auto r = call("audit_ledger_prune", {{"retentionDays", days}});
    ASSERT_TRUE(r) << days;
    EXPECT_EQ(*r, (Json{{"dropped", 0}, {"ok", true}})) << days;
  }
  EXPECT_EQ(read_file(ledger), before);
  ASSERT_TRUE(call("audit_ledger_clear"));
  ASSERT_TRUE(fs::exists(ledger));
  // Clearing an existing ledger empties the file and leaves it in place.
  EXPECT_EQ(fs::file_size(ledger), 0u);
}

TEST_F(AuditBudget, BudgetOfAnEmptyPoolClampsItsSettings) {
  app_.sessions = std::make_shared<SessionManager>();
  struct Case {
    uint32_t max_agents, idle, want_max, want_idle;
  };
  // The settings are limited when they are read into the snapshot: agents to 1 through 32 and idle
  // minutes to 1 through 1440. So 0 and 0 become 1 and 1, 100 and 10000 become 32 and 1440, and 4
  // and 30 pass unchanged.
  for (const Case c : {Case{0, 0, 1, 1}, Case{100, 10000, 32, 1440}, Case{4, 30, 4, 30}}) {
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.maxConcurrentAgents = c.max_agents;
      s.agentIdleMinutes = c.idle;
      return Status{};
    }));
    auto r = call("process_budget_snapshot");
    ASSERT_TRUE(r);
    const Json want = {{"live", 0}, {"background", 0}, {"parked", 0}, {"totalWarm", 0}, {"busy", 0},
                       {"maxConcurrent", c.want_max}, {"idleMinutes", c.want_idle},
                       {"liveSessionIds", Json::array()}, {"backgroundSessionIds", Json::array()},
                       {"parkedSessionIds", Json::array()}, {"available", true}};
    EXPECT_EQ(r->dump(), want.dump());
  }
}

}  // namespace
}  // namespace morvet
