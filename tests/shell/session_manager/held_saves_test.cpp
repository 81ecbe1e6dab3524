// A chat's answer saved while its saves are slow (every rename of its journal held), through the built binary
// over its bridge with the fake agent: whatever ends or moves the turn meanwhile (its agent's crash, another
// client's connect, a park, a recycle, the quit), the saved answer is the chunks the agent sent, chunk for
// chunk; and a chat whose writes are held answers nobody else late.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acp/mock.hpp"
#include "core/json.hpp"
#include "core/scoped_fd.hpp"
#include "shell/real_binary.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/held_store_lock.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

constexpr int kChunks = 80;

std::string chunk_text(int i) { return fmt::format("k{} ", i); }

std::string all_chunks() {
  std::string s;
  for (int i = 0; i < kChunks; ++i) s += chunk_text(i);
  return s;
}

// The fake agent that answers the handshake, then runs `steps`.
Json agent_with(Json steps) {
  return {{"version", "morvet 9.9.9"},
          {"answer", test::handshake_answers()},
          {"steps", std::move(steps)},
          {"as_agent", {{"stay_at_eof", false}}}};
}

// The step that ends the turn saved as "p", for `reason`.
Json turn_end(const char* reason = "end_turn") {
  return Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$p"}, {"result", {{"stopReason", reason}}}}}};
}

// The step that fails the prompt saved as "p".
Json prompt_failure() {
  return Json{
      {"send", {{"jsonrpc", "2.0"}, {"id", "$p"}, {"error", {{"code", -32603}, {"message", "provider failed"}}}}}};
}

// The step that sends the agent's session `update`.
Json agent_update(Json update) {
  return Json{{"send",
               {{"jsonrpc", "2.0"},
                {"method", "session/update"},
                {"params", {{"sessionId", "agent-1"}, {"update", std::move(update)}}}}}};
}

// The agent's tool call `id`, a read, finished.
Json finished_read(const char* id) {
  return agent_update({{"sessionUpdate", "tool_call"},
                       {"toolCallId", id},
                       {"title", "Read"},
                       {"kind", "read"},
                       {"status", "completed"}});
}

// The agent's word that its retries of the provider are spent.
Json retries_spent() {
  return agent_update({{"sessionUpdate", "retry_state"}, {"type", "exhausted"}, {"attempt", 3}, {"maxRetries", 3}});
}

// Each prompt answered with kChunks chunks written at once; with `ends`, the turn ends `end_after_ms` later, or once
// the file `end_when` names exists, otherwise the agent waits to be cancelled or killed.
Json chunks_agent(bool ends, int end_after_ms = 1500, const std::optional<fs::path>& end_when = std::nullopt) {
  Json lines = Json::array();
  for (int i = 0; i < kChunks; ++i) {
    lines.push_back(
        {{"jsonrpc", "2.0"},
         {"method", "session/update"},
         {"params",
          {{"sessionId", "agent-1"},
           {"update",
            {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", chunk_text(i)}}}}}}}});
  }
  Json steps = Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}, Json{{"send_lines", lines}}});
  if (ends) {
    if (end_when) steps.push_back({{"wait_file", end_when->string()}});
    else steps.push_back({{"sleep_ms", end_after_ms}});
    steps.push_back(turn_end());
  }
  return agent_with(std::move(steps));
}

// Each prompt answered with kChunks chunks written at once; once the file `go` exists, the agent sends `then`.
Json answer_then_once(const fs::path& go, Json then) {
  Json scenario = chunks_agent(false);
  scenario["steps"].push_back({{"wait_file", go.string()}});
  scenario["steps"].push_back(std::move(then));
  return scenario;
}

// The answer a chat's journal holds: its assistant rows' texts in order ("" when the file does not read). An
// error row (a prompt that failed as its agent ended, before the end was seen) is not part of it.
std::string saved_answer(const fs::path& journal) {
  const std::string text = test::read_file(journal);
  Json rows;
  try {
    rows = Json::parse(text);
  } catch (const std::exception&) {
    return "";
  }
  std::string answer;
  if (!rows.is_array()) return answer;
  for (const auto& r : rows)
    if (r.value("role", "") == "assistant" && !r.value("isError", false)) answer += r.value("content", "");
  return answer;
}

// Each assistant row's text of a chat's journal, in order, error rows left out.
std::vector<std::string> saved_answers(const fs::path& journal) {
  std::vector<std::string> answers;
  try {
    const Json rows = Json::parse(test::read_file(journal));
    for (const auto& r : rows)
      if (r.value("role", "") == "assistant" && !r.value("isError", false)) answers.push_back(r.value("content", ""));
  } catch (const std::exception&) {
  }
  return answers;
}

// The chunks an answer holds, as runs ("k0 k86-k99"), for a failure's message.
std::string chunk_runs(const std::string& answer) {
  std::string out;
  int first = -1, last = -1;
  const auto close = [&] {
    if (first < 0) return;
    out += first == last ? fmt::format("k{} ", first) : fmt::format("k{}-k{} ", first, last);
  };
  size_t at = 0;
  for (size_t sp; (sp = answer.find(' ', at)) != std::string::npos; at = sp + 1) {
    int n = -1;
    if (answer[at] == 'k') n = std::atoi(answer.c_str() + at + 1);
    if (first >= 0 && n == last + 1) {
      last = n;
      continue;
    }
    close();
    first = last = n;
  }
  close();
  if (at < answer.size()) out += "+\"" + answer.substr(at) + "\"";
  return out;
}

std::string described(const std::vector<std::string>& answers) {
  std::string out;
  for (const auto& a : answers) out += "[" + chunk_runs(a) + "] ";
  return out;
}

// Whether `answer` is the first chunks the agent sent, each whole.
bool whole_chunks_from_the_start(const std::string& answer) {
  const std::string sent = all_chunks();
  if (answer.size() > sent.size() || sent.compare(0, answer.size(), answer) != 0) return false;
  return answer.empty() || answer.back() == ' ';
}

// Each prompt answered with a chunk every `every_ms`, kChunks of them; with `ends`, the turn then ends,
// otherwise the agent waits to be cancelled or killed.
Json trickling_agent(int every_ms, bool ends) {
  Json steps = Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}});
  for (int i = 0; i < kChunks; ++i) {
    steps.push_back({{"send", test::agent_text(chunk_text(i))}});
    steps.push_back({{"sleep_ms", every_ms}});
  }
  if (ends) steps.push_back(turn_end());
  return agent_with(std::move(steps));
}

// What another chat's act may take on a loaded 2-core machine beside a chat whose writes are held 20 s.
constexpr auto kBesideHeldBound = 5s;

class HeldSaves : public test::RealBinary {
 protected:
  void launch(bool turn_ends, int trickle_ms = 0) {
    launch_with(trickle_ms ? trickling_agent(trickle_ms, turn_ends) : chunks_agent(turn_ends), "1200", std::nullopt);
  }
  // The app on `scenario`, every rename of a journal (the whole writes and each save in place's record)
  // held `rename_ms`; with `arm`, only while that file exists and into the folder it names.
  void launch_with(const Json& scenario, const char* rename_ms, const std::optional<fs::path>& arm) {
    fake_ = std::make_unique<test::FakeAgent>(scenario);
    ASSERT_TRUE(test::use_fake_agent(6));
    {
      test::ScopedEnv preload("LD_PRELOAD", test::preload_value(MORVET_SLOW_RENAME_LIB));
      test::ScopedEnv name("SLOW_RENAME_NAME", "messages.json,messages.json.redo");
      test::ScopedEnv slow("SLOW_RENAME_MS", rename_ms);
      test::ScopedEnv armed("SLOW_RENAME_ARM", arm ? std::optional<std::string>(arm->string()) : std::nullopt);
      app_.emplace(launch_listening());
    }
    client_.emplace(sock_, key());
  }
  void TearDown() override {
    if (!app_) return;
    client_.reset();
    other_.reset();
    EXPECT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(90s), 0);
  }
  fs::path journal_of(const std::string& sid) { return home_.app_home() / "sessions" / sid / "messages.json"; }
  // A new chat connected and sent a prompt, once every chunk of its answer has been shown; its id, and in
  // `from` the client's mark before the send.
  std::string chat_shown_its_whole_answer(size_t& from) {
    const std::string sid = client_->result("session_create")["id"];
    EXPECT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
    from = client_->mark();
    EXPECT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "go"}}, 60s).contains("result"));
    EXPECT_GE(client_->wait_event(test::streams_in(sid, chunk_text(kChunks - 1)), from, 60s), 0)
        << "shown: " << chunk_runs(shown(sid));
    return sid;
  }
  // A new chat connected and streaming its answer, then every write into its folder held (`arm`): its next
  // streaming save, due within the persist interval, waits in its rename on return. Its id.
  std::string streaming_chat_on_a_held_disk(const fs::path& arm) {
    const std::string b = client_->result("session_create")["id"];
    EXPECT_EQ(client_->result("session_connect", {{"sessionId", b}})["state"], "ready");
    const size_t from = client_->mark();
    EXPECT_TRUE(client_->call("session_send", {{"sessionId", b}, {"text", "go"}}, 60s).contains("result"));
    EXPECT_GE(client_->wait_event(test::streams_in(b), from, 60s), 0) << "chat B was never answered";
    std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
    std::this_thread::sleep_for(1500ms);
    return b;
  }
  // The app on `scenario`, chat `other` created, and chat B shown its whole answer and had it saved; then every
  // write into B's folder is held `hold_ms`. B's id, and in `from` the client's mark before B's send.
  std::string answered_chat_on_a_held_disk(const Json& scenario, const fs::path& arm, std::string& other, size_t& from,
                                           const char* hold_ms = "12000") {
    launch_with(scenario, hold_ms, arm);
    other = client_->result("session_create")["id"];
    const std::string b = chat_shown_its_whole_answer(from);
    if (HasFailure()) return b;
    EXPECT_TRUE(wait_for([&] { return saved_answer(journal_of(b)) == all_chunks(); }, 60s))
        << "saved: " << chunk_runs(saved_answer(journal_of(b)));
    std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
    return b;
  }
  // The state query, the budget view and chat `other`'s connect from other clients, at once, so that none is
  // measured after another has waited out a held save, then `other`'s send: each answers far within the hold.
  void expect_other_chats_acts_at_once(const std::string& other, const char* beside) {
    const auto judge = [&](const char* act, test::CallOnItsOwn& call) {
      EXPECT_TRUE(call.reply().contains("result")) << act << ": " << call.reply().dump();
      EXPECT_LT(call.seconds(), std::chrono::duration<double>(kBesideHeldBound).count()) << act << " beside " << beside;
      std::printf("[ figure ] %s beside %s: %.2f s\n", act, beside, call.seconds());
    };
    {
      test::CallOnItsOwn state(sock_, key(), "session_get_state", Json::object());
      test::CallOnItsOwn budget(sock_, key(), "process_budget_snapshot", Json::object());
      test::CallOnItsOwn connect(sock_, key(), "session_connect", Json{{"sessionId", other}});
      test::CallOnItsOwn read(sock_, key(), "session_messages", Json{{"id", other}});
      judge("session_get_state", state);
      judge("process_budget_snapshot", budget);
      judge("session_connect", connect);
      judge("session_messages", read);
    }
    test::CallOnItsOwn send(sock_, key(), "session_send", Json{{"sessionId", other}, {"text", "go"}});
    judge("session_send", send);
  }
  // The app on `scenario`, the stepping agent's (a tool call after the answer's second chunk), a new chat B sent a
  // prompt, and once its first chunk's save has landed every write into B's folder held 12 s (`arm`): B's second
  // chunk's save is the one held, and the tool call, the rest of the answer and the turn's end come within a second
  // of it. B's id and the client's mark before its send in `b` and `from`; when B was shown that second chunk, once
  // it has been shown the whole answer.
  std::chrono::steady_clock::time_point stepping_chat_shown_past_its_held_save(const Json& scenario,
                                                                               const fs::path& arm, std::string& b,
                                                                               size_t& from) {
    launch_with(scenario, "12000", arm);
    b = client_->result("session_create")["id"];
    EXPECT_EQ(client_->result("session_connect", {{"sessionId", b}})["state"], "ready");
    from = client_->mark();
    EXPECT_TRUE(client_->call("session_send", {{"sessionId", b}, {"text", "go"}}, 60s).contains("result"));
    EXPECT_TRUE(wait_for([&] { return saved_answer(journal_of(b)) == chunk_text(0); }, 60s))
        << "saved: " << chunk_runs(saved_answer(journal_of(b)));
    std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
    EXPECT_GE(client_->wait_event(test::streams_in(b, chunk_text(1)), from, 60s), 0)
        << "shown: " << chunk_runs(shown(b));
    const auto second = std::chrono::steady_clock::now();
    EXPECT_GE(client_->wait_event(test::streams_in(b, chunk_text(kChunks - 1)), from, 60s), 0)
        << "shown: " << chunk_runs(shown(b));
    return second;
  }
  // A wait's test for the mock agent's last chunk of chat `sid`'s answer shown.
  static std::function<bool(const Json&)> mock_reply_ended(const std::string& sid) {
    return [sid](const Json& e) {
      return e["event"] == "session://stream" && test::payload_text(e, "sessionId") == sid &&
             e["payload"].value("done", false);
    };
  }
  // The app on the in-process mock agent, every rename of a journal held `rename_ms` (with `arm`, as launch_with has
  // it), and a new chat sent `prompt`, once the first chunk of its answer has been shown. The chat's id, and in `from`
  // the client's mark before the send.
  std::string mock_chat_answering(const char* rename_ms, const std::optional<fs::path>& arm, const std::string& prompt,
                                  size_t& from) {
    {
      test::ScopedEnv mock("MORVET_GUI_ACP", std::string("mock"));
      launch_with(chunks_agent(true), rename_ms, arm);
    }
    const std::string b = client_->result("session_create")["id"];
    EXPECT_EQ(client_->result("session_connect", {{"sessionId", b}})["state"], "ready");
    from = client_->mark();
    EXPECT_TRUE(client_->call("session_send", {{"sessionId", b}, {"text", prompt}}, 60s).contains("result"));
    EXPECT_GE(client_->wait_event(test::streams_in(b), from, 30s), 0) << "the mock agent never answered";
    return b;
  }
  // Another client's state query asked again and again until the client is shown an event from `from` on that
  // `told` matches, or `bound` has passed: the longest it took.
  // The longest of the state queries asked every 100 ms until `call` has answered.
  double longest_state_query_while(test::CallOnItsOwn& call) {
    double longest = 0;
    while (!call.done()) {
      test::CallOnItsOwn state(sock_, key(), "session_get_state", Json::object());
      EXPECT_TRUE(state.reply().contains("result")) << state.reply().dump();
      longest = std::max(longest, state.seconds());
      std::this_thread::sleep_for(100ms);
    }
    return longest;
  }
  // The first event after which chat `sid`'s turn, sent after event `from`, can be told over: the one past the first
  // state from `from` on that streams. A state the chat was told before its turn streamed (one of its connect's, read
  // after the connect's reply) is not its turn's end.
  size_t past_turns_start(const std::string& sid, size_t from) {
    const long at = client_->wait_event(
        [&](const Json& e) {
          return e["event"] == "session://state" && test::payload_text(e, "sessionId") == sid &&
                 test::payload_text(e, "state") == "streaming";
        },
        from, 60s);
    EXPECT_GE(at, 0) << "chat " << sid << " was never told its turn streams";
    return at < 0 ? from : static_cast<size_t>(at) + 1;
  }
  // A wait's test for chat `sid` told that its turn no longer streams.
  static std::function<bool(const Json&)> turn_told_over(const std::string& sid) {
    return [sid](const Json& e) {
      return e["event"] == "session://state" && test::payload_text(e, "sessionId") == sid &&
             test::payload_text(e, "state") != "streaming";
    };
  }
  // Whether the window is told, within `bound`, that chat `sid`'s turn, sent after event `from`, no longer streams.
  bool told_turns_end(const std::string& sid, size_t from, std::chrono::seconds bound) {
    return client_->wait_event(turn_told_over(sid), past_turns_start(sid, from), bound) >= 0;
  }
  // No turn error since `from` told a row of the chat unsaved.
  void expect_nothing_told_unsaved(size_t from) {
    for (size_t i = from; i < client_->mark(); ++i) {
      const Json& e = client_->events()[i];
      EXPECT_FALSE(e["event"] == "session://turn_error" &&
                   test::payload_text(e, "message").find("could not be saved") != std::string::npos)
          << "told unsaved: " << e.dump();
    }
  }
  // Whether chat `sid` is shown its tool call's end (since `from`) within 30 s.
  bool tool_step_shown(const std::string& sid, size_t from) {
    return client_->wait_event(
               [&](const Json& e) {
                 return e["event"] == "session://tool" && test::payload_text(e, "sessionId") == sid &&
                        test::payload_text(e, "status") == "completed";
               },
               from, 30s) >= 0;
  }
  double longest_state_query_until(const std::function<bool(const Json&)>& told, size_t from,
                                   std::chrono::seconds bound) {
    const auto began = std::chrono::steady_clock::now();
    double longest = 0;
    while (client_->wait_event(told, from, 100ms) < 0 && std::chrono::steady_clock::now() - began < bound) {
      test::CallOnItsOwn state(sock_, key(), "session_get_state", Json::object());
      EXPECT_TRUE(state.reply().contains("result")) << state.reply().dump();
      longest = std::max(longest, state.seconds());
    }
    return longest;
  }
  // The rows chat `sid` holds, each as its role and the first `chars` characters of its content.
  std::vector<std::string> chat_rows(const std::string& sid, size_t chars) {
    std::vector<std::string> rows;
    for (const auto& r : client_->result("session_messages", {{"id", sid}}))
      rows.push_back(r.value("role", "") + ":" + r.value("content", "").substr(0, chars));
    return rows;
  }
  // Whether chat `sid` holds `want` (rows as chat_rows gives them) within `patience`; `rows` gets what it held last.
  bool chat_rows_become(const std::string& sid, size_t chars, const std::vector<std::string>& want,
                        std::chrono::seconds patience, std::vector<std::string>& rows) {
    return wait_for(
        [&] {
          rows = chat_rows(sid, chars);
          return rows == want;
        },
        patience);
  }
  // The stream text the client was shown for the chat.
  std::string shown(const std::string& sid) {
    std::string text;
    for (const auto& e : client_->events())
      if (e["event"] == "session://stream" && e["payload"].value("sessionId", "") == sid)
        text += e["payload"].value("text", "");
    return text;
  }

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<Proc> app_;
  std::optional<KeyedClient> client_;
  std::optional<KeyedClient> other_;
};

enum class Act { Crash, Demotion, Park, Recycle, Quit, BackAndForth };

struct ActCase {
  const char* name;
  Act act;
  bool turn_ends;
  // Whether every chunk the agent sent must be in the saved answer (a recycle or the quit ends the turn
  // with what had come in by then: the saved answer is whole chunks from the start, and what was shown).
  bool all_sent;
  // The agent's pace: 0 sends every chunk at once, otherwise one chunk per this many milliseconds.
  int trickle_ms = 0;
};

class HeldSavesAct : public HeldSaves, public ::testing::WithParamInterface<ActCase> {};

// The chat streams; while its saves wait in their renames one after another, the act comes: the answer in
// the journal is, chunk for chunk, what the agent sent (or, where the act ended the turn early, the chunks
// that came in, from the first on), never a row with a hole or a row that misses its first chunks.
TEST_P(HeldSavesAct, TheSavedAnswerIsTheChunksTheAgentSent) {
  const ActCase& c = GetParam();
  launch(c.turn_ends, c.trickle_ms);
  const std::string sid = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
  const size_t from = client_->mark();
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "go"}}, 60s).contains("result"));
  // The first chunk shown: the saves that follow it are held one after another.
  ASSERT_GE(client_->wait_event(test::streams_in(sid), from, 60s), 0) << "the chat was never answered";
  const std::vector<pid_t> agents = fake_->readers_of("session/prompt");
  ASSERT_EQ(agents.size(), 1u);
  switch (c.act) {
    case Act::Crash: ASSERT_EQ(::kill(agents.front(), SIGKILL), 0); break;
    case Act::Demotion:
    case Act::Park: {
      other_.emplace(sock_, key());
      const std::string b = other_->result("session_create")["id"];
      EXPECT_EQ(other_->result("session_connect", {{"sessionId", b}})["state"], "ready");
      break;
    }
    case Act::BackAndForth: {
      // The chat moves out of the slot and back while its chunks come in: each move lands between the
      // routing of a chunk and its apply somewhere.
      other_.emplace(sock_, key());
      const std::string b = other_->result("session_create")["id"];
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(other_->result("session_connect", {{"sessionId", b}})["state"], "ready");
        EXPECT_NE(other_->result("session_connect", {{"sessionId", sid}})["state"], "");
      }
      break;
    }
    case Act::Recycle: (void)client_->result("agents_recycle_all"); break;
    case Act::Quit:
      client_.reset();
      ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
      EXPECT_EQ(app_->wait_exit(90s), 0);
      app_.reset();
      break;
  }
  const fs::path journal = journal_of(sid);
  if (c.all_sent) {
    EXPECT_TRUE(wait_for([&] { return saved_answer(journal) == all_chunks(); }, 120s))
        << "saved: " << chunk_runs(saved_answer(journal));
  } else {
    // The act's own save has landed once the saved answer stays as it is for a while.
    std::string answer = saved_answer(journal);
    for (auto still = std::chrono::steady_clock::now(), until = still + 60s;
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      std::string now = saved_answer(journal);
      if (now != answer) {
        answer = std::move(now);
        still = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still > 4s) {
        break;
      }
    }
    EXPECT_FALSE(answer.empty());
    EXPECT_TRUE(whole_chunks_from_the_start(answer)) << "saved: \"" << answer << "\"";
    if (client_) {
      const std::string seen = shown(sid);
      EXPECT_EQ(answer.compare(0, seen.size(), seen), 0) << "shown: \"" << seen << "\" saved: \"" << answer << "\"";
    }
  }
}

// Several chats stream, all but the last in the background, when their agents are killed at once (as an
// out-of-memory kill would); each is connected again, sent to and killed again: every answer saved is all the
// chunks its agent sent, none with a hole.
TEST_F(HeldSaves, ChatsWhoseAgentsAreKilledTwiceSaveEveryAnswerWhole) {
  launch(false);
  constexpr int kChats = 4;
  std::vector<std::string> chats;
  const auto stream_of = [&](const std::string& sid, size_t from) {
    return client_->wait_event(test::streams_in(sid), from, 60s);
  };
  for (int i = 0; i < kChats; ++i) {
    const std::string sid = client_->result("session_create")["id"];
    ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
    const size_t from = client_->mark();
    ASSERT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "go"}}, 60s).contains("result"));
    ASSERT_GE(stream_of(sid, from), 0) << "chat " << i << " was never answered";
    chats.push_back(sid);
  }
  for (int round = 0; round < 2; ++round) {
    const size_t killed_at = client_->mark();
    for (pid_t pid : fake_->readers_of("session/prompt"))
      if (test::process_running(pid)) (void)::kill(pid, SIGKILL);
    if (round == 1) break;
    // Each chat is told its agent's end before it is connected again: a connect that comes first (on a
    // loaded machine the end is read late) finds the turn still running, as the app still holds it.
    for (const auto& sid : chats) {
      ASSERT_GE(client_->wait_event(
                    [&](const Json& e) {
                      // The live chat's state, or a background chat's.
                      return (e["event"] == "session://state" || e["event"] == "session://runtime") &&
                             test::payload_text(e, "sessionId") == sid &&
                             e["payload"].value("state", "") == "disconnected";
                    },
                    killed_at, 60s),
                0)
          << "chat " << sid << " was never told its agent's end";
    }
    for (const auto& sid : chats) {
      const size_t before = fake_->readers_of("session/prompt").size();
      EXPECT_EQ(client_->result("session_connect", {{"sessionId", sid}}).value("state", ""), "ready");
      const size_t from = client_->mark();
      ASSERT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "again"}}, 60s).contains("result"));
      ASSERT_GE(stream_of(sid, from), 0) << "chat " << sid << " was not answered again";
      ASSERT_TRUE(wait_for([&] { return fake_->readers_of("session/prompt").size() > before; }, 30s));
    }
  }
  for (const auto& sid : chats) {
    EXPECT_TRUE(wait_for(
        [&] {
          const auto answers = saved_answers(journal_of(sid));
          return answers.size() == 2 && answers[0] == all_chunks() && answers[1] == all_chunks();
        },
        180s))
        << "chat " << sid << ": " << described(saved_answers(journal_of(sid)));
  }
}

// Chat B streams while every write into its folder is held 30 s: the state query, the budget view, another
// chat's connect (which moves B out of the slot) and send, and an idle chat's delete each answer within a
// bound far below the hold; B's journal is still held meanwhile (what was measured was beside the hold).
TEST_F(HeldSaves, AChatWhoseWritesAreHeldHoldsNoOtherChatsActs) {
  const fs::path arm = home_.root() / "slow-chat";
  launch_with(trickling_agent(250, false), "30000", arm);
  const std::string idle = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", idle}})["state"], "ready");
  const std::string a = client_->result("session_create")["id"];
  const std::string b = streaming_chat_on_a_held_disk(arm);
  if (HasFailure()) return;
  const std::string held = test::read_file(journal_of(b));
  struct Beside {
    const char* name;
    Json args;
  };
  for (const Beside& act :
       {Beside{"session_get_state", Json::object()}, Beside{"process_budget_snapshot", Json::object()},
        Beside{"session_connect", Json{{"sessionId", a}}},
        Beside{"session_send", Json{{"sessionId", a}, {"text", "go"}}}, Beside{"session_get_state", Json::object()},
        Beside{"session_delete", Json{{"id", idle}}}}) {
    test::CallOnItsOwn call(sock_, key(), act.name, act.args);
    const Json reply = call.reply();
    EXPECT_TRUE(reply.contains("result")) << act.name << ": " << reply.dump();
    EXPECT_LT(call.seconds(), std::chrono::duration<double>(kBesideHeldBound).count()) << act.name;
    std::printf("[ figure ] %s beside a chat whose writes are held: %.2f s\n", act.name, call.seconds());
  }
  EXPECT_EQ(test::read_file(journal_of(b)), held) << "chat B's saves were not held while the others acted";
  fs::remove(arm);
}

// Each prompt answered with a chunk, then after `pause_ms` a finished tool call (with `chunk_before`, 300 ms after
// a second chunk, and a usage report between them), then the rest of kChunks chunks and the turn's end.
Json stepping_agent(int pause_ms, bool chunk_before = false) {
  const auto update = [](Json u) {
    return Json{{"send",
                 {{"jsonrpc", "2.0"},
                  {"method", "session/update"},
                  {"params", {{"sessionId", "agent-1"}, {"update", std::move(u)}}}}}};
  };
  const auto chunk = [&](int i) {
    return update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", chunk_text(i)}}}});
  };
  Json steps = Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}, chunk(0), Json{{"sleep_ms", pause_ms}}});
  int next = 1;
  if (chunk_before) {
    steps.push_back(chunk(next++));
    steps.push_back({{"sleep_ms", 300}});
    steps.push_back(update({{"sessionUpdate", "usage"}, {"usage", {{"inputTokens", 10}, {"outputTokens", 5}}}}));
  }
  steps.push_back(update({{"sessionUpdate", "tool_call"},
                          {"toolCallId", "t1"},
                          {"title", "Read notes.md"},
                          {"kind", "read"},
                          {"status", "completed"}}));
  for (int i = next; i < kChunks; ++i) steps.push_back(chunk(i));
  steps.push_back({{"sleep_ms", 300}});
  steps.push_back(turn_end());
  return agent_with(std::move(steps));
}

// The journal's rows, role and the start of the id, for a failure's message.
std::string rows_shown(const fs::path& journal) {
  std::string out;
  try {
    for (const auto& r : Json::parse(test::read_file(journal)))
      out += r.value("role", "") + ":" + r.value("id", "").substr(0, 8) + " ";
  } catch (const std::exception&) {
  }
  return out;
}

// The journal's rows in order: a tool row by its id, the user's by its role, the answer as "answer" and an error row
// as "error" (none when the file does not read).
std::vector<std::string> journal_order(const fs::path& journal) {
  std::vector<std::string> rows;
  try {
    for (const auto& r : Json::parse(test::read_file(journal)))
      rows.push_back(r.value("role", "") != "assistant" ? r.value("id", r.value("role", ""))
                     : r.value("isError", false)        ? "error"
                                                        : "answer");
  } catch (const std::exception&) {
  }
  return rows;
}

// Whether the journal holds the step of the tool call "t1", finished, after the answer's row.
bool step_after_answer(const fs::path& journal) {
  try {
    const Json rows = Json::parse(test::read_file(journal));
    int answer = -1, step = -1;
    for (int i = 0; i < int(rows.size()); ++i) {
      if (rows[i].value("role", "") == "assistant") answer = i;
      if (rows[i].value("id", "") == "tool-t1" && rows[i].value("content", "").starts_with("tool_step|completed|"))
        step = i;
    }
    return answer >= 0 && step > answer;
  } catch (const std::exception&) {
    return false;
  }
}

// Once the disk is back: the whole answer, and after it the step.
void expect_whole_answer_then_step(const fs::path& journal) {
  EXPECT_TRUE(wait_for([&] { return saved_answer(journal) == all_chunks() && step_after_answer(journal); }, 90s))
      << "saved: " << chunk_runs(saved_answer(journal)) << " rows: " << rows_shown(journal);
}

// A tool call of chat B finishes while every write into B's folder is held 12 s and no save of B is under way,
// B in the live slot or, with another chat connected since, in the background: its step row's save holds
// nobody else, the state query and the budget view from another client answer at once; once the disk is
// back, B's journal holds the whole answer and after it the step, as the turn had them.
class HeldStep : public HeldSaves, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldStep, ItsSaveHoldsNoOtherChatsActs) {
  const bool demoted = GetParam();
  const fs::path arm = home_.root() / "slow-chat";
  launch_with(stepping_agent(5000), "12000", arm);
  const std::string b = client_->result("session_create")["id"];
  const std::string a = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", b}})["state"], "ready");
  const size_t from = client_->mark();
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", b}, {"text", "go"}}, 60s).contains("result"));
  // The first chunk's save has landed: nothing of B is being written when its folder turns slow.
  ASSERT_TRUE(wait_for([&] { return saved_answer(journal_of(b)) == chunk_text(0); }, 60s))
      << "saved: " << chunk_runs(saved_answer(journal_of(b)));
  // Another chat's connect moves B, mid-answer, to the background.
  if (demoted) {
    ASSERT_EQ(client_->result("session_connect", {{"sessionId", a}})["state"], "ready");
  }
  std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
  ASSERT_GE(client_->wait_event(
                [&](const Json& e) {
                  return e["event"] == "session://tool" && e["payload"].value("sessionId", "") == b &&
                         e["payload"].value("status", "") == "completed";
                },
                from, 60s),
            0)
      << "chat B's tool call was never shown";
  std::this_thread::sleep_for(500ms);
  for (const char* act : {"session_get_state", "process_budget_snapshot", "session_get_state"}) {
    test::CallOnItsOwn call(sock_, key(), act, Json::object());
    EXPECT_TRUE(call.reply().contains("result")) << act << ": " << call.reply().dump();
    EXPECT_LT(call.seconds(), std::chrono::duration<double>(kBesideHeldBound).count()) << act;
    std::printf("[ figure ] %s beside a step's save held: %.2f s\n", act, call.seconds());
  }
  // What was measured was beside the step's held save, not after it.
  const std::string held = test::read_file(journal_of(b));
  EXPECT_EQ(held.find("tool-t1"), std::string::npos) << "chat B's step was saved before its folder turned slow";
  EXPECT_EQ(saved_answer(journal_of(b)), chunk_text(0)) << "chat B's saves were not held while the others acted";
  fs::remove(arm);
  expect_whole_answer_then_step(journal_of(b));
}

INSTANTIATE_TEST_SUITE_P(Tiers, HeldStep, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "background" : "live"; });

// Chat B's agent sends a tool step, its answer and a second tool step in one burst: the first step's save is still
// under way when the answer and the second step come, and the journal then holds them as the window showed them, the
// first step, the answer, the second step.
TEST_F(HeldSaves, AnAnswerStreamedBehindAStepsSaveKeepsItsPlaceBeforeTheNextStep) {
  Json steps = Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}, finished_read("t0")});
  for (int i = 0; i < kChunks; ++i)
    steps.push_back(agent_update(
        {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", chunk_text(i)}}}}));
  steps.push_back(finished_read("t1"));
  steps.push_back(turn_end());
  launch_with(agent_with(std::move(steps)), "0", std::nullopt);
  const std::string b = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", b}})["state"], "ready");
  const size_t from = client_->mark();
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", b}, {"text", "go"}}, 60s).contains("result"));
  ASSERT_GE(
      client_->wait_event(
          [&](const Json& e) { return e["event"] == "session://tool" && e["payload"].value("toolCallId", "") == "t1"; },
          from, 60s),
      0)
      << "chat B's second tool call was never shown";
  ASSERT_TRUE(wait_for(
      [&] { return saved_answer(journal_of(b)) == all_chunks() && journal_order(journal_of(b)).size() == 4; }, 60s))
      << "saved: " << chunk_runs(saved_answer(journal_of(b))) << " rows: " << rows_shown(journal_of(b));
  const std::vector<std::string> rows = journal_order(journal_of(b));
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 1, rows.end()),
            (std::vector<std::string>{"tool-t0", "answer", "tool-t1"}))
      << rows_shown(journal_of(b));
}

// Chat B's streaming save is held 12 s in its rename when its agent reports its usage and a tool call of its
// turn finishes: the report and the chunks after the call are shown at once (the report saves nothing, the
// step waits behind the save in the chat's writer, not B's agent's events), and once the disk is back the
// journal holds the whole answer and after it the step.
TEST_F(HeldSaves, AUsageReportAndAToolCallBesideAHeldStreamingSaveHoldNoChunkBack) {
  const fs::path arm = home_.root() / "slow-chat";
  std::string b;
  size_t from = 0;
  const auto second = stepping_chat_shown_past_its_held_save(stepping_agent(5000, true), arm, b, from);
  if (HasFailure()) return;
  EXPECT_GE(client_->wait_event([](const Json& e) { return e["event"] == "session://usage"; }, from, 0s), 0)
      << "the usage report was not shown before the answer's end";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - second).count();
  EXPECT_LT(seconds, std::chrono::duration<double>(kBesideHeldBound).count());
  std::printf("[ figure ] the answer after a tool call beside a held save shown in %.2f s\n", seconds);
  EXPECT_EQ(test::read_file(journal_of(b)).find("tool-t1"), std::string::npos) << "chat B's saves were not held";
  fs::remove(arm);
  expect_whole_answer_then_step(journal_of(b));
}

// Chat B's streaming save is held 12 s in its rename when a tool call of its turn finishes and the turn then ends,
// every write into B's folder held all along: the step waits behind the streaming save and the message's end behind
// both, each written by B's writer in its turn. Past the streaming save, while the step and the answer's end are
// still being saved, the state query and the budget view from another client answer at once; once the disk is back
// the journal holds the whole answer and after it the step.
TEST_F(HeldSaves, ATurnsEndBehindAHeldSaveAndAWaitingStepHoldsNoOtherChatsActs) {
  const fs::path arm = home_.root() / "slow-chat";
  std::string b;
  size_t from = 0;
  const auto second = stepping_chat_shown_past_its_held_save(stepping_agent(5000, true), arm, b, from);
  if (HasFailure()) return;
  std::this_thread::sleep_until(second + 14s);
  for (const char* act : {"session_get_state", "process_budget_snapshot", "session_get_state"}) {
    test::CallOnItsOwn call(sock_, key(), act, Json::object());
    EXPECT_TRUE(call.reply().contains("result")) << act << ": " << call.reply().dump();
    EXPECT_LT(call.seconds(), std::chrono::duration<double>(kBesideHeldBound).count()) << act;
    std::printf("[ figure ] %s beside a step and a turn's end held behind a save: %.2f s\n", act, call.seconds());
  }
  // Still streaming: what was measured was beside the turn's held saves, not after them.
  EXPECT_EQ(client_->result("session_get_state").value("state", ""), "streaming");
  fs::remove(arm);
  expect_whole_answer_then_step(journal_of(b));
}

// Chat B's agent finishes 300 tool calls in one burst while every write into B's folder is held 1 s, then ends the
// turn: the steps wait behind one another in B's writer, and past the turn's end's 30 s wait for them more are still
// waiting than the writer queues. The turn's end hands them all to the writer behind the one writing, none made
// under B's lock, so the state query from another client answers at once while B's saves are still held; once the
// disk is back the journal holds every step, in the order the agent finished them.
TEST_F(HeldSaves, ATurnsEndBehindMoreStepsThanTheWriterQueuesHoldsNoOtherChatsActsAndKeepsTheirOrder) {
  constexpr int kSteps = 300;
  const fs::path arm = home_.root() / "slow-chat";
  const fs::path go = home_.root() / "go";
  Json burst = Json::array();
  for (int i = 0; i < kSteps; ++i) burst.push_back(finished_read(fmt::format("s{}", i).c_str())["send"]);
  launch_with(agent_with(Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}},
                                      agent_update({{"sessionUpdate", "agent_message_chunk"},
                                                    {"content", {{"type", "text"}, {"text", chunk_text(0)}}}}),
                                      Json{{"wait_file", go.string()}}, Json{{"send_lines", burst}}, turn_end()})),
              "1000", arm);
  const std::string b = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", b}})["state"], "ready");
  const size_t from = client_->mark();
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", b}, {"text", "go"}}, 60s).contains("result"));
  ASSERT_TRUE(wait_for([&] { return saved_answer(journal_of(b)) == chunk_text(0); }, 60s))
      << "saved: " << chunk_runs(saved_answer(journal_of(b)));
  std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
  std::ofstream(go) << "go";
  const std::string last = fmt::format("s{}", kSteps - 1);
  ASSERT_GE(
      client_->wait_event(
          [&](const Json& e) { return e["event"] == "session://tool" && e["payload"].value("toolCallId", "") == last; },
          from, 60s),
      0)
      << "chat B's last tool call was never shown";
  ASSERT_GE(client_->wait_event(test::told_ready(b), past_turns_start(b, from), 60s), 0)
      << "chat B was never told its turn's end";
  std::this_thread::sleep_for(500ms);
  {
    test::CallOnItsOwn call(sock_, key(), "session_get_state", Json::object());
    EXPECT_TRUE(call.reply().contains("result")) << call.reply().dump();
    EXPECT_LT(call.seconds(), std::chrono::duration<double>(kBesideHeldBound).count());
    std::printf("[ figure ] session_get_state beside a turn's end behind %d held steps: %.2f s\n", kSteps,
                call.seconds());
  }
  // What was measured was beside the steps' held saves, not after them.
  EXPECT_LT(journal_order(journal_of(b)).size(), size_t(kSteps) + 2) << "chat B's steps were not held";
  fs::remove(arm);
  // After the user's row.
  std::vector<std::string> want{"answer"};
  for (int i = 0; i < kSteps; ++i) want.push_back(fmt::format("tool-s{}", i));
  EXPECT_TRUE(wait_for([&] { return journal_order(journal_of(b)).size() > want.size(); }, 90s))
      << journal_order(journal_of(b)).size() << " rows";
  std::vector<std::string> rows = journal_order(journal_of(b));
  if (!rows.empty()) rows.erase(rows.begin());
  size_t first_out = 0;
  while (first_out < std::min(rows.size(), want.size()) && rows[first_out] == want[first_out]) ++first_out;
  EXPECT_EQ(rows, want) << "the first row out of place is row " << first_out << " of " << rows.size();
}

// Chat B's turn ends while every write into B's folder is held 12 s: the message's end, which saves the answer
// and flushes it to disk, is written by B's journal writer, so the state query and the budget view from another
// client answer at once while B is still streaming; B is told ready once that save has landed, and its journal
// read then holds the whole answer.
TEST_F(HeldSaves, ATurnsEndOnAHeldDiskHoldsNoOtherChatsActs) {
  const fs::path arm = home_.root() / "slow-chat";
  const fs::path end_turn = home_.root() / "end-turn";
  launch_with(chunks_agent(true, 0, end_turn), "12000", arm);
  size_t from = 0;
  const std::string b = chat_shown_its_whole_answer(from);
  if (HasFailure()) return;
  // The answer's saves while it streamed have landed: the turn's end makes the one held.
  ASSERT_TRUE(wait_for([&] { return saved_answer(journal_of(b)) == all_chunks(); }, 60s))
      << "saved: " << chunk_runs(saved_answer(journal_of(b)));
  std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
  // The turn ends only now, on a slow disk: its end's save is held.
  std::ofstream(end_turn) << "end";
  std::this_thread::sleep_for(2s);
  for (const char* act : {"session_get_state", "process_budget_snapshot"}) {
    test::CallOnItsOwn call(sock_, key(), act, Json::object());
    EXPECT_TRUE(call.reply().contains("result")) << act << ": " << call.reply().dump();
    EXPECT_LT(call.seconds(), std::chrono::duration<double>(kBesideHeldBound).count()) << act;
    std::printf("[ figure ] %s beside a turn's end held in its save: %.2f s\n", act, call.seconds());
  }
  // Still streaming: what was measured was beside the held save of the turn's end.
  EXPECT_EQ(client_->result("session_get_state").value("state", ""), "streaming");
  fs::remove(arm);
  ASSERT_GE(client_->wait_event(test::told_ready(b), past_turns_start(b, from), 60s), 0)
      << "chat B was never told its turn's end";
  std::string answer;
  for (const auto& r : client_->result("session_messages", {{"id", b}}))
    if (r.value("role", "") == "assistant") answer += r.value("content", "");
  EXPECT_EQ(answer, all_chunks()) << chunk_runs(answer);
}

// How chat B's turn ends once the test says so: its agent's reply, the reply with a tool call still open, the
// reply right after a tool call's end, the prompt's failure (also right after a tool call's end), the agent's word
// that its retries of the provider are spent, or the user's stop right after a tool call's end.
enum class TurnEnd {
  Reply,
  ReplyWithToolOpen,
  ReplyAfterToolStep,
  ReplyAfterParagraphAndStep,
  Failure,
  FailureAfterToolStep,
  RetriesSpent,
  RetriesSpentAfterToolStep,
  StopAfterToolStep
};

bool ends_after_a_step(TurnEnd end) {
  return end == TurnEnd::ReplyAfterToolStep || end == TurnEnd::ReplyAfterParagraphAndStep ||
         end == TurnEnd::FailureAfterToolStep || end == TurnEnd::RetriesSpentAfterToolStep ||
         end == TurnEnd::StopAfterToolStep;
}

bool ends_failed(TurnEnd end) {
  return end == TurnEnd::Failure || end == TurnEnd::FailureAfterToolStep || end == TurnEnd::RetriesSpent ||
         end == TurnEnd::RetriesSpentAfterToolStep;
}

// A chunk that opens a paragraph, which is saved at once.
constexpr const char* kParagraph = "\n\nmore";

// Chat B's agent for each way its turn ends, once `go` exists.
Json agent_ending(TurnEnd end, const fs::path& go) {
  const auto tool_call = [](const char* status) {
    return agent_update({{"sessionUpdate", "tool_call"},
                         {"toolCallId", "t1"},
                         {"title", "Read notes.md"},
                         {"kind", "read"},
                         {"status", status}});
  };
  if (ends_after_a_step(end)) {
    Json scenario = answer_then_once(go, tool_call("completed"));
    // A paragraph's save first, held, so that the step waits behind it.
    if (end == TurnEnd::ReplyAfterParagraphAndStep)
      scenario["steps"].insert(scenario["steps"].end() - 1,
                               agent_update({{"sessionUpdate", "agent_message_chunk"},
                                             {"content", {{"type", "text"}, {"text", kParagraph}}}}));
    if (end == TurnEnd::StopAfterToolStep) scenario["steps"].push_back({{"expect", "session/cancel"}});
    scenario["steps"].push_back(end == TurnEnd::FailureAfterToolStep        ? prompt_failure()
                                : end == TurnEnd::RetriesSpentAfterToolStep ? retries_spent()
                                : end == TurnEnd::StopAfterToolStep         ? turn_end("cancelled")
                                                                            : turn_end());
    return scenario;
  }
  if (end != TurnEnd::ReplyWithToolOpen)
    return answer_then_once(go, end == TurnEnd::Reply     ? turn_end()
                                : end == TurnEnd::Failure ? prompt_failure()
                                                          : retries_spent());
  Json scenario = answer_then_once(go, turn_end());
  auto& steps = scenario["steps"];
  steps.insert(steps.end() - 2, tool_call("in_progress"));
  return scenario;
}

// Chat B's turn ends on a disk that does not answer within the wait for its saves (every write into B's folder held
// 45 s, a save of its answer among them): B is told the turn's end by that wait's bound, and all along another
// client's state query answers at once. Past the wait the turn's last save goes to B's writer behind the held one,
// never waited for or made under B's table lock; nothing is told unsaved, and B's next question, once the disk is
// back, lands after the whole answer (and the failure's row).
class HeldPastItsWait : public HeldSaves, public ::testing::WithParamInterface<TurnEnd> {};

TEST_P(HeldPastItsWait, ATurnsEndHoldsNoOtherChatsActs) {
  const fs::path arm = home_.root() / "slow-chat";
  const fs::path go = home_.root() / "agent-go";
  std::string other;
  size_t from = 0;
  const std::string b = answered_chat_on_a_held_disk(agent_ending(GetParam(), go), arm, other, from, "45000");
  if (HasFailure()) return;
  const TurnEnd end = GetParam();
  std::ofstream(go) << "go";
  std::optional<test::CallOnItsOwn> stop;
  if (end == TurnEnd::StopAfterToolStep) {
    // The user stops the turn once its tool step is in, its save held.
    ASSERT_TRUE(tool_step_shown(b, from)) << "B's tool step was never shown";
    stop.emplace(sock_, key(), "session_stop", Json{{"sessionId", b}});
  }
  const auto ended = turn_told_over(b);
  const size_t turn_from = past_turns_start(b, from);
  const auto began = std::chrono::steady_clock::now();
  const double longest = longest_state_query_until(ended, turn_from, 40s);
  const double told = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("[ figure ] the longest state query beside a turn's end on a disk held past its wait: %.2f s\n", longest);
  std::printf("[ figure ] a turn's end on a disk held past its wait told in %.2f s\n", told);
  // A wait under B's lock for the held save, then B's save made there, would hold it 3.5 s and more.
  EXPECT_LT(longest, 2.0) << "a state query waited on B's turn's end";
  // Told by the wait's bound (30 s), not after a wait under B's lock as well.
  EXPECT_LT(told, 32.0) << "B's turn's end waited past the wait for its save";
  EXPECT_GE(client_->wait_event(ended, turn_from, 0s), 0) << "B was not told its turn's end by its wait's bound";
  if (stop) {
    EXPECT_TRUE(stop->reply().contains("result")) << stop->reply().dump();
  }
  fs::remove(arm);
  // A failed turn leaves the chat to be connected again first.
  if (ends_failed(end)) {
    EXPECT_EQ(client_->call("session_connect", {{"sessionId", b}}, 90s)["result"].value("state", ""), "ready");
  }
  const Json again = client_->call("session_send", {{"sessionId", b}, {"text", "again"}}, 90s);
  EXPECT_TRUE(again.contains("result")) << again.dump();
  std::vector<std::string> rows;
  for (const auto& r : client_->result("session_messages", {{"id", b}}))
    rows.push_back(r.value("role", "") + (r.value("isError", false) ? "!" : "") + ":" +
                   r.value("content", "").substr(0, 14));
  std::vector<std::string> want{"user:go", "assistant:k0 k1 k2 k3 k4"};
  if (ends_after_a_step(end)) want.push_back("tool:tool_step|comp");
  if (ends_failed(end)) want.push_back("assistant!:" + rows.at(std::min(want.size(), rows.size() - 1)).substr(11));
  if (end == TurnEnd::StopAfterToolStep) want.push_back("tool:turn_cancelled");
  want.push_back("user:again");
  ASSERT_GE(rows.size(), want.size()) << ::testing::PrintToString(rows);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + want.size()), want);
  const std::string answer = all_chunks() + (end == TurnEnd::ReplyAfterParagraphAndStep ? kParagraph : "");
  EXPECT_EQ(saved_answers(journal_of(b)).front(), answer) << described(saved_answers(journal_of(b)));
  expect_nothing_told_unsaved(from);
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldPastItsWait,
                         ::testing::Values(TurnEnd::Reply, TurnEnd::ReplyWithToolOpen, TurnEnd::ReplyAfterToolStep,
                                           TurnEnd::ReplyAfterParagraphAndStep, TurnEnd::Failure,
                                           TurnEnd::FailureAfterToolStep, TurnEnd::RetriesSpent,
                                           TurnEnd::RetriesSpentAfterToolStep, TurnEnd::StopAfterToolStep),
                         [](const auto& info) {
                           switch (info.param) {
                             case TurnEnd::Reply: return "reply";
                             case TurnEnd::ReplyWithToolOpen: return "reply_with_a_tool_open";
                             case TurnEnd::ReplyAfterToolStep: return "reply_after_a_tool_step";
                             case TurnEnd::ReplyAfterParagraphAndStep: return "reply_after_a_paragraph_and_a_step";
                             case TurnEnd::Failure: return "failure";
                             case TurnEnd::FailureAfterToolStep: return "failure_after_a_tool_step";
                             case TurnEnd::RetriesSpent: return "retries_spent";
                             case TurnEnd::RetriesSpentAfterToolStep: return "retries_spent_after_a_tool_step";
                             case TurnEnd::StopAfterToolStep: return "stop_after_a_tool_step";
                           }
                           return "";
                         });

// Chat B's answer fails to save at its message's end (its journal's lock held by another process past the lock's
// wait), and its turn ends just after: the turn's end keeps the answer after what that save left unwritten and writes
// nothing, so another client's state query answers at once meanwhile, where a save made again under B's table lock
// held it for the lock's wait. B is still told its answer could not be saved, and once the lock is let go B's next
// question lands after the whole answer.
TEST_F(HeldSaves, ATurnsEndAfterItsAnswerFailedToSaveHoldsNoOtherChatsActs) {
  const fs::path go = home_.root() / "agent-go";
  // The disk itself is never slow: no file is made at the arm's name.
  launch_with(answer_then_once(go, turn_end()), "0", home_.root() / "never-armed");
  size_t from = 0;
  const std::string b = chat_shown_its_whole_answer(from);
  if (HasFailure()) return;
  ASSERT_TRUE(wait_for([&] { return saved_answer(journal_of(b)) == all_chunks(); }, 60s))
      << "saved: " << chunk_runs(saved_answer(journal_of(b)));
  // Held as the app's writers hold it: still the file at the lock's name once locked.
  ScopedFd lock = test::hold_store_lock(journal_of(b).parent_path() / "messages.json.lock");
  ASSERT_GE(lock.fd, 0) << "B's journal lock could not be held";
  const size_t turn_from = past_turns_start(b, from);
  std::ofstream(go) << "go";
  // Told at the turn's end, as the message end's save failed.
  const auto told_unsaved = [&](const Json& e) {
    return e["event"] == "session://turn_error" && test::payload_text(e, "sessionId") == b &&
           test::payload_text(e, "message").find("could not be saved") != std::string::npos;
  };
  const auto ended = turn_told_over(b);
  bool seen_end = false, seen_told = false;
  const std::function<bool(const Json&)> over_and_told = [&](const Json& e) {
    seen_end = seen_end || ended(e);
    seen_told = seen_told || told_unsaved(e);
    return seen_end && seen_told;
  };
  const double longest = longest_state_query_until(over_and_told, turn_from, 40s);
  std::printf("[ figure ] the longest state query beside a turn's end after its answer failed to save: %.2f s\n",
              longest);
  EXPECT_GE(client_->wait_event(ended, turn_from, 0s), 0) << "B was never told its turn's end";
  EXPECT_GE(client_->wait_event(told_unsaved, turn_from, 0s), 0) << "B was never told its answer is unsaved";
  // A save under B's lock would hold the query for the lock's 3 s wait.
  EXPECT_LT(longest, 2.0) << "a state query waited on B's turn's end";
  ASSERT_EQ(::flock(lock.fd, LOCK_UN), 0);
  const Json again = client_->call("session_send", {{"sessionId", b}, {"text", "again"}}, 90s);
  EXPECT_TRUE(again.contains("result")) << again.dump();
  const std::vector<std::string> want{"user:go", "assistant:k0 k1 k2 k3 k4", "user:again"};
  const std::vector<std::string> rows = chat_rows(b, 14);
  ASSERT_GE(rows.size(), want.size()) << ::testing::PrintToString(rows);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + want.size()), want);
  EXPECT_EQ(saved_answers(journal_of(b)).front(), all_chunks()) << described(saved_answers(journal_of(b)));
}

// The user stops chat B just after its turn has ended past the wait for its saves (every write into B's folder held
// 35 s): the window was told the end, but the stop comes before it is drawn. The turn's last save is still the
// writer's, behind the held one, and the stop, finding no turn to stop, leaves it there: it waits for it with no lock
// held, within its bound, and never under B's table lock, so another client's state query answers at once all along.
// Once the disk is back the journal holds the whole answer, nothing told unsaved.
TEST_F(HeldSaves, AStopJustAfterATurnsEndPastItsWaitHoldsNoOtherChatsActs) {
  const fs::path arm = home_.root() / "slow-chat";
  const fs::path go = home_.root() / "agent-go";
  std::string other;
  size_t from = 0;
  // Held 35 s: the end's 30 s wait runs out on the answer's final save, and the stop's 25 s on the last save behind it.
  const std::string b = answered_chat_on_a_held_disk(agent_ending(TurnEnd::Reply, go), arm, other, from, "35000");
  if (HasFailure()) return;
  std::ofstream(go) << "go";
  ASSERT_TRUE(told_turns_end(b, from, 40s)) << "B was not told its turn's end by its wait's bound";
  test::CallOnItsOwn stop(sock_, key(), "session_stop", Json{{"sessionId", b}});
  const double longest = longest_state_query_while(stop);
  std::printf("[ figure ] the longest state query beside a stop after a turn's end held past its wait: %.2f s\n",
              longest);
  EXPECT_LT(longest, 2.0) << "a state query waited on B's stop";
  EXPECT_TRUE(stop.reply().contains("result")) << stop.reply().dump();
  EXPECT_LT(stop.seconds(), 33.0) << "the stop waited past its bound";
  fs::remove(arm);
  EXPECT_TRUE(wait_for([&] { return saved_answer(journal_of(b)) == all_chunks(); }, 90s))
      << "saved: " << chunk_runs(saved_answer(journal_of(b)));
  EXPECT_EQ(chat_rows(b, 14), (std::vector<std::string>{"user:go", "assistant:k0 k1 k2 k3 k4"}));
  expect_nothing_told_unsaved(from);
}

// Chat B's turn ends (its reply, or the prompt's failure, whose row follows the answer) past the wait for a tool
// step's save held on the disk (every write into B's folder held 45 s), after an answer begun behind that step and a
// second step after the answer: once the disk is back the journal holds the rows in the order they were shown, the
// answer between the two steps. Beside it, HeldPastItsWait's ends after a tool step keep an answer begun before its
// step in front of it.
class HeldStepsPastItsWait : public HeldSaves, public ::testing::WithParamInterface<TurnEnd> {};

TEST_P(HeldStepsPastItsWait, AnAnswerBetweenTwoStepsKeepsItsPlace) {
  const fs::path arm = home_.root() / "slow-chat";
  const fs::path go = home_.root() / "agent-go";
  Json steps = Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}, Json{{"wait_file", go.string()}}});
  steps.push_back(finished_read("t0"));
  for (int i = 0; i < kChunks; ++i)
    steps.push_back(agent_update(
        {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", chunk_text(i)}}}}));
  steps.push_back(finished_read("t1"));
  steps.push_back(ends_failed(GetParam()) ? prompt_failure() : turn_end());
  launch_with(agent_with(std::move(steps)), "45000", arm);
  const std::string b = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", b}})["state"], "ready");
  const size_t from = client_->mark();
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", b}, {"text", "go"}}, 60s).contains("result"));
  std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
  std::ofstream(go) << "go";
  ASSERT_TRUE(told_turns_end(b, from, 40s)) << "B was not told its turn's end by its wait's bound";
  fs::remove(arm);
  std::vector<std::string> want{"tool-t0", "answer", "tool-t1"};
  if (ends_failed(GetParam())) want.push_back("error");
  EXPECT_TRUE(wait_for(
      [&] {
        return saved_answer(journal_of(b)) == all_chunks() && journal_order(journal_of(b)).size() == want.size() + 1;
      },
      90s))
      << "saved: " << chunk_runs(saved_answer(journal_of(b))) << " rows: " << rows_shown(journal_of(b));
  const std::vector<std::string> rows = journal_order(journal_of(b));
  ASSERT_EQ(rows.size(), want.size() + 1) << rows_shown(journal_of(b));
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 1, rows.end()), want) << rows_shown(journal_of(b));
  expect_nothing_told_unsaved(from);
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldStepsPastItsWait,
                         ::testing::Values(TurnEnd::ReplyAfterToolStep, TurnEnd::FailureAfterToolStep),
                         [](const auto& info) { return ends_failed(info.param) ? "failure" : "reply"; });

// What follows the user's interjection in chat B's answer, once the test says so: nothing (the turn runs on), the
// agent's reply, or the user's stop.
enum class AfterInterjection { Nothing, Reply, Stop };

// The user interjects in chat B's answer right after a tool call's end, while every write into B's folder is held
// 45 s, the step's save among them: past the wait for that save, the answer so far and the interjection's row go to
// B's writer behind it, never waited for or written under B's table lock, and the interjection answers by the wait's
// bound. The turn's end that follows goes behind them the same way, told by its own wait's bound. Once the disk is
// back the rows are in the order the turn had them.
class HeldInterjection : public HeldSaves, public ::testing::WithParamInterface<AfterInterjection> {};

TEST_P(HeldInterjection, BehindAStepHeldPastItsWaitHoldsNoOtherChatsActs) {
  const AfterInterjection after = GetParam();
  const fs::path arm = home_.root() / "slow-chat";
  const fs::path go = home_.root() / "agent-go";
  const fs::path reply = home_.root() / "agent-reply";
  Json scenario = agent_ending(TurnEnd::ReplyAfterToolStep, go);
  scenario["steps"].erase(scenario["steps"].end() - 1);
  if (after == AfterInterjection::Reply) {
    // Read while it waits, so that the interjection is answered.
    scenario["steps"].push_back({{"expect", "_z.od/interject"}, {"reply", Json::object()}});
    scenario["steps"].push_back({{"wait_file", reply.string()}});
    scenario["steps"].push_back(turn_end());
  } else if (after == AfterInterjection::Stop) {
    scenario["steps"].push_back({{"expect", "session/cancel"}});
    scenario["steps"].push_back(turn_end("cancelled"));
  }
  scenario["answer"]["_z.od/interject"] = Json::object();
  std::string other;
  size_t from = 0;
  const std::string b = answered_chat_on_a_held_disk(scenario, arm, other, from, "45000");
  if (HasFailure()) return;
  std::ofstream(go) << "go";
  ASSERT_TRUE(tool_step_shown(b, from)) << "B's tool step was never shown";
  test::CallOnItsOwn interjection(sock_, key(), "session_interject", Json{{"sessionId", b}, {"text", "and also"}});
  double longest = longest_state_query_while(interjection);
  std::printf("[ figure ] an interjection behind a step held past its wait: %.2f s\n", interjection.seconds());
  EXPECT_TRUE(interjection.reply().contains("result")) << interjection.reply().dump();
  EXPECT_LT(interjection.seconds(), 32.0) << "the interjection waited past the wait for B's saves";
  std::vector<std::string> want{"user:go", "assistant:k0 k1 k2 k3 k4", "tool:tool_step|comp", "user:and also"};
  if (after != AfterInterjection::Nothing) {
    std::optional<test::CallOnItsOwn> stop;
    if (after == AfterInterjection::Reply) std::ofstream(reply) << "reply";
    else stop.emplace(sock_, key(), "session_stop", Json{{"sessionId", b}});
    const auto began = std::chrono::steady_clock::now();
    longest = std::max(longest, longest_state_query_until(turn_told_over(b), past_turns_start(b, from), 40s));
    const double told = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("[ figure ] the turn's end after it told in %.2f s\n", told);
    EXPECT_LT(told, 32.0) << "B's turn's end waited past the wait for its saves";
    if (stop) {
      EXPECT_TRUE(stop->reply().contains("result")) << stop->reply().dump();
      want.push_back("tool:turn_cancelled");
    }
  }
  std::printf("[ figure ] the longest state query beside them: %.2f s\n", longest);
  EXPECT_LT(longest, 2.0) << "a state query waited on B's interjection or the turn's end after it";
  fs::remove(arm);
  std::vector<std::string> rows;
  EXPECT_TRUE(chat_rows_become(b, 14, want, 90s, rows)) << ::testing::PrintToString(rows);
  expect_nothing_told_unsaved(from);
}

INSTANTIATE_TEST_SUITE_P(After, HeldInterjection,
                         ::testing::Values(AfterInterjection::Nothing, AfterInterjection::Reply,
                                           AfterInterjection::Stop),
                         [](const auto& info) {
                           return info.param == AfterInterjection::Nothing ? "nothing"
                                  : info.param == AfterInterjection::Reply ? "reply"
                                                                           : "stop";
                         });

// Chat B's send while every write into B's folder is held 12 s: its user row's save holds no other act, the
// state query, the budget view and another chat's connect and send answer at once; B's own send answers once
// its row is saved, and the row is there when it has.
TEST_F(HeldSaves, ASendOnAHeldDiskHoldsNoOtherChatsActs) {
  const fs::path arm = home_.root() / "slow-chat";
  launch_with(chunks_agent(true), "12000", arm);
  const std::string a = client_->result("session_create")["id"];
  const std::string b = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", b}})["state"], "ready");
  std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
  test::CallOnItsOwn send(sock_, key(), "session_send", Json{{"sessionId", b}, {"text", "held question"}});
  std::this_thread::sleep_for(1500ms);
  // Its prompt waits for its row: a kill now leaves neither.
  EXPECT_TRUE(fake_->received_method("session/prompt").empty()) << "B's prompt went to its agent before its row";
  expect_other_chats_acts_at_once(a, "a send held in its save");
  EXPECT_FALSE(send.done()) << "B's send answered before its row's save, held 12 s, had ended";
  fs::remove(arm);
  EXPECT_TRUE(send.reply().contains("result")) << send.reply().dump();
  bool asked = false;
  for (const auto& r : client_->result("session_messages", {{"id", b}}))
    asked = asked || (r.value("role", "") == "user" && r.value("content", "") == "held question");
  EXPECT_TRUE(asked) << "the held question is not in B's journal";
  // The answer, saved by the same writer, comes after the question.
  ASSERT_TRUE(wait_for([&] { return saved_answer(journal_of(b)) == all_chunks(); }, 60s))
      << "saved: " << chunk_runs(saved_answer(journal_of(b)));
  std::vector<std::string> roles;
  for (const auto& r : client_->result("session_messages", {{"id", b}})) roles.push_back(r.value("role", ""));
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant"}));
}

// Chat B's last turn rewound while every write into B's folder is held 12 s: its journal's cut, on B's writer,
// holds no other act, the state query, the budget view and another chat's connect and send answer at once; B's
// rewind answers once the cut is saved, and B's journal is then without the turn.
TEST_F(HeldSaves, ARewindOnAHeldDiskHoldsNoOtherChatsActs) {
  const fs::path arm = home_.root() / "slow-chat";
  Json scenario = chunks_agent(true, 0);
  scenario["steps"].push_back(Json{{"expect", "z.od/rewind/execute"}, {"save", "r"}});
  scenario["steps"].push_back(Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$r"}, {"result", Json::object()}}}});
  launch_with(scenario, "12000", arm);
  const std::string a = client_->result("session_create")["id"];
  size_t from = 0;
  const std::string b = chat_shown_its_whole_answer(from);
  if (HasFailure()) return;
  ASSERT_TRUE(wait_for(
      [&] {
        return client_->result("session_get_state")["state"] == "ready" && saved_answer(journal_of(b)) == all_chunks();
      },
      60s))
      << "saved: " << chunk_runs(saved_answer(journal_of(b)));
  std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
  test::CallOnItsOwn rewind(sock_, key(), "session_rewind_drop_last_user", Json{{"sessionId", b}});
  std::this_thread::sleep_for(1500ms);
  expect_other_chats_acts_at_once(a, "a rewind held in its save");
  EXPECT_FALSE(rewind.done()) << "B's rewind answered before its cut, held 12 s, was saved";
  fs::remove(arm);
  EXPECT_TRUE(rewind.reply().contains("result")) << rewind.reply().dump();
  EXPECT_EQ(client_->result("session_messages", {{"id", b}}), Json::array());
}

// Chat B is stopped mid-answer while every write into B's folder is held 12 s: the stop's saves (the answer's
// last and the row that marks the stop) hold no other act, the state query, the budget view and another chat's
// connect and send answer at once; the window is told the turn stopped at once; B's own stop answers once they
// are saved, the marker after the answer, and B's next question, sent meanwhile while B is parked, lands after
// them.
TEST_F(HeldSaves, AStopOnAHeldDiskHoldsNoOtherChatsActs) {
  const fs::path arm = home_.root() / "slow-chat";
  std::string a;
  size_t from = 0;
  const std::string b = answered_chat_on_a_held_disk(chunks_agent(false), arm, a, from);
  if (HasFailure()) return;
  test::CallOnItsOwn stop(sock_, key(), "session_stop", Json{{"sessionId", b}});
  // The window is shown the turn stopped at once, not once the held saves end.
  EXPECT_GE(client_->wait_event(
                [&](const Json& e) {
                  return e["event"] == "session://turn_marker" && e["payload"].value("sessionId", "") == b;
                },
                from, kBesideHeldBound),
            0)
      << "B's stop marker was told only after its saves";
  // A read of B's messages once the window has been told shows what it was told: it waits for the stop's rows.
  // More such reads than the app has threads for its commands hold none of another chat's acts.
  std::vector<std::unique_ptr<test::CallOnItsOwn>> reads;
  for (int i = 0; i < 32; ++i)
    reads.push_back(std::make_unique<test::CallOnItsOwn>(sock_, key(), "session_messages", Json{{"id", b}}));
  std::this_thread::sleep_for(1500ms);
  expect_other_chats_acts_at_once(a, "a stop held in its saves");
  // B's next question, from another client, waits for the stop's saves with no lock held.
  test::CallOnItsOwn again(sock_, key(), "session_send", Json{{"sessionId", b}, {"text", "again"}});
  std::this_thread::sleep_for(500ms);
  test::CallOnItsOwn state(sock_, key(), "session_get_state", Json::object());
  EXPECT_LT(state.seconds(), std::chrono::duration<double>(kBesideHeldBound).count()) << "beside B's next question";
  EXPECT_FALSE(stop.done()) << "B's stop answered before its saves, held 12 s, had ended";
  EXPECT_EQ(test::read_file(journal_of(b)).find("turn_cancelled"), std::string::npos)
      << "B's stop marker was saved before its folder turned slow";
  fs::remove(arm);
  EXPECT_TRUE(stop.reply().contains("result")) << stop.reply().dump();
  EXPECT_TRUE(again.reply().contains("result")) << again.reply().dump();
  for (auto& read : reads) {
    std::vector<std::string> read_rows;
    for (const auto& r : read->reply().value("result", Json::array()))
      read_rows.push_back(r.value("role", "") + ":" + r.value("content", "").substr(0, 14));
    EXPECT_EQ(read_rows, (std::vector<std::string>{"user:go", "assistant:k0 k1 k2 k3 k4", "tool:turn_cancelled"}))
        << "a read after the stop's marker missed its rows";
  }
  EXPECT_EQ(chat_rows(b, 14),
            (std::vector<std::string>{"user:go", "assistant:k0 k1 k2 k3 k4", "tool:turn_cancelled", "user:again"}));
  EXPECT_EQ(saved_answer(journal_of(b)), all_chunks()) << chunk_runs(saved_answer(journal_of(b)));
}

// Chat B is stopped mid-answer on a disk that does not answer within the stop's bound (every write into B's folder
// held 45 s, its streaming save among them): the stop still answers by its 30 s bound, and says its rows are
// kept, rather than waiting out the held save and then its own. All along, another client's state query answers
// at once: past the stop's wait for the held save, its own saves go to B's writer behind it, never waited for
// under B's table lock.
TEST_F(HeldSaves, AStopOnADiskThatNeverAnswersAnswersByItsBound) {
  const fs::path arm = home_.root() / "slow-chat";
  launch_with(trickling_agent(250, false), "45000", arm);
  const std::string b = streaming_chat_on_a_held_disk(arm);
  if (HasFailure()) return;
  test::CallOnItsOwn stop(sock_, key(), "session_stop", Json{{"sessionId", b}});
  double longest = longest_state_query_while(stop);
  std::printf("[ figure ] the longest state query beside a stop on a disk held past its bound: %.2f s\n", longest);
  // A wait under B's lock for the held save would hold it 3.5 s.
  EXPECT_LT(longest, 2.0) << "a state query waited on B's stop";
  EXPECT_TRUE(stop.reply().contains("result")) << stop.reply().dump();
  std::printf("[ figure ] a stop on a disk held past its bound: %.2f s\n", stop.seconds());
  // The bound is 30 s; the hold, 45 s, is never waited out.
  EXPECT_LT(stop.seconds(), 33.0) << "the stop waited past its bound";
  EXPECT_NE(test::read_file(err_).find("the rows are kept"), std::string::npos) << "the stop never said its rows wait";
  fs::remove(arm);
}

// The user interjects in chat B's answer while every write into B's folder is held 12 s: the answer so far and
// the interjection's row, saved by B's writer, hold no other act; the interjection answers once both are saved,
// the row after the answer.
TEST_F(HeldSaves, AnInterjectionOnAHeldDiskHoldsNoOtherChatsActs) {
  const fs::path arm = home_.root() / "slow-chat";
  Json scenario = chunks_agent(false);
  scenario["answer"]["_z.od/interject"] = Json::object();
  std::string a;
  size_t from = 0;
  const std::string b = answered_chat_on_a_held_disk(scenario, arm, a, from);
  if (HasFailure()) return;
  test::CallOnItsOwn interjection(sock_, key(), "session_interject", Json{{"sessionId", b}, {"text", "and also"}});
  std::this_thread::sleep_for(1500ms);
  expect_other_chats_acts_at_once(a, "an interjection held in its saves");
  EXPECT_FALSE(interjection.done()) << "B's interjection answered before its saves, held 12 s, had ended";
  fs::remove(arm);
  EXPECT_TRUE(interjection.reply().contains("result")) << interjection.reply().dump();
  EXPECT_EQ(chat_rows(b, 14), (std::vector<std::string>{"user:go", "assistant:k0 k1 k2 k3 k4", "user:and also"}));
}

// What chat B's agent sends, once the test says so, that saves a row of its own: the prompt's failure (the turn's
// error row after its answer) or a compaction of its context (the marker, while the turn runs on).
enum class TurnRow { Error, Compaction };

// The row of `kind` the journal holds after the answer's row.
bool row_after_answer(const fs::path& journal, TurnRow kind) {
  try {
    const Json rows = Json::parse(test::read_file(journal));
    int answer = -1, row = -1;
    for (int i = 0; i < int(rows.size()); ++i) {
      if (rows[i].value("role", "") == "assistant" && !rows[i].value("isError", false)) answer = i;
      const bool is_row = kind == TurnRow::Error ? rows[i].value("isError", false)
                                                 : rows[i].value("marker", Json()) == Json("context_compact");
      if (is_row) row = i;
    }
    return answer >= 0 && row > answer;
  } catch (const std::exception&) {
    return false;
  }
}

// Chat B's agent fails its prompt, or compacts its context, while every write into B's folder is held 12 s: the
// row it saves is written by B's writer after the answer, so the state query, the budget view and another chat's
// connect and send answer at once; once the disk is back the row is there, after the answer.
class HeldTurnRow : public HeldSaves, public ::testing::WithParamInterface<TurnRow> {};

TEST_P(HeldTurnRow, ItsSaveHoldsNoOtherChatsActs) {
  const fs::path arm = home_.root() / "slow-chat";
  const fs::path go = home_.root() / "agent-go";
  const Json scenario = answer_then_once(
      go, GetParam() == TurnRow::Error
              ? prompt_failure()
              : agent_update({{"sessionUpdate", "compaction"}, {"tokensBefore", 900}, {"tokensAfter", 300}}));
  std::string a;
  size_t from = 0;
  const std::string b = answered_chat_on_a_held_disk(scenario, arm, a, from);
  if (HasFailure()) return;
  std::ofstream(go) << "go";
  std::this_thread::sleep_for(1500ms);
  expect_other_chats_acts_at_once(a, GetParam() == TurnRow::Error ? "an error row held" : "a compaction held");
  const char* event = GetParam() == TurnRow::Error ? "session://turn_error" : "session://context_compact";
  EXPECT_GE(client_->wait_event([&](const Json& e) { return e["event"] == event; }, from, 5s), 0)
      << event << " was not shown while its row was held";
  EXPECT_FALSE(row_after_answer(journal_of(b), GetParam())) << "B's row was saved before its folder turned slow";
  fs::remove(arm);
  EXPECT_TRUE(wait_for([&] { return row_after_answer(journal_of(b), GetParam()); }, 60s)) << rows_shown(journal_of(b));
  EXPECT_EQ(saved_answer(journal_of(b)), all_chunks()) << chunk_runs(saved_answer(journal_of(b)));
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldTurnRow, ::testing::Values(TurnRow::Error, TurnRow::Compaction),
                         [](const auto& info) { return info.param == TurnRow::Error ? "error" : "compaction"; });

// Chat B's agent says its retries of the provider are spent while B's answer streams on a disk that does not answer
// within the wait for its saves (every write into B's folder held 45 s, a streaming save of the answer among them):
// the failure is told by that wait's bound, and all along another client's state query answers at once. The turn's
// last save, the answer and the failure's row after it, goes to B's writer behind the held save, never waited for
// under B's table lock; once the disk is back the journal holds the answer's chunks from the first and the row after.
TEST_F(HeldSaves, ATurnsFailureMidAnswerOnADiskThatNeverAnswersHoldsNoOtherChatsActs) {
  const fs::path arm = home_.root() / "slow-chat";
  Json steps = Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}});
  for (int i = 0; i < 20; ++i) {
    steps.push_back({{"send", test::agent_text(chunk_text(i))}});
    steps.push_back({{"sleep_ms", 250}});
  }
  steps.push_back(retries_spent());
  launch_with(agent_with(std::move(steps)), "45000", arm);
  const size_t from = client_->mark();
  const std::string b = streaming_chat_on_a_held_disk(arm);
  if (HasFailure()) return;
  const auto failed = [&](const Json& e) {
    return e["event"] == "session://turn_error" && test::payload_text(e, "sessionId") == b &&
           test::payload_text(e, "message").find("Provider request failed") != std::string::npos;
  };
  const double longest = longest_state_query_until(failed, from, 45s);
  std::printf("[ figure ] the longest state query beside a turn's failure on a disk held past its wait: %.2f s\n",
              longest);
  // A wait under B's lock for the held save would hold it 3.5 s.
  EXPECT_LT(longest, 2.0) << "a state query waited on B's turn's failure";
  EXPECT_GE(client_->wait_event(failed, from, 0s), 0) << "B's failure was not told by its wait's bound";
  fs::remove(arm);
  EXPECT_TRUE(wait_for([&] { return row_after_answer(journal_of(b), TurnRow::Error); }, 90s))
      << rows_shown(journal_of(b));
  const std::string saved = saved_answer(journal_of(b));
  EXPECT_FALSE(saved.empty());
  EXPECT_TRUE(whole_chunks_from_the_start(saved)) << chunk_runs(saved);
  expect_nothing_told_unsaved(from);
}

// Chat B's turn ends while every write into B's folder is held 20 s, by its agent's crash or a recycle of
// every agent: the turn's save runs after the move that ends it, so the state query and the budget view from
// another client answer while that save is still held; the whole answer is saved once it is done.
class HeldTurnEnd : public HeldSaves, public ::testing::WithParamInterface<Act> {};

TEST_P(HeldTurnEnd, ItsSaveHoldsNoOtherAct) {
  const fs::path arm = home_.root() / "slow-chat";
  launch_with(chunks_agent(false), "20000", arm);
  // Every chunk has come in (the last one shown): the turn's end makes its one save left.
  size_t from = 0;
  const std::string b = chat_shown_its_whole_answer(from);
  if (HasFailure()) return;
  const std::vector<pid_t> agents = fake_->readers_of("session/prompt");
  ASSERT_EQ(agents.size(), 1u);
  std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
  std::optional<test::CallOnItsOwn> recycle;
  if (GetParam() == Act::Recycle) recycle.emplace(sock_, key(), "agents_recycle_all", Json::object());
  else ASSERT_EQ(::kill(agents.front(), SIGKILL), 0);
  std::this_thread::sleep_for(500ms);
  for (const char* act : {"session_get_state", "process_budget_snapshot"}) {
    test::CallOnItsOwn call(sock_, key(), act, Json::object());
    EXPECT_TRUE(call.reply().contains("result")) << act << ": " << call.reply().dump();
    EXPECT_LT(call.seconds(), std::chrono::duration<double>(kBesideHeldBound).count()) << act;
    std::printf("[ figure ] %s beside a turn's end held in its save: %.2f s\n", act, call.seconds());
  }
  // Still held: the recycle has not answered, the crash's row that cuts the turn is not in the journal.
  const auto cut_saved = [&] { return test::read_file(journal_of(b)).find("turn_cancelled") != std::string::npos; };
  if (recycle) {
    EXPECT_FALSE(recycle->done()) << "the recycle's save was not held";
    EXPECT_TRUE(recycle->reply().contains("result")) << recycle->reply().dump();
  } else {
    EXPECT_FALSE(cut_saved()) << "the crash's save was not held";
  }
  fs::remove(arm);
  EXPECT_TRUE(wait_for([&] { return saved_answer(journal_of(b)) == all_chunks() && (recycle || cut_saved()); }, 90s))
      << "saved: " << chunk_runs(saved_answer(journal_of(b)));
}

// A recycle ends two streaming chats' turns; the live chat's saves are held. Each chat's turn is saved by its own
// chat's writer: the other chat's save is not queued behind the held one, so its connect, which waits for its own
// chat's saves, answers while the held chat's save (and with it the recycle) still waits.
TEST_F(HeldSaves, ARecycleSavesAnotherChatsTurnWhileOneChatsSaveIsHeld) {
  const fs::path arm = home_.root() / "slow-chat";
  launch_with(trickling_agent(100, false), "20000", arm);
  const std::string a = client_->result("session_create")["id"];
  EXPECT_EQ(client_->result("session_connect", {{"sessionId", a}})["state"], "ready");
  const size_t from = client_->mark();
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", a}, {"text", "go"}}, 60s).contains("result"));
  ASSERT_GE(client_->wait_event(test::streams_in(a), from, 60s), 0) << "chat A was never answered";
  // B's connect moves A, still streaming, to the background; then B's saves are held.
  const std::string b = streaming_chat_on_a_held_disk(arm);
  if (HasFailure()) return;
  test::CallOnItsOwn recycle(sock_, key(), "agents_recycle_all", Json::object());
  std::this_thread::sleep_for(1s);
  {
    test::CallOnItsOwn connect(sock_, key(), "session_connect", Json{{"sessionId", a}});
    EXPECT_TRUE(connect.reply().contains("result")) << connect.reply().dump();
    EXPECT_LT(connect.seconds(), std::chrono::duration<double>(kBesideHeldBound).count());
    std::printf("[ figure ] the other chat's connect beside a recycle held in one chat's save: %.2f s\n",
                connect.seconds());
  }
  EXPECT_FALSE(recycle.done()) << "B's save was not held";
  fs::remove(arm);
  EXPECT_TRUE(recycle.reply().contains("result")) << recycle.reply().dump();
  for (const std::string& chat : {a, b}) {
    const std::string saved = saved_answer(journal_of(chat));
    EXPECT_FALSE(saved.empty()) << chat;
    EXPECT_TRUE(whole_chunks_from_the_start(saved)) << chat << ": " << chunk_runs(saved);
  }
}

// A chat on the in-process mock agent streams a long answer (a chunk every 25 ms for some 3 s), every rename into
// its folder held 12 s from its first chunk on: the answer's saves go to the chat's writer, so another client's state
// query answers at once all along; the turn ends once the held saves have run or their wait's bound has come, and
// the journal then holds the answer whole. (A chat on the fake agent, the case beside it, is HeldPastItsWait's.)
TEST_F(HeldSaves, AMockAgentsAnswerOnAHeldDiskHoldsNoOtherChatsActs) {
  const fs::path arm = home_.root() / "slow-chat";
  const std::string prompt(600, 'g');
  size_t from = 0;
  const std::string b = mock_chat_answering("12000", arm, prompt, from);
  if (HasFailure()) return;
  std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
  const auto armed = std::chrono::steady_clock::now();
  const auto ended = test::told_ready(b);
  const size_t turn_from = past_turns_start(b, from);
  const double longest = longest_state_query_until(ended, turn_from, 60s);
  const double told = std::chrono::duration<double>(std::chrono::steady_clock::now() - armed).count();
  std::printf("[ figure ] the longest state query beside a mock agent's answer on a held disk: %.2f s\n", longest);
  EXPECT_LT(longest, std::chrono::duration<double>(kBesideHeldBound).count())
      << "a state query waited on the mock agent's save";
  ASSERT_GE(client_->wait_event(ended, turn_from, 0s), 0) << "the mock agent's turn never ended";
  // Its end came after a held save: the disk was held while the answer was saved.
  EXPECT_GT(told, 10.0) << "no save of the answer was held";
  fs::remove(arm);
  EXPECT_TRUE(wait_for([&] { return saved_answer(journal_of(b)) == mock_reply_text(prompt); }, 60s))
      << "saved: " << saved_answer(journal_of(b));
}

// The quit while a mock agent's answer is saved on a held disk, every rename into the chat's folder held 4 s: while
// the answer still streams (the quit cuts the turn, and the reply's end closes the cut turn), or once its last chunk
// has been shown and its turn's end waits for the answer's saves. The app ends in time, and the journal holds the
// prompt and the answer each once (whole when all of it was shown), and the row that says the quit cut the turn
// when it did.
TEST_F(HeldSaves, AQuitWhileAMockAgentsAnswerIsSavedKeepsIt) {
  const fs::path arm = home_.root() / "slow-chat";
  const std::string prompt(600, 'g');
  for (const bool all_shown : {false, true}) {
    SCOPED_TRACE(all_shown ? "after its last chunk" : "mid-answer");
    fs::remove(arm);
    size_t from = 0;
    const std::string b = mock_chat_answering("4000", arm, prompt, from);
    if (HasFailure()) return;
    std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
    const auto last_chunk = mock_reply_ended(b);
    if (all_shown) {
      ASSERT_GE(client_->wait_event(last_chunk, from, 30s), 0) << "the answer's last chunk was never shown";
    } else {
      ASSERT_LT(client_->wait_event(last_chunk, from, 0s), 0) << "the answer ended before the quit";
    }
    client_.reset();
    ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(90s), 0);
    app_.reset();
    std::vector<std::string> roles;
    for (const auto& r : Json::parse(test::read_file(journal_of(b))))
      roles.push_back(r.value("role", "") + (r.value("content", "") == "turn_cancelled|agent_exit" ? ":cut" : ""));
    // The turn ended as the quit began (the quit waits for the chat's save first, and the reply may end meanwhile),
    // or the quit cut it. What was shown of the answer before the cut is saved.
    std::vector<std::string> want{"user", "assistant"};
    const bool was_cut = roles.size() > want.size();
    if (was_cut) want.push_back("tool:cut");
    EXPECT_EQ(roles, want);
    const std::string saved = saved_answer(journal_of(b));
    if (all_shown || !was_cut) {
      EXPECT_EQ(saved, mock_reply_text(prompt));
    } else {
      EXPECT_TRUE(!saved.empty() && mock_reply_text(prompt).rfind(saved, 0) == 0) << saved;
    }
  }
}

// An interjection on a mock agent's turn: while the answer streams (the rest of that reply is not the interjection's
// message), or, every rename into the chat's folder held 12 s, once the reply's last chunk has been shown and its
// end waits for the answer's saves. The turn still ends with the reply's end, another client's state query answers
// at once all along, and the chat's rows are saved once each, in order.
TEST_F(HeldSaves, AMockAgentsTurnInterjectedEndsWithItsReply) {
  const fs::path arm = home_.root() / "slow-chat";
  const std::string prompt(600, 'g');
  for (const bool at_its_end : {false, true}) {
    SCOPED_TRACE(at_its_end ? "at the reply's end, on a held disk" : "while the answer streams");
    fs::remove(arm);
    size_t from = 0;
    const std::string b = mock_chat_answering(at_its_end ? "12000" : "0", arm, prompt, from);
    if (HasFailure()) return;
    if (at_its_end) {
      std::ofstream(arm) << fs::canonical(journal_of(b).parent_path()).string();
      const auto last_chunk = mock_reply_ended(b);
      ASSERT_GE(client_->wait_event(last_chunk, from, 30s), 0) << "the answer's last chunk was never shown";
    } else {
      // Past the answer's first chunk, which is in the chat's entry by then.
      ASSERT_GE(client_->wait_event(test::streams_in(b, "CP rep"), from, 30s), 0) << "the answer never went on";
    }
    test::CallOnItsOwn interjection(sock_, key(), "session_interject", Json{{"sessionId", b}, {"text", "and also"}});
    const size_t turn_from = past_turns_start(b, from);
    const double longest = longest_state_query_until(test::told_ready(b), turn_from, 60s);
    std::printf("[ figure ] the longest state query beside an interjected mock agent's turn: %.2f s\n", longest);
    EXPECT_LT(longest, 2.0) << "a state query waited on the interjected turn's saves";
    EXPECT_GE(client_->wait_event(test::told_ready(b), turn_from, 0s), 0) << "the interjected turn never ended";
    EXPECT_TRUE(interjection.reply().contains("result")) << interjection.reply().dump();
    fs::remove(arm);
    // The answer as far as it had streamed (its first chunk at least), or whole. On a loaded machine the held saves
    // may outlast the turn's end's wait for them: the interjection's row then lands once the disk is let go.
    const std::vector<std::string> want{"user:" + prompt.substr(0, 6), "assistant:Mock A", "user:and al"};
    std::vector<std::string> rows;
    EXPECT_TRUE(chat_rows_become(b, 6, want, 30s, rows)) << testing::PrintToString(rows);
    client_.reset();
    ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(90s), 0);
    app_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldTurnEnd, ::testing::Values(Act::Crash, Act::Recycle),
                         [](const auto& info) { return info.param == Act::Crash ? "crash" : "recycle"; });

INSTANTIATE_TEST_SUITE_P(Acts, HeldSavesAct,
                         ::testing::Values(ActCase{"crash", Act::Crash, false, true},
                                           ActCase{"demotion", Act::Demotion, false, true},
                                           ActCase{"park", Act::Park, true, true},
                                           ActCase{"recycle", Act::Recycle, false, false},
                                           ActCase{"quit", Act::Quit, false, false},
                                           ActCase{"moved_back_and_forth", Act::BackAndForth, true, true, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvet
