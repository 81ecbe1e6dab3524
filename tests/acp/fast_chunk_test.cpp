// The streamed-text shortcut of the reader against the full parse and translation, over tricky lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/fast_chunk.hpp"
#include "acp/acp_fixture.hpp"
#include "acp/json_lookup.hpp"
#include "acp/translate.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Everything an event carries that the session relies on, as one comparable text.
std::string describe(const std::optional<std::string>& sid, const AcpEvent& ev) {
  // Strings are dumped as JSON, so an absent value, shown as a bare -, differs from the string
  // "-", which appears in quotes, and control characters stay visible in a failure message.
  std::string out = fmt::format("{} sid={}", ev.name(), sid ? Json(*sid).dump() : "-");
  // Events of other kinds are compared by name and session id alone; a field added to a chunk or
  // usage event is not checked until it is added here.
  if (const auto* c = ev.get<AcpEvent::MessageChunk>()) {
    out += fmt::format(" text={} id={} thought={} end={}", Json(c->text).dump(),
                       c->message_id ? Json(*c->message_id).dump() : "-", c->thought, c->end_of_message);
  } else if (const auto* u = ev.get<AcpEvent::Usage>()) {
    out += fmt::format(" total={} source={}", u->total_tokens ? std::to_string(*u->total_tokens) : "-", u->source);
  }
  return out;
}

// The events the full parse and translation give for a line as a notification; nothing for a line that
// is not JSON, a reply or request (an acceptable id), or another method.
std::vector<std::string> full_path(const std::string& line) {
  // With exceptions turned off, a bad line gives a discarded value instead of a throw, so the
  // malformed rows of the table can pass through here too.
  Json v = Json::parse(line, nullptr, false);
  // Only an id that parse_rpc_id accepts makes the line a request or reply: 7, "12" and "+5" stop
  // here, while null, -1 and 1.5 go on as notifications. The shortcut declines those three as
  // well, but the events expected from the reader still include what the translation gives for
  // them.
  if (v.is_discarded() || !v.is_object() || parse_rpc_id(acpj::find(v, "id"))) return {};
  const Json* m = acpj::find(v, "method");
  if (!m || !m->is_string()) return {};
  const std::string& method = m->get_ref<const std::string&>();
  if (method != "session/update" && method != "_z.od/session/update" && method != "_z.od/session_notification") {
    return {};
  }
  // Missing params are translated as a null value rather than skipped, so the translation decides
  // what comes of them.
  const Json* params = acpj::find(v, "params");
  SessionUpdateEvents r = translate_session_update(params ? *params : Json());
  std::vector<std::string> out;
  for (const auto& ev : r.events) out.push_back(describe(r.session_id, ev));
  return out;
}

// One input line for both kinds of test: the shortcut is checked on it directly, and the reader
// gets it within one long stream.
struct Case {
  const char* name;
  std::string line;
  bool fast;  // the shortcut answers (otherwise it must decline)
};

// Leaves two objects open, params and the message itself; with_update closes them with its two
// braces, so the update passed in must be a complete value.
const std::string kHead = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)";

std::string with_update(const std::string& update) { return kHead + update + "}}"; }
// Takes the text as a JSON literal with its quotes, not as a plain string, so that escapes, broken
// ones included, reach the parser exactly as written in the row.
std::string with_text(const std::string& text_json) {
  return with_update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" + text_json +
                     R"(},"messageId":"m1"})");
}

// A false in the last column does not mean that the line is invalid or yields no event. The
// thought chunk, the exponent 1e3 and the duplicate text are all left to the full path, which can
// still read them. Declining costs only speed, whereas a wrong answer would change what the
// session sees.
std::vector<Case> cases() {
  // Forty arrays around a 0 are valid JSON, so this row is declined for its depth and not for its
  // syntax.
  std::string deep = "0";
  for (int i = 0; i < 40; ++i) deep = "[" + deep + "]";
  // No row may hold a raw line feed, because the reader test joins the rows with line feeds and
  // one inside a row would split it in two; raw tabs and carriage returns are fine. Rows with a
  // true are not all well-formed chunks: content that is a string, or text that is a number, must
  // be answered just as the translation would. The truncated row is cut at 60 bytes, inside the
  // sessionId key.
  return {
      {"plain", with_text(R"("Hello world")"), true},
      {"other key order",
       R"({"params":{"update":{"messageId":"m1","content":{"text":"x","type":"text"},"sessionUpdate":"agent_message_chunk"},"sessionId":"s1"},"method":"session/update","jsonrpc":"2.0"})",
       true},
      {"white space between tokens",
       "{ \"jsonrpc\" : \"2.0\" ,\t\"method\":\"session/update\", \"params\" : { \"update\" : {\r\t"
       "\"sessionUpdate\" : \"agent_message_chunk\" , \"content\" : { \"text\" : \"a b\" } } } }",
       true},
      {"escaped quotes and backslashes", with_text(R"("He said \"hi\" \\ C:\\dir \/x")"), true},
      {"control escapes", with_text(R"("a\nb\tc\rd\be\ff")"), true},
      {"unicode escapes", with_text(R"("caf\u00e9 \u4E2D \u0041")"), true},
      {"surrogate pair", with_text(R"("smile \ud83d\ude00!")"), true},
      {"escaped nul", with_text(R"("a\u0000b")"), true},
      {"raw multi-byte text", with_text("\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""), true},
      {"escapes in keys and method",
       R"({"jsonrpc":"2.0","method":"session\/update","params":{"session\u0049d":"s1","update":{"sessionUpdate":"agent_message_chunk","cont\u0065nt":{"text":"k"}}}})",
       true},
      {"empty text", with_text(R"("")"), true},
      {"lone high surrogate", with_text(R"("x \ud83d y")"), false},
      {"lone low surrogate", with_text(R"("x \ude00 y")"), false},
      {"high surrogate then non-surrogate", with_text(R"("\ud83d\u0041")"), false},
      {"bad escape", with_text(R"("\x41")"), false},
      {"short unicode escape", with_text(R"("\u12")"), false},
      {"raw tab in text", with_text("\"a\tb\""), false},
      {"unknown fields everywhere",
       R"({"jsonrpc":"2.0","x":[1,-2.5,true,false,null,{"a":{}},[]],"method":"session/update","params":{"sessionId":"s1","extra":{"deep":[{"k":"v"}]},"update":{"sessionUpdate":"agent_message_chunk","annotations":null,"content":{"type":"text","text":"t","annotations":{"audience":["user"]}},"messageId":"m1","n":0}}})",
       true},
      {"result member without id", R"({"result":{},"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"r"}}}})", true},
      {"image content", with_update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}})"), true},
      {"content is a string", with_update(R"({"sessionUpdate":"agent_message_chunk","content":"plain"})"), true},
      {"text is a number", with_update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":5}})"), true},
      {"no content", with_update(R"({"sessionUpdate":"agent_message_chunk"})"), true},
      {"message id not a string", with_update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"a"},"messageId":9})"), true},
      {"session id not a string wins over session_id",
       R"({"method":"session/update","params":{"sessionId":4,"session_id":"s2","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"a"}}}})",
       true},
      {"only session_id",
       R"({"method":"session/update","params":{"session_id":"s2","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"a"}}}})",
       true},
      {"no session id", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", true},
      {"snake kind", with_update(R"({"session_update":"agent_message_chunk","content":{"text":"a"}})"), true},
      {"camel kind not a string hides snake kind",
       with_update(R"({"sessionUpdate":1,"session_update":"agent_message_chunk","content":{"text":"a"}})"), false},
      {"extension method",
       R"({"method":"_z.od/session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"e"}}}})",
       true},
      {"notification method",
       R"({"method":"_z.od/session_notification","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"e"}}}})",
       true},
      {"other method", R"({"method":"session/updates","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", false},
      {"thought chunk", with_update(R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"hmm"}})"), false},
      {"tool call", with_update(R"({"sessionUpdate":"tool_call","toolCallId":"t1"})"), false},
      {"fields without update", R"({"method":"session/update","params":{"sessionId":"s1","sessionUpdate":"agent_message_chunk","content":{"text":"d"}}})", false},
      {"update not an object", R"({"method":"session/update","params":{"update":"agent_message_chunk"}})", false},
      {"number id", R"({"id":7,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", false},
      {"decimal string id", R"({"id":"12","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", false},
      {"plus string id", R"({"id":"+5","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", false},
      {"null id", R"({"id":null,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"n"}}}})", false},
      {"negative id", R"({"method":"session/update","id":-1,"params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"n"}}}})", false},
      {"fractional id", R"({"method":"session/update","id":1.5,"params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"n"}}}})", false},
      {"context size in meta",
       R"({"method":"session/update","params":{"_meta":{"totalTokens":5000},"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"c"}}}})",
       false},
      {"meta without context size",
       R"({"method":"session/update","params":{"_meta":{"trace":"abc"},"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"c"}}}})",
       true},
      {"duplicate text", with_update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"first","text":"second"}})"), false},
      {"duplicate update",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call"},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       false},
      {"trailing garbage", with_text(R"("a")") + " x", false},
      {"trailing comma", with_update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"a"},})"), false},
      {"leading zero number", with_update(R"({"sessionUpdate":"agent_message_chunk","n":01})"), false},
      {"exponent number", with_update(R"({"sessionUpdate":"agent_message_chunk","n":1e3,"content":{"text":"a"}})"), false},
      {"overflowing number", with_update(R"({"sessionUpdate":"agent_message_chunk","n":1e999})"), false},
      {"deep nesting", with_update(R"({"sessionUpdate":"agent_message_chunk","deep":)" + deep + R"(,"content":{"text":"d"}})"), false},
      {"truncated", with_text(R"("a")").substr(0, 60), false},
      {"not an object", R"(["session/update"])", false},
  };
}

TEST(AcpFastChunk, AnswersOnlyWhereItEqualsTheFullPath) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto fast = read_fast_message_chunk(c.line);
    // Checks both directions: declining a plain line would lose the shortcut without any wrong
    // event to show it, and answering a doubtful one is a failure even if the text happens to
    // match.
    EXPECT_EQ(fast.has_value(), c.fast);
    if (!fast) continue;
    // The full path must give exactly one event, equal in every described field. A line that
    // yields an additional event, such as a usage report, can therefore never be answered by the
    // shortcut, since that returns a single chunk.
    ASSERT_EQ(full_path(c.line), std::vector<std::string>{describe(fast->session_id, AcpEvent{fast->chunk})});
  }
}

TEST(AcpFastChunk, DecodesEscapesAsTheFullParser) {
  auto f = read_fast_message_chunk(with_text(R"("\"q\" \\ \/ \u00e9 \ud83d\ude00 \u0000.")"));
  ASSERT_TRUE(f);
  // The length is given because the text holds a NUL, at which a plain C string would end. The 18
  // bytes count é as two (C3 A9) and the surrogate pair d83d de00 as one code point, U+1F600, in
  // four bytes.
  EXPECT_EQ(f->chunk.text, std::string("\"q\" \\ / \xC3\xA9 \xF0\x9F\x98\x80 \0.", 18));
  // The session id comes from kHead and the message id from with_text, so this also shows that the
  // fields around an escaped text are still read.
  EXPECT_EQ(f->session_id, "s1");
  EXPECT_EQ(f->chunk.message_id, "m1");
}

// The reader over the whole table: the same events, in line order, as the full path gives.
TEST(AcpFastChunk, ReaderHandsOnWhatTheFullPathGives) {
  PipeAgent p;
  std::vector<std::string> expected;
  std::string all;
  for (const auto& c : cases()) {
    // Rows without events add nothing here, so an event the reader makes from a request, a broken
    // line or another method shows up as a surplus entry.
    for (auto& e : full_path(c.line)) expected.push_back(std::move(e));
    all += c.line + "\n";
  }
  // Feeding runs on its own thread so that this one can take events meanwhile; a pipe holds a
  // limited amount, and a writer blocks while it is full. Closing the output afterwards ends the
  // stream, which leads to the AgentExited event awaited below.
  std::thread feeder([&] {
    p.feed(all);
    p.close_output();
  });
  std::vector<AcpEventItem> got;
  // Collects the events that arrive ahead of the exit. The exit itself has no entry in the
  // expected list, so it must not end up in got.
  ASSERT_TRUE(wait_event<AcpEvent::AgentExited>(p.agent.events, &got));
  feeder.join();
  std::vector<std::string> seen;
  for (const auto& it : got) {
    seen.push_back(describe(it.session_id, it.event));
  }
  // Comparing whole lists also checks order: shortcut and full-path lines alternate in the table,
  // so an event that overtakes one from an earlier line fails here.
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace morvet
