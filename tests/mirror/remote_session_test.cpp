// A phone's session over the mirror, end to end: a real WebSocket client, the started mirror host and
// the session manager driving the fake agent program.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/paths.hpp"
#include "mirror/host.hpp"
#include "session_manager/manager.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "fixture.hpp"
#include "support/fake_agent.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"

namespace morvet {
namespace {

using test::FakeAgent;
using test::WsTestClient;

// Plays a phone's part against a started mirror host: a WebSocket client sends JSON requests, and
// the attached SessionManager serves the session calls by driving an agent program that follows
// scripted steps. use_agent comes first, as it sets the scenario and the CLI path, starts the
// host, turns read-only off and attaches the manager. client() then connects and takes the hello
// off the stream, so that call() can match the next frame to its request. The tests cover a
// permission round trip, ignored connect modes, read-only refusals and a connect that hangs.
class MirrorRemoteSessionTest : public test::MirrorHostTest {
 protected:
  void use_agent(const Json& scenario) {
    fake_ = std::make_unique<FakeAgent>(scenario);
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
    start();
    // This call and the next dereference host_, which start() creates.
    mirror_set_read_only(*host_, false);
    mirror_host_attach(*host_, app_, mgr_);
  }
  // Ends the agents while fake_ and the host still exist; the members are destroyed only after
  // TearDown.
  void TearDown() override { mgr_->recycle_all_agents(nullptr, "test"); }

  std::unique_ptr<WsTestClient> client() {
    auto c = ws();
    EXPECT_TRUE(c);
    if (c) {
      // Left unread, the hello would be taken for the answer to the first request.
      EXPECT_TRUE(c->read_text());  // the hello
    }
    return c;
  }
  // One request and its answer, which must be the very next frame: no event ever comes in between.
  Json call(WsTestClient& c, const std::string& method, const Json& params = Json::object()) {
    // The counter belongs to the test and not to a client, so ids stay distinct across several
    // sockets.
    const int id = ++next_id_;
    EXPECT_TRUE(c.send_text(Json{{"type", "req"}, {"id", id}, {"method", method}, {"params", params}}.dump()));
    auto text = c.read_text();
    EXPECT_TRUE(text) << method;
    if (!text) return Json();
    Json res = Json::parse(*text);
    EXPECT_EQ(res["type"], "res") << *text;
    EXPECT_EQ(res["id"], id) << *text;
    return res;
  }
  // Like call(), but records a failure when ok is not true. The test goes on even then, with a
  // null value if the answer has no result.
  Json result(WsTestClient& c, const std::string& method, const Json& params = Json::object()) {
    Json res = call(c, method, params);
    EXPECT_EQ(res["ok"], true) << method << ": " << res.dump();
    return res["result"];
  }
  // Asks for the state again and again because no events reach the phone. 500 rounds with 10 ms
  // pauses give the state at least 5 seconds to arrive.
  bool state_reaches(WsTestClient& c, const std::string& state) {
    for (int i = 0; i < 500; ++i) {
      if (result(c, "session.getState")["state"] == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<FakeAgent> fake_;
  std::shared_ptr<test::RecordingEmitter> rec_ = std::make_shared<test::RecordingEmitter>();
  // The host gets the emitter as an AppHandle, while the tests read the recorded events through
  // rec_, which must be declared first.
  AppHandle app_ = rec_;
  std::shared_ptr<SessionManager> mgr_ = std::make_shared<SessionManager>(test::quick_session_timings());
  int next_id_ = 0;
};

// The permission request as the agent sends it. 900 is its JSON-RPC id, which the decision and the
// agent's recorded answer refer to. Option ids have hyphens and kinds have underscores, so the
// answer shows which of the two was sent back.
const Json kPermission = {
    {"jsonrpc", "2.0"},
    {"id", 900},
    {"method", "session/request_permission"},
    {"params",
     {{"sessionId", "agent-1"},
      {"toolCall", {{"toolCallId", "t1"}, {"title", "Run ls"}, {"kind", "execute"}, {"rawInput", {{"command", "ls"}}}}},
      {"options", Json::parse(R"([{"optionId":"allow-once","kind":"allow_once","name":"Allow"},
                                  {"optionId":"reject-once","kind":"reject_once","name":"Reject"}])")}}}};

TEST_F(MirrorRemoteSessionTest, PromptFollowedAndPermissionAnswered) {
  Json steps = test::handshake_steps();
  steps.push_back(Json{{"expect", "session/prompt"}, {"save", "p"}});
  steps.push_back(Json{{"send", kPermission}});
  // The prompt is answered only after a reply to 900, so the turn stays open for as long as the
  // permission is pending.
  steps.push_back(Json{{"expect_reply", 900}});
  steps.push_back(Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$p"}, {"result", {{"stopReason", "end_turn"}}}}}});
  use_agent(Json{{"version", "morvet 9.9.9"}, {"steps", steps}});
  auto c = client();
  ASSERT_TRUE(c);

  const Json connected = result(*c, "session.connect");
  EXPECT_EQ(connected["state"], "ready");
  const std::string first = connected["sessionId"];
  const Json sent = result(*c, "session.send", {{"text", "list the files"}});
  EXPECT_EQ(sent["sessionId"], first);
  ASSERT_TRUE(state_reaches(*c, "awaiting_permission"));

  // A second chat takes the live slot; the first waits in the background for its answer.
  const Json other = result(*c, "session.connect", {{"sessionId", "  "}});
  const std::string second = other["sessionId"];
  // The blank sessionId named no chat, so the connect made a new one.
  ASSERT_NE(second, first);
  // The request belongs to the first chat, so an answer in the second chat's name is refused and
  // the request stays pending.
  const Json refused = call(*c, "session.resolvePermission", {{"rpcId", 900}, {"decision", "allow_once"}, {"sessionId", second}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["code"], "HOST_ERROR");
  EXPECT_EQ(refused["error"], "permission request 900 is not pending for this chat");

  // A decision word the workbench does not know allows nothing: refused, and the request waits on.
  const Json odd = call(*c, "session.resolvePermission", {{"rpcId", 900}, {"decision", "reject_once"}, {"sessionId", first}});
  // reject_once is the kind of one of the request's own options, but it is not a decision word;
  // the refusal lists the words that are.
  EXPECT_EQ(odd["ok"], false);
  EXPECT_EQ(odd["error"], "unknown permission decision \"reject_once\": expected one of allow, allow_once, allow-once, "
                          "allow_always, allow-always, allow_session, allow_for_session, deny, cancel");

  // Parameter names in snake case work as well, and the id may be text: " +900 " is read as 900.
  result(*c, "session.resolvePermission", {{"rpc_id", " +900 "}, {"decision", "allow_once"}, {"session_id", first}});
  // What the agent got as its reply: the decision allow_once was turned into the option id
  // allow-once.
  const Json answer = fake_->answer_to(900);
  EXPECT_EQ(answer["result"], Json::parse(R"({"outcome":{"optionId":"allow-once","outcome":"selected"}})"));
  const Json messages = result(*c, "session.messages", {{"sessionId", first}});
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"], "list the files");

  // The desktop windows saw the session events; the phone only its own answers (checked frame by frame).
  EXPECT_FALSE(rec_->named("session://state").empty());
  EXPECT_FALSE(rec_->named("session://permission").empty());
  // The first chat and the one made by the blank id; the refused calls added none.
  EXPECT_EQ(result(*c, "sessions.list").size(), 2u);
}

// The connect modes are the desktop's test switches; a phone's mode is a real connect.
TEST_F(MirrorRemoteSessionTest, ARemoteConnectCarriesNoTestSwitch) {
  use_agent(Json{{"version", "morvet 9.9.9"}, {"steps", test::handshake_steps()}});
  auto c = client();
  ASSERT_TRUE(c);
  for (const char* mode : {"mock", "fail_cli_not_found"}) {
    const Json connected = result(*c, "session.connect", {{"mode", mode}});
    // A mode that took effect would show here as another backend or as a state other than ready.
    EXPECT_EQ(connected["backend"], "morvet_agent_stdio") << mode;
    EXPECT_EQ(connected["state"], "ready") << mode << ": " << connected.dump();
  }
}

TEST_F(MirrorRemoteSessionTest, ReadOnlyCreatesAndChangesNothing) {
  use_agent(Json{{"version", "morvet 9.9.9"}, {"steps", test::handshake_steps()}});
  // Has to follow use_agent, which turns read-only off.
  mirror_set_read_only(*host_, true);
  // Made directly in the store, since a read-only phone cannot make one. It is the one chat the
  // list may show afterwards.
  auto kept = create_session_record(std::nullopt, std::string("Kept"), false);
  ASSERT_TRUE(kept);
  auto c = client();
  ASSERT_TRUE(c);
  auto expect_read_only = [&](const std::string& method, const Json& params) {
    const Json res = call(*c, method, params);
    EXPECT_EQ(res["ok"], false) << method << " " << params.dump();
    EXPECT_EQ(res["error"], "unsupported method: mirror is in read-only mode") << method << " " << params.dump();
  };
  // Without a session, with an unknown one or with only a project path, a connect would have to
  // make a chat, so all three are refused.
  for (const Json& params : {Json::object(), Json{{"sessionId", "no-such-session"}},
                             Json{{"projectPath", general_workspace_dir().string()}}})
    expect_read_only("session.connect", params);
  expect_read_only("session.autoTitle", {{"id", kept->id}, {"firstMessage", "please rename this chat"}});
  const Json listed = result(*c, "sessions.list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "Kept");
  // The record is null as long as the agent program has not run, so the refused calls launched
  // nothing.
  EXPECT_EQ(fake_->start_record(), Json()) << "an agent was started";
  // Following a chat that exists stays served.
  EXPECT_EQ(result(*c, "session.connect", {{"sessionId", kept->id}})["sessionId"], kept->id);
}

TEST_F(MirrorRemoteSessionTest, AHangingConnectHoldsNoOtherClient) {
  // The agent takes initialize and then stays silent, which leaves the connect without an answer.
  use_agent(Json{{"version", "morvet 9.9.9"}, {"steps", Json::array({Json{{"expect", "initialize"}}, Json{{"hang", true}}})}});
  auto a = client();
  auto b = client();
  ASSERT_TRUE(a && b);
  // Sent without call(), which would block here waiting for the answer.
  ASSERT_TRUE(a->send_text(R"({"type":"req","id":"a","method":"session.connect","params":{}})"));
  // Makes sure the connect is really under way before the second client asks for anything.
  ASSERT_TRUE(fake_->wait_received([](const std::vector<Json>& lines) {
    for (const auto& l : lines) {
      if (l.is_object() && l.value("method", "") == "initialize") return true;
    }
    return false;
  }));
  // The one chat listed is that of the hanging connect: it is in the list before its agent is
  // ready.
  EXPECT_EQ(result(*b, "sessions.list").size(), 1u);
  EXPECT_EQ(result(*b, "settings.get")["onboardingDone"], true);
  // The agent dies while it is being connected: the hanging call is answered then.
  const int pid = fake_->start_record()["pid"];
  // SIGKILL cannot be caught, so the agent ends without sending a reply.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto text = a->read_text(std::chrono::seconds(30));
  ASSERT_TRUE(text);
  const Json res = Json::parse(*text);
  // Only the arrival of the answer under its own id is checked; whether it reports success is left
  // open.
  EXPECT_EQ(res["id"], "a");
  EXPECT_EQ(res["type"], "res");
}

}  // namespace
}  // namespace morvet
