// The built binary's quit, each within its own work's bound and with no thread let go: idle, with a
// pre-warm or a scheduled run stuck in the agent's handshake, with a command in flight, with a streaming
// turn on a slow disk; and the commands answered while another process holds a store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "automations/store.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/scoped_fd.hpp"
#include "shell/real_binary.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/held_store_lock.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Under the sanitizers every step of the app is slower, so the upper bounds of waits are wider there.
constexpr int kSlowdown = test::kUnderAddressSanitizer ? 2 : 1;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

size_t count_in(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Each journal write of the slow disk below takes this long (in ms) to rename its file into place.
constexpr const char* kSlowJournalRename = "3000";

size_t initialize_requests(const test::FakeAgent& fake) { return fake.received_method("initialize").size(); }

class QuitBounds : public test::RealBinary {
 protected:
  void use_agent(const Json& scenario) {
    fake_ = std::make_unique<test::FakeAgent>(scenario);
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
  }
  // An agent that reads every line and answers none: its handshake never ends; it ends at its input's end.
  void use_mute_agent() { use_agent({{"version", "morvet 9.9.9"}}); }

  // SIGTERM, then the exit status and how long the quit took.
  std::pair<int, Clock::duration> quit(Proc& app) {
    const auto start = Clock::now();
    EXPECT_EQ(::kill(app.pid, SIGTERM), 0);
    const int code = app.wait_exit(90s);
    return {code, Clock::now() - start};
  }
  // The agent's streamed text `text` in its session.
  static Json agent_chunk(const std::string& text) {
    return {
        {"jsonrpc", "2.0"},
        {"method", "session/update"},
        {"params",
         {{"sessionId", "agent-1"},
          {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
  }
  // The app (on a disk whose journal renames take `rename_ms` each, when given) and a chat whose agent plays
  // `after_prompt` once prompted: the app and the chat's id once a streamed text holding `needle` has reached
  // the client, which goes on reading in `client` when given.
  std::pair<Proc, std::string> streaming_turn(const Json& after_prompt, const std::string& needle,
                                              const char* rename_ms = nullptr,
                                              std::unique_ptr<KeyedClient>* client = nullptr) {
    Json steps = Json::array({Json{{"expect", "session/prompt"}}});
    for (const auto& step : after_prompt) steps.push_back(step);
    use_agent({{"version", "morvet 9.9.9"}, {"answer", test::handshake_answers()}, {"steps", steps}});
    std::optional<test::ScopedEnv> preload, name, ms;
    if (rename_ms) {
      preload.emplace("LD_PRELOAD", test::preload_value(MORVET_SLOW_RENAME_LIB));
      name.emplace("SLOW_RENAME_NAME", "messages.json");
      ms.emplace("SLOW_RENAME_MS", rename_ms);
    }
    Proc app = launch_listening();
    auto reader = std::make_unique<KeyedClient>(sock_, key());
    KeyedClient& c = *reader;
    const std::string sid = c.result("session_create")["id"];
    EXPECT_EQ(c.result("session_connect", {{"sessionId", sid}})["state"], "ready");
    (void)c.result("session_send", {{"sessionId", sid}, {"text", "hello"}});
    EXPECT_GE(c.wait_event([&](const Json& e) {
      return e["event"] == "session://stream" && e["payload"].value("text", "").find(needle) != std::string::npos;
    }),
              0)
        << "the answer never streamed";
    if (client) *client = std::move(reader);
    return {std::move(app), sid};
  }
  // The app on a disk whose journal renames take `rename_ms` each, and a chat whose agent sends `chunk` (a
  // text holding "so far") once prompted.
  std::pair<Proc, std::string> streaming_on_slow_journal(const Json& chunk, const char* rename_ms) {
    return streaming_turn(Json::array({Json{{"send", chunk}}}), "so far", rename_ms);
  }
  std::string err_text() { return test::read_file(err_); }
  void expect_no_thread_let_go() {
    const std::string err = err_text();
    EXPECT_EQ(count_in(err, "let go"), 0u) << err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
  }

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<test::FakeAgent> fake_;
};

// An idle quit: every thread of the app ends on its stop, the single-instance listener among them.
TEST_F(QuitBounds, AnIdleQuitLetsNoThreadGo) {
  Proc app = launch_listening();
  {
    KeyedClient c(sock_, key());
    ASSERT_TRUE(c.connected());
  }
  const auto [code, took] = quit(app);
  EXPECT_EQ(code, 0);
  // The threads' own bound is 2 s: a thread that ignored its stop would hold the quit that long, and be
  // named as let go.
  expect_no_thread_let_go();
  EXPECT_LT(took, 2s) << err_text();
}

// A pre-warm waiting for the agent's handshake does not hold the quit: its agent is ended with the others.
TEST_F(QuitBounds, AQuitEndsAPrewarmStuckInTheHandshake) {
  use_mute_agent();
  Proc app = launch_listening();
  ASSERT_TRUE(wait_for([&] { return initialize_requests(*fake_) >= 1; }, 30s)) << "no pre-warm started";
  const auto [code, took] = quit(app);
  EXPECT_EQ(code, 0);
  // The agents' exit grace is 3 s; the handshake's own limit is 45 s.
  EXPECT_LT(took, 10s) << err_text();
  expect_no_thread_let_go();
}

// The same for a scheduled run connecting its chat: the run gives up, and its slot stays due.
TEST_F(QuitBounds, AQuitEndsAScheduledRunStuckInTheHandshake) {
  use_mute_agent();
  Automation a;
  a.id = make_uuid_v4();
  a.title = "nightly";
  a.prompt = "write the report";
  a.createdAt = a.updatedAt = utc_now();
  a.nextRunAt = utc_now() - std::chrono::minutes(1);
  ASSERT_TRUE(save_automations({a}));
  Proc app = launch_listening({"--start-in-tray", "--fire-due-schedules"});
  // The pre-warmed agent, then the run's own once it stopped waiting for that one.
  ASSERT_TRUE(wait_for(
      [&] {
        size_t scheduled = 0;
        for (const auto& m : load_sessions_index()) scheduled += m.scheduled ? 1 : 0;
        return scheduled == 1 && initialize_requests(*fake_) >= 2;
      },
      40s))
      << "the scheduled run never reached the handshake\n"
      << err_text();
  const auto [code, took] = quit(app);
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, 10s) << err_text();
  expect_no_thread_let_go();
  const auto list = load_automations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].lastRunAt.has_value()) << "a run that never sent its prompt was recorded as run";
}

// A settings save whose two renames take 1.5 s each, quit half a second in: the caller gets its answer, and the
// change is on disk; a command that comes once the quit has begun is refused where the caller sees it.
TEST_F(QuitBounds, ACommandInFlightAtTheQuitIsAnswered) {
  test::ScopedEnv preload("LD_PRELOAD", test::preload_value(MORVET_SLOW_RENAME_LIB));
  test::ScopedEnv name("SLOW_RENAME_NAME", "settings.json");
  test::ScopedEnv ms("SLOW_RENAME_MS", "1500");
  Proc app = launch_listening();
  test::BridgeClient c(sock_);
  c.set_patience(20s);
  Json s = Json(load_settings());
  s["experimentalMemory"] = !s.value("experimentalMemory", false);
  c.send({{"id", 1}, {"invoke", "settings_set"}, {"args", {{"settings", s}}}, {"key", key()}});
  std::this_thread::sleep_for(500ms);
  const auto start = Clock::now();
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  // Once the quit has begun the main loop takes nothing more: this one is refused, not dropped.
  std::this_thread::sleep_for(200ms);
  c.send({{"id", 2}, {"invoke", "settings_get"}, {"key", key()}});
  std::map<int, Json> replies;
  for (Json line = c.next(); !line.is_null() && replies.size() < 2; line = c.next())
    if (line.contains("id")) replies[line["id"].get<int>()] = line;
  ASSERT_TRUE(replies.count(1)) << "the saved change got no answer\n" << err_text();
  EXPECT_TRUE(replies[1].contains("result")) << replies[1].dump();
  ASSERT_TRUE(replies.count(2)) << "the command sent during the quit got no answer";
  EXPECT_NE(replies[2].value("error", "").find("quitting"), std::string::npos) << replies[2].dump();
  EXPECT_EQ(app.wait_exit(30s), 0);
  // The save's own renames, well within the 5 s the quit gives the commands it took, then the quit's own steps.
  EXPECT_LT(Clock::now() - start, 5s + 3s) << err_text();
  EXPECT_EQ(load_settings().experimentalMemory, s["experimentalMemory"].get<bool>());
  expect_no_thread_let_go();
}

// Every journal rename slow, a quit while the answer streams: the turn's closing save, the answer as far as
// it got and the row that says the turn was cut, is in the journal before the app is gone, and no
// temporary is left beside it.
TEST_F(QuitBounds, AStreamingTurnOnASlowDiskIsSavedWithItsEndBeforeTheQuitEnds) {
  const Json chunk{
      {"jsonrpc", "2.0"},
      {"method", "session/update"},
      {"params",
       {{"sessionId", "agent-1"},
        {"update",
         {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "the answer so far"}}}}}}}};
  auto [app, sid] = streaming_on_slow_journal(chunk, kSlowJournalRename);
  // Its streamed save is on disk first: the quit's own saves are what is looked at.
  const auto streamed_saved = [&] {
    for (const auto& r : load_messages(sid))
      if (r.role == "assistant" && r.content.find("so far") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(wait_for(streamed_saved, 30s)) << "the streamed answer was never saved";
  const auto [code, took] = quit(app);
  EXPECT_EQ(code, 0);
  expect_no_thread_let_go();
  const auto rows = load_messages(sid);
  bool answer = false, cut = false;
  for (const auto& r : rows) {
    answer = answer || (r.role == "assistant" && r.content.find("the answer so far") != std::string::npos);
    cut = cut || r.marker == std::optional<std::string>("turn_cancelled");
  }
  EXPECT_TRUE(answer) << "the streamed answer was not saved\n" << err_text();
  EXPECT_TRUE(cut) << "the turn's end was not saved\n" << err_text();
  for (const auto& f : fs::directory_iterator(home_.app_home() / "sessions" / sid))
    EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << "left beside the journal: " << f.path();
  // Two journal writes, then the agents' and the threads' own ends.
  EXPECT_LT(took, 2 * 3000ms + 4s) << err_text();
}

// An agent that streams a chunk every 25 ms and reads the end of its input only once it has sent them all,
// two seconds after the quit closed it: the saved answer holds every chunk it sent before it ended, in order,
// before the cut's end row, and the quit waited no longer than the agent's end.
TEST_F(QuitBounds, AQuitMidTurnSavesTheAnswerUpToTheLastChunkTheAgentSentBeforeItEnded) {
  constexpr int kChunks = 100;
  std::string whole;
  Json steps = Json::array();
  for (int i = 1; i <= kChunks; ++i) {
    const std::string piece = fmt::format("c{:03} ", i);
    whole += piece;
    steps.push_back(Json{{"send", agent_chunk(piece)}});
    steps.push_back(Json{{"sleep_ms", 25}});
  }
  auto [app, sid] = streaming_turn(steps, "c010");
  const auto [code, took] = quit(app);
  EXPECT_EQ(code, 0);
  const auto rows = load_messages(sid);
  std::optional<size_t> answer, cut;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].role == "assistant" && !rows[i].isError) answer = i;
    if (rows[i].marker == std::optional<std::string>("turn_cancelled")) cut = i;
  }
  ASSERT_TRUE(answer && cut) << "the answer or the turn's end was not saved\n" << err_text();
  EXPECT_EQ(rows[*answer].content, whole) << "the answer lost the chunks sent after the quit\n" << err_text();
  EXPECT_LT(*answer, *cut);
  // The agent's own 2.5 s of chunks, within its 3 s grace, then the threads' end.
  EXPECT_LT(took, 6s * kSlowdown) << err_text();
  expect_no_thread_let_go();
}

// Every journal rename slow, a quit the moment the answer's first save has gone through, while the agent
// still streams and goes on after the quit until the agents' end stops it: the quit ends within its 10 s,
// with no thread let go, and the saved answer holds everything the client was shown before the cut's end
// row, that row after it, and no temporary beside the journal. On renames of 3 s the cut and the tail both
// fit; on 4 s the tail does not, and the answer stays as the cut saved it.
TEST_F(QuitBounds, AQuitOnASlowDiskEndsWithinItsDeadlineKeepingWhatTheCutSaved) {
  for (const char* rename_ms : {"3000", "4000"}) {
    SCOPED_TRACE(rename_ms);
    Json steps = Json::array();
    for (int i = 0; i < 8; ++i) {
      steps.push_back(Json{{"send", agent_chunk(fmt::format("s{}|", i))}});
      steps.push_back(Json{{"sleep_ms", 100}});
    }
    steps.push_back(Json{{"sleep_ms", 1500}});
    for (int i = 0; i < 100; ++i) {
      steps.push_back(Json{{"send", agent_chunk(fmt::format("t{}|", i))}});
      steps.push_back(Json{{"sleep_ms", 100}});
    }
    fake_.reset();
    std::unique_ptr<KeyedClient> c;
    auto [app, sid] = streaming_turn(steps, "s0|", rename_ms, &c);
    const auto [code, took] = quit(app);
    EXPECT_EQ(code, 0);
    EXPECT_LT(took, 10s * kSlowdown) << err_text();
    const std::string err = err_text();
    EXPECT_EQ(count_in(err, "let go"), 0u) << err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
    std::string shown;
    (void)c->wait_event([](const Json& e) { return e["event"] == "session://turn_marker"; }, 0, 1s);
    for (const auto& e : c->events()) {
      if (e["event"] == "session://turn_marker") break;
      if (e["event"] == "session://stream" && !e["payload"].value("isThought", false))
        shown += e["payload"].value("text", "");
    }
    const auto rows = load_messages(sid);
    std::optional<size_t> answer, cut;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].role == "assistant" && !rows[i].isError) answer = i;
      if (rows[i].marker == std::optional<std::string>("turn_cancelled")) cut = i;
    }
    ASSERT_TRUE(answer && cut) << "the answer or the turn's end was not saved\n" << err;
    EXPECT_EQ(rows[*answer].content.rfind(shown, 0), 0u)
        << "saved: " << rows[*answer].content << "\nshown before the cut: " << shown;
    EXPECT_LT(*answer, *cut);
    for (const auto& f : fs::directory_iterator(home_.app_home() / "sessions" / sid))
      EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos)
          << "left beside the journal: " << f.path();
  }
}

// Three chats whose agents stream on when the quit comes, on a disk whose journal renames turn slow (4 s each)
// as it begins: each chat's cut is saved on its own, beside the others' rather than after them, so every
// chat's answer so far and the row that says its turn was cut are in its journal, and the quit ends within
// its one deadline with no thread let go.
TEST_F(QuitBounds, ThreeStreamingChatsOnASlowDiskAreEachSavedWithTheirEndsWithinTheDeadline) {
  constexpr int kChats = 3;
  Json steps = Json::array({Json{{"expect", "session/prompt"}}});
  for (int i = 0; i < 300; ++i) {
    steps.push_back(Json{{"send", agent_chunk("the answer so far ")}});
    steps.push_back(Json{{"sleep_ms", 100}});
  }
  fake_ = std::make_unique<test::FakeAgent>(
      Json{{"version", "morvet 9.9.9"}, {"answer", test::handshake_answers()}, {"steps", steps}});
  ASSERT_TRUE(test::use_fake_agent(kChats + 1));
  const fs::path arm = home_.root() / "slow-disk";
  test::ScopedEnv preload("LD_PRELOAD", test::preload_value(MORVET_SLOW_RENAME_LIB));
  test::ScopedEnv name("SLOW_RENAME_NAME", "messages.json");
  test::ScopedEnv ms("SLOW_RENAME_MS", "4000");
  test::ScopedEnv armed("SLOW_RENAME_ARM", arm.string());
  Proc app = launch_listening();
  KeyedClient c(sock_, key());
  std::vector<std::string> sids;
  for (int i = 0; i < kChats; ++i) {
    const std::string sid = c.result("session_create")["id"];
    ASSERT_EQ(c.result("session_connect", {{"sessionId", sid}})["state"], "ready") << err_text();
    const size_t from = c.mark();
    (void)c.result("session_send", {{"sessionId", sid}, {"text", "hello"}});
    ASSERT_GE(c.wait_event(
                  [&](const Json& e) {
                    return e["event"] == "session://stream" && test::payload_text(e, "sessionId") == sid;
                  },
                  from),
              0)
        << "the answer never streamed\n"
        << err_text();
    sids.push_back(sid);
  }
  // Each answer's streaming save is on disk before the disk turns slow: the quit's own saves are what is looked at.
  const auto answer_saved = [&](const std::string& sid) {
    for (const auto& r : load_messages(sid))
      if (r.role == "assistant" && r.content.find("so far") != std::string::npos) return true;
    return false;
  };
  for (const auto& sid : sids) ASSERT_TRUE(wait_for([&] { return answer_saved(sid); }, 30s)) << err_text();
  test::write_file(arm, "");
  const auto [code, took] = quit(app);
  EXPECT_EQ(code, 0);
  expect_no_thread_let_go();
  for (const auto& sid : sids) {
    SCOPED_TRACE(sid);
    const auto rows = load_messages(sid);
    std::optional<size_t> answer, cut;
    size_t ends = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].role == "assistant" && rows[i].content.find("so far") != std::string::npos) answer = i;
      if (rows[i].marker == std::optional<std::string>("turn_cancelled")) {
        cut = i;
        ++ends;
      }
    }
    ASSERT_TRUE(answer) << "the answer so far was not saved\n" << err_text();
    ASSERT_TRUE(cut) << "the turn's end was not saved\n" << err_text();
    EXPECT_LT(*answer, *cut);
    EXPECT_EQ(ends, 1u) << "the turn's end was saved more than once";
  }
  // One deadline of 10 s with room for a loaded machine, short of one write after another for each chat.
  EXPECT_LT(took, 10s + 4s) << err_text();
}

// Beside it: a turn that ended by itself before the quit stays as it was saved, whole and with no cut.
TEST_F(QuitBounds, ATurnThatEndedBeforeTheQuitIsKeptWholeWithNoCut) {
  const Json chunk = agent_chunk("the whole answer");
  use_agent(
      {{"version", "morvet 9.9.9"},
       {"answer", test::handshake_answers()},
       {"steps",
        Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}, Json{{"send", chunk}},
                     Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$p"}, {"result", {{"stopReason", "end_turn"}}}}}}})}});
  Proc app = launch_listening();
  KeyedClient c(sock_, key());
  const std::string sid = c.result("session_create")["id"];
  ASSERT_EQ(c.result("session_connect", {{"sessionId", sid}})["state"], "ready");
  const size_t from = c.mark();
  (void)c.result("session_send", {{"sessionId", sid}, {"text", "hello"}});
  ASSERT_TRUE(wait_for(
      [&] {
        const auto rows = load_messages(sid);
        return rows.size() == 2 && rows[1].content == "the whole answer";
      },
      20s))
      << "the turn never ended\n"
      << err_text();
  ASSERT_GE(
      c.wait_event(
          [&](const Json& e) { return e["event"] == "session://state" && e["payload"].value("state", "") == "ready"; },
          from),
      0);
  const auto [code, took] = quit(app);
  EXPECT_EQ(code, 0);
  const auto rows = load_messages(sid);
  ASSERT_EQ(rows.size(), 2u) << err_text();
  EXPECT_EQ(rows[0].content, "hello");
  EXPECT_EQ(rows[1].content, "the whole answer");
  expect_no_thread_let_go();
}

// A journal whose every rename takes longer than the whole exit: the quit still ends at its deadline, and the
// log names the closing save it cut. What was on disk before stays readable.
TEST_F(QuitBounds, ASaveSlowerThanTheExitIsCutAtTheDeadlineAndNamed) {
  const Json chunk{
      {"jsonrpc", "2.0"},
      {"method", "session/update"},
      {"params",
       {{"sessionId", "agent-1"},
        {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "so far"}}}}}}}};
  auto [app, sid] = streaming_on_slow_journal(chunk, "12000");
  const auto [code, took] = quit(app);
  EXPECT_EQ(code, 0);
  // The deadline, then the threads' and the runtime's last half seconds.
  EXPECT_LT(took, 10s + 3s) << err_text();
  EXPECT_EQ(count_in(err_text(), "exit: the deadline cut the turns' closing saves"), 1u) << err_text();
  const auto rows = load_messages(sid);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].content, "hello");
}

// Another process holds the settings store: two hundred writers wait for it without holding the commands
// of the app; each gives up the lock's 3 s after it came, and an unrelated command is answered at once.
TEST_F(QuitBounds, WritersWaitingForAStoreHeldElsewhereHoldUpNoOtherCommand) {
  Proc app = launch_listening();
  test::BridgeClient c(sock_);
  c.set_patience(30s);
  const Json s = Json(load_settings());
  const fs::path lock_path = home_.app_home() / "settings.json.lock";
  ScopedFd lock = test::hold_store_lock(lock_path);
  ASSERT_GE(lock.fd, 0) << "the settings store's lock could not be held";

  // Four writers 0.3 s apart first, then two hundred at once, then the unrelated command.
  std::map<int, Clock::time_point> sent;
  for (int id = 1; id <= 4; ++id) {
    c.send({{"id", id}, {"invoke", "settings_set"}, {"args", {{"settings", s}}}, {"key", key()}});
    sent[id] = Clock::now();
    std::this_thread::sleep_for(300ms);
  }
  std::string flood;
  for (int id = 5; id < 205; ++id)
    flood += Json{{"id", id}, {"invoke", "settings_set"}, {"args", {{"settings", s}}}, {"key", key()}}.dump() + "\n";
  const auto flood_begun = Clock::now();
  ASSERT_TRUE(c.send_raw(flood));
  const auto flood_sent = Clock::now();
  c.send({{"id", 999}, {"invoke", "media_server_endpoint"}, {"key", key()}});
  const auto asked = Clock::now();

  std::map<int, Json> replies;
  std::map<int, Clock::time_point> came;
  std::optional<Clock::duration> unrelated;
  while (replies.size() < 205) {
    Json line = c.next();
    if (line.is_null()) break;
    if (!line.contains("id")) continue;
    const int id = line["id"].get<int>();
    came[id] = Clock::now();
    replies[id] = line;
    if (id == 999) {
      unrelated = came[id] - asked;
      // Answered before any of the flood gave up: no writer held it back.
      for (int w = 5; w < 205; ++w) EXPECT_FALSE(replies.count(w)) << "writer " << w << " answered before it";
    }
  }
  ASSERT_TRUE(unrelated.has_value()) << "the unrelated command got no answer";
  EXPECT_LT(*unrelated, 2s);
  ASSERT_EQ(replies.size(), 205u);
  for (int id = 1; id < 205; ++id) {
    EXPECT_NE(replies[id].value("error", "").find("LOCK_BUSY"), std::string::npos) << id << " " << replies[id].dump();
    // A writer of the flood came between the flood's first byte and its last.
    const auto waited = came[id] - (id <= 4 ? sent[id] : flood_sent);
    EXPECT_GE(came[id] - (id <= 4 ? sent[id] : flood_begun), 2900ms) << "writer " << id;
    // The lock's 3 s and the answer's way back; the flood's writers are also read and dispatched in turn.
    EXPECT_LT(waited, (id <= 4 ? 5s : 8s) * kSlowdown) << "writer " << id << " waited past its own lock time";
  }
  ::flock(lock.fd, LOCK_UN);
  const auto [code, took] = quit(app);
  EXPECT_EQ(code, 0);
  expect_no_thread_let_go();
}

}  // namespace
}  // namespace morvet
