// The built binary under faults: agents that die mid-turn, a full disk, stray and mangled agent lines,
// settings changes between turns, a kill -9 mid-answer or mid-scheduled-run, many clients writing at
// once, and agents that will not end when the app quits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "automations/store.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/store_lock.hpp"
#include "shell/real_binary.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/journal_rows.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::agent_text;
using test::answered_prompt;
using test::end_turn;
using test::handshake_answers;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

// A prompt the agent dies in right after streaming `text`.
std::vector<Json> fatal_prompt(const std::string& text) {
  return {Json{{"expect", "session/prompt"}}, Json{{"send", agent_text(text)}}, Json{{"exit", 1}}};
}

Json steps_of(std::initializer_list<std::vector<Json>> parts) {
  Json out = Json::array();
  for (const auto& p : parts)
    for (const auto& s : p) out.push_back(s);
  return out;
}

Json agent_scenario(Json steps) {
  return {{"version", "morvet 9.9.9"}, {"answer", handshake_answers()}, {"steps", std::move(steps)}};
}

bool is_state(const Json& ev, const std::string& sid, const std::string& state) {
  return ev["event"] == "session://state" && test::payload_text(ev, "sessionId") == sid &&
         test::payload_text(ev, "state") == state;
}

bool is_stream(const Json& ev, const std::string& sid, const std::string& needle) {
  return ev["event"] == "session://stream" && test::payload_text(ev, "sessionId") == sid &&
         test::payload_text(ev, "text").find(needle) != std::string::npos;
}

// "sent" for a send's reply that took the message (a quick agent may have answered, or died, by the
// time it is written), else the reply.
std::string sent_state(const Json& reply) {
  if (reply.is_object() && reply.contains("result") && reply["result"].is_object()) return "sent";
  return reply.dump();
}

// The agent processes the fake started (as recorded once each read its "initialize") and their children.
std::vector<pid_t> agent_processes(const test::FakeAgent& fake) {
  std::vector<pid_t> out;
  std::istringstream in(test::read_file(fake.record_path()));
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("agent")) continue;
    out.push_back(j["agent"].get<pid_t>());
    if (j.contains("child")) out.push_back(j["child"].get<pid_t>());
  }
  return out;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The built binary talking to the fake agent.
class AgentFaults : public test::RealBinary {
 protected:
  void use_agent(const Json& scenario) {
    fake_ = std::make_unique<test::FakeAgent>(scenario);
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
  }
  void start_app() { app_.emplace(launch_listening()); }
  void stop_app() {
    if (!app_) return;
    EXPECT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0);
    app_.reset();
  }
  // How often standard error (where the log goes too) says `needle`.
  size_t logged(const std::string& needle) { return count_of(test::read_file(err_), needle); }

  // A session connected to the agent: its id.
  std::string connected_session(KeyedClient& c) {
    const std::string sid = c.result("session_create")["id"];
    Json connected = c.result("session_connect", {{"sessionId", sid}});
    EXPECT_EQ(connected["state"], "ready") << connected.dump();
    return sid;
  }
  // Sends `text` and waits for a stream holding `needle` and the ready state after it.
  void turn_streams(KeyedClient& c, const std::string& sid, const std::string& text, const std::string& needle,
                    std::chrono::milliseconds patience = 20s) {
    const size_t from = c.mark();
    Json sent = c.call("session_send", {{"sessionId", sid}, {"text", text}});
    ASSERT_EQ(sent_state(sent), "sent");
    const long stream = c.wait_event([&](const Json& e) { return is_stream(e, sid, needle); }, from, patience);
    ASSERT_GE(stream, 0) << "no stream event of the turn reached the client";
    EXPECT_GE(c.wait_event([&](const Json& e) { return is_state(e, sid, "ready"); }, static_cast<size_t>(stream), patience),
              0)
        << "the turn never ended ready for the client";
  }

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<Proc> app_;
};

// The agent dies mid-turn; the client reconnects onto the pre-warmed agent after a pause and the next
// turn streams to it and ends ready. Each dead turn's last text reaches the client before its end.
TEST_F(AgentFaults, TurnsOnAnAdoptedPrewarmedAgentReachTheClient) {
  Json later = steps_of({answered_prompt("p", "answer"), fatal_prompt("partial ")});
  use_agent({{"version", "morvet 9.9.9"},
             {"answer", handshake_answers()},
             {"runs", Json::array({steps_of({fatal_prompt("partial ")}), later})}});
  start_app();
  KeyedClient c(sock_, key());
  const std::string sid = connected_session(c);
  auto turn_dies = [&] {
    const size_t from = c.mark();
    Json sent = c.call("session_send", {{"sessionId", sid}, {"text", "go"}});
    ASSERT_EQ(sent_state(sent), "sent");
    const long down = c.wait_event([&](const Json& e) { return is_state(e, sid, "disconnected"); }, from, 20s);
    ASSERT_GE(down, 0) << "the dead turn never ended for the client";
    const long text = c.wait_event([&](const Json& e) { return is_stream(e, sid, "partial"); }, from, 2s);
    ASSERT_GE(text, 0) << "the dead turn's text never reached the client";
    EXPECT_LT(text, down) << "the dead turn's last text came after its end";
  };
  turn_dies();
  (void)c.result("session_prewarm");
  for (auto pause : {0ms, 1500ms, 3000ms}) {
    SCOPED_TRACE(testing::Message() << "reconnect after " << pause.count() << " ms");
    // Every reuse here adopts the pre-warmed process (no other process is alive to share).
    ASSERT_TRUE(wait_for([&] { return logged("prewarm ready") > logged("connect warm-process reuse"); }, 30s))
        << "no pre-warmed agent came up";
    std::this_thread::sleep_for(pause);
    const size_t reuses = logged("connect warm-process reuse");
    Json again = c.result("session_connect", {{"sessionId", sid}});
    EXPECT_EQ(again["state"], "ready") << again.dump();
    EXPECT_GT(logged("connect warm-process reuse"), reuses) << "the reconnect did not adopt the pre-warmed agent";
    turn_streams(c, sid, "again", "answer");
    turn_dies();
  }
  stop_app();
}

// An error reply to an id never sent leaves the session of a live agent usable.
TEST_F(AgentFaults, AStrayErrorReplyLeavesTheSessionUsable) {
  use_agent(agent_scenario(steps_of({answered_prompt("p", "one"),
                                     {Json{{"sleep_ms", 200}},
                                      Json{{"send_raw", R"({"jsonrpc":"2.0","id":987654,"error":{"code":"x"}})"}}},
                                     answered_prompt("q", "two")})));
  start_app();
  KeyedClient c(sock_, key());
  const std::string sid = connected_session(c);
  turn_streams(c, sid, "first", "one");
  ASSERT_TRUE(wait_for([&] { return logged("acp late error response id=987654") > 0; }));
  std::this_thread::sleep_for(300ms);  // the reply's event is applied after its log line
  for (int i = 0; i < 10; ++i) {
    Json st = c.result("session_get_state");
    EXPECT_EQ(st["state"], "ready") << st.dump();
    EXPECT_TRUE(st["lastError"].is_null()) << st.dump();
    std::this_thread::sleep_for(50ms);
  }
  turn_streams(c, sid, "second", "two");
  stop_app();
}

// A settings change that respawns agents between turns leaves the session sendable.
TEST_F(AgentFaults, ASettingsRespawnBetweenTurnsLeavesTheSessionSendable) {
  use_agent(agent_scenario(steps_of({answered_prompt("p", "one"), answered_prompt("q", "two")})));
  start_app();
  KeyedClient c(sock_, key());
  const std::string sid = connected_session(c);
  turn_streams(c, sid, "first", "one");
  Json s = c.result("settings_get");
  s["disableWebSearch"] = !s.value("disableWebSearch", false);
  const size_t from = c.mark();
  (void)c.result("settings_set", {{"settings", s}});
  ASSERT_GE(c.wait_event([](const Json& e) { return e["event"] == "session://agent_soft_respawn"; }, from, 10s), 0);
  turn_streams(c, sid, "second", "one");
  stop_app();
}

// A second client flips a setting that respawns the agent while turns are sent one after another:
// every send is taken (after a respawn it reconnects; during a turn the respawn is skipped).
TEST_F(AgentFaults, EverySendIsTakenWhileAnotherClientFlipsARespawningSetting) {
  Json answers = handshake_answers();
  answers["session/prompt"] = {{"stopReason", "end_turn"}};
  use_agent({{"version", "morvet 9.9.9"}, {"answer", answers}, {"steps", Json::array()}});
  start_app();
  KeyedClient c(sock_, key());
  const std::string sid = connected_session(c);
  std::atomic<bool> done{false};
  std::thread flipper([&, k = key()] {
    KeyedClient f(sock_, k);
    while (!done.load()) {
      Json s = f.result("settings_get");
      s["disableWebSearch"] = !s.value("disableWebSearch", false);
      (void)f.call("settings_set", {{"settings", s}});
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int turn = 0; turn < 30; ++turn) {
    Json sent = c.call("session_send", {{"sessionId", sid}, {"text", "turn " + std::to_string(turn)}});
    EXPECT_EQ(sent_state(sent), "sent") << "turn " << turn;
    // The turn has begun once the send is answered; it has ended when the session is no longer
    // streaming (a respawn right after may leave it disconnected).
    EXPECT_TRUE(wait_for([&] {
      const Json st = c.result("session_get_state");
      return st.value("state", "") != "streaming" && st["streamingMessageId"].is_null();
    }, 20s))
        << "turn " << turn << " never ended";
  }
  done = true;
  flipper.join();
  stop_app();
}

// Mangled agent lines among the chunks of one answer: the app holds, every valid chunk is streamed and
// journaled in order, and its memory stays bounded.
TEST_F(AgentFaults, MangledAgentLinesLeaveTheValidChunksInOrder) {
  std::mt19937 rng(69);
  auto pick = [&](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  auto printable = [&] { return static_cast<char>(' ' + pick(95)); };
  // Well-formed lines that carry no text for this session.
  const std::vector<std::string> odd = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"agent-1","update":{"sessionUpdate":"no_such_update","content":{"type":"text","text":"odd"}}}})",
      R"({"jsonrpc":"2.0","method":"session/update"})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"agent-1","update":[1,2,3]}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"agent-2","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"elsewhere"}}}})",
      R"({"jsonrpc":"2.0","method":"no/such/notification","params":{}})",
      R"({"jsonrpc":"2.0","id":424242,"result":{"stopReason":"end_turn"}})",
      std::string(300, '[') + std::string(300, ']'),
      R"([])",
      R"("just text")",
  };
  Json steps = Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}});
  std::string expected, last_valid;
  size_t mangled = 0;
  for (size_t i = 0; mangled < 3000; ++i) {
    const std::string valid = "v" + std::to_string(i) + ";";
    expected += valid;
    last_valid = valid;
    steps.push_back(Json{{"send", agent_text(valid)}});
    for (int k = 0; k < 3; ++k, ++mangled) {
      if (mangled % 50 == 0) {
        steps.push_back(Json{{"send_raw", odd[(mangled / 50) % odd.size()]}});
        continue;
      }
      const std::string base = agent_text("m" + std::to_string(mangled) + ";").dump();
      std::string line;
      do {
        line = base;
        switch (pick(6)) {
          case 0: line.resize(pick(line.size())); break;
          case 1: line.erase(pick(line.size()), 1); break;
          case 2: line.insert(line.begin() + static_cast<long>(pick(line.size() + 1)), printable()); break;
          case 3: line[pick(line.size())] = printable(); break;
          case 4: {
            const size_t at = pick(line.size()), len = 1 + pick(20);
            line.insert(at, line.substr(at, len));
            break;
          }
          default: std::swap(line[pick(line.size())], line[pick(line.size())]); break;
        }
        // Only lines that are no longer JSON: a mutation that still parses is a different answer.
      } while (!Json::parse(line, nullptr, false).is_discarded());
      steps.push_back(Json{{"send_raw", line}});
    }
  }
  steps.push_back(end_turn("p"));
  use_agent(agent_scenario(steps));
  start_app();
  KeyedClient c(sock_, key());
  const std::string sid = connected_session(c);
  const size_t from = c.mark();
  // The last chunk whole: a stream event holds whole chunks, but where one event ends and the next begins
  // depends on the batching, so a needle across two chunks may lie in no single event.
  turn_streams(c, sid, "go", last_valid, 120s);
  std::string streamed;
  for (size_t i = from; i < c.events().size(); ++i) {
    if (is_stream(c.events()[i], sid, "")) streamed += c.events()[i]["payload"]["text"].get<std::string>();
  }
  EXPECT_TRUE(streamed == expected) << "streamed " << streamed.size() << " bytes, expected " << expected.size();
  Json rows = c.result("session_messages", {{"id", sid}});
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_TRUE(rows[1]["content"] == expected) << rows[1]["content"].get<std::string>().size();
  // Peak resident memory of the app, from its status file.
  std::ifstream status("/proc/" + std::to_string(app_->pid) + "/status");
  size_t peak_kb = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::stoul(line.substr(6));
  }
  EXPECT_GT(peak_kb, 0u);
#if defined(__SANITIZE_ADDRESS__)
  // The bound is the release build's: the address sanitizer's shadow memory and its quarantine of freed
  // blocks add several hundred MiB of their own.
  std::printf("the 512 MiB peak memory bound is not checked under the sanitizers (peak %zu KiB)\n", peak_kb);
#else
  EXPECT_LT(peak_kb, 512u * 1024) << "the app's peak memory passed 512 MiB";
#endif
  stop_app();
}

// kill -9 while an answer streams: after a restart the journal holds a clean prefix of the answer, with
// everything the client saw two seconds before the kill.
TEST_F(AgentFaults, AKillMidAnswerKeepsWhatWasStreamedBeforeIt) {
  Json steps = Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}});
  std::string full;
  for (int i = 0; i < 400; ++i) {
    const std::string piece = "c" + std::to_string(i) + ";";
    full += piece;
    steps.push_back(Json{{"send", agent_text(piece)}});
    steps.push_back(Json{{"sleep_ms", 20}});
  }
  steps.push_back(end_turn("p"));
  use_agent(agent_scenario(steps));
  start_app();
  std::string sid;
  std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> seen;  // when the text reached a length
  {
    KeyedClient c(sock_, key());
    sid = connected_session(c);
    const size_t from = c.mark();
    Json sent = c.call("session_send", {{"sessionId", sid}, {"text", "go"}});
    ASSERT_EQ(sent_state(sent), "sent");
    std::string streamed;
    size_t next = from;
    while (streamed.find("c150;") == std::string::npos) {
      const long i = c.wait_event([&](const Json& e) { return is_stream(e, sid, ""); }, next, 20s);
      ASSERT_GE(i, 0) << "the answer stopped streaming";
      streamed += c.events()[static_cast<size_t>(i)]["payload"]["text"].get<std::string>();
      seen.emplace_back(std::chrono::steady_clock::now(), streamed.size());
      next = static_cast<size_t>(i) + 1;
    }
    ASSERT_EQ(::kill(app_->pid, SIGKILL), 0);
    EXPECT_EQ(app_->wait_exit(10s), 128 + SIGKILL);
    app_.reset();
  }
  const auto killed = std::chrono::steady_clock::now();
  size_t must_keep = 0;
  for (const auto& [at, size] : seen)
    if (killed - at >= 2s) must_keep = size;

  start_app();
  KeyedClient c(sock_, key());
  Json rows = c.result("session_messages", {{"id", sid}});
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["content"], "go");
  const std::string kept = rows[1]["content"];
  EXPECT_EQ(full.compare(0, kept.size(), kept), 0) << "the journal is not a prefix of the answer: " << kept;
  EXPECT_GE(kept.size(), must_keep) << "text streamed two seconds before the kill was lost";
  EXPECT_LT(kept.size(), full.size());
  // The stores the killed process held are writable again.
  (void)c.result("session_rename", {{"id", sid}, {"title", "after the crash"}});
  Json listed = c.result("sessions_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "after the crash");
  stop_app();
}

// The application home on a small file system that fills up: the binary runs in a mount namespace of
// its own with a 16 MiB tmpfs as its home (`unshare`; as an unprivileged user through a user namespace),
// reached from here through /proc/<pid>/root. A filler file leaves too little room for the answer, so
// the journal's writes fail with ENOSPC as on a full disk; removing the filler gives the space back.
class FullDisk : public AgentFaults {
 protected:
  static std::optional<std::string> program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
      const fs::path p = fs::path(dir) / name;
      if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::nullopt;
  }
  // Starts the binary on the small home; false (with the reason in `why`) where no mount namespace
  // can be had.
  bool start_on_small_home(std::string& why) {
    auto unshare = program("unshare"), sh = program("sh");
    if (!unshare || !sh) {
      why = "no unshare or sh";
      return false;
    }
    fs::create_directories(small_);
    std::vector<std::string> argv = {*unshare, "--mount", "--propagation", "private"};
    if (::geteuid() != 0) argv.push_back("--map-root-user");
    argv.insert(argv.end(),
                {*sh, "-c",
                 "P=/usr/sbin:/usr/bin:/sbin:/bin; PATH=$P mount -t tmpfs -o size=16m tmpfs \"$0\" && "
                 "PATH=$P cp -a \"$1\"/. \"$0\"/ && exec \"$2\" --start-in-tray",
                 small_.string(), home_.app_home().string(), MORVET_GUI_EXE});
    test::ScopedEnv home("MORVET_GUI_HOME", small_.string());
    test::ScopedEnv sock("MORVET_GUI_BRIDGE_SOCKET", sock_.string());
    app_.emplace(test::launch_argv(argv, err_));
    view_ = fs::path("/proc/" + std::to_string(app_->pid)) / "root" / small_.relative_path();
    const bool up = wait_for([&] { return fs::exists(sock_) && fs::exists(view_ / "bridge.key"); }, 20s);
    if (!up) {
      why = "the binary did not come up on a tmpfs home: " + test::read_file(err_);
      app_.reset();
    }
    return up;
  }
  std::string small_key() {
    std::string k = test::read_file(view_ / "bridge.key");
    while (!k.empty() && k.back() == '\n') k.pop_back();
    return k;
  }
  // Fills the small home up to `leave` free bytes.
  void fill_leaving(uint64_t leave) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(view_.c_str(), &st), 0);
    const uint64_t free_bytes = uint64_t(st.f_bavail) * st.f_frsize;
    ASSERT_GT(free_bytes, leave);
    std::ofstream(view_ / "filler", std::ios::binary) << std::string(free_bytes - leave, 'f');
  }
  // Temporary files of the atomic writers left anywhere in the home.
  std::vector<std::string> temporary_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(view_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const bool atomic_tmp = name.size() > 4 && name.ends_with(".tmp");
      const bool replace_tmp = name.starts_with(".") && name.find("-" + std::to_string(app_->pid) + "-") != std::string::npos;
      if (atomic_tmp || replace_tmp) out.push_back(it->path().lexically_relative(view_).string());
    }
    return out;
  }

  fs::path small_ = home_.root() / "small";
  fs::path view_;
};

// A 3 MB answer on a full disk: the turn ends with the store's error for the client, no temporary file
// stays behind, and once space is back the whole answer is saved before the next turn's rows.
TEST_F(FullDisk, AnAnswerThatCannotBeSavedIsReportedAndSavedOnceSpaceIsBack) {
  std::string piece;
  for (int i = 0; i < 1000; ++i) piece.push_back(static_cast<char>('a' + i % 26));
  Json steps = Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}},
                            Json{{"repeat", agent_text(piece)}, {"count", 3000}}, end_turn("p")});
  for (const auto& s : answered_prompt("q", "after")) steps.push_back(s);
  use_agent(agent_scenario(steps));
  std::string why;
  if (!start_on_small_home(why)) GTEST_SKIP() << why;
  KeyedClient c(sock_, small_key());
  const std::string sid = connected_session(c);
  fill_leaving(700u << 10);

  const size_t from = c.mark();
  turn_streams(c, sid, "go", piece.substr(0, 20), 120s);
  Json st = c.result("session_get_state");
  EXPECT_EQ(st["state"], "ready") << st.dump();
  ASSERT_TRUE(st["lastError"].is_object()) << "the lost answer was reported as success: " << st.dump();
  EXPECT_NE(st["lastError"].value("message", "").find("No space left on device"), std::string::npos) << st.dump();
  EXPECT_GE(c.wait_event([&](const Json& e) {
              return e["event"] == "session://turn_error" && e["payload"].value("sessionId", "") == sid &&
                     e["payload"].dump().find("No space left on device") != std::string::npos;
            }, from, 5s),
            0)
      << "no error event for the lost answer";
  // A save the disk refuses takes its temporary with it; one still being tried holds its own for a moment.
  std::vector<std::string> left = temporary_files();
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !left.empty() && std::chrono::steady_clock::now() < until; left = temporary_files())
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(left, std::vector<std::string>{});
  // What was committed before stays as it was.
  Json before = Json::parse(test::read_file(view_ / "sessions" / sid / "messages.json"));
  ASSERT_TRUE(before.is_array() && !before.empty());
  EXPECT_EQ(before[0]["content"], "go");

  fs::remove(view_ / "filler");
  turn_streams(c, sid, "again", "after");
  Json rows = c.result("session_messages", {{"id", sid}});
  ASSERT_EQ(rows.size(), 4u) << rows.dump().substr(0, 400);
  EXPECT_EQ(rows[0]["content"], "go");
  EXPECT_EQ(rows[1]["content"].get<std::string>().size(), piece.size() * 3000) << "the answer was not saved whole";
  EXPECT_EQ(rows[2]["content"], "again");
  EXPECT_EQ(rows[3]["content"], "after");
  EXPECT_TRUE(c.result("session_get_state")["lastError"].is_null());
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
  stop_app();
}

// The application home on a tmpfs of its own, mounted here (root only) so that the journal can still be
// read once the app has quit: filled up to stand for a full disk, or one chat's folder bound read-only over
// itself, for one turn.
class FlakyHome : public AgentFaults {
 protected:
  enum class Fault { Full, ReadOnly };
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs over the home needs root";
    const fs::path aside = home_.root() / "app-aside";
    fs::create_directories(home_.app_home());
    fs::rename(home_.app_home(), aside);
    fs::create_directories(home_.app_home());
    ASSERT_EQ(::mount("tmpfs", home_.app_home().c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    mounted_ = true;
    fs::copy(aside, home_.app_home(), fs::copy_options::recursive);
  }
  void TearDown() override {
    if (app_) {
      ::kill(app_->pid, SIGKILL);
      app_.reset();
    }
    if (!bound_.empty()) ::umount2(bound_.c_str(), MNT_DETACH);
    if (mounted_) ::umount2(home_.app_home().c_str(), MNT_DETACH);
  }
  void break_home(Fault fault, const std::string& sid) {
    if (fault == Fault::Full) {
      struct statvfs st {};
      ASSERT_EQ(::statvfs(home_.app_home().c_str(), &st), 0);
      std::ofstream(filler_, std::ios::binary) << std::string(uint64_t(st.f_bavail) * st.f_frsize, 'f');
      return;
    }
    bound_ = home_.app_home() / "sessions" / sid;
    ASSERT_EQ(::mount(bound_.c_str(), bound_.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, bound_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }
  void mend_home() {
    fs::remove(filler_);
    if (!bound_.empty()) {
      // The app may be reading the journal below it at that moment (a pass over the rows kept).
      int err = EBUSY;
      (void)wait_for([&] { return (err = ::umount2(bound_.c_str(), 0) == 0 ? 0 : errno) != EBUSY; }, 5s);
      ASSERT_EQ(err, 0) << std::strerror(err);
    }
    bound_.clear();
  }
  // The app on an agent that answers one prompt (or runs `steps`), every flush under the chats' folders taking
  // 4 s; the chats' folder is returned.
  fs::path start_app_flushing_chats_slowly(Json steps = steps_of({answered_prompt("p1", "one")})) {
    use_agent(agent_scenario(std::move(steps)));
    const fs::path sessions = home_.app_home() / "sessions";
    test::ScopedEnv preload("LD_PRELOAD", test::preload_value(MORVET_SLOW_FSYNC_LIB));
    test::ScopedEnv under("SLOW_FSYNC_UNDER", sessions.string() + "/");
    test::ScopedEnv ms("SLOW_FSYNC_MS", "4000");
    start_app();
    return sessions;
  }
  static std::vector<std::string> journal_of(const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& r : load_messages(sid)) out.push_back(r.role + ":" + r.content);
    return out;
  }

  // Whether a whole write of a file in `folder` is under way (its temporary file is there).
  static bool writing_in(const fs::path& folder) {
    for (const auto& f : fs::directory_iterator(folder))
      if (f.path().filename().string().find(".tmp") != std::string::npos) return true;
    return false;
  }
  // A chat connected whose first turn ("first", answered "one") its read-only folder refused, kept by the chat; in
  // `idle`, another chat made beside it. The chat's id.
  std::string chat_keeping_a_refused_turn(KeyedClient& c, const fs::path& sessions, std::string& idle) {
    const std::string sid = connected_session(c);
    idle = c.result("session_create")["id"];
    fs::create_directories(sessions / sid);
    break_home(Fault::ReadOnly, sid);
    turn_streams(c, sid, "first", "one");
    return sid;
  }
  // The state query, the budget view and chat `other`'s connect from other clients, at once: each answers far
  // within one flushed write.
  void expect_acts_at_once(const std::string& other, const char* beside) {
    test::CallOnItsOwn state(sock_, key(), "session_get_state", Json::object());
    test::CallOnItsOwn budget(sock_, key(), "process_budget_snapshot", Json::object());
    test::CallOnItsOwn connect(sock_, key(), "session_connect", Json{{"sessionId", other}});
    for (auto* call : {&state, &budget, &connect}) {
      EXPECT_TRUE(call->reply().contains("result")) << call->reply().dump();
      std::printf("[ figure ] an act beside %s: %.2f s\n", beside, call->seconds());
      EXPECT_LT(call->seconds(), 2.0) << "an act waited for " << beside << "\n" << test::read_file(err_);
    }
  }

  bool mounted_ = false;
  fs::path bound_;
  fs::path filler_ = home_.app_home() / "filler";
};

// A turn on a home that takes no write keeps its prompt and answer and says so; once the disk is put right
// they are saved, in order, by whatever comes first: the quit, the chat's next turn or another store's
// write. A quit with the disk still broken names the chat and what it could not save. The same when the
// user has opened another chat meanwhile, which parks the first with its process: the rows stay with
// their chat.
TEST_F(FlakyHome, APromptKeptAfterAFailedSaveIsSavedByTheQuitTheNextTurnOrAnotherWrite) {
  enum class Then { Quit, NextTurn, OtherWrite, QuitStillBroken };
  struct Case {
    const char* what;
    Fault fault;
    Then then;
    bool other_chat_opened = false;
  };
  const std::vector<std::string> kept{"user:first", "assistant:one", "user:second", "assistant:two"};
  for (const Case k :
       {Case{"full disk, quit", Fault::Full, Then::Quit}, Case{"read-only folder, quit", Fault::ReadOnly, Then::Quit},
        Case{"full disk, next turn", Fault::Full, Then::NextTurn},
        Case{"read-only folder, next turn", Fault::ReadOnly, Then::NextTurn},
        Case{"full disk, another store's write", Fault::Full, Then::OtherWrite},
        Case{"read-only folder, another store's write", Fault::ReadOnly, Then::OtherWrite},
        Case{"read-only folder, quit unmended", Fault::ReadOnly, Then::QuitStillBroken},
        Case{"full disk, another chat opened, another store's write", Fault::Full, Then::OtherWrite, true},
        Case{"read-only folder, another chat opened, another store's write", Fault::ReadOnly, Then::OtherWrite, true},
        Case{"full disk, another chat opened, quit", Fault::Full, Then::Quit, true},
        Case{"read-only folder, another chat opened, quit", Fault::ReadOnly, Then::Quit, true},
        Case{"full disk, another chat opened, quit unmended", Fault::Full, Then::QuitStillBroken, true},
        Case{"read-only folder, another chat opened, quit unmended", Fault::ReadOnly, Then::QuitStillBroken, true}}) {
    SCOPED_TRACE(k.what);
    fake_.reset();  // its environment goes before the next one's is set
    use_agent(agent_scenario(
        steps_of({answered_prompt("p1", "one"), answered_prompt("p2", "two"), answered_prompt("p3", "three")})));
    start_app();
    KeyedClient c(sock_, key());
    const std::string sid = connected_session(c);
    const std::string other = c.result("session_create")["id"];
    turn_streams(c, sid, "first", "one");
    ASSERT_EQ(journal_of(sid), std::vector<std::string>(kept.begin(), kept.begin() + 2));

    break_home(k.fault, sid);
    turn_streams(c, sid, "second", "two");
    Json st = c.result("session_get_state");
    ASSERT_TRUE(st["lastError"].is_object()) << st.dump();
    EXPECT_NE(st["lastError"].value("message", "").find("could not be saved"), std::string::npos) << st.dump();
    if (k.other_chat_opened) {
      (void)c.call("session_connect", {{"sessionId", other}});
      ASSERT_TRUE(
          wait_for([&] { return c.result("session_get_state").value("sessionId", Json()) == Json(other); }, 10s))
          << "the other chat never became the live one";
    }
    if (k.then != Then::QuitStillBroken) mend_home();

    std::vector<std::string> want = kept;
    if (k.then == Then::NextTurn) {
      turn_streams(c, sid, "third", "three");
      want.insert(want.end(), {"user:third", "assistant:three"});
    } else if (k.then == Then::OtherWrite) {
      (void)c.result("session_create");
      EXPECT_TRUE(wait_for([&] { return journal_of(sid).size() == kept.size(); }, 10s)) << "not saved by the write";
    }
    if (k.then == Then::NextTurn || k.then == Then::OtherWrite) {
      EXPECT_TRUE(wait_for([&] { return c.result("session_get_state")["lastError"].is_null(); }, 30s))
          << "the mended save is still shown as failed";
    }
    stop_app();
    if (k.then == Then::QuitStillBroken) {
      EXPECT_EQ(journal_of(sid).size(), 2u);
      EXPECT_EQ(logged("exit: chat " + sid + " keeps 2 row(s)"), 1u) << test::read_file(err_);
      mend_home();
    } else {
      EXPECT_EQ(journal_of(sid), want);
      EXPECT_EQ(logged("exit: chat " + sid + " keeps"), 0u);
    }
  }
}

// Every flush in the chats' folders takes 4 s. A chat keeps its two rows of a turn its read-only folder
// refused, and its entry leaves the tables when another chat is opened; its folder is mended and a store
// write starts the pass, which takes two writes of two flushes each to save them: meanwhile a chat that
// keeps nothing connects within a second, and the kept rows are saved once, in order.
TEST_F(FlakyHome, AConnectWaitsForNoSaveOfAnotherChatsKeptRowsOnASlowDisk) {
  const fs::path sessions = start_app_flushing_chats_slowly();
  KeyedClient c(sock_, key());
  const std::string sid = connected_session(c);
  fs::create_directories(sessions / sid);
  break_home(Fault::ReadOnly, sid);
  turn_streams(c, sid, "first", "one");
  (void)connected_session(c);
  ASSERT_TRUE(
      wait_for([&] { return logged("journal: chat " + sid + " keeps 2 unsaved row(s) past its entry") == 1; }, 10s))
      << "the chat's entry kept its rows\n"
      << test::read_file(err_);
  const std::string idle = c.result("session_create")["id"];
  mend_home();
  (void)c.result("session_create");
  const auto writing = [&] {
    for (const auto& f : fs::directory_iterator(sessions / sid))
      if (f.path().filename().string().find(".tmp") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(wait_for(writing, 10s)) << "the pass never began to write the kept rows\n" << test::read_file(err_);
  const auto asked = std::chrono::steady_clock::now();
  const Json connected = c.call("session_connect", {{"sessionId", idle}}, 30s);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(connected.value("result", Json()).value("state", ""), "ready") << connected.dump();
  EXPECT_LT(took, 1s) << "the connect waited for the other chat's kept rows";
  EXPECT_TRUE(wait_for([&] { return journal_of(sid).size() == 2; }, 30s)) << "the kept rows were never saved";
  stop_app();
  EXPECT_EQ(journal_of(sid), (std::vector<std::string>{"user:first", "assistant:one"}));
  EXPECT_EQ(logged("journal saved a kept"), 2u) << test::read_file(err_);
}

// Every flush in the chats' folders takes 4 s. A chat keeps the two rows of a turn its read-only folder refused
// and stays the open one; its next send, with the folder mended, saves them first and then its own row, two
// flushed writes and more: meanwhile the state query, the budget view and another chat's connect answer at
// once, and the journal holds every row once, in order. With the folder still read-only the send's row is kept
// after them, in order, and the quit names all four.
TEST_F(FlakyHome, ASendOfAChatKeepingRowsHoldsNoOtherChatsActsOnASlowDisk) {
  for (const bool mended : {false, true}) {
    SCOPED_TRACE(mended ? "folder mended" : "folder still read-only");
    fake_.reset();  // its environment goes before the next one's is set
    const fs::path sessions =
        start_app_flushing_chats_slowly(steps_of({answered_prompt("p1", "one"), answered_prompt("p2", "two")}));
    KeyedClient c(sock_, key());
    std::string idle;
    const std::string sid = chat_keeping_a_refused_turn(c, sessions, idle);
    ASSERT_TRUE(c.result("session_get_state")["lastError"].is_object()) << "the refused turn was not told";
    if (mended) mend_home();
    const size_t from = c.mark();
    test::CallOnItsOwn send(sock_, key(), "session_send", Json{{"sessionId", sid}, {"text", "second"}});
    if (mended) {
      ASSERT_TRUE(wait_for([&] { return writing_in(sessions / sid); }, 10s))
          << "the send never began to save the kept rows\n"
          << test::read_file(err_);
    }
    expect_acts_at_once(idle, "a send saving kept rows");
    EXPECT_TRUE(send.reply().contains("result")) << send.reply().dump();
    // Behind the send's saves: the kept rows' and its own row's flushed writes, 4 s each and more on a loaded disk.
    const long streamed = c.wait_event([&](const Json& e) { return is_stream(e, sid, "two"); }, from, 120s);
    ASSERT_GE(streamed, 0) << "the turn after the kept rows never streamed\n" << test::read_file(err_);
    // The turn's end comes after its answer's last save: the quit below finds it ended and cuts nothing.
    EXPECT_GE(c.wait_event(test::told_ready(sid), size_t(streamed), 90s), 0) << "the turn never ended\n"
                                                                             << test::read_file(err_);
    const std::vector<std::string> all{"user:first", "assistant:one", "user:second", "assistant:two"};
    if (mended) {
      EXPECT_TRUE(wait_for([&] { return journal_of(sid).size() == all.size(); }, 60s)) << "the rows were never saved";
      stop_app();
      EXPECT_EQ(journal_of(sid), all);
      EXPECT_EQ(logged("journal saved a kept"), 2u) << test::read_file(err_);
    } else {
      stop_app();
      EXPECT_EQ(logged("exit: chat " + sid + " keeps 4 row(s)"), 1u) << test::read_file(err_);
      mend_home();
      EXPECT_EQ(journal_of(sid), std::vector<std::string>{});
    }
  }
}

// Every flush in one chat's folder takes 10 s. The chat keeps the two rows of a turn its read-only folder
// refused, its agent ends while another chat, which has had a turn, is the open one, and its folder is mended: a store
// write starts the pass that saves the rows, longer than a connect waits for them, so the chat's connect goes on and
// waits again, with the connect lock let go, before its entry takes the live slot. A send to the other chat, which that
// connect put aside, lands in that wait: its turn, still running when the connect lands, streams and ends on the chat's
// own agent. With no send meanwhile, the other chat keeps its agent for its next turn.
TEST_F(FlakyHome, ASendLandingInAnotherChatsConnectWaitingForItsKeptRowsStreams) {
  for (const bool send_meanwhile : {true, false}) {
    SCOPED_TRACE(send_meanwhile ? "send in the connect's wait" : "send after the connect");
    fake_.reset();  // its environment goes before the next one's is set
    const fs::path answer = home_.root() / (send_meanwhile ? "answer-meanwhile" : "answer-after");
    // The chat's agent answers the refused turn; the other chat's answers its first turn, and its second once
    // the file is made.
    use_agent({{"version", "morvet 9.9.9"},
               {"answer", handshake_answers()},
               {"runs", Json::array({steps_of({answered_prompt("p1", "one")}),
                                     steps_of({answered_prompt("p2", "hello"),
                                               {Json{{"expect", "session/prompt"}, {"save", "p3"}},
                                                Json{{"wait_file", answer.string()}}, Json{{"send", agent_text("two")}},
                                                end_turn("p3")}}),
                                     Json::array()})}});
    auto made = create_session_record(std::nullopt, std::string("kept chat"), false);
    ASSERT_TRUE(made) << made.error();
    const std::string kept = made->id;
    const fs::path sessions = home_.app_home() / "sessions";
    {
      test::ScopedEnv preload("LD_PRELOAD", test::preload_value(MORVET_SLOW_FSYNC_LIB));
      test::ScopedEnv under("SLOW_FSYNC_UNDER", (sessions / kept).string() + "/");
      test::ScopedEnv ms("SLOW_FSYNC_MS", "10000");
      start_app();
    }
    KeyedClient c(sock_, key());
    EXPECT_EQ(c.result("session_connect", {{"sessionId", kept}})["state"], "ready");
    break_home(Fault::ReadOnly, kept);
    turn_streams(c, kept, "first", "one");
    const std::vector<pid_t> agent = fake_->readers_of("session/prompt");
    ASSERT_EQ(agent.size(), 1u);
    const std::string other = connected_session(c);
    turn_streams(c, other, "hi", "hello");
    ASSERT_EQ(::kill(agent[0], SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return ::kill(agent[0], 0) != 0; }, 10s)) << "the chat's agent was never reaped";
    mend_home();
    (void)c.result("session_create");
    ASSERT_TRUE(wait_for([&] { return writing_in(sessions / kept); }, 10s))
        << "the pass never began to write the kept rows\n"
        << test::read_file(err_);
    const size_t from = c.mark();
    const std::string waits_again = "journal: chat " + kept + "'s saves past its entry still run";
    test::CallOnItsOwn connect(sock_, key(), "session_connect", Json{{"sessionId", kept}});
    std::optional<test::CallOnItsOwn> send;
    if (send_meanwhile) {
      ASSERT_TRUE(wait_for([&] { return logged(waits_again) == 1; }, 40s)) << test::read_file(err_);
      std::this_thread::sleep_for(300ms);
      ASSERT_FALSE(connect.done()) << "the connect did not wait for the kept rows\n" << test::read_file(err_);
      send.emplace(sock_, key(), "session_send", Json{{"sessionId", other}, {"text", "second"}});
      EXPECT_EQ(sent_state(send->reply()), "sent");
    }
    EXPECT_EQ(connect.reply().value("result", Json()).value("state", ""), "ready") << connect.reply().dump();
    if (!send_meanwhile) {
      EXPECT_EQ(sent_state(c.call("session_send", {{"sessionId", other}, {"text", "second"}})), "sent");
    }
    std::ofstream(answer) << "go";
    const long streamed = c.wait_event([&](const Json& e) { return is_stream(e, other, "two"); }, from, 60s);
    ASSERT_GE(streamed, 0) << "the other chat's turn never streamed\n" << test::read_file(err_);
    EXPECT_GE(c.wait_event(test::told_ready(other), size_t(streamed), 60s), 0) << "the other chat's turn never ended\n"
                                                                               << test::read_file(err_);
    stop_app();
  }
}

// Every flush in the chats' folders takes 4 s. A chat keeps the two rows of a turn its read-only folder refused,
// and its next send's row after them; its folder is mended while the answer streams, a chunk every 3 s: the
// streaming save saves the kept rows first, three flushed writes, and meanwhile the state query, the budget view
// and another chat's connect answer at once. The journal ends with every row once, in order, the answer whole.
TEST_F(FlakyHome, AStreamingSaveOfAChatKeepingRowsHoldsNoOtherChatsActsOnASlowDisk) {
  std::vector<Json> trickled{Json{{"expect", "session/prompt"}, {"save", "p2"}}};
  for (const char* chunk : {"two-a ", "two-b ", "two-c "}) {
    trickled.push_back(Json{{"send", agent_text(chunk)}});
    trickled.push_back(Json{{"sleep_ms", 3000}});
  }
  trickled.push_back(end_turn("p2"));
  const fs::path sessions = start_app_flushing_chats_slowly(steps_of({answered_prompt("p1", "one"), trickled}));
  KeyedClient c(sock_, key());
  std::string idle;
  const std::string sid = chat_keeping_a_refused_turn(c, sessions, idle);
  const size_t from = c.mark();
  ASSERT_EQ(sent_state(c.call("session_send", {{"sessionId", sid}, {"text", "second"}})), "sent");
  ASSERT_GE(c.wait_event([&](const Json& e) { return is_stream(e, sid, "two-a"); }, from, 20s), 0)
      << "the answer never streamed";
  mend_home();
  ASSERT_TRUE(wait_for([&] { return writing_in(sessions / sid); }, 10s))
      << "no streaming save began to save the kept rows\n"
      << test::read_file(err_);
  expect_acts_at_once(idle, "a streaming save saving kept rows");
  const std::vector<std::string> kept{"user:first", "assistant:one", "user:second", "assistant:two-a two-b two-c "};
  // Its end is told as the background chat's it has become since the other chat's connect.
  const auto ended_ready = test::told_ready(sid);
  const long last = c.wait_event([&](const Json& e) { return is_stream(e, sid, "two-c"); }, from, 30s);
  ASSERT_GE(last, 0) << "the answer's last chunk never streamed";
  EXPECT_GE(c.wait_event(ended_ready, size_t(last), 90s), 0) << "the turn never ended\n" << test::read_file(err_);
  EXPECT_TRUE(wait_for([&] { return journal_of(sid) == kept; }, 90s))
      << "the journal holds: " << testing::PrintToString(journal_of(sid));
  stop_app();
  EXPECT_EQ(journal_of(sid), kept);
}

// Every flush in the chats' folders takes 4 s. A chat keeps the two rows of a turn its read-only folder refused,
// and its next send's row after them; while that turn waits for its agent's answer, the folder is mended and
// another store's write starts the pass over the kept rows: the chat's three rows, three flushed writes, are saved
// by the chat's writer, and meanwhile the state query, the budget view and another chat's connect answer at once.
// The answer then streams, and the journal ends with every row once, in order.
TEST_F(FlakyHome, AKeptRowsPassOverAChatInItsTurnHoldsNoOtherChatsActsOnASlowDisk) {
  const fs::path answer_now = home_.root() / "answer-now";
  const std::vector<Json> waiting{Json{{"expect", "session/prompt"}, {"save", "p2"}},
                                  Json{{"wait_file", answer_now.string()}}, Json{{"send", agent_text("two")}},
                                  end_turn("p2")};
  const fs::path sessions = start_app_flushing_chats_slowly(steps_of({answered_prompt("p1", "one"), waiting}));
  KeyedClient c(sock_, key());
  std::string idle;
  const std::string sid = chat_keeping_a_refused_turn(c, sessions, idle);
  const size_t from = c.mark();
  ASSERT_EQ(sent_state(c.call("session_send", {{"sessionId", sid}, {"text", "second"}})), "sent");
  mend_home();
  (void)c.result("session_create");
  ASSERT_TRUE(wait_for([&] { return writing_in(sessions / sid); }, 10s))
      << "the pass never began to save the kept rows\n"
      << test::read_file(err_);
  expect_acts_at_once(idle, "a pass saving the rows of a chat in its turn");
  std::ofstream(answer_now) << "now";
  const long streamed = c.wait_event([&](const Json& e) { return is_stream(e, sid, "two"); }, from, 90s);
  ASSERT_GE(streamed, 0) << "the answer never streamed\n" << test::read_file(err_);
  EXPECT_GE(c.wait_event(test::told_ready(sid), size_t(streamed), 90s), 0) << "the turn never ended\n"
                                                                           << test::read_file(err_);
  const std::vector<std::string> all{"user:first", "assistant:one", "user:second", "assistant:two"};
  EXPECT_TRUE(wait_for([&] { return journal_of(sid) == all; }, 90s))
      << "the journal holds: " << testing::PrintToString(journal_of(sid));
  stop_app();
  EXPECT_EQ(journal_of(sid), all);
}

// A chat opened with no agent session of its own gives its first prompt the chat's history when the journal holds a
// question or a reply, and none when it holds only error replies, blanks and steps or nothing; the same in a
// journal long enough that its end is read back in many blocks.
TEST_F(AgentFaults, AConnectGivesTheFirstPromptTheChatsHistoryOnlyWhenItHasSome) {
  const auto row = [](const std::string& role, const std::string& text, bool error = false) {
    return test::journal_row(role, text, error);
  };
  std::vector<ChatMessageStored> long_history;
  for (int i = 0; i < 600; ++i) long_history.push_back(row(i % 2 ? "assistant" : "user", std::string(4000, 'h')));
  const auto after_long = [&](std::vector<ChatMessageStored> tail) {
    std::vector<ChatMessageStored> rows = long_history;
    rows.insert(rows.end(), tail.begin(), tail.end());
    return rows;
  };
  struct Case {
    const char* what;
    std::vector<ChatMessageStored> rows;
    bool given;
  };
  const std::vector<Case> cases{
      {"nothing", {}, false},
      {"a question and its reply", {row("user", "the earlier question"), row("assistant", "the earlier answer")}, true},
      {"only error replies, blanks and steps",
       {row("assistant", "failed", true), row("user", "  "), row("tool", "tool_step|completed|read|x")},
       false},
      {"a long chat ending in a reply", after_long({row("assistant", "the earlier answer")}), true},
      {"a long chat ending in steps and an error",
       after_long({row("tool", "tool_step|completed|read|x"), row("assistant", "failed", true)}), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fake_.reset();
    use_agent(agent_scenario(steps_of({answered_prompt("p1", "one")})));
    start_app();
    KeyedClient c(sock_, key());
    const std::string sid = c.result("session_create")["id"];
    ASSERT_TRUE(save_messages(sid, k.rows));
    ASSERT_EQ(c.result("session_connect", {{"sessionId", sid}})["state"], "ready");
    turn_streams(c, sid, "the new question", "one");
    const auto prompts = fake_->received_method("session/prompt");
    ASSERT_EQ(prompts.size(), 1u);
    const std::string sent = prompts[0]["params"]["prompt"][0].value("text", "");
    EXPECT_NE(sent.find("the new question"), std::string::npos) << sent.substr(0, 300);
    EXPECT_EQ(sent.find("### ") != std::string::npos, k.given) << sent.substr(0, 300);
    stop_app();
  }
}

// Every flush in the chats' folders takes 4 s. Two chats keep the rows of a turn a full disk refused, each
// parked with its process when the next chat is opened; the disk is mended and both chats are opened again,
// one after the other, each taking back what it keeps, whose saves start at the next store write, one flushed
// write after another. Meanwhile a chat that keeps nothing connects: it waits for none of their saves, and
// every kept row is saved once, in order.
TEST_F(FlakyHome, AConnectWaitsForNoSaveOfTwoChatsTakingBackTheirKeptRows) {
  const fs::path sessions = start_app_flushing_chats_slowly();
  KeyedClient c(sock_, key());
  const std::string x = connected_session(c);
  const std::string y = c.result("session_create")["id"];
  const std::string parking = c.result("session_create")["id"];
  const std::string idle = c.result("session_create")["id"];
  break_home(Fault::Full, x);
  turn_streams(c, x, "first", "one");
  ASSERT_EQ(c.result("session_connect", {{"sessionId", y}})["state"], "ready");
  turn_streams(c, y, "second", "one");
  (void)c.call("session_connect", {{"sessionId", parking}});
  for (const auto& sid : {x, y})
    ASSERT_TRUE(
        wait_for([&] { return logged("journal: chat " + sid + " keeps 2 unsaved row(s) past its entry") >= 1; }, 10s))
        << "chat " << sid << " did not keep its rows\n"
        << test::read_file(err_);
  mend_home();
  test::CallOnItsOwn back_x(sock_, key(), "session_connect", Json{{"sessionId", x}});
  std::this_thread::sleep_for(200ms);
  test::CallOnItsOwn back_y(sock_, key(), "session_connect", Json{{"sessionId", y}});
  const auto writing = [&] {
    for (const auto& sid : {x, y})
      for (const auto& f : fs::directory_iterator(sessions / sid))
        if (f.path().filename().string().find(".tmp") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(wait_for(writing, 10s)) << "no save of the kept rows began\n" << test::read_file(err_);
  std::this_thread::sleep_for(300ms);
  test::CallOnItsOwn connect(sock_, key(), "session_connect", Json{{"sessionId", idle}});
  EXPECT_EQ(connect.reply().value("result", Json()).value("state", ""), "ready") << connect.reply().dump();
  std::printf("[ figure ] a connect beside two chats taking back their kept rows: %.2f s\n", connect.seconds());
  EXPECT_LT(connect.seconds(), 2.0) << "the connect waited for the other chats' kept rows\n" << test::read_file(err_);
  EXPECT_TRUE(back_x.reply().contains("result")) << back_x.reply().dump();
  EXPECT_TRUE(back_y.reply().contains("result")) << back_y.reply().dump();
  EXPECT_TRUE(wait_for([&] { return journal_of(x).size() == 2 && journal_of(y).size() == 2; }, 90s))
      << "the kept rows were never saved";
  stop_app();
  EXPECT_EQ(journal_of(x), (std::vector<std::string>{"user:first", "assistant:one"}));
  EXPECT_EQ(journal_of(y), (std::vector<std::string>{"user:second", "assistant:one"}));
  EXPECT_EQ(logged("journal saved a kept"), 4u) << test::read_file(err_);
}

// Agents that ignore the end of their input and SIGTERM, each with a child of its own (as an MCP server
// would be): once the app has quit on SIGTERM none of them runs, and their grace was one for all.
TEST_F(AgentFaults, NoAgentNorAChildOfOneOutlivesTheApp) {
  Json scenario = agent_scenario(Json::array());
  scenario["as_agent"] = {{"ignore_term", true}, {"stay_at_eof", true}, {"child", true}};
  use_agent(scenario);
  // They end only by SIGKILL: whatever this test leaves is ended here, however it ends.
  struct EndLeftovers {
    const test::FakeAgent& fake;
    ~EndLeftovers() {
      for (pid_t p : agent_processes(fake))
        if (test::process_running(p)) ::kill(p, SIGKILL);
    }
  } end_leftovers{*fake_};
  start_app();
  KeyedClient c(sock_, key());
  (void)connected_session(c);  // the sessions share one agent; a pre-warmed one comes beside it
  (void)connected_session(c);
  (void)c.result("session_prewarm");
  ASSERT_TRUE(wait_for([&] { return agent_processes(*fake_).size() >= 4; }, 20s))
      << agent_processes(*fake_).size() / 2 << " agents came up";
  std::this_thread::sleep_for(500ms);  // any agent still starting reports in
  const std::vector<pid_t> started = agent_processes(*fake_);
  const auto quit_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
  EXPECT_EQ(app_->wait_exit(60s), 0);
  app_.reset();
  const auto took = std::chrono::steady_clock::now() - quit_at;
  std::vector<pid_t> left;
  (void)wait_for([&] {
    left.clear();
    for (pid_t p : started)
      if (test::process_running(p)) left.push_back(p);
    return left.empty();
  }, 3s);
  EXPECT_TRUE(left.empty()) << left.size() << " of " << started.size() << " agent processes outlived the app";
  // One grace of about 3 s and a pause after SIGTERM, not one per agent (two of them would take 8 s).
  EXPECT_LT(took, 7s) << started.size() / 2 << " agents";
}

// A scheduled automation run killed with -9 at the agent's `kill_at` request, then a restart in the
// one-shot mode: the agent's prompts and the scheduled chats left afterwards.
struct AfterScheduledKill {
  size_t prompts = 0;
  size_t chats = 0;
};

class ScheduledKill : public AgentFaults {
 protected:
  // `after_kill` runs between the kill and the restart.
  AfterScheduledKill kill_run_at(const std::string& kill_at, const std::function<void()>& after_kill = {}) {
    Automation a;
    a.id = make_uuid_v4();
    a.title = "nightly";
    a.prompt = "write the report";
    a.createdAt = a.updatedAt = utc_now();
    a.nextRunAt = utc_now() - std::chrono::minutes(1);
    EXPECT_TRUE(save_automations({a}));
    // The slow session opening leaves time to hold the automation store, so the run's write-back after
    // the prompt cannot land before the kill.
    Json steps = Json::array({Json{{"expect", "session/new"}, {"delay_ms", 1000}, {"reply", {{"sessionId", "agent-1"}}}}});
    for (const auto& st : answered_prompt("p", "done")) steps.push_back(st);
    use_agent(agent_scenario(steps));
    app_.emplace(test::launch(home_, {"--start-in-tray", "--fire-due-schedules"}, err_));
    EXPECT_TRUE(fake_->wait_received([](const std::vector<Json>& r) {
      for (const auto& l : r)
        if (l.is_object() && l.value("method", "") == "session/new") return true;
      return false;
    }, 30s)) << "the scheduled run never opened its session";
    {
      auto held = StoreLock::acquire(automations_path());
      EXPECT_TRUE(held) << held.error();
      if (kill_at == "session/prompt") {
        EXPECT_TRUE(fake_->wait_received([](const std::vector<Json>& r) {
          for (const auto& l : r)
            if (l.is_object() && l.value("method", "") == "session/prompt") return true;
          return false;
        }, 20s)) << "the scheduled prompt never reached the agent";
      }
      EXPECT_EQ(::kill(app_->pid, SIGKILL), 0);
      EXPECT_EQ(app_->wait_exit(10s), 128 + SIGKILL);
      app_.reset();
    }
    if (after_kill) after_kill();
    app_.emplace(test::launch(home_, {"--start-in-tray", "--fire-due-schedules"}, err_));
    EXPECT_EQ(app_->wait_exit(90s), 0) << "the one-shot restart did not end";
    app_.reset();
    AfterScheduledKill after;
    after.prompts = fake_->received_method("session/prompt").size();
    for (const auto& m : load_sessions_index()) after.chats += m.scheduled ? 1 : 0;
    return after;
  }
};

TEST_F(ScheduledKill, AKillAfterThePromptWasTakenNeverFiresTheSlotAgain) {
  const AfterScheduledKill after = kill_run_at("session/prompt");
  EXPECT_EQ(after.prompts, 1u) << "the restart fired the same slot again";
  EXPECT_EQ(after.chats, 1u);
}

// The killed run never sent its prompt: the restart gives the slot back and runs the occurrence once,
// in a new chat, and says so; a further start does not run it again.
TEST_F(ScheduledKill, AKillDuringTheConnectRunsTheOccurrenceOnceAtTheNextStart) {
  const AfterScheduledKill after = kill_run_at("session/new");
  EXPECT_EQ(after.prompts, 1u) << "the occurrence the killed run took was lost or run twice";
  EXPECT_EQ(after.chats, 1u) << "the killed run's empty chat was left, or the occurrence did not run";
  EXPECT_EQ(logged("ended before its prompt was sent; slot "), 1u);
  const auto list = load_automations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].lastRunAt.has_value()) << "the run was not recorded";
  app_.emplace(test::launch(home_, {"--start-in-tray", "--fire-due-schedules"}, err_));
  EXPECT_EQ(app_->wait_exit(90s), 0);
  app_.reset();
  EXPECT_EQ(fake_->received_method("session/prompt").size(), 1u) << "a later start ran the occurrence again";
}

// The killed run's pid now belongs to an unrelated live process (as after a power loss, more often):
// the record names its process by start time and boot, so the restart still runs the occurrence once.
TEST_F(ScheduledKill, AKilledRunsPidReusedByAStrangerStillRunsTheOccurrence) {
  std::optional<test::Proc> stranger;
  const AfterScheduledKill after = kill_run_at("session/new", [&] {
    // Started after the killed run, as a process that took its number would be.
    stranger.emplace(test::launch_argv({"/bin/sleep", "60"}, err_));
    const fs::path dir = home_.app_home() / "automations" / "runs-starting";
    size_t records = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      Json r = Json::parse(test::read_file(e.path()), nullptr, false);
      if (!r.is_object()) continue;
      r["pid"] = stranger->pid;
      test::write_file(e.path(), r.dump());
      ++records;
    }
    EXPECT_GE(records, 1u) << "the killed run left no record of its start";
  });
  EXPECT_EQ(after.prompts, 1u) << "the occurrence was skipped for a stranger holding the pid";
  EXPECT_EQ(after.chats, 1u);
  const auto list = load_automations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].lastRunAt.has_value()) << "the run was not recorded";
}

// Eight clients create, rename and delete sessions at once: each sees its own writes in every listing,
// and the index ends with every change.
TEST_F(AgentFaults, ConcurrentClientsLoseNoUpdate) {
  std::vector<SessionMeta> seeded;
  for (int i = 0; i < 300; ++i) {
    SessionMeta m;
    m.id = make_uuid_v4();
    m.title = "seeded " + std::to_string(i) + std::string(100, 's');
    m.createdAt = m.updatedAt = utc_now();
    seeded.push_back(m);
  }
  ASSERT_TRUE(save_sessions_index(seeded));
  start_app();
  constexpr int kClients = 8, kRounds = 30;
  struct Outcome {
    std::map<std::string, std::string> titles;  // id -> the title this client gave last, for the ones it kept
    std::set<std::string> deleted;
    int stale = 0;
  };
  std::vector<Outcome> outcomes(kClients);
  std::vector<std::thread> clients;
  const std::string k = key();
  for (int n = 0; n < kClients; ++n) {
    clients.emplace_back([&, n] {
      KeyedClient c(sock_, k);
      Outcome& out = outcomes[static_cast<size_t>(n)];
      std::string previous;
      for (int r = 0; r < kRounds; ++r) {
        const std::string title = "c" + std::to_string(n) + "-" + std::to_string(r);
        Json made = c.result("session_create", {{"title", title}});
        if (!made.contains("id")) return;
        const std::string id = made["id"];
        out.titles[id] = title;
        if (r % 3 == 1) {
          (void)c.result("session_rename", {{"id", id}, {"title", title + " renamed"}});
          out.titles[id] = title + " renamed";
        }
        if (r % 4 == 3 && !previous.empty()) {
          (void)c.result("session_delete", {{"id", previous}});
          out.titles.erase(previous);
          out.deleted.insert(previous);
        }
        previous = id;
        std::map<std::string, std::string> listed;
        for (const auto& row : c.result("sessions_list")) listed[row["id"]] = row["title"];
        for (const auto& [mine, t] : out.titles) {
          auto it = listed.find(mine);
          if (it == listed.end() || it->second != t) ++out.stale;
        }
        for (const auto& gone : out.deleted) out.stale += listed.count(gone) ? 1 : 0;
      }
    });
  }
  for (auto& t : clients) t.join();
  std::map<std::string, std::string> want;
  for (const auto& m : seeded) want[m.id] = m.title;
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.stale, 0) << "a listing missed this client's own earlier writes";
    for (const auto& [id, t] : o.titles) want[id] = t;
  }
  KeyedClient c(sock_, k);
  std::map<std::string, std::string> listed;
  for (const auto& row : c.result("sessions_list")) listed[row["id"]] = row["title"];
  EXPECT_TRUE(listed == want) << "listed " << listed.size() << ", expected " << want.size();
  stop_app();
  std::map<std::string, std::string> on_disk;
  for (const auto& m : load_sessions_index()) on_disk[m.id] = m.title;
  EXPECT_TRUE(on_disk == want) << "on disk " << on_disk.size() << ", expected " << want.size();
}

}  // namespace
}  // namespace morvet
