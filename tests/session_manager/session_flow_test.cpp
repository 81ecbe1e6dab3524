// Connect, tiers, limits, respawn, prompts and answers against the fake agent program.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "acp/errors.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "session_manager/control.hpp"
#include "session_manager/core_access.hpp"
#include "session_manager/event_hooks_seam.hpp"
#include "session_manager/events.hpp"
#include "session_manager/idle_recycle.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/permission_prompt.hpp"
#include "session_manager/process.hpp"
#include "session_manager/process_limit.hpp"
#include "session_manager/prompt_task.hpp"
#include "session_manager/rewind.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/turn.hpp"
#include "session_manager/turn_journal.hpp"
#include "session_manager/turn_texts.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"
#include "support/temp_home.hpp"
#include "support/unguarded_tier.hpp"

namespace morvet {
namespace {

using test::FakeAgent;
using test::handshake_steps;
using test::quick_session_timings;
using test::ScopedEnv;
using test::step;

// initialize, authenticate, session/new and the mode switch, then whatever `more` adds.
Json handshake(std::vector<Json> more = {}, bool resume = false) {
  // The extra steps go behind the handshake, so a scripted session/prompt is expected only after
  // the connect's own requests. With `resume` set, the handshake part is the one for reopening a
  // chat the agent already knows.
  Json steps = handshake_steps(resume);
  for (auto& s : more) steps.push_back(std::move(s));
  return Json{{"version", "morvet 9.9.9"}, {"steps", steps}};
}

// True when a line with that method was received.
bool has_method(const std::vector<Json>& received, const std::string& method) {
  for (const auto& l : received) {
    // The object check has to come first, because value() throws on JSON that is not an object. An
    // answer has no method and so compares as an empty string.
    if (l.is_object() && l.value("method", "") == method) return true;
  }
  return false;
}


// Each test drives a SessionManager of its own and reads the outcome from three places: the
// snapshots it returns, the events in `rec`, and the lines the fake agent received. `fake` stays
// null until use_agent runs, so a test that leaves out that call must not use spawns().
class Flow : public test::HomeTest {
 protected:
  // Starts a new scenario and points the settings at the fake program; it may be called again
  // within one test. A failed ASSERT_TRUE leaves this helper but not the test that called it, so
  // that test runs on with the old settings.
  void use_agent(const Json& scenario, uint32_t max_agents = 8) {
    fake.reset();  // first, so that its environment is restored before the new one is set
    fake = std::make_unique<FakeAgent>(scenario);
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      s.maxConcurrentAgents = max_agents;
      return Status{};
    }));
  }
  // gtest calls this before the fixture's members are destroyed, so the agents are ended while the
  // fake and its files are still there. It reaches the manager that `m` holds at that moment; a
  // test that swaps in another one has to recycle the earlier one itself if that has started
  // agents.
  void TearDown() override { m->recycle_all_agents(nullptr, "test"); }

  // The number of agent processes the fake started (one start record each).
  size_t spawns() const {
    std::ifstream in(fake->record_path());
    size_t n = 0;
    // The comparison adds 1 for a line that contains the key and 0 for others, so the agent's
    // ordinary traffic in the same record does not count.
    for (std::string line; std::getline(in, line);) n += line.find("\"argv\"") != std::string::npos;
    return n;
  }
  SessionSnapshot connect_new() {
    auto r = m->connect(app, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(r);
    // A function that returns a value cannot use ASSERT, so a failed connect yields a default
    // snapshot. Callers check the state or the session id before they rely on it.
    return r ? *r : SessionSnapshot{};
  }

  // Declared first, so it is set up before the manager exists and undone after the manager is
  // gone. Tests that want the mock through the environment put their own ScopedEnv on top.
  ScopedEnv no_mock{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<FakeAgent> fake;
  std::shared_ptr<SessionManager> m = std::make_shared<SessionManager>(quick_session_timings());
  std::shared_ptr<test::RecordingEmitter> rec = std::make_shared<test::RecordingEmitter>();
  AppHandle app = rec;
};

TEST_F(Flow, ConnectNewChatThroughItsStates) {
  use_agent(handshake());
  auto snap = connect_new();
  EXPECT_EQ(snap.state, SessionState::Ready);
  EXPECT_EQ(snap.title, "New chat");
  EXPECT_EQ(snap.agent_session_id, std::optional<std::string>("agent-1"));
  EXPECT_EQ(snap.project_path, std::optional<std::string>(path_text(general_workspace_dir())));
  auto states = rec->named("session://state");
  // The first two events and the last one are fixed; what comes between them may vary, hence a
  // lower bound instead of an exact count.
  ASSERT_GE(states.size(), 3u);
  // The first event comes before the new chat has an id, so its sessionId is null.
  EXPECT_TRUE(states[0].payload["sessionId"].is_null());
  EXPECT_EQ(states[1].payload["state"], "connecting");
  EXPECT_EQ(states.back().payload["state"], "ready");
  bool saved = false;
  // The index must hold the chat's own id together with the agent's id for it, since reopening the
  // chat later depends on that pair.
  for (auto& r : load_sessions_index()) saved = saved || (r.id == *snap.session_id && r.agentSessionId == "agent-1");
  EXPECT_TRUE(saved);
}

TEST_F(Flow, MissingCliGivesCliNotFound) {
  // use_agent was not called, so no CLI path is set. The connect still returns a value: the
  // failure is carried by the snapshot's state and last_error, not by the call's result.
  auto snap = connect_new();
  EXPECT_EQ(snap.state, SessionState::Disconnected);
  ASSERT_TRUE(snap.last_error);
  EXPECT_EQ(snap.last_error->code, SessionErrorCode::CLI_NOT_FOUND);
  EXPECT_EQ(snap.last_error->message,
            "Morvet CLI not found. Install morvet-v1 (`npm i -g morvet-v1`; fallbacks: imorvet, morvet) or set path "
            "in Settings.");
}

TEST_F(Flow, MockConnection) {
  // The mode given with the call is enough to choose the mock, although the environment variable
  // is unset here.
  auto r = m->connect(app, std::nullopt, std::nullopt, std::string("mock"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, SessionState::Ready);
  EXPECT_EQ(r->backend, "mock_acp");
  // A mock that is told to fail also answers with a snapshot, so it takes the same path as a real
  // missing CLI.
  r = m->connect(app, std::nullopt, std::nullopt, std::string("fail_cli_not_found"));
  EXPECT_EQ(r->state, SessionState::Disconnected);
  EXPECT_EQ(r->last_error->message, "Mock: CLI not found (MORVET_GUI_ACP=mock demo)");
}

TEST_F(Flow, MockTurnRunsToItsEnd) {
  ScopedEnv mock("MORVET_GUI_ACP", "mock");
  auto snap = connect_new();
  ASSERT_EQ(snap.backend, "mock_acp");
  auto sent = m->send(app, {std::nullopt, "hello", std::nullopt, std::nullopt});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->state, SessionState::Streaming);
  // Polls for about 5 seconds at most (500 waits of 10 ms). The check after the loop looks again,
  // so a timeout shows up as a wrong state.
  for (int i = 0; i < 500 && build_session_snapshot(test::core_of(*m)).state != SessionState::Ready; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(build_session_snapshot(test::core_of(*m)).state, SessionState::Ready);
  auto rows = load_messages(*snap.session_id);
  // One row for the prompt and one for the reply: the chunks were joined into a single answer.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].content, mock_reply_text("hello"));
}

// A mock answer is saved while it streams (a quit mid-answer keeps what came), and every chunk clears the
// stall mark as a real agent's output does.
TEST_F(Flow, MockTurnIsSavedMidStreamAndClearsTheStallMark) {
  ScopedEnv mock("MORVET_GUI_ACP", "mock");
  SessionTimings slow = test::quick_session_timings();
  // At 60 ms a step there is time between two chunks to plant the mark and look at the journal
  // while the reply is still running.
  slow.mock_step = std::chrono::milliseconds(60);
  m = std::make_shared<SessionManager>(slow);
  auto snap = connect_new();
  ASSERT_EQ(snap.backend, "mock_acp");
  const std::string sid = *snap.session_id;
  ASSERT_TRUE(m->send(app, {std::nullopt, "hello", std::nullopt, std::nullopt}));
  // Waits about 2 seconds at most, then asks once more so that the last look decides. The
  // predicate may run many times and must not mind that.
  auto wait_until = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  ASSERT_TRUE(wait_until([&] { return !rec->named("session://stream").empty(); }));
  // The mark is planted by hand after the first chunk has been seen, so it has to be a later chunk
  // that clears it.
  test::core_of(*m).with_session_entry(sid,
                                       [](SessionEntry& e, SessionTier) { e.turn.last_stall_notice = Clock::now(); });
  // Starts as true, so that an entry that is not found makes the wait run to its bound instead of
  // looking like a turn that ended.
  bool streaming = true;
  // Both values are read in one look at the entry. The wait stops when the mark is cleared or the
  // turn ends; if the turn is over by then, `streaming` is false and the check below fails, so a
  // mark cleared by the turn's end is not credited to a chunk.
  const bool ended = wait_until([&] {
    bool cleared = false;
    test::core_of(*m).with_session_entry(sid, [&](SessionEntry& e, SessionTier) {
      streaming = e.state == SessionState::Streaming;
      cleared = !e.turn.last_stall_notice;
    });
    return cleared || !streaming;
  });
  EXPECT_TRUE(ended && streaming) << "a chunk left the stall mark";
  EXPECT_TRUE(wait_until([&] {
    auto rows = load_messages(sid);
    return rows.size() == 2 && rows[1].role == "assistant" && !rows[1].content.empty();
  })) << "nothing of the answer was saved while it streamed";
  // Read after the saved row was seen: if the turn is still streaming now, the row was written
  // before its end.
  EXPECT_EQ(build_session_snapshot(test::core_of(*m)).state, SessionState::Streaming)
      << "the check came too late to show it";
  ASSERT_TRUE(wait_until([&] { return build_session_snapshot(test::core_of(*m)).state == SessionState::Ready; }));
  auto rows = load_messages(sid);
  // Still two rows: the saves made along the way and the final one share a single answer row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].content, mock_reply_text("hello"));
}

// The mock's reply belongs to its turn: a stop ends it at its next chunk with one empty last chunk, and
// nothing of it reaches the next turn.
TEST_F(Flow, MockReplyEndsWithItsStoppedTurn) {
  ScopedEnv mock("MORVET_GUI_ACP", "mock");
  SessionTimings slow = test::quick_session_timings();
  slow.mock_step = std::chrono::milliseconds(40);
  m = std::make_shared<SessionManager>(slow);
  const std::string sid = *connect_new().session_id;
  auto wait_until = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 300 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  ASSERT_TRUE(m->send(app, {std::nullopt, "hello", std::nullopt, std::nullopt}));
  // Two stream events show that the reply is well under way, so the stop falls in the middle of it
  // and not before its start.
  ASSERT_TRUE(wait_until([&] { return rec->named("session://stream").size() >= 2; }));
  ASSERT_TRUE(m->stop_turn(app, std::nullopt));
  // back() needs at least one event; the wait above has already seen two.
  ASSERT_TRUE(wait_until([&] { return rec->named("session://stream").back().payload["done"] == true; }));
  // Longer than three steps of 40 ms. If the reply went on after the stop, its next chunks would
  // arrive in this time and the last event would no longer be the empty one.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto streams = rec->named("session://stream");
  EXPECT_EQ(streams.back().payload["text"], "");
  // The closing chunk carries the same message id as the first one, so a client can tell which
  // answer has ended.
  EXPECT_EQ(streams.back().payload["messageId"], streams.front().payload["messageId"]);
  // Fewer events than the full reply has chunks, which shows the reply was cut short and did not
  // simply run out.
  EXPECT_LT(streams.size(), mock_reply_chunks("hello").size());

  ASSERT_TRUE(m->send(app, {std::nullopt, "again", std::nullopt, std::nullopt}));
  ASSERT_TRUE(wait_until([&] { return build_session_snapshot(test::core_of(*m)).state == SessionState::Ready; }));
  auto rows = load_messages(sid);
  ASSERT_FALSE(rows.empty());
  // An exact match: a leftover chunk of the first reply would make this text longer or different.
  EXPECT_EQ(rows.back().content, mock_reply_text("again"));
}

// An emitter that, as the first chunk of an answer with text is shown, has another thread run `look` (a look at the
// chat's entry, as a quit's cut takes one) and gives it a while to end before the emit returns.
class LookingEmitter : public test::RecordingEmitter {
 public:
  // `looked_` is built from `ended_`, so `ended_` must stay declared before it. The future is
  // shared because both emit and join wait on it.
  explicit LookingEmitter(std::function<void()> look) : look_(std::move(look)), looked_(ended_.get_future().share()) {}
  // Destroying a std::thread that is still joinable ends the program, so the look is joined here
  // too when a test leaves early.
  ~LookingEmitter() override { join(); }
  // Records the event first and then lets the look run while the caller is still inside its emit.
  // The wait at the end is bounded because `look_` may need a lock the emitting thread holds; in
  // that case it can finish only after this call returns.
  void emit(std::string_view event, const Json& payload, std::optional<std::string> window) override {
    RecordingEmitter::emit(event, payload, window);
    // The exchange stands last in the condition, so events of other kinds and empty chunks do not
    // use up the one look.
    if (event != "session://stream" || payload.value("text", "").empty() || started_.exchange(true)) return;
    {
      // The new thread may finish before the assignment to `looker_` is complete. join() takes the
      // same lock, so it cannot read the member halfway through that assignment.
      std::lock_guard<std::mutex> g(mu_);
      looker_ = std::thread([this] {
        look_();
        ended_.set_value();
      });
    }
    (void)looked_.wait_for(std::chrono::milliseconds(300));
  }
  // Once the look has ended: false when it never began or has not ended within a bound.
  bool join() {
    // `started_` is asked first, because without a look the wait could only run out its 10
    // seconds.
    if (!started_.load() || looked_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    std::lock_guard<std::mutex> g(mu_);
    // A test calls join() and the destructor calls it again; the second call finds nothing left to
    // join.
    if (looker_.joinable()) looker_.join();
    return true;
  }

 private:
  std::function<void()> look_;
  std::promise<void> ended_;
  std::shared_future<void> looked_;
  std::atomic<bool> started_{false};
  std::mutex mu_;
  std::thread looker_;
};

// What a client has been shown of a mock agent's answer the chat's entry holds by then: a quit's cut that looks at
// the entry just as the first chunk is shown saves that chunk with the turn, instead of leaving it to a tail.
TEST_F(Flow, AMockChunkIsShownOnceTheChatHoldsIt) {
  ScopedEnv mock("MORVET_GUI_ACP", "mock");
  std::string sid;
  // Written by the looking thread and read by the test after join(), which puts the two in order
  // without a lock.
  std::optional<std::string> held;
  auto looking = std::make_shared<LookingEmitter>([&] {
    (void)test::core_of(*m).with_session_entry(sid, [&](SessionEntry& e, SessionTier) { held = turn_text_so_far(e); });
  });
  // Both handles have to change: the manager emits through `app`, and the test reads from `rec`.
  rec = looking;
  app = looking;
  // Set before the send, because the look reads `sid` from another thread once the first chunk
  // with text is out.
  sid = *connect_new().session_id;
  ASSERT_TRUE(m->send(app, {std::nullopt, "hello", std::nullopt, std::nullopt}));
  ASSERT_TRUE(rec->wait_until([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const test::RecordedEvent& e) {
      return e.name == "session://stream" && !e.payload.value("text", "").empty();
    });
  }));
  ASSERT_TRUE(looking->join()) << "the look never ended";
  std::string shown;
  for (const auto& e : rec->named("session://stream"))
    if (shown.empty()) shown = e.payload.value("text", "");
  ASSERT_TRUE(held.has_value()) << "the look never found the chat";
  // The entry may already hold more than the first chunk, so just the beginning is compared. If
  // the chunk had been shown before it was stored, `held` would be shorter and the comparison
  // would fail.
  EXPECT_EQ(held->substr(0, shown.size()), shown) << "the chunk was shown before the chat held it";
  // The reply still runs to its end.
  EXPECT_TRUE(rec->wait_until([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const test::RecordedEvent& e) {
      return e.name == "session://stream" && e.payload.value("done", false);
    });
  }));
}

TEST_F(Flow, ConcurrentConnectsSpawnOnce) {
  use_agent(handshake());
  auto first = connect_new();
  m->disconnect(app);
  // Connecting to an existing chat resumes it, so the script is replaced by the resume variant of
  // the handshake before the two threads start.
  test::write_file(fake->scenario_path(), handshake({}, true).dump());
  rec->clear();
  // The first connect has already started a process, so the later count is compared with this one
  // and not with zero.
  const size_t before = spawns();
  std::vector<std::thread> ts;
  std::vector<SessionSnapshot> out(2);
  for (int i = 0; i < 2; ++i) {
    // Each thread writes its own element of `out`, so no lock is needed. `i` is captured by value
    // because the loop changes it while the threads start.
    ts.emplace_back([&, i] { out[i] = *m->connect(app, std::nullopt, first.session_id, std::nullopt); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(out[0].state, SessionState::Ready);
  EXPECT_EQ(out[1].state, SessionState::Ready);
  // One start for two calls: the second caller got the process the first one started and did not
  // spawn its own.
  EXPECT_EQ(spawns(), before + 1);
}

TEST_F(Flow, LimitReachedByBusySessions) {
  test::LogCapture logs;
  // With a limit of 1, chat A alone fills the room; it is A's running turn that keeps it from
  // being recycled to make way for B.
  use_agent(handshake(), 1);
  auto a = connect_new();
  ASSERT_EQ(a.state, SessionState::Ready);
  tables(test::core_of(*m)).live.with([&](auto& slot) {
    slot->turn.prompt_in_flight = true;  // A keeps a turn running
  });
  auto b = connect_new();
  EXPECT_EQ(b.state, SessionState::Disconnected);
  ASSERT_TRUE(b.last_error);
  EXPECT_EQ(b.last_error->code, SessionErrorCode::PROCESS_LIMIT);
  // The refused chat still gets an id and a snapshot. The reason is carried in last_error, and one
  // event tells the client about the limit.
  EXPECT_EQ(b.last_error->message, process_limit_message(1));
  auto ev = rec->named("session://process_limit");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["maxConcurrentAgents"], 1);
  EXPECT_EQ(ev[0].payload["code"], "PROCESS_LIMIT");
  // The second connect moved A out of the live slot and into the background tier, where its turn
  // goes on.
  EXPECT_EQ(test::unguarded(tables(test::core_of(*m)).background).count(*a.session_id), 1u);
  EXPECT_TRUE(logs.contains("process limit: cannot spawn session=" + *b.session_id + " active=1 busy=1 parked=0 max=1"));
}

// At the limit with only busy sessions, a connect that would adopt the pre-warmed process is refused as a
// spawn is, and the process stays in the pool, outside the count, for a later connect.
TEST_F(Flow, APrewarmedProcessJoinsTheTiersOnlyWithinTheLimit) {
  // Answers are looked up by method here instead of following an ordered list of steps, so the one
  // scenario serves both A's full handshake and the part a pre-warmed process goes through.
  const Json answers{{"initialize", Json::object()},
                     {"authenticate", Json::object()},
                     {"session/new", {{"sessionId", "agent-1"}}},
                     {"session/set_mode", Json::object()}};
  use_agent(Json{{"version", "morvet 9.9.9"}, {"answer", answers}}, 1);
  auto a = connect_new();
  ASSERT_EQ(a.state, SessionState::Ready);
  tables(test::core_of(*m)).live.with([&](auto& slot) {
    slot->turn.prompt_in_flight = true;  // A keeps a turn running
  });
  m->prewarm_agent_process(true);
  // Kept so that the end of the test can tell whether the slot still holds the very same process
  // and not a fresh one.
  std::shared_ptr<AcpClient> pooled;
  tables(test::core_of(*m)).prewarm.with([&](PrewarmSlot& slot) {
    if (slot.ready) pooled = slot.ready->client;
  });
  ASSERT_TRUE(pooled && pooled->alive());
  auto b = connect_new();
  EXPECT_EQ(b.state, SessionState::Disconnected);
  ASSERT_TRUE(b.last_error);
  EXPECT_EQ(b.last_error->code, SessionErrorCode::PROCESS_LIMIT);
  EXPECT_EQ(rec->named("session://process_limit").size(), 1u);
  // The one counted is A; the process in the pool adds nothing.
  EXPECT_EQ(test::core_of(m)->count_warm_processes(), 1u);
  tables(test::core_of(*m)).prewarm.with([&](PrewarmSlot& slot) {
    EXPECT_EQ(slot.kind, PrewarmSlot::Kind::Ready);
    // The refused connect must not have taken the process out and put another back, so the client
    // pointers are compared as well as the slot's kind.
    EXPECT_TRUE(slot.ready && slot.ready->client == pooled);
  });
  EXPECT_TRUE(pooled->alive());
}

TEST_F(Flow, OneProcessParkedUnderFourSessionsIsKilledOnce) {
  use_agent(handshake());
  auto a = connect_new();
  std::shared_ptr<AcpClient> client;
  std::string label;
  // Takes the client out of the live slot without ending it. The process runs on, held by the
  // local pointer, and can be parked below under made-up sessions.
  tables(test::core_of(*m)).live.with([&](auto& slot) {
    client = slot->client;
    label = slot->process_label;
    slot.reset();
  });
  ASSERT_TRUE(client && client->alive());
  for (int i = 0; i < 4; ++i) {
    ParkedProcess p;
    p.process_label = label;
    p.session_id = "s" + std::to_string(i);
    p.client = client;
    p.last_activity = Clock::now();
    tables(test::core_of(*m)).parked.with([&](auto& parked) { parked[p.session_id] = p; });
  }
  // The count goes by session and not by process: one shared process parked under four sessions
  // counts as 4.
  EXPECT_EQ(test::core_of(m)->count_warm_processes(), 4u);
  recycle_for_process_limit(test::core_of(*m), app, 5);
  auto ev = rec->named("session://idle_recycled");
  // The four sessions lose the one process together, so a notice is due for each of them.
  ASSERT_EQ(ev.size(), 4u);
  for (auto& e : ev) EXPECT_EQ(e.payload["reason"], "capacity");
  EXPECT_EQ(test::core_of(m)->count_warm_processes(), 0u);
  // The process ends some time after the call has returned, so this allows up to 5 seconds (250
  // waits of 20 ms).
  for (int i = 0; i < 250 && client->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(client->alive());
}

TEST_F(Flow, RecyclingSparesAProcessAnotherSessionStillUses) {
  use_agent(handshake());
  auto a = connect_new();
  std::shared_ptr<AcpClient> client;
  std::string label;
  tables(test::core_of(*m)).live.with([&](auto& slot) {
    client = slot->client;
    label = slot->process_label;
    slot->state = SessionState::Streaming;  // the live turn runs on the shared process
  });
  ParkedProcess p;
  p.process_label = label;
  p.session_id = "other";
  p.client = client;
  // Last used two days ago, so the parked entry is plainly idle; only the live session's use of
  // the same client can keep the process running.
  p.last_activity = Clock::now() - std::chrono::hours(48);
  tables(test::core_of(*m)).parked.with([&](auto& parked) { parked[p.session_id] = p; });
  recycle_for_process_limit(test::core_of(*m), app, 1);
  // The parked entry is dropped and announced, yet the process stays alive, because the live slot
  // still points at the same client.
  EXPECT_EQ(rec->named("session://idle_recycled").size(), 1u);
  EXPECT_TRUE(client->alive());
  EXPECT_TRUE(test::unguarded(tables(test::core_of(*m)).parked).empty());
}

TEST_F(Flow, IdlePassRecyclesWholeIdleProcessesAndTheIdleLiveSession) {
  use_agent(handshake());
  auto a = connect_new();
  std::shared_ptr<AcpClient> client;
  std::string label;
  tables(test::core_of(*m)).live.with([&](auto& slot) {
    client = slot->client;
    label = slot->process_label;
    slot.reset();
  });
  const auto old = Clock::now() - std::chrono::hours(2);
  for (int i = 0; i < 2; ++i) {
    ParkedProcess p;
    p.process_label = label;
    p.session_id = "p" + std::to_string(i);
    p.client = client;
    // Two entries share one process: p0 was last used two hours ago, p1 a minute ago. The recent
    // one has to protect the process for both.
    p.last_activity = i == 0 ? old : Clock::now() - std::chrono::seconds(60);
    tables(test::core_of(*m)).parked.with([&](auto& parked) { parked[p.session_id] = p; });
  }
  run_idle_recycle_pass(test::core_of(*m), app);  // 30 min limit: p1 is recent, so the process stays
  EXPECT_EQ(test::unguarded(tables(test::core_of(*m)).parked).size(), 2u);
  EXPECT_TRUE(client->alive());
  // Now both entries are past the limit, so the next pass may end the process and reports two
  // recycled sessions.
  tables(test::core_of(*m)).parked.with([&](auto& parked) { parked["p1"].last_activity = old; });
  run_idle_recycle_pass(test::core_of(*m), app);
  EXPECT_TRUE(test::unguarded(tables(test::core_of(*m)).parked).empty());
  EXPECT_EQ(rec->named("session://idle_recycled").size(), 2u);
  // The kill lands asynchronously; give the reader a moment to see the process gone.
  for (int i = 0; i < 250 && client->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(client->alive());

  rec->clear();
  auto b = connect_new();
  ASSERT_EQ(b.state, SessionState::Ready);
  // The same pass has to reach the live slot too; ageing its last activity makes a connected chat
  // with no running turn count as idle.
  tables(test::core_of(*m)).live.with([&](auto& slot) { slot->last_activity = old; });
  run_idle_recycle_pass(test::core_of(*m), app);
  auto states = rec->named("session://state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().payload["state"], "disconnected");
  // Recycling an idle chat is not a failure, so the disconnected state comes without an error to
  // show.
  EXPECT_TRUE(states.back().payload["lastError"].is_null());
  EXPECT_EQ(rec->named("session://idle_recycled").back().payload["sessionId"], *b.session_id);
}

TEST_F(Flow, SoftRespawnAndItsSkip) {
  test::LogCapture logs;
  use_agent(handshake());
  auto a = connect_new();
  // The state is set by hand with no prompt sent, which is enough for the respawn to treat the
  // session as being in a turn and leave it alone.
  tables(test::core_of(*m)).live.with([&](auto& slot) { slot->state = SessionState::Streaming; });
  rec->clear();
  soft_respawn_live_sessions(test::core_of(*m), app, "settings");
  EXPECT_TRUE(rec->named("session://agent_soft_respawn").empty());
  EXPECT_TRUE(logs.contains("soft_respawn skipped: live session mid-turn sid=" + *a.session_id + " state=Streaming"));
  std::shared_ptr<AcpClient> client;
  tables(test::core_of(*m)).live.with([&](auto& slot) {
    slot->state = SessionState::Ready;
    // The client is kept here because the respawn takes it out of the entry, and the test still
    // has to see the process end.
    client = slot->client;
  });
  rec->clear();
  soft_respawn_live_sessions(test::core_of(*m), app, "settings");
  // The agent's own notifications may still arrive meanwhile; look at the respawn and the state after it.
  auto evs = rec->events();
  std::erase_if(evs, [](const auto& e) { return e.name != "session://agent_soft_respawn" && e.name != "session://state"; });
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[0].name, "session://agent_soft_respawn");
  EXPECT_EQ(evs[0].payload, Json({{"reason", "settings"}}));
  // The order matters to a client: the notice with its reason comes first, so the disconnected
  // state that follows can be read as a respawn and not as a lost agent.
  EXPECT_EQ(evs[1].name, "session://state");
  EXPECT_EQ(evs[1].payload["state"], "disconnected");
  for (int i = 0; i < 250 && client->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(client->alive());
}

TEST_F(Flow, PromptReachesTheAgentAndTheTurnEnds) {
  use_agent(handshake({step("session/prompt", Json{{"stopReason", "end_turn"}})}));
  auto a = connect_new();
  auto sent = m->send(app, {std::nullopt, " hello ", std::nullopt, std::nullopt});
  ASSERT_TRUE(sent) << sent.error();
  // send returns while the turn is running. The end of the turn is seen later, by polling the
  // snapshot.
  EXPECT_EQ(sent->state, SessionState::Streaming);
  ASSERT_TRUE(fake->wait_received([](const std::vector<Json>& r) { return has_method(r, "session/prompt"); }));
  auto prompt = fake->received_method("session/prompt");
  ASSERT_EQ(prompt.size(), 1u);
  // The prompt was sent as " hello "; the spaces around it are trimmed before it goes to the
  // agent.
  EXPECT_EQ(prompt[0]["params"]["prompt"][0]["text"], "hello");
  for (int i = 0; i < 500 && build_session_snapshot(test::core_of(*m)).state != SessionState::Ready; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(build_session_snapshot(test::core_of(*m)).state, SessionState::Ready);
}

// Waits until the live entry satisfies `pred`.
bool wait_live(SessionManager& m, const std::function<bool(const SessionEntry&)>& pred) {
  // Looks up to 500 times, 10 ms apart. `pred` runs while the live tier is being accessed, so it
  // should be short and leave the tables alone; the sleep is outside that access, so the manager
  // can change the entry in between. An empty slot counts as not yet satisfied.
  for (int i = 0; i < 500; ++i) {
    if (tables(test::core_of(m)).live.with([&](auto& slot) { return slot && pred(*slot); })) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Compares whole lines as text, so the order of keys, the spacing and extra fields matter, which a
// comparison of parsed values could miss.
bool raw_received(const FakeAgent& fake, const std::string& line) {
  for (const auto& r : fake.received_raw())
    if (r == line) return true;
  return false;
}

// Settings changes respawn the live agent again and again while a send reconnects after the last
// respawn: a respawn never lands between the reconnect and the start of the turn (the send would find
// no live process); it waits for the send, and the turn, once begun, is never interrupted.
TEST_F(Flow, SoftRespawnsDuringASendsReconnectNeverFailTheSend) {
  // How many times the agent is restarted differs from run to run, so the scenario answers by
  // method and has no ordered steps that a second handshake could use up.
  use_agent({{"version", "morvet 9.9.9"},
             {"answer", {{"initialize", Json::object()},
                         {"authenticate", Json::object()},
                         {"session/new", {{"sessionId", "agent-1"}}},
                         {"session/load", Json::object()},
                         {"session/set_mode", Json::object()},
                         {"session/prompt", {{"stopReason", "end_turn"}}}}},
             {"steps", Json::array()}});
  const std::string sid = connect_new().session_id.value_or("");
  ASSERT_FALSE(sid.empty());
  for (int round = 0; round < 10; ++round) {
    // Between turns: ready, or already respawned by a late change.
    ASSERT_TRUE(wait_live(*m, [](const SessionEntry& e) {
      return !session_is_busy(e) && (e.state == SessionState::Ready || e.respawned);
    })) << "round " << round;
    // Done before the send starts, so that the send has to reconnect and the race below falls into
    // that reconnect.
    soft_respawn_live_sessions(test::core_of(*m), app, "settings");
    std::atomic<bool> sending{true};
    // Asks for a respawn about every 200 microseconds for as long as the send lasts, so that
    // requests fall both before and after the new process is up.
    std::thread changes([&] {
      while (sending.load()) {
        soft_respawn_live_sessions(test::core_of(*m), app, "settings");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto sent = m->send(app, {sid, "hello", std::nullopt, std::nullopt});
    // The thread is stopped and joined before the result is checked: a failing ASSERT leaves the
    // test at once, and destroying a thread that still runs would end the program.
    sending = false;
    changes.join();
    ASSERT_TRUE(sent) << "round " << round << ": " << sent.error();
  }
}

TEST_F(Flow, AnswersReachTheAgent) {
  Json perm = {{"jsonrpc", "2.0"},
               {"id", 900},
               {"method", "session/request_permission"},
               {"params",
                {{"sessionId", "agent-1"},
                 {"toolCall", {{"toolCallId", "t1"}, {"title", "Run ls"}, {"kind", "execute"}, {"rawInput", {{"path", "/w//x"}}}}},
                 {"options", Json::parse(R"([{"optionId":"allow-once","kind":"allow_once","name":"Allow"},
                                             {"optionId":"allow-always-command","kind":"allow_always","name":"Always"},
                                             {"optionId":"reject-once","kind":"reject_once","name":"Reject"}])")}}}};
  Json plan = {{"jsonrpc", "2.0"}, {"id", 901}, {"method", "_z.od/exit_plan_mode"}, {"params", {{"planContent", "P"}}}};
  Json plan2 = plan;
  plan2["id"] = 902;
  Json ask = {{"jsonrpc", "2.0"}, {"id", 903}, {"method", "_z.od/ask_user_question"}, {"params", {{"questions", {"Why?"}}}}};
  // The permission request goes out only after the prompt has arrived, so it falls inside a
  // running turn.
  use_agent(handshake({Json{{"expect", "session/prompt"}}, Json{{"send", perm}}}));
  auto a = connect_new();
  ASSERT_TRUE(m->send(app, {std::nullopt, "go", std::nullopt, std::nullopt}));
  ASSERT_TRUE(wait_live(*m, [](const SessionEntry& e) { return e.permission_request_id == 900u; }));
  EXPECT_EQ(build_session_snapshot(test::core_of(*m)).state, SessionState::AwaitingPermission);
  // Shown once the entry holds the request, its lock let go.
  ASSERT_TRUE(rec->wait_for("session://permission"));
  auto shown = rec->named("session://permission");
  ASSERT_EQ(shown.size(), 1u);
  // The request names "/w//x"; the key carries the path with its double slash reduced to one, so
  // two spellings of a path share one grant.
  EXPECT_EQ(shown[0].payload["scopeKey"], "execute:/w/x");

  PermissionAnswer unknown;
  // No request with this id is pending (the open one is 900), so the answer is refused.
  unknown.rpc_id = 77;
  unknown.decision = "allow_once";
  EXPECT_FALSE(m->resolve_permission(app, unknown));

  // A word the workbench does not know (the protocol's own kind name) answers nothing: the request
  // stays pending and the agent hears nothing until a known word comes.
  for (const char* word : {"reject_once", "Allow", ""}) {
    PermissionAnswer odd;
    odd.rpc_id = 900;
    odd.decision = word;
    auto refused = m->resolve_permission(app, odd);
    ASSERT_FALSE(refused) << word;
    EXPECT_EQ(refused.error(), fmt::format("unknown permission decision \"{}\": expected one of allow, allow_once, "
                                           "allow-once, allow_always, allow-always, allow_session, allow_for_session, "
                                           "deny, cancel",
                                           word));
  }
  EXPECT_EQ(build_session_snapshot(test::core_of(*m)).state, SessionState::AwaitingPermission);

  PermissionAnswer ok;
  ok.rpc_id = 900;
  ok.decision = "allow_for_session";
  // A wider scope than the request has. The grant checked below is "execute:/w/x", so the scope
  // comes from the pending request and not from the caller.
  ok.scope_key = "execute:*";
  ASSERT_TRUE(m->resolve_permission(app, ok));
  ASSERT_FALSE(fake->answer_to(900).is_null());
  EXPECT_TRUE(raw_received(*fake,
                           R"({"id":900,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow-always-command","outcome":"selected"}}})"));
  size_t answers = 0;
  // An answer is a line with the id and no method. Exactly one must exist, which also shows that
  // the refused words above sent nothing.
  for (const auto& l : fake->received()) answers += l.is_object() && l.value("id", Json()) == Json(900) && !l.contains("method");
  EXPECT_EQ(answers, 1u);
  tables(test::core_of(*m)).live.with([&](auto& slot) {
    EXPECT_EQ(slot->session_grants, std::set<std::string>({"execute:/w/x"}));
    EXPECT_FALSE(slot->permission_request_id);
    // The agent sends no plan request in this scenario, so the pending id is planted by hand to
    // exercise the answer alone.
    slot->plan_request_id = 901;
  });
  // Without an id the answer goes to the plan request that is pending, here 901, and "yes" reaches
  // the agent as "approved".
  ASSERT_TRUE(m->resolve_plan(app, std::nullopt, std::nullopt, "yes", std::nullopt));
  EXPECT_EQ(fake->answer_to(901)["result"], Json({{"outcome", "approved"}}));
  tables(test::core_of(*m)).live.with([&](auto& slot) {
    slot->plan_request_id = 902;
    slot->ask_user_request_id = 903;
  });
  // Here the id is given. The question 903 is pending at the same time and has to stay open for
  // the next call.
  ASSERT_TRUE(m->resolve_plan(app, std::nullopt, 902, "quit", std::nullopt));
  EXPECT_EQ(fake->answer_to(902)["result"], Json({{"outcome", "abandoned"}}));
  ASSERT_TRUE(m->resolve_ask_user(app, std::nullopt, std::nullopt, "accepted", std::nullopt));
  ASSERT_FALSE(fake->answer_to(903).is_null());
  // No answers were passed in, and the agent gets empty objects for them instead of null or
  // missing fields.
  EXPECT_TRUE(raw_received(*fake, R"({"id":903,"jsonrpc":"2.0","result":{"answers":{},"outcome":"accepted","partial_answers":{}}})"));
}

// The user's choice is one of the ids the agent offered, as written or in another case or with other
// separators: an id it never offered or a look-alike is refused with the offered ids named, nothing reaches
// the agent and the request stays pending until an offered id answers it, sent as the agent wrote it.
TEST_F(Flow, AnOptionIdTheRequestDidNotOfferIsRefusedAndTheRequestStaysPending) {
  Json perm = {{"jsonrpc", "2.0"},
               {"id", 900},
               {"method", "session/request_permission"},
               {"params",
                {{"sessionId", "agent-1"},
                 {"toolCall", {{"toolCallId", "t1"}, {"title", "Run ls"}, {"kind", "execute"}}},
                 {"options", Json::parse(R"([{"optionId":"allow-once","kind":"allow_once","name":"Allow"},
                                             {"optionId":"opt-allow-1","kind":"allow_always","name":"Always"},
                                             {"optionId":"reject-always","kind":"reject_always","name":"Never"}])")}}}};
  use_agent(handshake({Json{{"expect", "session/prompt"}}, Json{{"send", perm}}}));
  auto a = connect_new();
  ASSERT_TRUE(m->send(app, {std::nullopt, "go", std::nullopt, std::nullopt}));
  ASSERT_TRUE(wait_live(*m, [](const SessionEntry& e) { return e.permission_request_id == 900u; }));
  // The ids appear in the order the agent offered them, and this text is part of the error checked
  // for each bad id.
  const char* offered = R"(expected one of "allow-once", "opt-allow-1", "reject-always")";
  struct Bad {
    const char* decision;
    std::string option_id;
  };
  // The last row pairs an unknown decision with an id that was not offered and expects the message
  // about the id, so a given option id is checked ahead of the decision word.
  const Bad bad[] = {
      {"deny", "reject-once"},               // a usual id, but not one this request offered
      {"allow_once", "opt-\xD0\xB0llow-1"},  // a Cyrillic a
      {"allow_once", "allow-onc"},           // a part of one
      {"allow_once", "nope"},
      {"whatever", "nope"},
  };
  for (const auto& b : bad) {
    PermissionAnswer answer;
    answer.rpc_id = 900;
    answer.decision = b.decision;
    answer.option_id = b.option_id;
    answer.options =
        Json::parse(R"([{"optionId":"nope","kind":"allow_once"}])");  // a caller's own list counts for nothing
    auto refused = m->resolve_permission(app, answer);
    ASSERT_FALSE(refused) << b.option_id;
    EXPECT_EQ(refused.error(),
              fmt::format("permission option {} was not offered: {}", Json(b.option_id).dump(), offered));
  }
  EXPECT_EQ(build_session_snapshot(test::core_of(*m)).state, SessionState::AwaitingPermission);
  // Looks for a line with id 900 and no method, which would be an answer; the five refusals must
  // not have produced one.
  for (const auto& l : fake->received())
    EXPECT_FALSE(l.is_object() && l.value("id", Json()) == Json(900) && !l.contains("method")) << l.dump();

  PermissionAnswer right;
  right.rpc_id = 900;
  right.decision = "allow_once";
  // Matches "opt-allow-1" once case and separators are put aside. That option is of kind
  // allow_always although the decision says allow_once, so a given id takes precedence over the
  // decision.
  right.option_id = "OPT_ALLOW_1";
  ASSERT_TRUE(m->resolve_permission(app, right));
  ASSERT_TRUE(fake->wait_received([](const std::vector<Json>& r) {
    for (const auto& l : r)
      if (l.is_object() && l.value("id", Json()) == Json(900) && !l.contains("method")) return true;
    return false;
  }));
  EXPECT_TRUE(raw_received(
      *fake, R"({"id":900,"jsonrpc":"2.0","result":{"outcome":{"optionId":"opt-allow-1","outcome":"selected"}}})"));
}

// A prompt whose reply was too long to keep fails its turn only: the chat stays connected and ready,
// keeps no crash as its last error (its error row names the cap), and its next prompt reaches the agent and is
// answered.
TEST_F(Flow, AReplyPastTheLineCapFailsItsTurnAndLeavesTheChatConnected) {
  // The first prompt gets no reply from the script, which leaves its turn open for the test to
  // settle. The second has its id saved as "q" and is answered through "$q".
  use_agent(handshake({Json{{"expect", "session/prompt"}}, Json{{"expect", "session/prompt"}, {"save", "q"}},
                       Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$q"}, {"result", {{"stopReason", "end_turn"}}}}}}}));
  auto a = connect_new();
  ASSERT_TRUE(m->send(app, {std::nullopt, "go", std::nullopt, std::nullopt}));
  std::string turn;
  // Waits until the turn is in flight and has an id, because the outcome below is settled for that
  // turn by name.
  ASSERT_TRUE(wait_live(*m, [&](const SessionEntry& e) {
    turn = e.turn.turn_id.value_or("");
    return e.turn.prompt_in_flight && !turn.empty();
  }));
  // The reply is read only after the prompt went out: settle it once the agent has the first prompt, so the
  // second one cannot overtake it.
  ASSERT_TRUE(fake->wait_received([](const std::vector<Json>& r) { return has_method(r, "session/prompt"); }));
  const std::string why = reply_over_line_cap_text(68157509, 67108864);
  // The outcome is handed in directly, with the code used for a crashed agent and the text for a
  // reply over the cap. Despite that code, the chat has to stay Ready and keep its process.
  settle_prompt_outcome(test::core_of(*m), app, *a.session_id,
                        std::unexpected(SessionError{SessionErrorCode::AGENT_CRASHED, why}), turn);
  const SessionSnapshot after = build_session_snapshot(test::core_of(*m));
  EXPECT_EQ(after.state, SessionState::Ready);
  // The agent runs on: the chat is not marked as crashed; the turn's error row names the cap.
  EXPECT_FALSE(after.last_error) << after.last_error->message;
  const auto rows = load_messages(*a.session_id);
  ASSERT_FALSE(rows.empty());
  // The failure is recorded in the chat's journal as an error row instead of in the connection's
  // state.
  EXPECT_TRUE(rows.back().isError);
  EXPECT_NE(rows.back().content.find("byte line cap"), std::string::npos) << rows.back().content;
  ASSERT_TRUE(m->send(app, {std::nullopt, "again", std::nullopt, std::nullopt}));
  EXPECT_TRUE(fake->wait_received([](const std::vector<Json>& r) {
    size_t prompts = 0;
    for (const auto& l : r) prompts += l.is_object() && l.value("method", "") == "session/prompt";
    // Two prompts have to reach the agent: the failed one and the one sent after it on the same
    // connection.
    return prompts == 2;
  }));
  // The reply to the second prompt closes its turn the usual way, which shows the earlier failure
  // left nothing behind in the entry.
  EXPECT_TRUE(
      wait_live(*m, [](const SessionEntry& e) { return e.state == SessionState::Ready && !e.turn.prompt_in_flight; }));
}

TEST_F(Flow, InterjectionCarriesSessionAndText) {
  use_agent(handshake({Json{{"expect", "session/prompt"}}, step("_z.od/interject", Json::object())}));
  auto a = connect_new();
  ASSERT_TRUE(m->send(app, {std::nullopt, "go", std::nullopt, std::nullopt}));
  // An interjection belongs to a running turn, and the script expects the prompt ahead of it, so
  // the prompt has to arrive first.
  ASSERT_TRUE(fake->wait_received([](const std::vector<Json>& r) { return has_method(r, "session/prompt"); }));
  std::vector<MessageAttachmentStored> att = {{"/tmp/f.txt", "f.txt", false}};
  auto r = m->interject(app, {"  and this  ", std::nullopt, att, std::nullopt});
  ASSERT_TRUE(r) << r.error();
  auto got = fake->received_method("_z.od/interject");
  ASSERT_EQ(got.size(), 1u);
  // The agent gets the trimmed text alone; the attachment shows up in the journal row below and
  // not in this request.
  EXPECT_EQ(got[0]["params"], Json({{"sessionId", "agent-1"}, {"text", "and this"}}));
  auto rows = load_messages(*a.session_id);
  ASSERT_FALSE(rows.empty());
  // The stored row adds the attachment as "@" and its path after a blank line, and the marker sets
  // it apart from an ordinary prompt.
  EXPECT_EQ(rows.back().content, "and this\n\n@/tmp/f.txt");
  EXPECT_EQ(rows.back().marker, std::optional<std::string>("interjection"));
}

TEST_F(Flow, StopAnswersPendingRequestsAndCancels) {
  use_agent(handshake({Json{{"expect", "session/prompt"}}}));
  auto a = connect_new();
  ASSERT_TRUE(m->send(app, {std::nullopt, "go", std::nullopt, std::nullopt}));
  // The agent sent neither request. The ids are planted so that the stop finds two kinds of
  // pending request to answer.
  tables(test::core_of(*m)).live.with([&](auto& slot) {
    slot->permission_request_id = 41;
    slot->ask_user_request_id = 42;
  });
  ASSERT_TRUE(m->stop_turn(app, std::nullopt));
  // The two kinds want different shapes: a permission answer nests its outcome one level deeper
  // than an answer to a question.
  EXPECT_EQ(fake->answer_to(41)["result"], Json({{"outcome", {{"outcome", "cancelled"}}}}));
  EXPECT_EQ(fake->answer_to(42)["result"], Json({{"outcome", "cancelled"}}));
  ASSERT_TRUE(fake->wait_received([](const std::vector<Json>& r) { return has_method(r, "session/cancel"); }));
  auto cleared = rec->named("session://ask_user_cleared");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].payload["reason"], "user_stop");
}

// Counts directory entries, so ".", ".." and the descriptor opendir itself uses are included. That
// surplus is the same in each call, so two results can be compared, but the number alone is not
// the exact count. It gives 0 when the directory cannot be opened.
size_t open_fds() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Finds direct children by reading the parent id in each process's stat line. A child that has
// ended but has not been waited for still has such a line, so it counts as well.
size_t child_processes() {
  size_t n = 0;
  const std::string self = std::to_string(::getpid());
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      std::ifstream st(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      // Many entries of /proc are not processes and have no such file, and a process may end
      // between the listing and the read; both are passed over.
      if (!std::getline(st, line)) continue;
      // The command name stands in parentheses and may itself contain spaces or a ")", so the
      // search is for the last one. From "12 (a) b) S 7" this leaves "S 7" once the bracket and a
      // space are skipped: the state, then the parent id.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      n += ppid == self;
    }
    ::closedir(d);
  }
  return n;
}

TEST_F(Flow, TwoHundredCyclesLeaveNothingBehind) {
  use_agent(handshake());
  auto first = connect_new();
  ASSERT_EQ(first.state, SessionState::Ready);
  // One full cycle runs before anything is measured, so that descriptors opened once and kept for
  // good are already part of the baseline.
  m->disconnect(app);
  // Waits up to 5 seconds for the children to go, since a disconnect may return before the process
  // has ended. It does not fail by itself; the checks after it do.
  auto settle = [](size_t want_children) {
    for (int i = 0; i < 500 && child_processes() > want_children; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  settle(0);
  const size_t fds = open_fds();
  for (int i = 0; i < 200; ++i) {
    auto r = m->connect(app, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->state, SessionState::Ready) << i;
    m->disconnect(app);
  }
  settle(0);
  EXPECT_EQ(child_processes(), 0u);
  // Descriptors may be closed a little after the child is gone, so the count gets up to 3 seconds
  // to fall back to the baseline.
  for (int i = 0; i < 300 && open_fds() > fds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(open_fds(), fds);
  // The warm-up cycle plus 200 more. A lower number would mean a connect had reused an old
  // process, a higher one that more had been started than were needed.
  EXPECT_EQ(spawns(), 201u);
}


TEST_F(Flow, DropLastUserAsksTheAgentTwiceThenCutsTheJournal) {
  // The first rewind request is answered with an error and the second with success, so the test
  // sees the retry as well as its result.
  use_agent(handshake({Json{{"expect", "z.od/rewind/execute"}, {"error", {{"code", -32000}, {"message", "no"}}}},
                       step("z.od/rewind/execute", Json::object())}));
  auto snap = connect_new();
  ASSERT_TRUE(snap.session_id);
  std::vector<ChatMessageStored> rows;
  for (const char* p : {"A", "B", "C"}) {
    for (const char* role : {"user", "assistant"}) {
      ChatMessageStored r;
      r.id = std::string(p) + role;
      r.role = role;
      r.content = p;
      rows.push_back(r);
    }
  }
  ASSERT_TRUE(save_messages(*snap.session_id, rows));
  auto r = rewind_drop_last_user_turn(test::core_of(*m), app, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  auto asked = fake->received_method("z.od/rewind/execute");
  ASSERT_EQ(asked.size(), 2u);
  // Both sides are parsed into plain nlohmann::json, whose objects are sorted by key, so the order
  // of the fields does not matter here.
  EXPECT_EQ(nlohmann::json::parse(asked[0]["params"].dump()),
            nlohmann::json::parse(R"({"sessionId":"agent-1","targetPromptIndex":1,"restoreFiles":false,"restore_files":false})"));
  // Counting from 0, the prompts A, B and C are 0, 1 and 2. The first request names the last
  // prompt to keep, 1; after the refusal the second names the one to drop, 2.
  EXPECT_EQ(asked[1]["params"]["targetPromptIndex"], 2);
  // The journal is cut once the agent has accepted, and loses C with its answer: 6 rows become 4.
  EXPECT_EQ(load_messages(*snap.session_id).size(), 4u);
}

// ---- the end of a turn against the events read before its reply ----

Json agent_chunk(const std::string& text) {
  // There is no id, so this is a notification the client does not answer. The session id is the
  // one the scripted handshake gives out.
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params", {{"sessionId", "agent-1"},
                      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
}
// `kind` is the type of the update (a new call or a change to one), while the tool's own kind is
// fixed as "read". Both types use the call id "t1", so an update refers to the call before it.
Json agent_tool(const std::string& kind, const std::string& status) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params", {{"sessionId", "agent-1"},
                      {"update", {{"sessionUpdate", kind}, {"toolCallId", "t1"}, {"title", "Read notes.txt"},
                                  {"kind", "read"}, {"status", status}}}}}};
}
// "$p" stands for the id saved from the prompt when it arrived. The reply must carry the client's
// own request id, which the script cannot know beforehand.
const Json kPromptReply = {{"jsonrpc", "2.0"}, {"id", "$p"}, {"result", {{"stopReason", "end_turn"}}}};

struct TurnPattern {
  const char* name;
  std::vector<Json> steps;  // after the prompt arrived (its id saved as "p")
  std::string text;         // everything the agent streamed
  size_t tool_events = 0;
  bool asks_permission = false;
};

std::vector<TurnPattern> turn_patterns() {
  std::vector<TurnPattern> out;
  out.push_back({"three chunks 60 ms apart, then the reply",
                 {Json{{"send", agent_chunk("Hello ")}}, Json{{"sleep_ms", 60}}, Json{{"send", agent_chunk("from ")}},
                  Json{{"sleep_ms", 60}}, Json{{"send", agent_chunk("the fake agent.")}}, Json{{"send", kPromptReply}}},
                 "Hello from the fake agent."});
  // Chunk and reply come in a single write, so the reply is there to be read the moment the chunk
  // has been; ending the turn at once would lose the text.
  out.push_back({"one chunk and the reply in one write",
                 {Json{{"send_lines", Json::array({agent_chunk("only chunk"), kPromptReply})}}},
                 "only chunk"});
  out.push_back({"tool updates, then the reply",
                 {Json{{"send", agent_chunk("Reading. ")}}, Json{{"send", agent_tool("tool_call", "in_progress")}},
                  Json{{"send_lines", Json::array({agent_tool("tool_call_update", "completed"), agent_chunk("Done."),
                                                   kPromptReply})}}},
                 "Reading. Done.",
                 2});
  Json many = Json::array();
  std::string many_text;
  for (int i = 0; i < 1000; ++i) {
    // The numbers are padded, from "c0000 " to "c0999 ", so a lost, doubled or swapped chunk
    // changes the joined text that the test compares.
    std::string t = fmt::format("c{:04} ", i);
    many.push_back(agent_chunk(t));
    many_text += t;
  }
  many.push_back(kPromptReply);
  out.push_back({"1,000 chunks and the reply in one write", {Json{{"send_lines", many}}}, many_text});
  Json perm = {{"jsonrpc", "2.0"},
               {"id", 900},
               {"method", "session/request_permission"},
               {"params",
                {{"sessionId", "agent-1"},
                 {"toolCall", {{"toolCallId", "t9"}, {"title", "Run ls"}, {"kind", "execute"}}},
                 {"options", Json::parse(R"([{"optionId":"allow-once","kind":"allow_once","name":"Allow"},
                                             {"optionId":"reject-once","kind":"reject_once","name":"Reject"}])")}}}};
  // Text stands on both sides of the request, and the test expects "before after" as one answer:
  // asking for permission must not split the reply into two rows.
  out.push_back({"a permission round in the middle",
                 {Json{{"send_lines", Json::array({agent_chunk("before "), perm, agent_chunk("after")})}},
                  Json{{"sleep_ms", 100}}, Json{{"send", kPromptReply}}},
                 "before after",
                 0,
                 true});
  return out;
}

// The events task is slowed on purpose: every event waits, so the reply is always read while the
// events before it are still queued.
TEST_F(Flow, TurnEndsAfterEveryEventReadBeforeItsReply) {
  // At 2 ms an event, the case with 1,000 chunks keeps the events task busy for at least 2 seconds
  // after its reply may have been read.
  set_before_agent_event_hook_for_tests(
      [](const AcpEvent&) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  // Takes the hook off when the test leaves, a failed ASSERT included, so that it does not slow
  // down the tests that follow.
  struct Unhook {
    ~Unhook() { set_before_agent_event_hook_for_tests({}); }
  } unhook;
  for (const auto& c : turn_patterns()) {
    SCOPED_TRACE(c.name);
    // TearDown reaches only the manager `m` holds at the end, so the one from the previous round
    // is recycled here before it is replaced.
    m->recycle_all_agents(nullptr, "test");
    m = std::make_shared<SessionManager>(quick_session_timings());  // no process pre-warmed with the last case's scenario
    std::vector<Json> steps = {Json{{"expect", "session/prompt"}, {"save", "p"}}};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    use_agent(handshake(steps));
    auto a = connect_new();
    ASSERT_TRUE(a.session_id);
    rec->clear();
    ASSERT_TRUE(m->send(app, {std::nullopt, "go", std::nullopt, std::nullopt}));
    if (c.asks_permission) {
      // The answer can be given only once the entry holds the request, and with the slowed events
      // task that may take a while.
      ASSERT_TRUE(wait_live(*m, [](const SessionEntry& e) { return e.permission_request_id == 900u; }));
      PermissionAnswer ok;
      ok.rpc_id = 900;
      ok.decision = "allow_once";
      ASSERT_TRUE(m->resolve_permission(app, ok));
    }
    // The turn's end is the first ready after it began streaming: the connect's own ready can
    // still be on its way from the slowed events task when the prompt goes out.
    auto ready_at = [&](const std::vector<test::RecordedEvent>& evs) {
      bool began = false;
      // Returns the index of that event, or the size of the list when there is none, which the
      // callers treat as not found.
      for (size_t i = 0; i < evs.size(); ++i) {
        if (evs[i].name != "session://state") continue;
        const std::string state = evs[i].payload.value("state", "");
        began = began || state == "streaming";
        if (began && state == "ready") return i;
      }
      return evs.size();
    };
    std::vector<test::RecordedEvent> evs;
    for (int i = 0; i < 1000; ++i) {
      // Takes a fresh copy of the events in each round. The checks below use the last copy, so
      // their indexes all refer to the same list.
      evs = rec->events();
      if (ready_at(evs) < evs.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const size_t ready = ready_at(evs);
    ASSERT_LT(ready, evs.size()) << "the turn never became ready";
    std::string streamed;
    size_t last_stream = 0, tools = 0;
    for (size_t i = 0; i < evs.size(); ++i) {
      if (evs[i].name == "session://stream") {
        streamed += evs[i].payload["text"].get<std::string>();
        last_stream = i;
      }
      if (evs[i].name == "session://tool") {
        ++tools;
        // Tool events must come before the ready state, because a client that sees ready takes the
        // turn as complete.
        EXPECT_LT(i, ready) << "a tool card after the turn ended";
      }
    }
    EXPECT_EQ(streamed, c.text);
    EXPECT_LT(last_stream, ready);
    // The closing mark sits on the last stream event, and the check above places that event ahead
    // of ready.
    EXPECT_TRUE(evs[last_stream].payload["done"].get<bool>());
    EXPECT_EQ(tools, c.tool_events);
    std::vector<std::string> assistant;
    // Error rows are left out, and the rest must be exactly one row with the whole text: neither
    // cut off at the reply nor stored twice.
    for (const auto& r : load_messages(*a.session_id))
      if (r.role == "assistant" && !r.isError) assistant.push_back(r.content);
    EXPECT_EQ(assistant, std::vector<std::string>{c.text});
  }
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

TEST_F(Flow, WarmProcessesListsOnlyRunningProcessesPerTier) {
  use_agent(handshake());
  auto a = connect_new();
  std::shared_ptr<AcpClient> client;
  tables(test::core_of(*m)).live.with([&](auto& slot) { client = slot->client; });
  ASSERT_TRUE(client && client->alive());
  tables(test::core_of(*m)).background.with([&](auto& background) {
    for (const char* sid : {"b1", "b2", "b-connecting"}) {
      SessionMeta meta;
      meta.id = sid;
      SessionEntry e = new_session_entry(sid, "P", meta);
      // One background entry is left without a client, as in a connect that has not got its
      // process yet; it must not be listed as warm.
      if (std::string_view(sid) != "b-connecting") e.client = client;
      background.emplace(sid, std::move(e));
    }
  });
  tables(test::core_of(*m)).parked.with([&](auto& parked) {
    for (const char* sid : {"p1", "p2", "p3"}) {
      ParkedProcess p;
      p.process_label = "P";
      p.session_id = sid;
      p.client = client;
      parked[sid] = p;
    }
  });
  auto w = m->warm_processes();
  EXPECT_EQ(w.live, std::vector<std::string>{*a.session_id});
  // The order in which background sessions are listed is not part of the check, so they are sorted
  // before the comparison.
  std::sort(w.background.begin(), w.background.end());
  EXPECT_EQ(w.background, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(w.parked.size(), 3u);
  // One live, two background and three parked sessions make 6, though a single process stands
  // behind them; the entry without a client is not counted.
  EXPECT_EQ(test::core_of(m)->count_warm_processes(), 6u);
  {
    // The made-up entries are removed before TearDown recycles the agents, so that it deals with
    // the one real session.
    tables(test::core_of(*m)).background.with([&](auto& background) { background.clear(); });
  }
  tables(test::core_of(*m)).parked.with([](auto& parked) { parked.clear(); });
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

bool is_streamed_text(const AcpEvent& ev) {
  // get_if gives null for the other kinds of event, so those are rejected before the text is read.
  // A chunk without text does not count either.
  const auto* chunk = std::get_if<AcpEvent::MessageChunk>(&ev.value);
  return chunk && !chunk->text.empty();
}

// Holds the events task at the first event `at` names (by default the turn's first streamed chunk, so the
// prompt's reply, read behind it, waits there too: the turn's thread cannot end while it holds). The hold
// ends when released or after `most`; its state is shared with the hook, which may still run when the test
// ends.
class TurnHold {
 public:
  explicit TurnHold(std::chrono::milliseconds most, bool (*at)(const AcpEvent&) = is_streamed_text)
      : gate_(std::make_shared<Gate>()) {
    // The hook holds its own share of the gate, so a call that is still waiting keeps the mutex
    // and the flags alive after this object is gone.
    set_before_agent_event_hook_for_tests([gate = gate_, most, at](const AcpEvent& ev) {
      if (!at(ev)) return;
      std::unique_lock<std::mutex> g(gate->mu);
      // The first matching event sets `entered` and waits; later ones find it set and pass
      // straight through, so the task is held once.
      if (std::exchange(gate->entered, true)) return;
      gate->cv.notify_all();
      // The wait lets go of the mutex, so wait_entered() and release() can get in. Testing `open`
      // also covers a release that came before the wait and a wake-up without a cause.
      gate->cv.wait_for(g, most, [&] { return gate->open; });
    });
  }
  // Releases first, so a test that leaves early does not keep the events task waiting for the rest
  // of `most`.
  ~TurnHold() {
    release();
    set_before_agent_event_hook_for_tests({});
  }
  // True once the events task has reached the hold, false after 10 seconds without it. It stays
  // true after a release, because `entered` is not reset.
  bool wait_entered() {
    std::unique_lock<std::mutex> g(gate_->mu);
    return gate_->cv.wait_for(g, std::chrono::seconds(10), [&] { return gate_->entered; });
  }
  void release() {
    std::lock_guard<std::mutex> g(gate_->mu);
    gate_->open = true;
    gate_->cv.notify_all();
  }

 private:
  // `mu` guards both flags: `entered` tells the test that the task has arrived, `open` tells the
  // task to go on. One condition variable serves both directions, hence notify_all.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
  };
  std::shared_ptr<Gate> gate_;
};

// A turn whose reply is read and held behind its first chunk when the recycle comes. The send gets a
// handle of its own, which only the turn's thread keeps: it expires when that thread has finished.
class RecycleMidTurn : public Flow {
 protected:
  std::string start_held_turn(TurnHold& hold) {
    // The chunk and the reply go out in one write, so the reply lies directly behind the chunk at
    // which the hold stops the events task.
    use_agent(handshake({Json{{"expect", "session/prompt"}, {"save", "p"}},
                         Json{{"send_lines", Json::array({agent_chunk("partial"), kPromptReply})}}}));
    const std::string sid = connect_new().session_id.value_or("");
    // A separate emitter for this one send. The local pointer goes away when the function returns,
    // so from then on the emitter lives as long as the turn keeps it.
    auto turn_app = std::make_shared<test::RecordingEmitter>();
    turn_thread_share = turn_app;
    EXPECT_TRUE(m->send(turn_app, {std::nullopt, "go", std::nullopt, std::nullopt}));
    EXPECT_TRUE(hold.wait_entered());
    return sid;
  }
  // Weak, so that watching the emitter does not keep it alive; expired() then tells the tests that
  // the turn's thread is done.
  std::weak_ptr<test::RecordingEmitter> turn_thread_share;
};

// An agent that ends mid-turn is told twice, as its prompt's failure and as its process's end, and the
// failure may come first: the turn ends the one way all the same, its answer kept and closed by the cut
// turn's row, with no error row of its own.
TEST_F(Flow, AnAgentsEndToldFirstAsItsPromptsFailureClosesTheTurnAsItsEndDoes) {
  // Holds the events task at the news of the agent's exit, which makes sure that the prompt's
  // failure is dealt with first. The 30 seconds are just an upper bound, as the test releases it.
  TurnHold hold(std::chrono::seconds(30), [](const AcpEvent& ev) { return ev.is<AcpEvent::AgentExited>(); });
  use_agent(handshake({Json{{"expect", "session/prompt"}}, Json{{"send", agent_chunk("part")}}}));
  const std::string sid = connect_new().session_id.value_or("");
  ASSERT_TRUE(m->send(app, {std::nullopt, "go", std::nullopt, std::nullopt}));
  std::optional<int> pid;
  ASSERT_TRUE(wait_live(*m, [&](const SessionEntry& e) {
    pid = e.client ? e.client->child_pid() : std::nullopt;
    // The kill has to wait until the entry holds "part"; otherwise there might be no answer to
    // keep. The pid is read in the same look.
    return turn_text_so_far(e) == "part" && pid;
  }));
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // The end is held; the prompt's failure, released before it, is settled meanwhile.
  ASSERT_TRUE(hold.wait_entered());
  ASSERT_TRUE(rec->wait_until(
      [](const auto& events) {
        // Either event ends the wait, so a turn that wrongly ended with an error is caught by the
        // counts below and not by a timeout.
        return std::any_of(events.begin(), events.end(), [](const auto& e) {
          return e.name == "session://turn_error" || e.name == "session://turn_marker";
        });
      },
      std::chrono::seconds(20)));
  hold.release();
  // After the release the exit is handled too. The entry has then lost its client and is no longer
  // busy, so the journal can be read in its final form.
  ASSERT_TRUE(wait_live(*m, [](const SessionEntry& e) { return !e.client && !session_is_busy(e); }));
  EXPECT_TRUE(rec->named("session://turn_error").empty());
  EXPECT_EQ(rec->named("session://turn_marker").size(), 1u);
  const auto rows = load_messages(sid);
  // The prompt, the partial answer and the row that marks the turn as cut, in that order; a
  // separate row for the error would make it four.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_EQ(rows[1].content, "part");
  EXPECT_FALSE(rows[1].isError);
  EXPECT_EQ(rows[2].marker, std::optional<std::string>("turn_cancelled"));
  EXPECT_EQ(build_session_snapshot(test::core_of(*m)).state, SessionState::Disconnected);
}

TEST_F(RecycleMidTurn, ReturnsOnceTheEndedTurnHasSettled) {
  // The test does not release this hold. It runs out by itself after 300 ms while the recycle is
  // waiting, so the recycle can return with the turn finished only if it waited.
  TurnHold hold(std::chrono::milliseconds(300));
  start_held_turn(hold);
  m->recycle_all_agents(app, "test");
  EXPECT_TRUE(turn_thread_share.expired());
  EXPECT_EQ(build_session_snapshot(test::core_of(*m)).state, SessionState::Disconnected);
}

TEST_F(RecycleMidTurn, LetsGoOfATurnThatDoesNotEndWithinTheBound) {
  SessionTimings timings = quick_session_timings();
  // The bound of 100 ms is far below the 30 second hold, so the recycle has to give up on the
  // turn.
  timings.turn_task_wait = std::chrono::milliseconds(100);
  m = std::make_shared<SessionManager>(timings);
  TurnHold hold(std::chrono::seconds(30));
  const std::string sid = start_held_turn(hold);
  test::LogCapture logs;
  m->recycle_all_agents(app, "test");
  // Back while the turn still runs: a recycle that waited for it would be back only after the hold.
  EXPECT_FALSE(turn_thread_share.expired());
  // The message gives the number of turns, the bound that was used and the chat, so a log reader
  // can tell which turn was left running.
  EXPECT_TRUE(logs.contains("1 turn task(s) still running after 100 ms at recycle, let go: " + sid));
  // Let go means no longer waited for: the next recycle does not wait for it again.
  test::LogCapture later;
  m->recycle_all_agents(app, "test");
  EXPECT_FALSE(later.contains("let go"));
  // With the hold gone the abandoned turn can finish on its own, and the wait below sees its
  // thread give up the emitter.
  hold.release();
  for (int i = 0; i < 1000 && !turn_thread_share.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(turn_thread_share.expired());
}

}  // namespace
}  // namespace morvet
