// Session updates, usage, compaction, goals, hooks, permission requests and ask-user questions into events.
#include <gtest/gtest.h>

#include "acp/translate.hpp"

namespace morvet {
namespace {

// Feeds JSON literals to the translate functions and compares the events or structs they return.
// translate_session_update takes a whole params object and chooses the events itself, while the
// parse functions are also called directly with the inner update, some of them with its kind
// beside it. The tests share no state; tables of rows hold the rules, and single checks after them
// cover the fields a row has no column for. Many inputs are wrongly typed on purpose, because the
// parsers must answer those with a default or no value instead of failing.
Json J(const char* s) { return Json::parse(s); }

// Returns the events by value, so a pointer from get<>() is good only while the vector lives:
// callers keep the vector in a local or finish within one expression.
std::vector<AcpEvent> events_of(const char* params) { return translate_session_update(J(params)).events; }

TEST(SessionUpdate, MessageAndThoughtChunks) {
  // A message chunk without content still gives one event, with empty text, and its update.text is
  // not used. A thought chunk does use update.text and gives no event when there is none. The last
  // row has no update wrapper, so the params object itself is read as the update.
  struct Case {
    const char* params;
    size_t count;
    std::string text;
    bool thought;
  } cases[] = {
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"hi"},"messageId":"m"}})", 1, "hi", false},
      {R"({"update":{"sessionUpdate":"agent_message_chunk","text":"ignored"}})", 1, "", false},
      {R"({"update":{"sessionUpdate":"agent_thought_chunk"}})", 0, "", true},
      {R"({"update":{"sessionUpdate":"agent_thought_chunk","text":"t"}})", 1, "t", true},
      {R"({"sessionUpdate":"thought","content":{"text":"direct"}})", 1, "direct", true},
  };
  for (const auto& c : cases) {
    auto evs = events_of(c.params);
    ASSERT_EQ(evs.size(), c.count) << c.params;
    if (c.count == 0) continue;
    auto* m = evs[0].get<AcpEvent::MessageChunk>();
    ASSERT_TRUE(m) << c.params;
    EXPECT_EQ(m->text, c.text);
    EXPECT_EQ(m->thought, c.thought);
    EXPECT_FALSE(m->end_of_message);
  }
  // The first row again, for the session id and message id that events_of and the table leave out.
  auto r = translate_session_update(J(cases[0].params));
  EXPECT_EQ(r.session_id, "s");
  EXPECT_EQ(r.events[0].get<AcpEvent::MessageChunk>()->message_id, "m");
}

TEST(SessionUpdate, ToolCallsTasksPlansRetries) {
  // The numeric title becomes an empty string, not "7", while the event still keeps the update's
  // own JSON.
  auto tc = events_of(R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","title":7,"status":"done"}})");
  ASSERT_EQ(tc.size(), 1u);
  auto* t = tc[0].get<AcpEvent::ToolCall>();
  EXPECT_EQ(t->tool_call_id, "t1");
  EXPECT_EQ(t->title, "");
  EXPECT_EQ(t->status, "done");
  EXPECT_EQ(t->update.json()["sessionUpdate"], "tool_call_update");

  // Both ids are present and the one in task_snapshot wins: "A", not "B". An empty id gives no
  // event at all.
  auto done = events_of(R"({"update":{"sessionUpdate":"task_completed","task_snapshot":{"task_id":"A"},"tool_call_id":"B"}})");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].get<AcpEvent::TaskReleased>()->id, "A");
  EXPECT_TRUE(events_of(R"({"update":{"sessionUpdate":"task_backgrounded","task_id":""}})").empty());

  // Missing entries become an empty array, but an explicit null is kept as null, so a consumer of
  // Plan must accept both.
  auto plan = events_of(R"({"update":{"sessionUpdate":"plan"}})");
  EXPECT_EQ(plan[0].get<AcpEvent::Plan>()->entries, Json::array());
  EXPECT_FALSE(plan[0].get<AcpEvent::Plan>()->rpc_id);
  EXPECT_TRUE(events_of(R"({"update":{"sessionUpdate":"plan","entries":null}})")[0].get<AcpEvent::Plan>()->entries.json().is_null());

  // The type is not a string, so the status falls back to "retrying" and the "x" in status is not
  // used. Missing counters read as attempt 0 of 15.
  auto retry = events_of(R"({"update":{"sessionUpdate":"retry_state","type":5,"status":"x"}})");
  auto* rs = retry[0].get<AcpEvent::RetryState>();
  EXPECT_EQ(rs->attempt, 0u);
  EXPECT_EQ(rs->max_retries, 15u);
  EXPECT_EQ(rs->status, "retrying");
  EXPECT_EQ(rs->reason, "");
}

TEST(SessionUpdate, GenericPathAndContextSizeFallback) {
  // An unknown kind is still recognised as a compaction by its token fields, and the total in
  // _meta adds no usage event beside it.
  auto comp = events_of(R"({"update":{"sessionUpdate":"mystery","tokensBefore":1000,"tokensAfter":200},"_meta":{"totalTokens":9}})");
  ASSERT_EQ(comp.size(), 1u);
  EXPECT_TRUE(comp[0].is<AcpEvent::Compaction>());

  // The _meta total gives its own event only when it differs from the one in the update: 5000
  // against 5000 stays one event, 4000 against 5000 adds a second one with source "context_size".
  auto same = events_of(R"({"update":{"sessionUpdate":"usage","totalTokens":5000},"_meta":{"totalTokens":5000}})");
  EXPECT_EQ(same.size(), 1u);
  auto other = events_of(R"({"update":{"sessionUpdate":"usage","totalTokens":5000},"_meta":{"totalTokens":4000}})");
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[1].get<AcpEvent::Usage>()->source, "context_size");
  EXPECT_EQ(other[1].get<AcpEvent::Usage>()->total_tokens, 4000u);

  // A zero, negative or string total gives no event, and neither does the echo of the user's own
  // message.
  for (const char* p : {R"({"update":"text","_meta":{"totalTokens":0}})", R"({"update":"text","_meta":{"totalTokens":-5}})",
                        R"({"update":"text","_meta":{"totalTokens":"9"}})",
                        R"({"update":{"sessionUpdate":"user_message_chunk","content":{"text":"me"}}})"}) {
    EXPECT_TRUE(events_of(p).empty()) << p;
  }
  // The snake_case spelling counts too, and 12.7 is cut to 12, not rounded to 13.
  auto str_update = events_of(R"({"update":"text","_meta":{"total_tokens":12.7}})");
  ASSERT_EQ(str_update.size(), 1u);
  EXPECT_EQ(str_update[0].get<AcpEvent::Usage>()->total_tokens, 12u);
}

TEST(UsageUpdate, CountsAndSources) {
  // A missing total is the sum of the parts, 100 + 20 = 120, but a given total wins: 12 stands
  // although 7 + 3 is 10. Out-of-range numbers are clamped and fractions cut: 12.9 gives 12, -4
  // gives 0 and 1e30 gives UINT64_MAX. A string does not count as a number, so "100" is passed
  // over and the 90 under the other spelling is taken.
  struct Case {
    const char* kind;
    const char* update;
    bool event;
    std::optional<uint64_t> total, input, output;
    std::string source;
  } cases[] = {
      {"usage", R"({"usage":{"inputTokens":100,"outputTokens":20}})", true, 120, 100, 20, "usage"},
      {"usage", R"({"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":12}})", true, 12, 7, 3, "usage"},
      {"usage", R"({"inputTokens":"100","input_tokens":90})", true, std::nullopt, 90, std::nullopt, "usage"},
      {"usage", R"({"tokens":{"total":300}})", true, 300, std::nullopt, std::nullopt, "usage"},
      {"usage", R"({"usage":5,"totalTokens":12.9})", true, 12, std::nullopt, std::nullopt, "usage"},
      {"usage", R"({"totalTokens":-4})", true, 0, std::nullopt, std::nullopt, "usage"},
      {"usage", R"({"totalTokens":1e30})", true, UINT64_MAX, std::nullopt, std::nullopt, "usage"},
      {"usage", R"({"context_window":100,"percentage":3})", false, {}, {}, {}, ""},
      {"compaction", R"({"tokensBefore":90000,"tokensAfter":12000})", false, {}, {}, {}, ""},
      {"auto_compact_started", R"({"tokens_used":150000})", true, 150000, {}, {}, "auto_compact_started"},
      {"x_auto_compact_started", R"({"tokens_used":1})", true, 1, {}, {}, "auto_compact_started"},
      {"", R"({"tokensUsed":10})", true, 10, {}, {}, "tokens_used"},
      {"", R"({"totalTokens":10})", true, 10, {}, {}, ""},
  };
  // The source depends on the kind first: a prefix before auto_compact_started is dropped. With an
  // empty kind, tokensUsed gives "tokens_used" and totalTokens gives an empty source.
  for (const auto& c : cases) {
    auto u = parse_usage_update(c.kind, J(c.update));
    ASSERT_EQ(u.has_value(), c.event) << c.update;
    if (!u) continue;
    EXPECT_EQ(u->total_tokens, c.total) << c.update;
    EXPECT_EQ(u->input_tokens, c.input) << c.update;
    EXPECT_EQ(u->output_tokens, c.output) << c.update;
    EXPECT_EQ(u->source, c.source) << c.update;
  }
  // A percentage and a context window alone gave no event in the table; system_tokens is what
  // makes this one count.
  auto sys = parse_usage_update("usage", J(R"({"percentage":42.7,"system_tokens":5,"contextWindow":9})"));
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->percentage, 42u);
  EXPECT_EQ(sys->system_tokens, 5u);
  // The window lies beside the nested usage object, so the outer update is searched as well.
  auto nested = parse_usage_update("usage", J(R"({"usage":{"system":1},"contextWindow":77})"));
  EXPECT_EQ(nested->context_window, 77u);
}

TEST(CompactionUpdate, TriggersAndFields) {
  // A missing trigger reads as "auto", and an unfamiliar one is kept as it came. The kind can
  // overrule the field: auto_compact_completed stays "auto" in spite of "user-request", and
  // manual_thing gives "manual" with no trigger at all.
  struct Case {
    const char* kind;
    const char* update;
    bool event;
    std::string trigger;
  } cases[] = {
      {"compaction", R"({"tokensBefore":90000,"tokensAfter":12000})", true, "auto"},
      {"compaction", R"({"trigger":"MANUAL"})", true, "manual"},
      {"compaction", R"({"trigger":"user-request"})", true, "user-request"},
      {"auto_compact_completed", R"({"trigger":"user-request"})", true, "auto"},
      {"manual_thing", R"({"tokens_before":1})", true, "manual"},
      {"mystery", R"({"note":"n"})", false, ""},
  };
  for (const auto& c : cases) {
    auto e = parse_compaction_update(c.kind, J(c.update));
    ASSERT_EQ(e.has_value(), c.event) << c.update;
    if (e) {
      EXPECT_EQ(e->trigger, c.trigger) << c.update;
    }
  }
  // Stricter than the usage counts: a fraction is no value here and is not cut to 1000.
  EXPECT_FALSE(parse_compaction_update("compaction", J(R"({"tokens_before":1000.5})"))->tokens_before);
  // The first spelling present decides even when its type is wrong, so the 10 under tokensBefore
  // is not used.
  EXPECT_FALSE(parse_compaction_update("compaction", J(R"({"tokens_before":"x","tokensBefore":10})"))->tokens_before);
  std::string summary;
  // 600 characters of two bytes make 1200 bytes. The preview is cut by characters, not bytes, so
  // it cannot end inside one.
  for (int i = 0; i < 600; ++i) summary += "é";
  auto s = parse_compaction_update("compaction", Json{{"summary", summary}});
  EXPECT_EQ(s->summary_preview->size(), 1000u);  // 500 two-byte characters
}

TEST(GoalAndHookUpdates, Rules) {
  // A goal field counts by being present, even as null. Without one the kind must be a known goal
  // kind: goal_updated passes, goal_x does not.
  EXPECT_TRUE(parse_goal_update(J(R"({"sessionUpdate":"goal_x","objective":null})")));
  EXPECT_FALSE(parse_goal_update(J(R"({"sessionUpdate":"goal_x"})")));
  EXPECT_TRUE(parse_goal_update(J(R"({"sessionUpdate":"goal_updated"})")));
  // The numeric goalId hides the usable goal_id. 4294967298 is 2^32 + 2 and wraps to 2 in 32 bits.
  // 3.0 is not an integer and "true" is not a boolean, so both give no value.
  auto g = parse_goal_update(J(R"({"goalId":7,"goal_id":"g","completedDeliverables":4294967298,"totalDeliverables":3.0,"verifyingCompletion":"true"})"));
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->goal_id);
  EXPECT_EQ(g->completed_deliverables, 2u);
  EXPECT_FALSE(g->total_deliverables);
  EXPECT_FALSE(g->verifying_completion);
  EXPECT_EQ(events_of(R"({"update":{"sessionUpdate":"goalprogress_update","role":"r"}})").size(), 1u);

  // An explicit ok beats the status. Otherwise a failure word in any case, even inside a sentence
  // or as an object's key, gives false, and one failed run outweighs the good ones. A cancelled
  // hook or an empty list of runs leaves the result open, which differs from false.
  struct Case {
    const char* update;
    std::optional<bool> ok;
  } cases[] = {
      {R"({"ok":false,"status":"success"})", false},
      {R"({"status":"TIMED_out"})", false},
      {R"({"status":"cancelled"})", std::nullopt},
      {R"({"runs":[{"status":"ok"},{"status":"Request DENIED by policy"}]})", false},
      {R"({"runs":[{"ok":true}]})", true},
      {R"({"runs":[]})", std::nullopt},
      {R"({"status":"","hooks":[{"status":{"Failed":1}}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hook_update("hook_execution", J(c.update)).ok, c.ok) << c.update;
  auto empty = parse_hook_update("hookAnnotation", J("{}"));
  EXPECT_EQ(empty.kind, "hookAnnotation");
  EXPECT_EQ(empty.event_name, "");
  EXPECT_EQ(parse_hook_update("hook_execution", Json{{"detail", std::string(2000, 'x')}}).detail.size(), 500u);
}

TEST(PermissionRequest, ToolNameAndOptions) {
  // The name under "z.od" beats the plain one. If it is only the generic "tool", the title is
  // used, trimmed for the name but kept with its blanks as the title. A title of several words is
  // no tool name, so the kind stands in, and "tool" is the last resort.
  struct Case {
    const char* params;
    std::string tool_name, title;
  } cases[] = {
      {R"({"options":[1]})", "tool", "Tool permission"},
      {R"({"toolCall":{"_meta":{"z.od":{"tool":{"name":"ns"}},"tool":{"name":"plain"}}}})", "ns", "Tool permission"},
      {R"({"toolCall":{"_meta":{"z.od":{"tool":{"name":"tool"}},"tool":{"name":"plain"}},"title":" run_shell "}})", "run_shell", " run_shell "},
      {R"({"toolCall":{"title":"Run the shell","kind":"execute"}})", "execute", "Run the shell"},
      {R"({"toolCall":{"title":5}})", "tool", "Tool permission"},
  };
  for (const auto& c : cases) {
    auto p = parse_permission_request(9, J(c.params));
    EXPECT_EQ(p.tool_name, c.tool_name) << c.params;
    EXPECT_EQ(p.title, c.title) << c.params;
    EXPECT_EQ(p.rpc_id, 9u);
  }
  // Options are passed on as they are, even as an object, and are looked for in toolCall when the
  // top level has none. Null params give an empty array.
  EXPECT_EQ(parse_permission_request(1, J(R"({"options":[1]})")).options, J("[1]"));
  EXPECT_EQ(parse_permission_request(1, J(R"({"options":{"a":1}})")).options, J(R"({"a":1})"));
  EXPECT_EQ(parse_permission_request(1, J(R"({"toolCall":{"options":[2]}})")).options, J("[2]"));
  EXPECT_EQ(parse_permission_request(1, Json()).options, Json::array());
}

TEST(AskUser, QuestionShapes) {
  // Ids come from positions when none is given: "0" for the question, "opt-0" and "opt-1" for the
  // choices. Texts are trimmed, and a blank description becomes no description.
  auto r = parse_ask_user_request(J(R"({"questions":[{"question":"  Pick? ","options":["a",{"label":"B","description":"  "}],"multiSelect":true}]})"));
  ASSERT_EQ(r.questions.size(), 1u);
  const auto& q = r.questions[0];
  EXPECT_EQ(q.id, "0");
  EXPECT_EQ(q.question, "Pick?");
  ASSERT_EQ(q.choices.size(), 2u);
  EXPECT_EQ(q.choices[0], (AskUserChoice{"opt-0", "a", std::nullopt}));
  EXPECT_EQ(q.choices[1], (AskUserChoice{"opt-1", "B", std::nullopt}));
  EXPECT_TRUE(q.multi_select);

  // The made-up title counts from 1 while ids count from 0. A choice's value becomes its id and
  // its name the label.
  auto named = parse_ask_user_request(J(R"({"questions":[{"options":[{"name":"N","value":"v"}]}]})")).questions;
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].question, "Question 1");
  EXPECT_EQ(named[0].choices[0], (AskUserChoice{"v", "N", std::nullopt}));

  EXPECT_EQ(parse_ask_user_request(J(R"({"questions":[{"id":5,"question":"q"}]})")).questions[0].id, "0");
  // The id is the position in the request, not among the accepted questions: the number and the
  // blank string are dropped and "real" keeps "2".
  auto third = parse_ask_user_request(J(R"({"questions":[1,"   ","real"]})")).questions;
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].id, "2");
  auto msg = parse_ask_user_request(J(R"({"message":"Why?"})")).questions;
  ASSERT_EQ(msg.size(), 1u);
  EXPECT_EQ(msg[0], (AskUserQuestion{"0", "Why?", {}, false}));
  // An empty prompt is still the field that decides, so message is not tried after it.
  EXPECT_TRUE(parse_ask_user_request(J(R"({"prompt":"","message":"Why?"})")).questions.empty());
  EXPECT_FALSE(parse_ask_user_request(J(R"({"toolCallId":3,"tool_call_id":"t"})")).tool_call_id);
  // The array is no valid choice and is skipped, but it uses up position 0, so "y" is "opt-1".
  auto skip = parse_ask_user_request(J(R"({"question":"q","options":[["x"],"y"]})")).questions;
  EXPECT_EQ(skip[0].choices[0].id, "opt-1");
}

TEST(ReplyUsage, FirstFormDecides) {
  // A count of 0 is treated as not reported. The string under totalTokens settles that field as
  // empty, although total_tokens holds a usable 7.
  auto u = parse_reply_usage(J(R"({"inputTokens":0,"outputTokens":12,"totalTokens":"5","total_tokens":7})"));
  EXPECT_FALSE(u.input_tokens);
  EXPECT_EQ(u.output_tokens, 12u);
  EXPECT_FALSE(u.total_tokens);
  EXPECT_EQ(u.source, "turn_completed");
  EXPECT_FALSE(parse_reply_usage(Json("text")).output_tokens);
}

}  // namespace
}  // namespace morvet
