// A chat deleted while its answer streams, driven through the built binary over its bridge with the fake
// agent: the turn is cancelled, its agent ended, and nothing of the chat comes back on disk or in the list,
// beside an idle chat's delete and a stop that keeps its answer; a delete waits for nothing of another chat,
// keeps its bound over its own chat's stuck write, and a delete a kill cut is finished at the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "support/fake_agent.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

// How long a stopped or deleted chat's agent may take to end: the app gives a deleted turn's agent 3 s to
// answer its cancel before it lets the process go, and a loaded machine may take many times the rest.
constexpr auto kAgentEndBound = 3s + 27s;

Json answer_chunk(const std::string& text) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params",
           {{"sessionId", "agent-1"},
            {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

// An agent that answers the prompt with chunks "c0;" to "c5;", 50 ms apart, then streams on until it is
// told to cancel: a last chunk "late;" and the turn's end, cancelled. Every agent process records its pid.
Json cancel_waiting_agent() {
  Json steps = Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}});
  for (int i = 0; i < 6; ++i) {
    steps.push_back(Json{{"send", answer_chunk("c" + std::to_string(i) + ";")}});
    steps.push_back(Json{{"sleep_ms", 50}});
  }
  steps.push_back(Json{{"expect", "session/cancel"}});
  steps.push_back(Json{{"send", answer_chunk("late;")}});
  steps.push_back(Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$p"}, {"result", {{"stopReason", "cancelled"}}}}}});
  Json answers = test::handshake_answers();
  return {{"version", "morvet 9.9.9"}, {"answer", answers}, {"steps", steps}, {"as_agent", {{"stay_at_eof", false}}}};
}

bool stream_holds(const Json& ev, const std::string& sid, const std::string& needle) {
  return ev["event"] == "session://stream" && ev["payload"].value("sessionId", "") == sid &&
         ev["payload"].value("text", "").find(needle) != std::string::npos;
}

// An agent whose "initialize" is answered after `delay_ms`, or never (negative); the rest of the handshake at
// once.
Json slow_start_agent(int delay_ms) {
  Json expect = {{"expect", "initialize"}};
  if (delay_ms >= 0) {
    expect["reply"] = Json::object();
    expect["delay_ms"] = delay_ms;
  }
  return {{"version", "morvet 9.9.9"}, {"answer", test::handshake_answers()}, {"steps", Json::array({expect})}};
}

long long ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool chat_listed(KeyedClient& c, const std::string& sid) {
  for (const auto& s : c.result("sessions_list"))
    if (s.value("id", "") == sid) return true;
  return false;
}

class DeletedChat : public test::RealBinary {
 protected:
  void start_app() {
    app_.emplace(launch_listening());
    client_.emplace(sock_, key());
  }
  void stop_app() {
    client_.reset();
    ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0) << "the app did not end cleanly";
    app_.reset();
  }
  void TearDown() override {
    if (app_) stop_app();
  }
  fs::path folder(const std::string& sid) { return home_.app_home() / "sessions" / sid; }
  // The agent processes the fake started, as each recorded itself at its "initialize".
  std::vector<pid_t> agents() const {
    std::vector<pid_t> out;
    std::ifstream in(fake_->record_path());
    for (std::string line; std::getline(in, line);) {
      const Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("agent")) out.push_back(j["agent"].get<pid_t>());
    }
    return out;
  }
  // A new chat connected to the agent, whose answer has begun to stream (up to `needle`).
  std::string streaming_chat(const std::string& needle) {
    KeyedClient& c = *client_;
    const std::string sid = c.result("session_create")["id"];
    EXPECT_EQ(c.result("session_connect", {{"sessionId", sid}})["state"], "ready");
    const size_t from = c.mark();
    EXPECT_TRUE(c.result("session_send", {{"sessionId", sid}, {"text", "go"}}).is_object());
    EXPECT_GE(c.wait_event([&](const Json& e) { return stream_holds(e, sid, needle); }, from, 20s), 0)
        << "the answer never began to stream";
    return sid;
  }

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<Proc> app_;
  std::optional<KeyedClient> client_;
};

// Deleted mid-stream: the agent is told to cancel and is gone within the bound; the streaming turn's later
// saves and the exit's save of a cut turn write nothing, so after a restart there is no folder and no record.
TEST_F(DeletedChat, ADeletedStreamingChatIsCancelledAndNeverComesBack) {
  fake_ = test::install_fake_cli(cancel_waiting_agent());
  start_app();
  const std::string sid = streaming_chat("c5;");
  ASSERT_TRUE(client_->result("session_delete", {{"id", sid}}).is_null());
  EXPECT_FALSE(chat_listed(*client_, sid));
  EXPECT_TRUE(wait_for([&] { return !fake_->received_method("session/cancel").empty(); }, kAgentEndBound))
      << "the agent was never told to cancel the deleted chat's turn";
  // The chat's own agent, the one that was told to cancel its prompt: a pre-warmed agent waiting for the
  // next chat is no part of the deleted one.
  const std::vector<pid_t> pids = fake_->readers_of("session/cancel");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(wait_for([&] { return !test::process_running(pids[0]); }, kAgentEndBound))
      << "the deleted chat's agent still runs";
  // The turn's end after its agent's (its prompt's failure, the events read before it), then the exit with
  // its saves.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(folder(sid))) << "the turn wrote into the deleted chat's folder";
  stop_app();
  EXPECT_FALSE(fs::exists(folder(sid))) << "the exit wrote into the deleted chat's folder";
  start_app();
  EXPECT_FALSE(chat_listed(*client_, sid)) << "the deleted chat came back in the list";
  EXPECT_TRUE(client_->result("session_messages", {{"id", sid}}).empty());
  EXPECT_FALSE(fs::exists(folder(sid)));
}

// An idle chat (never connected) beside a kept one: its record and folder go, the other chat stays whole.
TEST_F(DeletedChat, AnIdleChatIsDeletedAndTheOthersStay) {
  fake_ = test::install_fake_cli(cancel_waiting_agent());
  start_app();
  const std::string gone = client_->result("session_create", {{"title", "gone"}})["id"];
  const std::string kept = client_->result("session_create", {{"title", "kept"}})["id"];
  ASSERT_TRUE(fs::exists(folder(gone) / "messages.json"));
  ASSERT_TRUE(client_->result("session_delete", {{"id", gone}}).is_null());
  EXPECT_FALSE(chat_listed(*client_, gone));
  EXPECT_FALSE(fs::exists(folder(gone)));
  stop_app();
  start_app();
  EXPECT_FALSE(chat_listed(*client_, gone));
  EXPECT_TRUE(chat_listed(*client_, kept));
  EXPECT_TRUE(fs::exists(folder(kept) / "messages.json"));
}

// A stop of a streaming chat that is not deleted: the agent is told to cancel, and the answer so far and
// the stop's marker are saved and still there after a restart.
TEST_F(DeletedChat, AStoppedStreamingChatKeepsItsAnswer) {
  fake_ = test::install_fake_cli(cancel_waiting_agent());
  start_app();
  const std::string sid = streaming_chat("c5;");
  ASSERT_TRUE(client_->result("session_stop", {{"sessionId", sid}}).is_object());
  EXPECT_TRUE(wait_for([&] { return !fake_->received_method("session/cancel").empty(); }, kAgentEndBound))
      << "the agent was never told to cancel the stopped turn";
  stop_app();
  start_app();
  EXPECT_TRUE(chat_listed(*client_, sid));
  const Json rows = client_->result("session_messages", {{"id", sid}});
  bool answer = false, marker = false;
  for (const auto& r : rows) {
    answer =
        answer || (r.value("role", "") == "assistant" && r.value("content", "").rfind("c0;c1;c2;c3;c4;c5;", 0) == 0);
    marker = marker || r.value("marker", "") == "turn_cancelled";
  }
  EXPECT_TRUE(answer) << rows.dump();
  EXPECT_TRUE(marker) << rows.dump();
}

// Another chat's connect waits on its agent's "initialize" (answered after 8 s, or never): an idle chat that
// was never connected is deleted while that connect still waits, and the connecting chat stays listed.
TEST_F(DeletedChat, AnIdleChatsDeleteWaitsForNoOtherChatsConnect) {
  for (const int initialize_ms : {8000, -1}) {
    SCOPED_TRACE(initialize_ms < 0 ? "initialize never answered" : "initialize answered after 8 s");
    fake_ = test::install_fake_cli(slow_start_agent(initialize_ms));
    start_app();
    const std::string idle = client_->result("session_create", {{"title", "idle"}})["id"];
    const std::string other = client_->result("session_create", {{"title", "connecting"}})["id"];
    const size_t from = client_->mark();
    {
      test::CallOnItsOwn connect(sock_, key(), "session_connect", {{"sessionId", other}});
      ASSERT_GE(client_->wait_event(
                    [&](const Json& e) {
                      const Json& p = e["payload"];
                      return e["event"] == "session://state" && p.is_object() && p["sessionId"] == other &&
                             p["state"] == "connecting";
                    },
                    from, 20s),
                0)
          << "the other chat's connect never began";
      const auto asked = std::chrono::steady_clock::now();
      ASSERT_TRUE(client_->result("session_delete", {{"id", idle}}).is_null());
      const auto took = std::chrono::steady_clock::now() - asked;
      EXPECT_FALSE(connect.done()) << "the delete was answered only once the other chat's connect ended, after "
                                   << ms(took) << " ms";
      EXPECT_FALSE(chat_listed(*client_, idle));
      EXPECT_FALSE(fs::exists(folder(idle)));
      EXPECT_TRUE(chat_listed(*client_, other));
      // The exit ends the waiting agent, and the connect with it.
      stop_app();
    }
  }
}

// Beside it: a connected chat in no turn is deleted at once, and its agent is neither told to cancel nor ended.
TEST_F(DeletedChat, AnIdleConnectedChatsDeleteLeavesItsAgent) {
  fake_ = test::install_fake_cli(cancel_waiting_agent());
  start_app();
  const std::string sid = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
  ASSERT_TRUE(client_->result("session_delete", {{"id", sid}}).is_null());
  EXPECT_FALSE(chat_listed(*client_, sid));
  EXPECT_FALSE(fs::exists(folder(sid)));
  // A turn's take-out tells its agent before the delete answers; one more exchange gives the agent time to
  // have read it.
  (void)client_->result("session_get_state");
  EXPECT_TRUE(fake_->received_method("session/cancel").empty());
  const std::vector<pid_t> pids = agents();
  ASSERT_FALSE(pids.empty());
  bool any_runs = false;
  for (pid_t p : pids) any_runs = any_runs || test::process_running(p);
  EXPECT_TRUE(any_runs) << "the idle chat's agent was ended by its delete";
}

// Every flush under the chat's folder takes 30 s (a stuck disk) while its send saves the user's message: the
// delete answers within its bound, long before that write ends; what still runs for the chat then ends on
// its own: the held write and the turn after it write nothing, and the chat's agent is told and ended.
TEST_F(DeletedChat, ADeleteAnswersWithinItsBoundWhileItsChatsWriteIsHeld) {
  fake_ = test::install_fake_cli(cancel_waiting_agent());
  start_app();
  const std::string sid = client_->result("session_create")["id"];
  stop_app();
  {
    test::ScopedEnv preload("LD_PRELOAD", test::preload_value(MORVET_SLOW_FSYNC_LIB));
    test::ScopedEnv under("SLOW_FSYNC_UNDER", folder(sid).string());
    test::ScopedEnv slow("SLOW_FSYNC_MS", "30000");
    start_app();
  }
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
  auto journal_write_held = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(sid), ec))
      if (e.path().filename().string().rfind(".messages.json.", 0) == 0) return true;
    return false;
  };
  {
    test::CallOnItsOwn send(sock_, key(), "session_send", {{"sessionId", sid}, {"text", "go"}});
    ASSERT_TRUE(wait_for(journal_write_held, 20s)) << "the user's message was never being saved";
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(client_->result("session_delete", {{"id", sid}}).is_null());
    const auto took = std::chrono::steady_clock::now() - asked;
    // Its bound is 10 s; the held write ends 30 s after it began.
    EXPECT_LT(took, 20s) << "the delete waited " << ms(took) << " ms, for its chat's held write";
    EXPECT_FALSE(send.done()) << "the delete was answered only once the held write ended";
    EXPECT_FALSE(chat_listed(*client_, sid));
    (void)send.reply();
  }
  // The chat's agent, the one that opened its session, ends: told to cancel the turn that began after the
  // delete, or, on a machine slow enough that the delete's grace ran out before the held write did, ended
  // before that turn could reach it.
  const std::vector<pid_t> pids = fake_->readers_of("session/new");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(wait_for([&] { return !test::process_running(pids[0]); }, kAgentEndBound + 30s))
      << "the deleted chat's agent still runs";
  if (!fake_->received_method("session/prompt").empty()) {
    EXPECT_FALSE(fake_->received_method("session/cancel").empty())
        << "the turn that began after the delete was never cancelled";
  }
  EXPECT_FALSE(fs::exists(folder(sid))) << "the held write brought the deleted chat's folder back";
  stop_app();
  start_app();
  EXPECT_FALSE(chat_listed(*client_, sid));
  EXPECT_FALSE(fs::exists(folder(sid)));
}

// A kill -9 inside a large delete's folder removal (20,000 media files): the next start finishes the delete,
// and no file of the chat is left. A folder under sessions/ that no delete marked and no record names, and
// another chat, stay as they are.
TEST_F(DeletedChat, ADeleteAKillCutIsFinishedAtTheNextStart) {
  fake_ = test::install_fake_cli(cancel_waiting_agent());
  start_app();
  const std::string sid = client_->result("session_create", {{"title", "large"}})["id"];
  const std::string kept = client_->result("session_create", {{"title", "kept"}})["id"];
  fs::create_directories(folder(sid) / "media");
  for (int i = 0; i < 20000; ++i) std::ofstream(folder(sid) / "media" / ("m" + std::to_string(i) + ".png")) << "x";
  const fs::path unmarked = home_.app_home() / "sessions" / "unmarked-folder";
  fs::create_directories(unmarked);
  std::ofstream(unmarked / "notes.txt") << "mine";
  const fs::path index = home_.app_home() / "sessions_index.json";
  {
    test::BridgeClient c(sock_);
    c.send({{"id", 1}, {"invoke", "session_delete"}, {"args", {{"id", sid}}}, {"key", key()}});
    // The record goes before the folder: the kill comes as soon as it is gone.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (test::read_file(index).find(sid) != std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(::kill(app_->pid, SIGKILL), 0);
  }
  EXPECT_EQ(app_->wait_exit(10s), 128 + SIGKILL);
  app_.reset();
  client_.reset();
  ASSERT_TRUE(fs::exists(folder(sid) / "media")) << "the kill came after the folder was gone: nothing was cut";
  start_app();
  EXPECT_FALSE(fs::exists(folder(sid))) << "files of the deleted chat are left after the start";
  EXPECT_FALSE(chat_listed(*client_, sid));
  EXPECT_TRUE(chat_listed(*client_, kept));
  EXPECT_TRUE(fs::exists(folder(kept) / "messages.json"));
  EXPECT_EQ(test::read_file(unmarked / "notes.txt"), "mine");
}

// A deleted chat's id, as a client that still shows the chat sends it: connect and every other command that
// opens a chat by id answer "chat deleted: <id>" as a send does, and no chat comes back in the list.
TEST_F(DeletedChat, ADeletedChatsIdIsRefusedByEveryCommandThatOpensIt) {
  fake_ = test::install_fake_cli(cancel_waiting_agent());
  start_app();
  const std::string sid = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
  const size_t listed = client_->result("sessions_list").size();
  ASSERT_TRUE(client_->result("session_delete", {{"id", sid}}).is_null());
  const struct {
    const char* command;
    Json args;
  } cases[] = {
      {"session_send", {{"sessionId", sid}, {"text", "go"}}},
      {"session_connect", {{"sessionId", sid}}},
      {"session_fork", {{"sourceId", sid}}},
      {"session_rename", {{"id", sid}, {"title", "back"}}},
      {"session_messages", {{"id", sid}}},
      {"session_set_extra_rules", {{"id", sid}, {"extraRules", "x"}}},
      {"session_set_pinned", {{"id", sid}, {"pinned", true}}},
  };
  for (const auto& c : cases) {
    const Json r = client_->call(c.command, c.args);
    EXPECT_EQ(r.value("error", Json()), Json("chat deleted: " + sid)) << c.command << ": " << r.dump();
  }
  EXPECT_EQ(client_->result("sessions_list").size(), listed - 1);
  EXPECT_FALSE(chat_listed(*client_, sid));
  EXPECT_FALSE(fs::exists(folder(sid)));
}

// Beside it: an id no chat ever had still connects as a new chat of its own, under a new id.
TEST_F(DeletedChat, AnUnknownIdConnectsAsANewChat) {
  fake_ = test::install_fake_cli(cancel_waiting_agent());
  start_app();
  const Json snap = client_->result("session_connect", {{"sessionId", "never-a-chat"}});
  EXPECT_EQ(snap["state"], "ready") << snap.dump();
  ASSERT_TRUE(snap.value("sessionId", Json()).is_string());
  EXPECT_NE(snap["sessionId"], "never-a-chat");
  EXPECT_TRUE(chat_listed(*client_, snap["sessionId"]));
}
}  // namespace
}  // namespace morvet
