// The automatic title and rewind commands through their bound bodies.
#include <gtest/gtest.h>

#include "commands/app_context.hpp"
#include "commands/session_rewind_title.hpp"
#include "session_manager/live_slot_seam.hpp"
#include "session_manager/manager.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Runs the automatic title and rewind commands as an app would: a command is looked up by name
// among the bound bodies and called with JSON arguments against a shared context. That context
// holds a session manager and a recording emitter, so a test can check both the returned result
// and the events sent along the way. Session records and messages are written to the stores first,
// because the commands find their session by its id.
class RewindTitleCmds : public test::HomeTest {
 protected:
  RewindTitleCmds() {
    bind_session_rewind_title_commands(bodies_);
    app_.sessions = std::make_shared<SessionManager>();
    // The default initializer of rec_ has already run when the constructor body starts, so the
    // context and the tests share one recorder.
    app_.events = rec_;
  }
  Result<Json> call(const std::string& name, const Json& args) {
    const CommandBody* body = bodies_.find(name);
    EXPECT_NE(body, nullptr) << name;
    return (*body)(app_, args, Invocation{});
  }
  CommandBodies bodies_;
  AppContext app_;
  std::shared_ptr<test::RecordingEmitter> rec_ = std::make_shared<test::RecordingEmitter>();
};

TEST_F(RewindTitleCmds, AutoTitleGivesTheProvisionalTitleThenTheRefinedOne) {
  // The text sent here is what comes back below as the refined title.
  test::FakeAgent fake(Json{{"steps", Json::array({Json{{"send_raw", "Login page repair"}}})}});
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.manualCliPath = test::fake_agent_path().string();
    return Status{};
  }));
  auto meta = create_session_record(std::nullopt, std::string("Untitled"), false);
  ASSERT_TRUE(meta);
  // Places an entry for the stored record in the live slot without connecting an agent, which
  // gives the state events checked below a live session to describe.
  LiveSlotSeam::with(*app_.sessions,
                     [&](std::optional<SessionEntry>& live) { live = new_session_entry(meta->id, "P", *meta); });
  // Leading blanks go, runs of spaces and the tab become one space, and the text after the line
  // break is left out, which gives "fix the login page".
  auto r = call("session_auto_title", {{"id", meta->id}, {"firstMessage", "  fix the   login\tpage\nmore"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["title"], "fix the login page");
  // The call returns with the provisional title while the refined one arrives later as an event,
  // so the test must wait here before it counts state events.
  ASSERT_TRUE(rec_->wait_for("session://title", 1, std::chrono::seconds(10)));
  EXPECT_EQ(rec_->named("session://title")[0].payload["title"], "Login page repair");
  auto states = rec_->named("session://state");
  ASSERT_EQ(states.size(), 2u);  // the provisional title, then the refined one, on the live session
  EXPECT_EQ(states[0].payload["title"], "fix the login page");
  EXPECT_EQ(states[1].payload["title"], "Login page repair");
  EXPECT_EQ(call("session_auto_title", {{"id", "nope"}, {"firstMessage", "x"}}).error(), "session not found");
}

TEST_F(RewindTitleCmds, RewindCommandsDecodeTheirArguments) {
  auto meta = create_session_record(std::nullopt, std::string("t"), false);
  ASSERT_TRUE(meta);
  std::vector<ChatMessageStored> rows(2);
  rows[0].id = "u";
  rows[0].role = "user";
  rows[1].id = "a";
  rows[1].role = "assistant";
  ASSERT_TRUE(save_messages(meta->id, rows));
  // Prompt index 0 is the only user row, and a kept count of 2 shows that the prompt and its
  // answer both stay.
  auto r = call("session_rewind_execute", {{"targetPromptIndex", 0}, {"sessionId", meta->id}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["keptCount"], 2);
  // No entry was put in the live slot in this test, so the command has no session to act on.
  EXPECT_EQ(call("session_rewind_drop_last_user", Json::object()).error(), "no active session");
}

}  // namespace
}  // namespace morvet
