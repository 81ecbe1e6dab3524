// Decisions on proposal cards: the decision words, the card checks, the folder rules, one run per
// card, and an approval through the command and the real runner with the mock agent.
#include <gtest/gtest.h>

#include <thread>

#include "automations/always_on_fixture.hpp"
#include "automations/decisions.hpp"
#include "automations/profiles.hpp"
#include "automations/scheduler.hpp"
#include "commands/app_context.hpp"
#include "commands/bindings.hpp"
#include "stores/sessions_index.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"

namespace morvet {
namespace {

using namespace test;

// Covers what happens when a user decides on a proposal card. Most tests call
// decide_always_on_card with a runner that records its requests, so a refusal can be told from a
// run by looking at requests_. The last fixture sends the same decision through the bound command,
// where the real runner starts a session with the mock agent. Refusing a card is a normal result
// with an error text in it; the call itself fails on an unknown decision word or a malformed card.
class DecisionsTest : public AlwaysOnTest {
 protected:
  DecisionsTest() { add_automation("nightly-review", "daily at 02:00", "Review the night's changes."); }

  ProposedAction card(const std::string& source_key, std::optional<std::string> root, const std::string& id = "card-1") {
    // The counter is shared by all cards of the process, so no two built here have the same id. A
    // copied card keeps its id.
    static int n = 0;
    return {"tavo.proposed-action.v1", id + "-" + std::to_string(++n), "automation_due", "t", "w", "a", "open", "s",
            "p1", source_key, "2025-06-01T08:00:00.000Z", std::nullopt, std::move(root)};
  }
  Result<AlwaysOnDecideResult> approve(const ProposedAction& c) {
    return decide_always_on_card(c, "approve", [this](const AutomationRunRequest& r) -> Result<std::string> {
      // Recorded before the failure is decided, so a failed run counts in requests_ too. The
      // session number is that count: the first request gives session-1.
      requests_.push_back(r);
      if (runner_error_) return fail(*runner_error_);
      return "session-" + std::to_string(requests_.size());
    });
  }
  // Reads the refusal out of a successful result, and adds a test failure if the call itself
  // failed.
  std::optional<std::string> error_of(const ProposedAction& c) {
    auto r = approve(c);
    EXPECT_TRUE(r);
    return r ? r->error : std::nullopt;
  }

  std::vector<AutomationRunRequest> requests_;
  std::optional<std::string> runner_error_;
};

TEST_F(DecisionsTest, DecisionWords) {
  const auto any = card("schedule#x", std::nullopt);
  // This runner answers with an error, so the clean results of dismiss and defer show that it was
  // not called.
  auto none = [](const AutomationRunRequest&) -> Result<std::string> { return fail("must not run"); };
  for (const char* word : {"dismiss", "defer"}) {
    auto r = decide_always_on_card(any, word, none);
    ASSERT_TRUE(r);
    EXPECT_EQ(serialize_always_on_decide(*r).dump(), R"({"ok":true,"ran":false,"sessionId":null,"error":null})");
  }
  // Decision words are case-sensitive, and an unknown one fails the call instead of being reported
  // inside the result.
  auto r = decide_always_on_card(any, "Approve", none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown decision: Approve");
}

TEST_F(DecisionsTest, RefusalsAreReportedInTheResult) {
  add_project("p1", root_, true);
  add_automation("off", "daily at 02:00", "x", "enabled: false\n");
  add_automation("blank", "daily at 02:00", "  ");
  // This one lies in the .tavo folder. An approval does not find it there and reports it as
  // missing.
  add_automation("tavo-only", "daily at 02:00", "x", "", ".tavo");
  struct Case {
    std::string source_key;
    std::optional<std::string> root;
    std::string error;
  };
  // The key must be `automation#name`, optionally followed by an occurrence, and the name may not
  // be empty, so `automation##` is refused as well. A root that is absent, empty or relative
  // counts as unknown. A blank prompt gets the same message as a disabled automation.
  const std::vector<Case> cases = {
      {"automation##", root_, "not an automation card"},
      {"schedule#x", root_, "not an automation card"},
      {"automation", root_, "not an automation card"},
      {"automation#nightly-review", std::nullopt, "project root unknown \u2014 open the project and retry"},
      {"automation#nightly-review", std::string(""), "project root unknown \u2014 open the project and retry"},
      {"automation#nightly-review", std::string("work/app"), "project root unknown \u2014 open the project and retry"},
      {"automation#missing#t", root_, "automation `missing` is missing"},
      {"automation#tavo-only#t", root_, "automation `tavo-only` is missing"},
      {"automation#off#t", root_, "automation `off` is disabled or has an invalid schedule"},
      {"automation#blank#t", root_, "automation `blank` is disabled or has an invalid schedule"},
  };
  for (const auto& c : cases) {
    auto r = approve(card(c.source_key, c.root));
    ASSERT_TRUE(r) << c.source_key;
    EXPECT_FALSE(r->ok);
    EXPECT_FALSE(r->ran);
    EXPECT_EQ(r->error, c.error) << c.source_key;
  }
  // None of the refused cards got as far as the runner.
  EXPECT_TRUE(requests_.empty());
}

TEST_F(DecisionsTest, AnApprovalRunsTheAutomationOfATrustedProject) {
  add_project("p1", root_, true);
  auto r = approve(card("automation#nightly-review#2025-06-01T08:00", root_));
  ASSERT_TRUE(r);
  EXPECT_EQ(serialize_always_on_decide(*r).dump(), R"({"ok":true,"ran":true,"sessionId":"session-1","error":null})");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].title, "\u23f0 nightly-review job");
  EXPECT_EQ(requests_[0].project_id, "p1");
  EXPECT_EQ(requests_[0].model_id, std::nullopt);
  AlwaysOnProfile profile = list_project_profiles(root_)[0];
  // The time in the prompt is the full timestamp that the card holds, not the shorter form in its
  // source key.
  EXPECT_EQ(requests_[0].prompt, profile_run_prompt(profile, "2025-06-01T08:00:00.000Z"));
}

TEST_F(DecisionsTest, OnlyFoldersOfTrustedProjectsOrRegisteredOnesRun) {
  add_project("p1", root_, false);
  // The folder belongs to a known project, so the refusal can name it; being known is not enough
  // without trust.
  EXPECT_EQ(error_of(card("automation#nightly-review", root_)), "project not trusted: Project p1");

  // A folder that no project has and that is not registered: a card cannot reach it.
  const std::string stranger = (home_.root() / "elsewhere").string();
  fs::create_directories(stranger);
  // The stranger folder gets a valid copy of the automation, so the refusal that follows is about
  // the folder and not about a missing file.
  fs::copy(project_ / ".morvet", fs::path(stranger) / ".morvet", fs::copy_options::recursive);
  EXPECT_EQ(error_of(card("automation#nightly-review", stranger)),
            "project root unknown \u2014 open the project and retry");
  EXPECT_TRUE(requests_.empty());

  // Registered for the daemon but no project's any more: runs without a project id.
  register_roots({{stranger, "p1"}});
  // The card has no root, so the folder comes from the entry registered for its project id p1.
  // That folder is not the one p1 has as a project, hence the run goes on although p1 is not
  // trusted, and without a project id.
  auto no_root = card("automation#nightly-review", std::nullopt);
  auto r = approve(no_root);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ran) << r->error.value_or("");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].project_id, std::nullopt);
}

TEST_F(DecisionsTest, ACardApprovedTwiceRunsOnceUnlessTheFirstRunFailed) {
  add_project("p1", root_, true);
  // The first approval reaches the runner and fails there, which must not use the card up.
  runner_error_ = "connect failed: no agent";
  const auto c = card("automation#nightly-review#2025-06-01T08:00:00.000Z", root_);
  auto failed = approve(c);
  ASSERT_TRUE(failed);
  EXPECT_EQ(serialize_always_on_decide(*failed).dump(),
            R"({"ok":false,"ran":false,"sessionId":null,"error":"connect failed: no agent"})");
  runner_error_.reset();
  EXPECT_TRUE(approve(c)->ran) << "nothing ran the first time";
  EXPECT_EQ(error_of(c), "card already approved");
  // The copy differs in its id alone and is still refused, so approvals are remembered by the
  // occurrence in the source key and not by the card.
  auto twin = c;
  twin.id = "another-card-for-the-same-occurrence";
  EXPECT_EQ(error_of(twin), "card already approved");
  // One request from the failed run and one from the successful run; the two refusals added none.
  EXPECT_EQ(requests_.size(), 2u);
}

// Uses the command as bound, with a real session manager in place of the recording runner.
class DecideCommandTest : public AlwaysOnTest {
 protected:
  DecideCommandTest() {
    bind_all_commands(bodies_);
    app_.events = rec_;
    app_.sessions = std::make_shared<SessionManager>(quick_session_timings());
  }
  ~DecideCommandTest() override {
    // The approved run goes on after the command has answered. This waits up to 500 times 10 ms,
    // five seconds, for the session to become idle, since the body of the destructor runs before
    // the manager and the mock setting are taken down.
    for (int i = 0; i < 500 && app_.sessions->any_session_busy(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Result<Json> decide(const Json& args) { return (*bodies_.find("always_on_decide"))(app_, {{"args", args}}, Invocation{}); }

  ScopedEnv mock_{"MORVET_GUI_ACP", std::string("mock")};
  std::shared_ptr<RecordingEmitter> rec_ = std::make_shared<RecordingEmitter>();
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(DecideCommandTest, AnApprovedCardStartsATitledSession) {
  add_project("p1", root_, true);
  add_automation("standup", "daily at 09:00", "Write the standup notes.");
  Json c = proposed_action_to_json({"tavo.proposed-action.v1", "id-1", "automation_due", "t", "w", "a", "open", "s",
                                    "p1", "automation#standup#2025-06-01T09:00:00.000Z", "2025-06-01T09:00:30.000Z",
                                    std::nullopt, root_});
  // A field that the card does not define is accepted and does not make the card invalid.
  c["conversationID"] = nullptr;
  auto r = decide({{"card", c}, {"decision", "approve"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE((*r)["ran"].get<bool>()) << r->dump();
  // The session is read back from the stored index, which shows that the run created it under the
  // automation's title and the card's project.
  auto index = load_sessions_index();
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].id, (*r)["sessionId"]);
  EXPECT_EQ(index[0].title, "\u23f0 standup job");
  EXPECT_EQ(index[0].projectId, "p1");

  // A card without its creation time cannot be read, so the call fails with the field's name
  // before the decision is looked at.
  c.erase("createdAt");
  auto bad = decide({{"card", c}, {"decision", "approve"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("missing field `createdAt`"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace morvet
