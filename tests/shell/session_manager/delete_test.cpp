// A chat deleted while its answer streams, driven through the built binary over its bridge with the fake
// agent: the turn is cancelled, its agent ended, and nothing of the chat comes back on disk or in the list,
// beside an idle chat's delete and a stop that keeps its answer.
#include <gtest/gtest.h>
#include <signal.h>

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
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

// How long a stopped or deleted chat's agent may take to end: the agents' grace at the exit, with room
// for a busy machine.
constexpr auto kAgentEndBound = 5s;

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

// True while the process runs (a zombie has ended).
bool agent_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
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
  const std::vector<pid_t> pids = agents();
  ASSERT_FALSE(pids.empty());
  EXPECT_TRUE(wait_for(
      [&] {
        for (pid_t p : pids)
          if (agent_runs(p)) return false;
        return true;
      },
      kAgentEndBound))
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

}  // namespace
}  // namespace morvet
