// The agent connection end to end: requests and replies, time limits, the end of the agent's output,
// the agent's requests, the prompt and its fallback completion, long lines and the stderr tail.
#include <gtest/gtest.h>

#include <future>

#include "acp/client_impl.hpp"
#include "acp/fixture.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

Json json_of(const char* s) { return Json::parse(s); }

TEST(AcpConnection, InitializeIsTheFirstLineAndIdsCount) {
  FakeAgent fake(
      Json{{"steps", Json::array({Json{{"expect", "initialize"}, {"reply", json_of(R"({"agentVersion":"9"})")}},
                                  Json{{"expect", "authenticate"}, {"reply", Json::object()}}})}});
  auto agent = start_fake_agent();
  AgentEnd end{agent.client};
  // This single call sends both initialize and authenticate; the script answers the two in that
  // order, and both lines are checked below.
  auto init = agent.client->initialize();
  ASSERT_TRUE(init) << init.error().message;
  EXPECT_EQ((*init)["agentVersion"], "9");
  auto raw = fake.received_raw();
  ASSERT_GE(raw.size(), 2u);
  // The comparison is on the raw text because the wire form matters here: ids start at 1, and the
  // members come in alphabetical order.
  EXPECT_EQ(raw[0].rfind("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{", 0), 0u) << raw[0];
  Json first = Json::parse(raw[0]);
  EXPECT_EQ(first["params"]["clientInfo"], json_of(R"({"name":"morvet-gui","version":"0.1.0"})"));
  EXPECT_EQ(first["params"]["protocolVersion"], 1);
  EXPECT_EQ(first["params"]["capabilities"]["meta"].size(), 4u);
  EXPECT_TRUE(first["params"]["capabilities"]["meta"]["z.od/incrementalBashOutput"].get<bool>());
  EXPECT_EQ(raw[1], R"({"id":2,"jsonrpc":"2.0","method":"authenticate","params":{"methodId":"cached_token"}})");
}

TEST(AcpConnection, SilentAuthenticateTimesOutAndALateReplyChangesNothing) {
  PipeAgent p;
  // A request blocks its caller until the reply is in, so the agent's side needs a thread of its
  // own.
  std::thread agent([&] {
    EXPECT_NE(p.sent_line().find("\"initialize\""), std::string::npos);
    p.feed_line(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  });
  ASSERT_TRUE(p.client().request("initialize", Json::object(), kAcpInitializeLimitSecs));
  agent.join();
  // Nobody answers this one. The limit is counted in the tuning's short seconds, so the test does
  // not take 12 real ones, while the error still names the nominal 12s.
  auto r = p.client().request("authenticate", Json{{"methodId", "cached_token"}}, kAcpAuthenticateLimitSecs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rpc timeout on authenticate (id=2) after 12s");
  // A timeout has to take its waiter away, or the late replies below would still find it.
  EXPECT_EQ(p.client().pending_count(), 0u);
  // The first late reply looks like the end of a turn and must not be taken for one. The late
  // error does come out as an event, which also proves that both lines have been read when the
  // check is made.
  p.feed_line(R"({"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}})");
  p.feed_line(R"({"jsonrpc":"2.0","id":2,"error":{"code":5,"message":"late boom"}})");
  std::vector<AcpEventItem> before;
  auto err = wait_event<AcpEvent::AgentError>(p.agent.events, &before);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->event.get<AcpEvent::AgentError>()->error.message, "late boom (code 5)");
  for (auto& e : before) EXPECT_FALSE(e.event.is<AcpEvent::PromptComplete>()) << "a late reply ended a turn";
}

TEST(AcpConnection, EndOfOutputFailsWaitersWithTheTailThenReportsExit) {
  FakeAgent fake(Json{{"stderr", Json::array({"warming up", "fatal: no model"})},
                      {"steps", Json::array({Json{{"expect", "initialize"}}, Json{{"sleep_ms", 150}}, Json{{"exit", 3}}})}});
  auto agent = start_fake_agent();
  auto r = agent.client->request("initialize", Json::object(), kAcpInitializeLimitSecs);
  ASSERT_FALSE(r);
  // The waiting request gets the stderr lines in its error, joined by a bar, so the caller sees
  // why the agent went away.
  EXPECT_EQ(r.error(), "Agent stream closed (EOF); stderr: warming up | fatal: no model");
  std::vector<AcpEventItem> before;
  ASSERT_TRUE(wait_event<AcpEvent::AgentExited>(agent.events, &before));
  // The two stderr lines are handed on as events of their own before the exit is reported.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[1].event.get<AcpEvent::StderrLine>()->line, "fatal: no model");
  EXPECT_FALSE(agent.client->alive());
  // Once the output has ended a request fails without waiting for its limit, and the error names
  // the method that was asked for.
  auto again = agent.client->request("session/new", Json::object(), 45);
  EXPECT_EQ(again.error(), "agent stdout closed before session/new; process dead; stderr: warming up | fatal: no model");
  EXPECT_EQ(agent.client->prompt("s", "x").error().message,
            "agent stdout closed before session/prompt; process dead; stderr: warming up | fatal: no model");
}

TEST(AcpConnection, UnknownRequestsAreRefusedAndPlansBecomeEvents) {
  PipeAgent p;
  // The same method counts as unknown without the leading underscore and gets the standard
  // JSON-RPC code -32601. With the underscore, on the next line, it becomes a Plan event.
  p.feed_line(R"({"jsonrpc":"2.0","id":3,"method":"z.od/exit_plan_mode","params":{}})");
  p.feed_line(R"({"jsonrpc":"2.0","id":3,"method":"_z.od/exit_plan_mode","params":{"planContent":"P","entries":[1]}})");
  // A plan without an id still becomes an event. Its rpc_id is 0, since there is no request to
  // answer.
  p.feed_line(R"({"jsonrpc":"2.0","method":"_z.od/exit_plan_mode"})");
  // The id is the string "8", and the refusal below carries it back as the number 8.
  p.feed_line(R"({"jsonrpc":"2.0","id":"8","method":"weird/notice"})");
  p.feed_line(R"({"jsonrpc":"2.0","method":"weird/notice","params":{"x":1}})");
  EXPECT_EQ(p.sent_line(), R"({"error":{"code":-32601,"message":"Method not found: z.od/exit_plan_mode"},"id":3,"jsonrpc":"2.0"})");
  auto plan = wait_event<AcpEvent::Plan>(p.agent.events);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->event.get<AcpEvent::Plan>()->rpc_id, 3u);
  EXPECT_EQ(plan->event.get<AcpEvent::Plan>()->plan, "P");
  auto no_id = wait_event<AcpEvent::Plan>(p.agent.events);
  ASSERT_TRUE(no_id);
  EXPECT_EQ(no_id->event.get<AcpEvent::Plan>()->rpc_id, 0u);
  EXPECT_EQ(p.sent_line(), R"({"error":{"code":-32601,"message":"Method not found: weird/notice"},"id":8,"jsonrpc":"2.0"})");
}

TEST(AcpConnection, QuestionsPermissionsAndEmptyQuestionAutoCancel) {
  PipeAgent p;
  // These params hold no question anyone could answer, so the client cancels on its own. No event
  // is raised for it: the first AskUser event below already belongs to id 5.
  p.feed_line(R"({"jsonrpc":"2.0","id":4,"method":"_z.od/ask_user_question","params":{"nothing":true}})");
  EXPECT_EQ(p.sent_line(), R"({"id":4,"jsonrpc":"2.0","result":{"outcome":"cancelled"}})");
  p.feed_line(R"({"jsonrpc":"2.0","id":"5","method":"_z.od/ask_user_question","params":{"message":"Why?"}})");
  auto ask = wait_event<AcpEvent::AskUser>(p.agent.events);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->event.get<AcpEvent::AskUser>()->rpc_id, 5u);
  p.feed_line(R"({"jsonrpc":"2.0","id":6,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"t"},"options":[]}})");
  auto perm = wait_event<AcpEvent::PermissionRequest>(p.agent.events);
  ASSERT_TRUE(perm);
  EXPECT_EQ(perm->event.get<AcpEvent::PermissionRequest>()->tool_call_id, "t");

  // No choice means cancelled; a string is passed on as the id of the selected option.
  ASSERT_TRUE(p.client().send_permission_outcome(6, std::nullopt));
  EXPECT_EQ(p.sent_line(), R"({"id":6,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  ASSERT_TRUE(p.client().send_permission_outcome(6, std::string("allow")));
  EXPECT_EQ(p.sent_line(), R"({"id":6,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow","outcome":"selected"}}})");
  // The words are matched with their case, so "Approve" falls through to cancelled while
  // "approve", "yes" and "quit" are known. Feedback goes out just with a cancelled plan and just
  // when it is not blank, and then as typed, spaces included; with an approval it is dropped.
  struct Case {
    const char* decision;
    std::optional<std::string> feedback;
    const char* result;
  } cases[] = {
      {"Approve", std::nullopt, R"({"outcome":"cancelled"})"},
      {"yes", std::nullopt, R"({"outcome":"approved"})"},
      {"quit", std::nullopt, R"({"outcome":"abandoned"})"},
      {"approve", "fb", R"({"outcome":"approved"})"},
      {"cancelled", "   ", R"({"outcome":"cancelled"})"},
      {"nope", " more detail ", R"({"feedback":" more detail ","outcome":"cancelled"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(p.client().reply_exit_plan_mode(3, c.decision, c.feedback));
    EXPECT_EQ(p.sent_line(), std::string(R"({"id":3,"jsonrpc":"2.0","result":)") + c.result + "}") << c.decision;
  }
  // The reply carries partial_answers even when there are none, as an empty object.
  ASSERT_TRUE(p.client().reply_ask_user_question(5, json_of(R"({"0":"a"})")));
  EXPECT_EQ(p.sent_line(), R"({"id":5,"jsonrpc":"2.0","result":{"answers":{"0":"a"},"outcome":"accepted","partial_answers":{}}})");
}

// The prompt returns only once a slow consumer has taken every event read before the reply (and the
// reply's own events): a turn can never end ahead of its streamed text. One completion per reply.
TEST(AcpConnection, PromptReplyWaitsBehindTheEventsReadBeforeIt) {
  struct Case {
    const char* reply;  // {} is the prompt's id
    bool ok;
    size_t events;      // the chunk, then the end-of-message chunk, usage and completion of a success
  };
  // The doubled braces are escapes for fmt: the agent's line has single ones, and the one {} takes
  // the id.
  for (const Case& c : {Case{R"({{"jsonrpc":"2.0","id":{},"result":{{"stop_reason":"refusal","usage":{{"outputTokens":5}}}}}})", true, 4},
                        Case{R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32000,"message":"quota"}}}})", false, 1}}) {
    PipeAgent p;
    // The drain needs about 40 ms for each event, so a prompt that returned too early would be
    // caught with events still not taken.
    EventDrain drain(p.agent.events, std::chrono::milliseconds(40));
    uint64_t id = 0;
    std::thread agent([&] {
      Json req = Json::parse(p.sent_line());
      EXPECT_EQ(req["method"], "session/prompt");
      EXPECT_EQ(req["params"], json_of(R"({"prompt":[{"text":"hi","type":"text"}],"sessionId":"s1"})"));
      id = req["id"].get<uint64_t>();
      // The chunk and the reply go out in one write, so the reader can have both in hand before
      // the consumer has taken anything.
      p.feed(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"yo"}}}})"
             "\n" + fmt::format(fmt::runtime(c.reply), id) + "\n");
    });
    uint64_t told = 0;
    // The callback hands out the request's id; it has to be the same one the agent saw on the
    // wire.
    auto r = p.client().prompt("s1", "hi", [&](uint64_t n) { told = n; });
    // Taken before the join and the later sleep, because either would give a slow consumer time to
    // catch up and hide a prompt that returned early.
    const size_t taken_at_return = drain.taken();
    agent.join();
    EXPECT_EQ(told, id);
    ASSERT_EQ(r.has_value(), c.ok) << c.reply;
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "quota (code -32000)");
    }
    EXPECT_EQ(taken_at_return, c.events) << c.reply;
    // Leaves room for a second completion to show up, which the exact count below would then
    // catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto evs = drain.finish();
    ASSERT_EQ(evs.size(), c.events) << c.reply;
    auto* first = evs[0].event.get<AcpEvent::MessageChunk>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "yo");
    if (!c.ok) continue;
    // A successful reply adds an empty chunk that closes the message, then the usage, then the
    // completion, in this order. A failed one adds nothing.
    auto* eom = evs[1].event.get<AcpEvent::MessageChunk>();
    ASSERT_TRUE(eom && eom->end_of_message && eom->text.empty());
    auto* u = evs[2].event.get<AcpEvent::Usage>();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->output_tokens, 5u);
    EXPECT_EQ(u->source, "turn_completed");
    auto* pc = evs[3].event.get<AcpEvent::PromptComplete>();
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->stop_reason, "refusal");
    EXPECT_TRUE(pc->from_reply);
    EXPECT_EQ(pc->request_id, id);
    EXPECT_EQ(evs[3].session_id, "s1");
  }
}

TEST(AcpConnection, PromptCompleteNoticeCompletesTheWaitingPromptAfterTheDelay) {
  PipeAgent p;
  EventDrain drain(p.agent.events);
  std::chrono::steady_clock::time_point noticed;
  uint64_t id = 0;
  std::thread agent([&] {
    id = Json::parse(p.sent_line())["id"].get<uint64_t>();
    // No reply to the prompt follows this notice, so the prompt can finish just through the
    // fallback.
    p.feed_line(R"({"jsonrpc":"2.0","method":"_z.od/session/prompt_complete","params":{"stopReason":"max_tokens"}})");
    noticed = std::chrono::steady_clock::now();
  });
  auto r = p.client().prompt("s1", "hi");
  auto done = std::chrono::steady_clock::now();
  agent.join();
  ASSERT_TRUE(r);
  // The fallback has to leave the real reply at least three test seconds to arrive.
  EXPECT_GE(done - noticed, kTestSecond * 3);
  std::vector<const AcpEvent::PromptComplete*> completes;
  auto evs = drain.finish();
  for (auto& e : evs)
    if (auto* pc = e.event.get<AcpEvent::PromptComplete>()) completes.push_back(pc);
  // The notice itself comes first, tied to no request. The second completion is the one made up
  // for the waiting prompt: it takes over the notice's stop reason and counts as a reply although
  // none came.
  ASSERT_EQ(completes.size(), 2u);
  EXPECT_FALSE(completes[0]->from_reply);
  EXPECT_EQ(completes[0]->request_id, 0u);
  EXPECT_EQ(completes[1]->stop_reason, "max_tokens");
  EXPECT_TRUE(completes[1]->from_reply);
  EXPECT_EQ(completes[1]->request_id, id);
}

TEST(AcpConnection, FallbackWaitsWhileUpdatesKeepComingAndSparesOtherSessions) {
  // A longer second than the other tests': the gaps between updates must stay well inside the quiet
  // window even on a busy machine.
  AcpTuning tuning = test_tuning();
  tuning.second = std::chrono::milliseconds(100);
  PipeAgent p(tuning);
  EventDrain drain(p.agent.events);
  std::chrono::steady_clock::time_point last_update;
  std::thread agent([&] {
    (void)p.sent_line();
    // A notice for another session must not start the fallback for s1; the next line is the one
    // that does.
    p.feed_line(R"({"jsonrpc":"2.0","method":"_z.od/session/prompt_complete","params":{"sessionId":"other"}})");
    p.feed_line(R"({"jsonrpc":"2.0","method":"_z.od/session/prompt_complete","params":{"sessionId":"s1"}})");
    // Eight updates, 100 ms apart, keep coming after the notice, and each starts the quiet time
    // anew. A fallback that counted from the notice alone would end the turn in the middle of
    // them.
    for (int i = 0; i < 8; ++i) {
      p.feed_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_thought_chunk","text":"."}}})");
      last_update = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(tuning.second);
    }
  });
  auto r = p.client().prompt("s1", "hi");
  auto done = std::chrono::steady_clock::now();
  agent.join();
  ASSERT_TRUE(r);
  // The quiet time is measured from the last update and is at least two of the tuned seconds, 200
  // ms here.
  EXPECT_GE(done - last_update, tuning.second * 2);
}

TEST(AcpConnection, LongLinesAreCappedButTheConnectionLives) {
  AcpTuning t = test_tuning();
  // The buffer is far smaller than either line, so both are put together from many reads.
  t.read_buffer_bytes = 4096;
  t.max_line_bytes = 100000;
  PipeAgent p(t);
  LogCapture logs;
  std::thread feeder([&] {
    // The first line, at 250000 bytes, is over the cap of 100000 and is dropped. The second, 90000
    // bytes of text and a short envelope, fits and must still arrive whole, without the carriage
    // return at its end.
    p.feed_line(std::string(250000, 'x'));
    std::string text(90000, 'y');
    p.feed_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":")" + text + "\"}}}}\r");
  });
  auto chunk = wait_event<AcpEvent::MessageChunk>(p.agent.events);
  feeder.join();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->event.get<AcpEvent::MessageChunk>()->text.size(), 90000u);
  EXPECT_TRUE(p.client().alive());
  EXPECT_TRUE(logs.contains("exceeds the 100000 byte limit"));
}

// The reply to a prompt that is too long to keep fails that prompt at once, naming the cap; a
// notification that long is only dropped, and the connection serves the next request.
TEST(AcpConnection, APromptReplyPastTheLineCapFailsThePromptAtOnce) {
  AcpTuning t = test_tuning();
  t.max_line_bytes = 1u << 20;
  const std::string big(2u << 20, 'r');
  // The id inside the params is not the message's own id. A reader that took it for one would
  // treat this long notification as a reply to request 3.
  const Json long_update = {
      {"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s1"}, {"id", 3}, {"text", big}}}};
  FakeAgent fake(Json{
      {"steps",
       Json::array(
           {Json{{"expect", "session/prompt"}, {"save", "p"}}, Json{{"send", long_update}},
            Json{{"send", {{"jsonrpc", "2.0"}, {"result", {{"stopReason", "end_turn"}, {"text", big}}}, {"id", "$p"}}}},
            Json{{"expect", "ping"}, {"reply", {{"pong", true}}}}})}});
  auto agent = start_fake_agent(t);
  EventDrain drain(agent.events);
  AgentEnd end{agent.client};
  const auto start = std::chrono::steady_clock::now();
  auto r = agent.client->prompt("s1", "hi", [](uint64_t) {});
  ASSERT_FALSE(r);
  // The agent's reply is built again here just for its length. The prompt is the first request, so
  // its id is 1, and the added byte is the line feed.
  const Json sent = {{"jsonrpc", "2.0"}, {"result", {{"stopReason", "end_turn"}, {"text", big}}}, {"id", 1}};
  const size_t line_bytes = sent.dump().size() + 1;
  EXPECT_EQ(r.error().message, fmt::format("agent reply of {} bytes exceeds the 1048576 byte line cap", line_bytes));
  // The bound is wide, but it tells a failure at once from a prompt left waiting for a reply that
  // was thrown away.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(agent.client->alive());
  // A further exchange shows that the reader found the start of the next line after both long
  // ones.
  auto pong = agent.client->request("ping", Json::object(), 10);
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, (Json{{"pong", true}}));
}

TEST(AcpConnection, ATwentyMegabyteLineIsOneMessage) {
  PipeAgent p(test_tuning());
  std::string text(20 * 1000 * 1000, 'z');
  std::thread feeder([&] {
    p.feed(
        R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":")" +
        text + "\"}}}}");
    p.close_output();  // a last line without a line feed still counts
  });
  auto chunk = wait_event<AcpEvent::MessageChunk>(p.agent.events, nullptr, std::chrono::seconds(20));
  feeder.join();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->event.get<AcpEvent::MessageChunk>()->text.size(), text.size());
  EXPECT_TRUE(wait_event<AcpEvent::AgentExited>(p.agent.events));
}

TEST(AcpConnection, InvalidUtf8EndsTheConnection) {
  PipeAgent p;
  std::thread waiter([&] {
    auto r = p.client().request("initialize", Json::object(), 45);
    EXPECT_EQ(r.error(), "Agent stream closed (EOF)");
  });
  (void)p.sent_line();
  // The bytes ff and fe occur nowhere in valid UTF-8. Unlike a line that is merely not JSON, which
  // is skipped, such a line ends the connection, and the waiting request fails as it does at the
  // end of the output.
  p.feed("{\"x\":\"\xff\xfe\"}\n");
  waiter.join();
  EXPECT_TRUE(wait_event<AcpEvent::AgentExited>(p.agent.events));
  EXPECT_FALSE(p.client().alive());
}

TEST(AcpConnection, ResponsesByStringIdNullResultAndErrorWins) {
  PipeAgent p;
  std::thread agent([&] {
    (void)p.sent_line();
    // The blank line, the text that is not JSON and the error with a null id are all passed over
    // while request 1 goes on waiting.
    p.feed_line("   ");
    p.feed_line("not json at all");
    p.feed_line(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse"}})");
    // The string "1" matches the numeric id 1, and a null result is a success whose value is null.
    p.feed_line(R"({"jsonrpc":"2.0","id":"1","result":null})");
    (void)p.sent_line();
    // A reply should hold a result or an error. With both present the error counts, so a failure
    // is not lost.
    p.feed_line(R"({"jsonrpc":"2.0","id":2,"result":{"a":1},"error":{"code":1,"message":"both"}})");
  });
  auto a = p.client().request("one", Json::object(), 45);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_null());
  auto b = p.client().request("two", Json::object(), 45);
  agent.join();
  EXPECT_EQ(b.error(), "both (code 1)");
}

// A reply nested past the depth limit is dropped as not JSON; the connection reads on.
TEST(AcpConnection, HostileNestingIsDroppedAndTheNextReplyCounts) {
  PipeAgent p;
  std::thread agent([&] {
    (void)p.sent_line();
    // The dropped line carries the same id as the good one after it. It must not use up the
    // waiter, or the second reply would find nobody.
    const size_t depth = 100000;
    p.feed_line(R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
    p.feed_line(R"({"jsonrpc":"2.0","id":1,"result":"ok"})");
  });
  auto r = p.client().request("one", Json::object(), 45);
  agent.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "ok");
  EXPECT_TRUE(p.client().alive());
}

TEST(AcpConnection, WriteTimeoutMarksTheConnectionDead) {
  PipeAgent p;
  std::vector<std::thread> waiters;
  // Nobody reads the agent's end of the pipe, and one megabyte is more than the pipe holds, so the
  // write gets stuck until its limit is up. The limit runs in tuned seconds, while the message
  // names the nominal eight.
  auto w = p.client().write_line(Json{{"big", std::string(1 << 20, 'b')}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "stdin write timeout after 8s (agent may be wedged)");
  EXPECT_FALSE(p.client().alive());
  EXPECT_TRUE(wait_event<AcpEvent::AgentExited>(p.agent.events));
  // After the missed limit nothing more is written: a line cut off in the middle would spoil any
  // that came after it. Later writes and requests fail at once.
  EXPECT_EQ(p.client().write_line(Json::object()).error(), "stdin closed");
  EXPECT_EQ(p.client().request("x", Json::object(), 45).error(), "agent stdout closed before x; process dead");
  // Called twice on purpose: a second kill must do no harm.
  p.client().kill_agent_process();
  p.client().kill_agent_process();
}

TEST(AcpConnection, StderrTailKeepsFortyLinesAndCutsToEightHundredBytes) {
  PipeAgent p(test_tuning(), true);
  std::string lines;
  // Each line has trailing spaces and an empty line after it. The spaces are trimmed and the empty
  // lines do not count, so of 50 lines the last 40 are kept, from line10 on.
  for (int i = 0; i < 50; ++i) lines += fmt::format("line{}  \n\n", i);
  p.feed_stderr(lines);
  for (int i = 0; i < 200 && p.client().stderr_tail().size() < 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The count reaches 40 while the last ten lines may still be on their way and stays there, so it
  // cannot show that they have arrived. This pause lets them push out the oldest ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto tail = p.client().stderr_tail();
  ASSERT_EQ(tail.size(), 40u);
  EXPECT_EQ(tail.front(), "line10");
  EXPECT_EQ(p.client().with_stderr_tail("m").rfind("m; stderr: line10 | line11", 0), 0u);

  PipeAgent q(test_tuning(), true);
  q.feed_stderr(std::string(900, 'a') + "\n");
  for (int i = 0; i < 200 && q.client().stderr_tail().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 900 bytes are cut to 800, with an ellipsis in front to mark the cut.
  EXPECT_EQ(q.client().with_stderr_tail("m"), "m; stderr: …" + std::string(800, 'a'));
  // Without any stderr lines the message is returned as it is, with no empty suffix.
  PipeAgent none;
  EXPECT_EQ(none.client().with_stderr_tail("m"), "m");
}

TEST(AcpConnection, FailPendingPromptsLeavesOtherRequests) {
  PipeAgent p;
  std::thread prompt([&] { EXPECT_EQ(p.client().prompt("s", "x").error().message, "stalled"); });
  // The two threads race for their ids, so either request may have id 1. That is why both ids are
  // answered further down.
  std::thread init([&] { EXPECT_TRUE(p.client().request("initialize", Json::object(), 45)); });
  (void)p.sent_line();
  (void)p.sent_line();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p.client().pending_count() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (p.client().pending_count() < 2) {
    // A write that missed its limit fails every request; the threads are let go before the test ends.
    ADD_FAILURE() << "the prompt and the initialize request were not both pending within 10 s (a missed write limit?)";
    // Both threads would otherwise stay blocked in their requests, and a thread object destroyed
    // before it is joined ends the whole program.
    p.client().fail_all_pending("gave up");
    prompt.join();
    init.join();
    return;
  }
  p.client().fail_pending_prompts("stalled");
  prompt.join();
  EXPECT_EQ(p.client().pending_count(), 1u);
  // One of these two replies belongs to the prompt that has already failed and finds no waiter;
  // the other lets the initialize request finish.
  p.feed_line(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  p.feed_line(R"({"jsonrpc":"2.0","id":2,"result":{}})");
  init.join();
}

TEST(AcpConnection, SessionOpeningFallsBackAndReportsReady) {
  PipeAgent p;
  TempDir cwd;
  std::thread agent([&] {
    // The id given below as "  src " arrives trimmed.
    Json fork = Json::parse(p.sent_line());
    EXPECT_EQ(fork["method"], "session/fork");
    EXPECT_EQ(fork["params"]["sessionId"], "src");
    // The agent answers with the source's own id, so nothing was forked. The client must not
    // accept that as a new session and goes on to the extension method, which names its parameter
    // sourceSessionId.
    p.feed_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"sessionId":"src"}}}})", fork["id"].get<int>()));
    Json ext = Json::parse(p.sent_line());
    EXPECT_EQ(ext["method"], "_z.od/session/fork");
    EXPECT_EQ(ext["params"]["sourceSessionId"], "src");
    // The second form of the answer uses newSessionId and newModelId. The id is trimmed before it
    // is kept, and the model goes out with the SessionReady event.
    p.feed_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"newSessionId":" n2 ","newModelId":"m9"}}}})", ext["id"].get<int>()));
  });
  auto opened = p.client().open_session(std::string("  src "), cwd.path().string(), true);
  agent.join();
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->agent_session_id, "n2");
  EXPECT_TRUE(opened->resumed);
  EXPECT_EQ(p.client().agent_session_id(), "n2");
  auto ready = wait_event<AcpEvent::SessionReady>(p.agent.events);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->event.get<AcpEvent::SessionReady>()->model_id, "m9");

  std::thread agent2([&] {
    Json n = Json::parse(p.sent_line());
    EXPECT_EQ(n["method"], "session/new");
    // The reply has an id but no sessionId. The error lists the keys that did come, which shows
    // what the agent sent instead.
    p.feed_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"id":1}}}})", n["id"].get<int>()));
  });
  // A source id of blanks counts as none, so session/new is sent even though a fork was asked for.
  auto bad = p.client().open_session(std::string("   "), cwd.path().string(), true);
  agent2.join();
  EXPECT_EQ(bad.error().message, "session/new missing sessionId; keys=Some([\"id\"])");
  // The folder is checked before anything is sent: no agent thread runs here to answer a request.
  EXPECT_EQ(p.client().open_session(std::nullopt, "/definitely/not/here", false).error().message,
            "project cwd is not a directory: /definitely/not/here");
}

TEST(AcpConnection, ModelModeRewindAndCancel) {
  PipeAgent p;
  // This check and the next fail before anything reaches the agent, whose first line below is
  // already the set_mode request.
  EXPECT_EQ(p.client().cancel().error(), "no session");
  EXPECT_EQ(p.client().set_model("s", "   ").error(), "model id empty");
  std::thread agent([&] {
    // The mode goes out trimmed and in lower case first. When the agent refuses "plan" the client
    // tries once more with "Plan", and the caller gets back the spelling that was accepted.
    for (int i = 0; i < 2; ++i) {
      Json m = Json::parse(p.sent_line());
      EXPECT_EQ(m["method"], "session/set_mode");
      EXPECT_EQ(m["params"]["modeId"], i == 0 ? "plan" : "Plan");
      if (i == 0) p.feed_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":1,"message":"no"}}}})", m["id"].get<int>()));
      else p.feed_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", m["id"].get<int>()));
    }
    Json rw = Json::parse(p.sent_line());
    // The flag is sent under both spellings, so an agent that knows just one of them still finds
    // it.
    EXPECT_EQ(rw["params"],
              json_of(R"({"restoreFiles":false,"restore_files":false,"sessionId":"s","targetPromptIndex":2})"));
    p.feed_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"ok":1}}}})", rw["id"].get<int>()));
  });
  EXPECT_EQ(p.client().set_mode("s", "  PLAN ").value(), "Plan");
  EXPECT_EQ(p.client().rewind_execute("s", 2, false).value(), json_of(R"({"ok":1})"));
  agent.join();
  // The cancel is a notification without an id, so the call returns with no reply from the agent.
  ASSERT_TRUE(p.client().send_session_cancel("s"));
  EXPECT_EQ(p.sent_line(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
}

// Builds one session/update line without its line feed. An empty message leaves messageId out
// instead of sending an empty one.
std::string chunk_line(std::string_view session, std::string_view kind, std::string_view message, std::string_view text) {
  Json update{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
  if (!message.empty()) update["messageId"] = message;
  return Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", session}, {"update", update}}}}
             .dump();
}

// Gives an event a short form that is easy to compare: session, message, a for answer or t for
// thought, then the text, as in s1/m1/a:ab. A dash stands for an id that is absent.
std::string chunk_summary(const AcpEventItem& it) {
  const auto* c = it.event.get<AcpEvent::MessageChunk>();
  if (!c) return it.event.is<AcpEvent::ToolCall>() ? "tool" : "other";
  return fmt::format("{}/{}/{}:{}", it.session_id.value_or("-"), c->message_id.value_or("-"), c->thought ? "t" : "a",
                     c->text);
}

// Chunks still queued take in the ones that continue them: same session, message and kind, up to a few
// kilobytes. Anything else between them, and a reply's place in the stream, keeps them apart.
TEST(AcpConnection, QueuedChunksJoinOnlyTheChunksThatContinueThem) {
  PipeAgent p;
  std::string lines;
  auto add = [&](std::string_view s, std::string_view kind, std::string_view m, std::string_view t) {
    lines += chunk_line(s, kind, m, t) + "\n";
  };
  // The first pairs join into ab and t1t2. The chunks c and d stay apart, since the message and
  // then the session change. The empty chunk is neither joined nor added to, so e starts a new
  // one, and the tool call parts e from fg.
  add("s1", "agent_message_chunk", "m1", "a");
  add("s1", "agent_message_chunk", "m1", "b");
  add("s1", "agent_thought_chunk", "m1", "t1");
  add("s1", "agent_thought_chunk", "m1", "t2");
  add("s1", "agent_message_chunk", "m2", "c");
  add("s2", "agent_message_chunk", "m2", "d");
  add("s2", "agent_message_chunk", "m2", "");
  add("s2", "agent_message_chunk", "m2", "e");
  lines += R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s2","update":{"sessionUpdate":"tool_call","toolCallId":"t1"}}})"
           "\n";
  add("s2", "agent_message_chunk", "m2", "f");
  add("s2", "agent_message_chunk", "m2", "g");
  const std::string hundred(100, 'x');
  // 100 pieces of 100 bytes make 10000 in all. A chunk takes 41 of them before the next one
  // begins, so the sizes below are 4100, 4100 and the remaining 1800.
  for (int i = 0; i < 100; ++i) add("s3", "agent_message_chunk", "", hundred);
  // Nothing is taken until the reader has queued every line (it is no longer alive once it has read
  // to the end), so what is joined does not depend on how fast this thread gets to the queue.
  p.feed(lines);
  p.close_output();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p.client().alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(p.client().alive());
  std::vector<AcpEventItem> got;
  // Also collects the events ahead of the exit, in their order, which is what the two checks below
  // work on.
  ASSERT_TRUE(wait_event<AcpEvent::AgentExited>(p.agent.events, &got));
  std::vector<std::string> seen;
  for (const auto& it : got) {
    if (it.session_id != "s3") seen.push_back(chunk_summary(it));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"s1/m1/a:ab", "s1/m1/t:t1t2", "s1/m2/a:c", "s2/m2/a:d", "s2/m2/a:",
                                            "s2/m2/a:e", "tool", "s2/m2/a:fg"}));
  std::vector<size_t> sizes;
  for (const auto& it : got) {
    if (it.session_id == "s3") sizes.push_back(it.event.get<AcpEvent::MessageChunk>()->text.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4100, 4100, 1800}));
}

// A chunk that comes after the prompt's reply stays after the turn's end, however far behind the
// session is: it is never joined into the turn's chunks.
TEST(AcpConnection, AChunkAfterThePromptReplyIsNotJoinedIntoTheTurn) {
  PipeAgent p;
  EventDrain drain(p.agent.events, std::chrono::milliseconds(20));
  std::thread agent([&] {
    const auto id = Json::parse(p.sent_line())["id"].get<uint64_t>();
    // All four lines go out in one write, so the late chunk can be queued while the turn's chunks
    // are still waiting. It has their session, message and kind, and only the reply between them
    // keeps it apart.
    p.feed(chunk_line("s1", "agent_message_chunk", "m1", "one") + "\n" +
           chunk_line("s1", "agent_message_chunk", "m1", "two") + "\n" +
           fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"stopReason":"end_turn"}}}})", id) + "\n" +
           chunk_line("s1", "agent_message_chunk", "m1", "late") + "\n");
  });
  ASSERT_TRUE(p.client().prompt("s1", "hi"));
  agent.join();
  // The reply was released after the turn's events were applied; the late chunk was read with them.
  while (drain.taken() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // How far the first two chunks were joined depends on timing. That makes four events if they
  // became one and five if not, so the wait for four is followed by a short pause for a fifth.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> seen;
  std::string turn;
  for (const auto& it : drain.finish()) {
    seen.push_back(it.event.is<AcpEvent::PromptComplete>() ? "complete" : chunk_summary(it));
    // The turn's text lies in the first one or two events. The size check keeps the late chunk,
    // fourth at the earliest, out of it, and the 8 skips the prefix "s1/m1/a:".
    if (seen.back().starts_with("s1/m1/a:") && seen.size() <= 2) turn += seen.back().substr(8);
  }
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(turn, "onetwo");
  // Seen from the end the order is the same either way: the closing empty chunk, the completion,
  // then the late chunk on its own.
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
            (std::vector<std::string>{"s1/-/a:", "complete", "s1/m1/a:late"}));
}

// An agent that streams faster than the session applies is held back by the pipe rather than by memory;
// yet a session that takes no events (it may be waiting for this very reply) still gets the reply from
// behind the stream, and afterwards every event, in order.
TEST(AcpConnection, ABacklogOfEventsNeverHoldsBackAReplyNorLosesEvents) {
  AcpTuning tuning = test_tuning();
  // With joining off each line stays an event of its own, so the events can be counted and checked
  // one by one.
  tuning.join_queued_chunks = false;
  PipeAgent p(tuning);
  constexpr size_t kLines = 30000;
  // The writer needs its own thread: when the reader is held back the pipe fills up and this feed
  // blocks.
  std::thread agent([&] {
    (void)p.sent_line();
    std::string lines;
    for (size_t i = 0; i < kLines; ++i) {
      lines += R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":")" +
               std::to_string(i) + "\"}}}}\n";
    }
    p.feed(lines);
    p.feed_line(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  });
  // No event is taken while this waits. If the reader held out for room without end, it would not
  // get to the reply behind the 30000 lines and the request would time out.
  auto reply = p.client().request("wait", Json::object(), 200);
  agent.join();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["ok"], true);
  p.close_output();
  std::vector<AcpEventItem> got;
  ASSERT_TRUE(wait_event<AcpEvent::AgentExited>(p.agent.events, &got, std::chrono::seconds(20)));
  ASSERT_EQ(got.size(), kLines);
  for (size_t i = 0; i < kLines; ++i) {
    const auto* c = got[i].event.get<AcpEvent::MessageChunk>();
    ASSERT_TRUE(c && c->text == std::to_string(i)) << i;
  }
}

// The reader holds the connection's insides: once its caller has dropped the client, what the agent
// still writes is read and handed on, and the channel closes only after the agent's output has ended.
TEST(AcpConnection, TheReaderKeepsTheConnectionAfterItsCallerDropsIt) {
  PipeAgent p;
  // The weak pointer shows that the client object is really gone after the reset, and not kept
  // alive by the reader as well.
  std::weak_ptr<AcpClient> dropped = p.agent.client;
  p.agent.client.reset();
  EXPECT_TRUE(dropped.expired());
  p.feed_line(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"late"}}}})");
  auto chunk = wait_event<AcpEvent::MessageChunk>(p.agent.events);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->event.get<AcpEvent::MessageChunk>()->text, "late");
  EXPECT_FALSE(p.agent.events.closed());
  p.close_output();
  EXPECT_TRUE(wait_event<AcpEvent::AgentExited>(p.agent.events));
  // The exit event comes before the channel closes. Receiving up to 250 times for 20 ms gives the
  // reader about five seconds to finish.
  for (int i = 0; i < 250 && !p.agent.events.closed(); ++i) p.agent.events.recv_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(p.agent.events.closed()) << "the insides go with the reader";
}

// A flood of joined chunks is held back by the bytes of text queued, not only by the count of items:
// while the receiver takes slowly, the reader waits at the text limit; what it queued meanwhile arrives
// whole and in order, and the count of queued text returns to nothing.
TEST(AcpConnection, TheReaderWaitsAtTheQueuedTextLimit) {
  using Queue = AcpEventReceiver::Queue;
  auto q = std::make_shared<Queue>();
  AcpEventReceiver rx(q);
  constexpr size_t kPiece = 1000;
  // Three times the limit, so the reader cannot queue everything before it has to wait.
  const size_t pieces = 3 * Queue::kLimitTextBytes / kPiece;
  std::string sent;
  std::atomic<bool> pushed_all{false};
  std::thread reader([&] {
    std::vector<AcpEventItem> one;
    for (size_t i = 0; i < pieces; ++i) {
      // The letters change from piece to piece, so a lost piece or two swapped ones would show in
      // the final comparison.
      std::string text(kPiece, static_cast<char>('a' + i % 26));
      sent += text;
      // Every piece has the same session and message, so they can join. That keeps the number of
      // items low and leaves the bytes of text as the limit that is reached.
      one.push_back(AcpEventItem{"s1", AcpEvent{AcpEvent::MessageChunk{std::move(text), "m1"}}});
      // The push has to leave the vector empty, since the loop fills it again. Items left behind
      // would be sent twice, and the texts at the end would differ.
      q->push_reader_batch(one);
    }
    pushed_all = true;
  });
  std::string got;
  auto take = [&](const AcpEventItem& it) {
    const auto* c = it.event.get<AcpEvent::MessageChunk>();
    ASSERT_TRUE(c);
    got += c->text;
  };
  // Waits until the reader waits for room (or has queued everything, which a receiver that took
  // nothing for the stall time lets it do).
  bool stalled_seen = false;
  auto reader_waits = [&] {
    for (int i = 0; i < 5000; ++i) {
      {
        // The queue's fields are read under its mutex, since the reader thread changes them at the
        // same time.
        std::lock_guard<std::mutex> g(q->mu);
        // Kept once seen: the stall may be over by the time of the last check, and then it is the
        // reason why no round could measure anything.
        stalled_seen = stalled_seen || q->receiver_stalled;
        if (q->sender_waiting) return true;
        if (pushed_all) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  size_t checked = 0;
  for (int i = 0; i < 5; ++i) {
    if (reader_waits()) {
      std::lock_guard<std::mutex> g(q->mu);
      EXPECT_GE(q->queued_text, Queue::kLimitTextBytes / 2);
      // The text may pass the limit by up to one joined chunk, so the upper bound allows for that
      // much more.
      EXPECT_LE(q->queued_text, Queue::kLimitTextBytes + Queue::kJoinedChunkBytes);
      // The item count is still below its own limit, which shows that the wait comes from the
      // amount of text.
      EXPECT_LT(q->queued(), Queue::kLimit);
      ++checked;
    }
    // Taking one item in each round makes some room, so the next round looks at the reader again
    // after it may have gone on.
    auto it = rx.recv();
    ASSERT_TRUE(it);
    take(*it);
  }
  // Only a machine too busy to take an item within the stall time skips every check.
  EXPECT_TRUE(checked > 0 || stalled_seen);
  std::vector<AcpEventItem> batch;
  while (got.size() < pieces * kPiece) {
    batch.clear();
    rx.recv_batch(batch, std::chrono::milliseconds(1000));
    // An empty batch means a whole second without text although some is still missing. Failing
    // here keeps the loop from running on without end.
    ASSERT_FALSE(batch.empty());
    for (const auto& it : batch) take(it);
  }
  // The join comes after everything has been taken, because until then the reader may still be
  // waiting for room.
  reader.join();
  EXPECT_EQ(got, sent);
  std::lock_guard<std::mutex> g(q->mu);
  // The count goes up with each push and down with each take. A remainder would slowly use up the
  // limit in a long session.
  EXPECT_EQ(q->queued_text, 0u);
}

// A close from the receiving end (a stop of the consumer) ends a wait for the next batch; what was
// queued before it is still taken.
TEST(AcpConnection, ReceiverCloseEndsAWaitingBatch) {
  auto q = std::make_shared<AcpEventReceiver::Queue>();
  AcpEventReceiver rx(q);
  std::vector<AcpEventItem> queued{AcpEventItem{"s1", AcpEvent{AcpEvent::MessageChunk{"kept", "m1"}}}};
  q->push_reader_batch(queued);
  std::vector<AcpEventItem> got;
  // A wait of zero takes what is already there. It also empties the queue, so the next call really
  // has to wait.
  ASSERT_EQ(rx.recv_batch(got, std::chrono::milliseconds(0)), 1u);
  auto waited = std::async(std::launch::async, [&] {
    std::vector<AcpEventItem> none;
    return rx.recv_batch(none, std::chrono::hours(1));
  });
  // The close may come before or after the other thread has begun its wait. The outcome must be
  // the same: an empty batch soon, not after an hour.
  rx.close();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waited.get(), 0u);
  EXPECT_TRUE(rx.closed());
}

// Applied items given back wait for the reader, which frees them as it queues its next batch (its
// allocator takes back what it gave out). One batch waits at most: a second one, one that holds much
// memory, or one given back once the reader is gone is freed at once rather than kept.
TEST(AcpConnection, AppliedItemsGivenBackWaitForTheReaderOnlyWhileFewAndSmall) {
  using Queue = AcpEventReceiver::Queue;
  auto q = std::make_shared<Queue>();
  AcpEventReceiver rx(q);
  auto chunk = [](std::string text, std::string message_id) {
    return AcpEventItem{"s1", AcpEvent{AcpEvent::MessageChunk{std::move(text), std::move(message_id)}}};
  };
  // Counts the items given back that the reader has not freed yet.
  auto waiting = [&] {
    std::lock_guard<std::mutex> g(q->mu);
    return q->spent.size();
  };
  std::vector<AcpEventItem> applied;
  applied.push_back(chunk("one", "m1"));
  applied.push_back(chunk("two", "m1"));
  // The caller's vector comes back empty whether the items are kept or freed, so the same one can
  // be filled again.
  rx.give_back(applied);
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(waiting(), 2u);
  applied.push_back(chunk("three", "m1"));
  rx.give_back(applied);
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(waiting(), 2u) << "a second batch waits beside the first";

  std::vector<AcpEventItem> next;
  // The two items have different messages, so they are not joined and both arrive below.
  next.push_back(chunk("a", "m2"));
  next.push_back(chunk("b", "m3"));
  q->push_reader_batch(next);
  // The push has freed the two waiting items, which leaves the place open for another batch.
  EXPECT_EQ(waiting(), 0u);
  std::vector<AcpEventItem> got;
  ASSERT_EQ(rx.recv_batch(got, std::chrono::milliseconds(0)), 2u);
  EXPECT_EQ(got[0].event.get<AcpEvent::MessageChunk>()->text, "a");
  EXPECT_EQ(got[1].event.get<AcpEvent::MessageChunk>()->text, "b");

  got.clear();
  // The text alone is as large as the limit for what may wait, so one item is enough to be
  // refused.
  got.push_back(chunk(std::string(Queue::kSpentBytes, 'x'), "m4"));
  rx.give_back(got);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(waiting(), 0u) << "a batch holding much memory is freed at once";

  // After the close no further push will come to free what waits, so the last batch, small as it
  // is, must not be kept.
  q->close();
  got.push_back(chunk("late", "m5"));
  rx.give_back(got);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(waiting(), 0u) << "no reader is left to free it";
}

}  // namespace
}  // namespace morvet
