// The reader's fast parse against the full parse and translation, over tricky lines of every update kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/fast_parse.hpp"
#include "acp/translate.hpp"
#include "core/json_members.hpp"
#include "fixture.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// A JSON value as text that also tells the number types apart (unsigned, signed, double).
std::string typed(const Json& v) {
  // Recurses through objects and arrays and prefixes each number with its stored type. For
  // example, {"a":1,"b":[-2,0.5]} becomes {"a":u1,"b":[i-2,f0.5,],}. The trailing commas do no
  // harm, since the result is compared and never parsed. Members are written in the order the
  // object iterates them, so two objects match only if that order matches too.
  switch (v.type()) {
    case Json::value_t::object: {
      std::string out = "{";
      // The key goes through dump so that it is quoted and escaped. A key that itself contains a
      // quote, colon or comma can't then be mistaken for the text around it.
      for (const auto& [k, x] : v.items()) out += Json(k).dump() + ":" + typed(x) + ",";
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (const auto& x : v) out += typed(x) + ",";
      return out + "]";
    }
    // The prefixes are needed because dump writes unsigned 5 and signed 5 the same way, and the
    // library's own equality also treats them as equal. A value such as -0 shows the difference:
    // the full parser stores it as a signed zero, giving i0, where a plain 0 gives u0.
    case Json::value_t::number_unsigned: return "u" + v.dump();
    case Json::value_t::number_integer: return "i" + v.dump();
    case Json::value_t::number_float: return "f" + v.dump();
    // Strings, booleans and null land here. Strings keep their quotes, so the text "5" stays apart
    // from any number. The library's dump throws on a string that is not valid UTF-8, so badly
    // decoded text fails the test and can't slip through a comparison.
    default: return v.dump();
  }
}

// Writes a present string as quoted JSON and an absent one as a bare dash. A present string
// holding just a dash comes out as "-" with quotes, and an empty one as "", so neither can pass
// for a missing value.
std::string opt(const std::optional<std::string>& s) { return s ? Json(*s).dump() : "-"; }
// Keeps a count of zero, written 0, apart from a count that was not given, written as a dash.
std::string opt(const std::optional<uint64_t>& n) { return n ? std::to_string(*n) : "-"; }

// Everything an event carries that the session relies on, as one comparable text.
std::string describe(const std::optional<std::string>& sid, const AcpEvent& ev) {
  // The name and session id are written for any event, then one branch adds the fields of the type
  // the event holds. An event type without a branch below is compared by name and session id
  // alone, so a new type, or a new field of an old one, must be added here before the tests can
  // notice a difference in it.
  std::string out = fmt::format("{} sid={}", ev.name(), opt(sid));
  if (const auto* c = ev.get<AcpEvent::MessageChunk>()) {
    out += fmt::format(" text={} id={} thought={} end={}", Json(c->text).dump(), opt(c->message_id), c->thought,
                       c->end_of_message);
  } else if (const auto* u = ev.get<AcpEvent::Usage>()) {
    // The counts go through opt, so a result that reports 0 where the other reports nothing counts
    // as a difference.
    out += fmt::format(" total={} in={} out={} sys={} tools={} hist={} cread={} ccreate={} reason={} cost={} window={} "
                       "pct={} source={}",
                       opt(u->total_tokens), opt(u->input_tokens), opt(u->output_tokens), opt(u->system_tokens),
                       opt(u->tools_tokens), opt(u->history_tokens), opt(u->cached_read_tokens),
                       opt(u->cache_creation_tokens), opt(u->reasoning_tokens), opt(u->cost_usd_ticks),
                       opt(u->context_window), opt(u->percentage), u->source);
  } else if (const auto* t = ev.get<AcpEvent::ToolCall>()) {
    // The whole update object is written with typed, so two tool calls match only if the raw
    // update agrees in members, order and number types, besides the four fields read out of it.
    out += fmt::format(" id={} title={} kind={} status={} update={}", Json(t->tool_call_id).dump(), Json(t->title).dump(),
                       Json(t->kind).dump(), Json(t->status).dump(), typed(t->update));
  } else if (const auto* p = ev.get<AcpEvent::Plan>()) {
    // The entries go through typed because the table also feeds values that are not arrays, such
    // as an object, a string, null or -2.5e3.
    out += fmt::format(" plan={} rpc={} tool={} entries={}", opt(p->plan), opt(p->rpc_id), opt(p->tool_call_id),
                       typed(p->entries));
  } else if (const auto* r = ev.get<AcpEvent::RetryState>()) {
    out += fmt::format(" attempt={}/{} status={} reason={}", r->attempt, r->max_retries, r->status, r->reason);
  } else if (const auto* cp = ev.get<AcpEvent::Compaction>()) {
    out += fmt::format(" before={} after={} trigger={} summary={} note={}", opt(cp->tokens_before),
                       opt(cp->tokens_after), cp->trigger, opt(cp->summary_preview), opt(cp->note));
  } else if (const auto* h = ev.get<AcpEvent::Hook>()) {
    out += fmt::format(" kind={} update={}", h->kind, typed(h->update));
  } else if (const auto* g = ev.get<AcpEvent::Goal>()) {
    out += fmt::format(" update={}", typed(g->update));
  } else if (const auto* tr = ev.get<AcpEvent::TaskReleased>()) {
    out += " task=" + tr->id;
  }
  return out;
}

// The session id is stored once per result but is repeated in each event's text. Comparing two of
// these lists therefore checks the number of events, their order, their fields and the session in
// one step. A result without events gives an empty list, which is also what full_path returns for
// a line it refuses, so whether the fast parse answered at all has to be checked apart from this.
std::vector<std::string> describe_all(const SessionUpdateEvents& r) {
  std::vector<std::string> out;
  for (const auto& ev : r.events) out.push_back(describe(r.session_id, ev));
  return out;
}

// The events the full parse and translation give for a line as a notification; nothing for a line that
// is not JSON, a reply or request (an acceptable id), or another method.
std::vector<std::string> full_path(const std::string& line) {
  // The third argument turns exceptions off: a malformed line yields a discarded value, which the
  // next line tests. Many of the edited lines are malformed, so this is an ordinary outcome here.
  Json v = Json::parse(line, nullptr, false);
  // The type is tested before the id is looked up, so the lookup is made only in an object.
  // Refusing with an empty list lets a comparison still fail if the fast parse produced events for
  // a line that should give none.
  if (v.is_discarded() || !v.is_object() || parse_rpc_id(json_member(v, "id"))) return {};
  const Json* m = json_member(v, "method");
  if (!m || !m->is_string()) return {};
  // Binds to the string inside v without copying it. This needs the is_string test above, since
  // get_ref throws when the stored type is another one, and the reference is good only while v
  // lives.
  const std::string& method = m->get_ref<const std::string&>();
  // The comparison is made on the decoded string and is exact. A method spelled session\/update
  // matches, while session/updates gives nothing.
  if (method != "session/update" && method != "_z.od/session/update" && method != "_z.od/session_notification") {
    return {};
  }
  const Json* params = json_member(v, "params");
  // A line without params is translated as if params were null, so what happens then is decided by
  // the translation and not here.
  return describe_all(translate_session_update(params ? *params : Json()));
}

// One entry of the main table. The name labels failures and the line is the input. The flag is
// checked only by the test that reads each line as it stands; the tests with random edits and the
// one that runs the whole reader use the line and ignore the flag.
struct Case {
  const char* name;
  std::string line;
  bool fast;  // the fast parse answers (otherwise it must decline)
};

// Stops right after the colon of "update":, so whatever is appended becomes the update's value.
// One table entry inserts text at size() - 9, and nine is the length of "update": with its quotes
// and colon, so this string must keep ending in exactly those characters.
const std::string kHead = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)";

// Pastes the text in unchecked, so a case can pass broken JSON or something that is not an object.
// The two braces close the params and the line's own object.
std::string with_update(const std::string& update) { return kHead + update + "}}"; }
// Takes a JSON value, not plain text: a string must bring its own quotes and escapes. That allows
// bad escapes, raw control bytes or even an array to be put where the text belongs.
std::string with_text(const std::string& text_json) {
  return with_update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" + text_json +
                     R"(},"messageId":"m1"})");
}

// A fixed-seed generator, so that the edit tests try the same lines on every run.
class XorShift {
 public:
  // The seed must not be zero, because shifts and exclusive-ors of zero stay zero and each draw
  // would then return the same value.
  explicit XorShift(uint64_t seed) : s_(seed) {}
  // Mixes the state with three shifts and returns all 64 bits of it. Starting from 1, the steps
  // give 8193, then 8257, then 1082269761, which is both the result and the next state. Bits
  // shifted past the top are dropped, which is well defined for an unsigned type.
  uint64_t operator()() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }

 private:
  uint64_t s_;
};

// `line` (not empty) one edit away: a byte dropped, doubled or replaced by one that matters to JSON.
std::string edited_once(std::string line, XorShift& next) {
  // Holds JSON's structural characters, the digits and letters of numbers, escapes and literals,
  // and four raw bytes: a control character, a UTF-8 lead byte, a continuation byte and one that
  // UTF-8 never uses. A zero byte can't be added to this literal as it stands, since the string
  // would end there.
  static const std::string significant = "{}[]\":,\\ 0123456789.eE+-tfnulr/\x01\xC3\x80\xFF";
  // The line must have at least one byte, because the remainder by a size of zero is undefined.
  // The position is drawn first, then the kind of edit, then for a replacement the new byte, so
  // changing the order of the draws changes which lines the tests try.
  const size_t at = next() % line.size();
  switch (next() % 3) {
    case 0: line.erase(at, 1); break;
    case 1: line.insert(at, 1, line[at]); break;
    // The byte drawn may equal the one already there, in which case the line comes back unchanged.
    // The callers allow for this, since they compare both paths on whatever line results.
    default: line[at] = significant[next() % significant.size()]; break;
  }
  return line;
}

// Shared by several tests, which puts rules on each entry. A line must hold no raw newline,
// because one test joins all lines with newlines and feeds them to the reader; the white space
// cases use tabs and carriage returns for that reason. It must also be well-formed UTF-8, since
// the reader ends the connection at the first line that is not, and the entries after it would be
// lost.
std::vector<Case> cases() {
  std::string deep = "0";
  // Wraps 0 in 40 arrays. With the three objects around it in the line this is still a depth the
  // fast parse must handle, while the 5000 levels used in a later test must be declined.
  for (int i = 0; i < 40; ++i) deep = "[" + deep + "]";
  // A true flag means that an answer is given, not that it holds events. The integer cases sit on
  // the edges of 64 bits: 18446744073709551615 still fits an unsigned integer, but one more does
  // not, and the full parser would turn it into a floating-point number, so the fast parse must
  // decline. The truncated case keeps 60 bytes, which ends inside the "sessionId" key. Repeated
  // keys are declined or accepted depending on where they stand, so both outcomes appear.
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
      {"text ending in an escaped backslash", with_text(R"("a\\")"), true},
      {"text that is one escaped quote", with_text(R"("\"")"), true},
      {"white space after a text",
       with_update("{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"text\":\"a b\" \t}}"), true},
      {"lone high surrogate", with_text(R"("x \ud83d y")"), false},
      {"lone low surrogate", with_text(R"("x \ude00 y")"), false},
      {"high surrogate then non-surrogate", with_text(R"("\ud83d\u0041")"), false},
      {"bad escape", with_text(R"("\x41")"), false},
      {"short unicode escape", with_text(R"("\u12")"), false},
      {"raw tab in text", with_text("\"a\tb\""), false},
      {"unknown fields everywhere",
       R"({"jsonrpc":"2.0","x":[1,-2.5,true,false,null,{"a":{}},[]],"method":"session/update","params":{"sessionId":"s1","extra":{"deep":[{"k":"v"}]},"update":{"sessionUpdate":"agent_message_chunk","annotations":null,"content":{"type":"text","text":"t","annotations":{"audience":["user"]}},"messageId":"m1","n":0}}})",
       true},
      {"result member without id",
       R"({"result":{},"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"r"}}}})",
       true},
      {"image content",
       with_update(
           R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}})"),
       true},
      {"content is a string", with_update(R"({"sessionUpdate":"agent_message_chunk","content":"plain"})"), true},
      {"text is a number", with_update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":5}})"), true},
      {"no content", with_update(R"({"sessionUpdate":"agent_message_chunk"})"), true},
      {"message id not a string",
       with_update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"a"},"messageId":9})"), true},
      {"session id not a string wins over session_id",
       R"({"method":"session/update","params":{"sessionId":4,"session_id":"s2","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"a"}}}})",
       true},
      {"only session_id",
       R"({"method":"session/update","params":{"session_id":"s2","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"a"}}}})",
       true},
      {"no session id", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})",
       true},
      {"snake kind", with_update(R"({"session_update":"agent_message_chunk","content":{"text":"a"}})"), true},
      {"camel kind not a string hides snake kind",
       with_update(R"({"sessionUpdate":1,"session_update":"agent_message_chunk","content":{"text":"a"}})"), true},
      {"extension method",
       R"({"method":"_z.od/session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"e"}}}})",
       true},
      {"notification method",
       R"({"method":"_z.od/session_notification","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"e"}}}})",
       true},
      {"other method", R"({"method":"session/updates","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})",
       false},
      {"thought chunk", with_update(R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"hmm"}})"), true},
      {"tool call", with_update(R"({"sessionUpdate":"tool_call","toolCallId":"t1"})"), true},
      {"fields without update",
       R"({"method":"session/update","params":{"sessionId":"s1","sessionUpdate":"agent_message_chunk","content":{"text":"d"}}})",
       true},
      {"update not an object", R"({"method":"session/update","params":{"update":"agent_message_chunk"}})", true},
      {"number id", R"({"id":7,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})",
       false},
      {"decimal string id",
       R"({"id":"12","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", false},
      {"plus string id",
       R"({"id":"+5","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", false},
      {"null id",
       R"({"id":null,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"n"}}}})",
       false},
      {"negative id",
       R"({"method":"session/update","id":-1,"params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"n"}}}})",
       false},
      {"fractional id",
       R"({"method":"session/update","id":1.5,"params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"n"}}}})",
       false},
      {"context size in meta",
       R"({"method":"session/update","params":{"_meta":{"totalTokens":5000},"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"c"}}}})",
       true},
      {"meta without context size",
       R"({"method":"session/update","params":{"_meta":{"trace":"abc"},"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"c"}}}})",
       true},
      {"duplicate text",
       with_update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"first","text":"second"}})"), false},
      {"duplicate update",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call"},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       false},
      {"trailing garbage", with_text(R"("a")") + " x", false},
      {"trailing comma", with_update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"a"},})"), false},
      {"leading zero number", with_update(R"({"sessionUpdate":"agent_message_chunk","n":01})"), false},
      {"exponent number", with_update(R"({"sessionUpdate":"agent_message_chunk","n":1e3,"content":{"text":"a"}})"),
       true},
      {"overflowing number", with_update(R"({"sessionUpdate":"agent_message_chunk","n":1e999})"), false},
      {"deep nesting",
       with_update(R"({"sessionUpdate":"agent_message_chunk","deep":)" + deep + R"(,"content":{"text":"d"}})"), true},
      {"truncated", with_text(R"("a")").substr(0, 60), false},
      {"not an object", R"(["session/update"])", false},
      // Streamed thoughts.
      {"thought in text member",
       with_update(R"({"sessionUpdate":"agent_thought_chunk","text":"t2","message_id":"m9"})"), true},
      {"thought with content text and both ids",
       with_update(R"({"sessionUpdate":"thought","content":{"text":"a"},"text":"b","messageId":7,"message_id":"m2"})"),
       true},
      {"empty thought", with_update(R"({"sessionUpdate":"agent_thought_chunk","content":{"text":""}})"), true},
      // Tool calls: the whole update object is handed on, with its number types and key order.
      {"tool call update",
       with_update(
           R"({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"completed","title":"Read \"a\"","kind":"read","content":[{"type":"content","content":{"type":"text","text":"caf\u00e9\n"}}],"rawOutput":{"lines":120,"neg":-3,"zero":-0,"ratio":0.25,"big":1.5E+3,"max":18446744073709551615,"min":-9223372036854775808,"ok":true,"no":false,"none":null,"list":[[],{}]}})"),
       true},
      {"tool call with fields of other types",
       with_update(R"({"sessionUpdate":"tool_call","toolCallId":5,"title":null,"kind":["x"],"status":{}})"), true},
      {"tool call with context size",
       R"({"method":"session/update","params":{"sessionId":"s1","_meta":{"totalTokens":812},"update":{"sessionUpdate":"tool_call","toolCallId":"t"}}})",
       true},
      {"tool call fields in params",
       R"({"method":"session/update","params":{"sessionUpdate":"tool_call","toolCallId":"t","_meta":{"totalTokens":3}}})",
       true},
      {"integer beyond 64 bits", with_update(R"({"sessionUpdate":"tool_call","n":18446744073709551616})"), false},
      {"negative integer beyond 64 bits", with_update(R"({"sessionUpdate":"tool_call","n":-9223372036854775809})"),
       false},
      {"underflowing number", with_update(R"({"sessionUpdate":"tool_call","n":1e-400})"), false},
      {"duplicate key deep in a tool call", with_update(R"({"sessionUpdate":"tool_call","rawInput":{"a":1,"a":2}})"),
       true},
      {"duplicate key in an array of a tool call",
       with_update(R"({"sessionUpdate":"tool_call","content":[{"a":1,"a":2}]})"), true},
      {"bad literal in a tool call", with_update(R"({"sessionUpdate":"tool_call","ok":tru})"), false},
      {"bad escape in a tool call", with_update(R"({"sessionUpdate":"tool_call","title":"\q"})"), false},
      {"number with plus sign", with_update(R"({"sessionUpdate":"tool_call","n":+1})"), false},
      {"number ending in a dot", with_update(R"({"sessionUpdate":"tool_call","n":1.})"), false},
      {"lone surrogate in a tool call", with_update(R"({"sessionUpdate":"tool_call","title":"\udc00"})"), false},
      {"tool call with white space around its members",
       "{\"method\":\"session/update\",\"params\":{\"update\" : { \"sessionUpdate\" : \"tool_call\" , \"rawInput\" : { \"cmd\" : [ 1 , \"a\\\"b\" ] }\r\t}\t ,\"sessionId\":\"s9\"}}",
       true},
      {"tool call with its kind spelled in snake case",
       with_update(R"({"session_update":"tool_call_update","toolCallId":"t2","status":"failed"})"), true},
      {"tool call kind not a string hides the snake spelling",
       with_update(R"({"sessionUpdate":7,"session_update":"tool_call"})"), true},
      {"tool call with a repeated key among the params",
       R"({"method":"session/update","params":{"x":1,"x":2,"update":{"sessionUpdate":"tool_call"}}})", true},
      {"tool call with a repeated key in a member it reads",
       with_update(R"({"sessionUpdate":"tool_call","status":{"a":1,"a":1}})"), true},
      {"tool call with a repeated key of its own",
       with_update(R"({"sessionUpdate":"tool_call","title":"a","title":"b"})"), false},
      {"tool call with a repeat spelled with an escape",
       with_update(R"({"sessionUpdate":"tool_call","title":"a","t\u0069tle":"b"})"), false},
      {"tool call with escaped keys",
       with_update(R"({"sessionUpdate":"tool_call","tool\u0043allId":"t5","st\u0061tus":"done"})"), true},
      {"tool call with a title ending in an escaped backslash",
       with_update(R"({"sessionUpdate":"tool_call","title":"C:\\"})"), true},
      {"tool call whose text only looks like a chunk",
       with_update(R"({"sessionUpdate":"tool_call","title":"agent_message_chunk"})"), true},
      {"a chunk behind another object's kind",
       R"({"method":"session/update","params":{"extra":{"sessionUpdate":"plan"},"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"x"}}}})",
       true},
      {"a tool call behind another object's kind",
       R"({"method":"session/update","params":{"extra":{"sessionUpdate" : "agent_message_chunk"},"update":{"sessionUpdate":"tool_call","toolCallId":"t"}}})",
       true},
      {"a plan whose kind has an escape", with_update(R"({"sessionUpdate":"pl\u0061n","entries":[]})"), true},
      {"a chunk that names a tool call",
       with_update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"tool_call"}})"), true},
      // Plans.
      {"plan",
       with_update(
           R"({"sessionUpdate":"plan","entries":[{"content":"Read","priority":"high","status":"completed"},{"content":"Run","priority":"low","status":"pending"}]})"),
       true},
      {"plan with plan content", with_update(R"({"sessionUpdate":"plan","plan_content":"# Plan","content":"other"})"),
       true},
      {"plan entries not an array",
       with_update(R"({"sessionUpdate":"plan","entries":{"a":1},"planContent":3,"content":"c"})"), true},
      {"plan entries of other types", with_update(R"({"sessionUpdate":"plan","entries":"one","content":"c"})"), true},
      {"plan entries null", with_update(R"({"sessionUpdate":"plan","entries":null})"), true},
      {"plan entries a number", with_update(R"({"sessionUpdate":"plan","entries":-2.5e3})"), true},
      {"plan entries empty, with white space",
       with_update("{\"sessionUpdate\":\"plan\",\"entries\" : [ ] \t,\"plan_content\":\"p\"}"), true},
      {"plan with nested entries and escapes",
       with_update(
           R"({"entries":[{"content":"caf\u00e9 \"x\"","meta":{"n":[1,2,{"k":null}]}}],"sessionUpdate":"plan"})"),
       true},
      {"plan with a repeated key in an entry", with_update(R"({"sessionUpdate":"plan","entries":[{"a":1,"a":2}]})"),
       true},
      {"plan with entries twice", with_update(R"({"sessionUpdate":"plan","entries":[],"entries":[1]})"), false},
      {"plan of another method form",
       R"({"method":"_z.od/session_notification","params":{"update":{"sessionUpdate":"plan","entries":[1]},"session_id":"s2"}})",
       true},
      // Usage and compaction.
      {"usage update",
       with_update(
           R"({"sessionUpdate":"usage","usage":{"inputTokens":10,"output_tokens":5.9,"cachedReadTokens":-2,"reasoningTokens":1},"contextWindow":200000,"percent":12})"),
       true},
      {"usage without a total", with_update(R"({"sessionUpdate":"turn_usage","input":3,"output":4})"), true},
      {"usage equal to the context size",
       R"({"method":"session/update","params":{"_meta":{"totalTokens":9},"update":{"sessionUpdate":"usage","totalTokens":9}}})",
       true},
      {"tokens used", with_update(R"({"tokens_used":1234})"), true},
      {"compaction",
       with_update(
           R"({"sessionUpdate":"auto_compact_completed","tokens_before":9000,"tokensAfter":1200,"summary":"short"})"),
       true},
      {"retry state",
       with_update(
           R"({"sessionUpdate":"retry_state","attempt":2,"maxRetries":5,"reason":"overloaded","type":"waiting"})"),
       true},
      {"hook", with_update(R"({"sessionUpdate":"hook_execution","event_name":"PreToolUse","status":"denied"})"), true},
      {"goal", with_update(R"({"sessionUpdate":"goal_updated","goalId":"g1","totalDeliverables":3})"), true},
      {"task released", with_update(R"({"sessionUpdate":"task_completed","task_snapshot":{"task_id":"k1"}})"), true},
      {"unknown kind", with_update(R"({"sessionUpdate":"available_commands_update","availableCommands":[]})"), true},
      // The params' "_meta".
      {"context size as a float", with_text(R"("c")").insert(kHead.size() - 9, R"("_meta":{"totalTokens":77.9},)"),
       true},
      {"negative context size",
       R"({"method":"session/update","params":{"_meta":{"totalTokens":-5},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       true},
      {"zero context size",
       R"({"method":"session/update","params":{"_meta":{"total_tokens":0},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       true},
      {"snake context size",
       R"({"method":"session/update","params":{"_meta":{"total_tokens":41},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       true},
      {"camel context size not a number hides snake",
       R"({"method":"session/update","params":{"_meta":{"totalTokens":"7","total_tokens":41},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       true},
      {"meta not an object",
       R"({"method":"session/update","params":{"_meta":[1],"update":{"sessionUpdate":"agent_message_chunk"}}})", true},
      {"repeated key elsewhere in a chunk's meta",
       R"({"method":"session/update","params":{"_meta":{"trace":1,"trace":{"a":1,"a":2},"totalTokens":5},"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"c"}}}})",
       true},
      {"repeated key elsewhere in a tool call's meta",
       R"({"method":"session/update","params":{"_meta":{"trace":1,"trace":2,"total_tokens":6},"update":{"sessionUpdate":"tool_call","toolCallId":"t"}}})",
       true},
      {"context size an object",
       R"({"method":"session/update","params":{"_meta":{"totalTokens":{"n":5},"total_tokens":4},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       true},
      {"context size with an escaped key",
       R"({"method":"session/update","params":{"_meta":{"total\u0054okens":12},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       true},
      {"duplicate snake context size",
       R"({"method":"session/update","params":{"_meta":{"total_tokens":1,"total_tokens":2},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       false},
      {"duplicate context size in a tool call",
       R"({"method":"session/update","params":{"_meta":{"totalTokens":1,"totalTokens":2},"update":{"sessionUpdate":"tool_call"}}})",
       false},
      {"bad context size in meta",
       R"({"method":"session/update","params":{"_meta":{"totalTokens":01},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       false},
      {"bad value elsewhere in meta",
       R"({"method":"session/update","params":{"_meta":{"x":"\q","totalTokens":1},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       false},
      {"duplicate context size",
       R"({"method":"session/update","params":{"_meta":{"totalTokens":1,"totalTokens":2},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       false},
      {"duplicate meta",
       R"({"method":"session/update","params":{"_meta":{},"_meta":{"totalTokens":2},"update":{"sessionUpdate":"agent_message_chunk"}}})",
       false},
      {"duplicate session id",
       R"({"method":"session/update","params":{"sessionId":"a","sessionId":"b","update":{"sessionUpdate":"agent_message_chunk"}}})",
       false},
      {"duplicate method",
       R"({"method":"x","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})",
       false},
      {"params before method", R"({"params":{"update":{"sessionUpdate":"plan"}},"method":"_z.od/session/update"})",
       true},
      {"params not an object", R"({"method":"session/update","params":[1,2]})", true},
      {"method with a bad escape",
       R"({"method":"session\/upd\x","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", false},
      {"method not a string", R"({"method":7,"params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", false},
      {"kind key text inside a string",
       with_update(
           R"({"title":"\"sessionUpdate\":\"plan\"","sessionUpdate":"agent_message_chunk","content":{"text":"U"}})"),
       true},
      {"no params", R"({"method":"session/update"})", false},
      {"reply", R"({"id":3,"result":{"stopReason":"end_turn"}})", false},
  };
}

// Checks both directions: the fast parse must answer exactly where the table says so, and each
// answer must match the slow route in events and in kind. A decline that the table does not expect
// fails as well, so the fast parse can't pass by giving up.
TEST(AcpFastParse, AnswersOnlyWhereItEqualsTheFullPath) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto fast = read_fast_session_update(c.line);
    // A non-fatal check, so one wrong entry does not hide the results of those after it. The line
    // below then skips the entries without an answer before anything is dereferenced.
    EXPECT_EQ(fast.has_value(), c.fast);
    if (!fast) continue;
    EXPECT_EQ(describe_all(*fast), full_path(c.line));
    // The dereference relies on an answered line having params, which is why the table's line
    // without any is expected to be declined. The parsed document is a temporary that ends with
    // this statement, so the params are copied out of it.
    Json params = *json_member(Json::parse(c.line), "params");
    // The kind belongs to the result and not to an event, so the texts compared above do not cover
    // it.
    EXPECT_EQ(fast->kind, translate_session_update(params).kind);
  }
}

// Lines one edit away from the table's: a byte dropped, doubled or replaced by one that matters to JSON.
// Wherever the fast parse still answers, it answers what the full path gives.
TEST(AcpFastParse, NearMissesOfEveryLineAnswerAsTheFullPathOrNotAtAll) {
  // One generator runs through the whole table, so adding or removing an entry changes the edits
  // made to the entries after it. On an unchanged table the same lines come up in each run, and a
  // failure can be repeated.
  XorShift next(0x9E3779B97F4A7C15u);
  size_t answered = 0, tried = 0;
  for (const auto& c : cases()) {
    // Keeps the rule of edited_once that its line is not empty.
    if (c.line.empty()) continue;
    for (int k = 0; k < 400; ++k) {
      // Each edit starts again from the table's line, so the edits do not pile up and a line tried
      // is at most one byte operation away from the original.
      const std::string line = edited_once(c.line, next);
      ++tried;
      auto fast = read_fast_session_update(line);
      // A decline is accepted without asking whether it was needed; only the answers are held
      // against the full path.
      if (!fast) continue;
      ++answered;
      // Fatal, so the test ends at the first difference and prints the edited line itself, which
      // the entry's name alone would not give.
      ASSERT_EQ(describe_all(*fast), full_path(line)) << c.name << ": " << line;
    }
  }
  EXPECT_GT(answered, tried / 10);  // the edits leave many lines readable, so the comparison is not empty
}

// A stream's chunk lines differ only in their text, and a line shaped like the last one read is taken
// by a short path. Read right after the line it was made from, each edit (in the text or anywhere
// around it) still answers as the full path does, or not at all.
TEST(AcpFastParse, ALineReadAfterOneOfItsShapeAnswersAsTheFullPath) {
  // Ends just after the opening quote of the text, and the tail below begins with the closing
  // quote. The four braces of the tail close the content, the update, the params and the line. The
  // thought variant has its text directly in the update, so its tail has three.
  const std::string head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
  const std::string tail = R"("}}}})";
  const std::string thought_head =
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_thought_chunk","messageId":"m","text":")";
  const std::string thought_tail = R"("}}})";
  // Hides the outer type of the same name within this test. The first line is read to set the
  // reader's remembered shape, the second is the one under test, and the flag says whether that
  // second line must be answered.
  struct Case {
    const char* name;
    std::string before, line;
    bool fast;
  };
  // The refused entries keep the head and tail of the line before them, so nothing but the bytes
  // in between shows that they differ. In the one that closes early, the text becomes x, the
  // object ends, and a second object begins whose end looks just like the usual tail. With the
  // lone backslash, the tail's quote is escaped and the string is never closed.
  const std::vector<Case> table = {
      {"another text", head + "hello" + tail, head + "a longer text, then more" + tail, true},
      {"multi-byte text", head + "hello" + tail, head + "caf\xC3\xA9 \xE2\x82\xAC" + tail, true},
      {"escaped quote", head + "hello" + tail, head + R"(he\"llo)" + tail, true},
      {"escaped unicode", head + "hello" + tail, head + R"(\u00e9t\u00e9)" + tail, true},
      {"bare quote", head + "hello" + tail, head + "he\"llo" + tail, false},
      {"bare quote closing early", head + "hello" + tail, head + R"(x"}}}}{"a":")" + tail, false},
      {"control character", head + "hello" + tail, head + "he\x01llo" + tail, false},
      {"lone backslash", head + "hello" + tail, head + "he\\" + tail, false},
      {"empty text", head + "hello" + tail, head + tail, true},
      {"text after an escaped one", head + R"(a\nb)" + tail, head + "plain" + tail, true},
      {"thought", thought_head + "hm" + thought_tail, thought_head + "hmm, more" + thought_tail, true},
      {"empty thought", thought_head + "hm" + thought_tail, thought_head + thought_tail, true},
      {"another session", head + "hello" + tail,
       R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-2","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hello"}}}})",
       true},
  };
  // One reader, as the agent's line reader is, keeping the shape of each line for the next.
  FastUpdateReader reader;
  // Captures the one reader by reference, so the shape it keeps carries over from call to call,
  // while each call fills a fresh result so that no events from an earlier line can remain in it.
  auto read = [&](const std::string& line) -> std::optional<SessionUpdateEvents> {
    SessionUpdateEvents out;
    if (!reader.read(line, out)) return std::nullopt;
    return out;
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Fatal, because without an answer here the next line would not be read after one of its own
    // shape and the check would prove nothing.
    ASSERT_TRUE(read(c.before).has_value());
    auto fast = read(c.line);
    EXPECT_EQ(fast.has_value(), c.fast);
    if (fast) {
      EXPECT_EQ(describe_all(*fast), full_path(c.line));
    }
  }
  // Random edits of every chunk line of the main table, each read right after the line itself.
  XorShift next(0x2545F4914F6CDD1Du);
  size_t answered = 0;
  for (const auto& c : cases()) {
    // The search is for plain text, so it also picks lines that merely mention a chunk kind, such
    // as a tool call with that title. Lines the reader declines unedited are left out, since they
    // can't serve as the line read before.
    if (c.line.find("_chunk") == std::string::npos || !read(c.line)) continue;
    for (int k = 0; k < 200; ++k) {
      // The unedited line is read again before each edit, because the edit tried before it may
      // have left another shape in the reader.
      const std::string line = edited_once(c.line, next);
      (void)read(c.line);
      auto fast = read(line);
      if (!fast) continue;
      ++answered;
      ASSERT_EQ(describe_all(*fast), full_path(line)) << c.name << ": " << line;
    }
  }
  // Guards against a loop that passes because nearly all edits were declined and nothing was
  // compared.
  EXPECT_GT(answered, 100u);
}

// Nesting past the parse's bound is left to the full parse, in every place the parse reads a value.
TEST(AcpFastParse, LeavesVeryDeepNestingToTheFullParse) {
  // Makes 5000 empty arrays nested in each other, which is well-formed JSON of 10000 bytes. A
  // decline can therefore only be due to the depth and not to a syntax error.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The four lines put the deep value in the place of a chunk's text, in an extra member of a tool
  // call, in a plan's entries and in an extra member of a usage update.
  for (const std::string& line : {with_text(deep), with_update(R"({"sessionUpdate":"tool_call","x":)" + deep + "}"),
                                  with_update(R"({"sessionUpdate":"plan","entries":)" + deep + "}"),
                                  with_update(R"({"sessionUpdate":"usage_update","x":)" + deep + "}")}) {
    EXPECT_FALSE(read_fast_session_update(line));
  }
}

TEST(AcpFastParse, DecodesEscapesAsTheFullParser) {
  auto f = read_fast_session_update(with_text(R"("\"q\" \\ \/ \u00e9 \ud83d\ude00 \u0000.")"));
  ASSERT_TRUE(f);
  // The exact count is checked before the first event is used, so an empty list ends the test
  // instead of being indexed.
  ASSERT_EQ(f->events.size(), 1u);
  const auto* c = f->events[0].get<AcpEvent::MessageChunk>();
  ASSERT_TRUE(c);
  // The length is given because the text contains a NUL, at which a plain literal would be cut.
  // The 18 bytes count the accented letter as two, the emoji as four and the NUL as one, with the
  // full stop as the last.
  EXPECT_EQ(c->text, std::string("\"q\" \\ / \xC3\xA9 \xF0\x9F\x98\x80 \0.", 18));
  EXPECT_EQ(f->session_id, "s1");
  EXPECT_EQ(c->message_id, "m1");
}

// The reader checks the UTF-8 only of the lines the fast parse leaves, so the fast parse gives nothing for a
// line with a malformed sequence anywhere.
TEST(AcpFastParse, DeclinesMalformedUtf8Anywhere) {
  // The sequences break UTF-8 in different ways: an overlong form of the slash, an encoded
  // surrogate, a code point of 0x110000 just past the limit, two bytes of a three-byte character,
  // a continuation byte without a lead, and a byte that UTF-8 never uses.
  for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"}) {
    // The bytes are printed through the test library so that a failure shows them as escapes and
    // not as raw broken output.
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(read_fast_session_update(with_text("\"" + bad + "\"")));
    // Puts the bad bytes behind 70 plain ones, so that a check which looks at just the start of a
    // text, or handles long ASCII runs in blocks, is tried as well.
    EXPECT_FALSE(read_fast_session_update(with_text("\"" + std::string(70, 'a') + bad + "\"")));
    // The member holding the bad bytes is not one a chunk is made from, so this shows that skipped
    // values are checked too. The lines below do the same for a tool call's title, a plan's entry
    // and a key.
    EXPECT_FALSE(read_fast_session_update(with_update(R"({"sessionUpdate":"agent_message_chunk","x":")" + bad + R"("})")));
    EXPECT_FALSE(read_fast_session_update(with_update(R"({"sessionUpdate":"tool_call","title":")" + bad + R"("})")));
    EXPECT_FALSE(read_fast_session_update(with_update(R"({"sessionUpdate":"plan","entries":[")" + bad + R"("]})")));
    EXPECT_FALSE(read_fast_session_update(with_update(R"({")" + bad + R"(":1,"sessionUpdate":"agent_message_chunk"})")));
  }
}

// Lines longer than the kept parser's limit are read by a parser of their own, with the same result.
TEST(AcpFastParse, ReadsLongLines) {
  const std::string text(200000, 'x');
  auto f = read_fast_session_update(with_text("\"" + text + "\""));
  ASSERT_TRUE(f);
  // Compares the id and session as well as the text. The tool call below is checked by its title
  // alone, which must come back whole.
  EXPECT_EQ(describe_all(*f), full_path(with_text("\"" + text + "\"")));
  auto t = read_fast_session_update(with_update(R"({"sessionUpdate":"tool_call","title":")" + text + R"("})"));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->events.size(), 1u);
  // Compares all 200000 characters, so a title cut at some buffer size would fail.
  EXPECT_EQ(t->events[0].get<AcpEvent::ToolCall>()->title, text);
}

// The reader over the whole table: the same events, in line order, as the full path gives.
TEST(AcpFastParse, ReaderHandsOnWhatTheFullPathGives) {
  AcpTuning tuning = test_tuning();
  // The expected list has one event for each chunk line, so the comparison needs queued chunks to
  // arrive separately. The later tests that use a reader set this for the same reason.
  tuning.join_queued_chunks = false;
  PipeAgent p(tuning);
  std::vector<std::string> expected;
  std::string all;
  for (const auto& c : cases()) {
    // Lines that the full path refuses, such as replies or broken JSON, add nothing to the
    // expected list but are still fed below. The reader must get past them without an event and
    // without stopping.
    for (auto& e : full_path(c.line)) expected.push_back(std::move(e));
    all += c.line + "\n";
  }
  // Feeding from a thread of its own lets this one take events meanwhile. The whole table is much
  // more text than the few lines of the other reader tests, and a write to a full pipe would wait
  // until the reader has made room.
  std::thread feeder([&] {
    p.feed(all);
    // Closing after the last line gives the reader its end of input, which leads to the exit event
    // awaited below.
    p.close_output();
  });
  std::vector<AcpEventItem> got;
  // The events that come before the awaited one are collected in got. The exit itself has no
  // counterpart in the expected list, so the comparison at the end relies on it not being among
  // them.
  ASSERT_TRUE(wait_event<AcpEvent::AgentExited>(p.agent.events, &got));
  // The thread uses the agent and the text by reference, so it must have ended before they go out
  // of scope.
  feeder.join();
  std::vector<std::string> seen;
  for (const auto& it : got) {
    seen.push_back(describe(it.session_id, it.event));
  }
  // One comparison of the whole lists shows a missing, extra, changed or misplaced event.
  EXPECT_EQ(seen, expected);
}

// The reader trims Unicode white space around each line and ends the connection at the first line that is
// not well-formed UTF-8, after handing on the lines before it.
TEST(AcpFastParse, ReaderTrimsLinesAndStopsAtBrokenUtf8) {
  const std::string ok = with_text(R"("t")");
  // Each entry is put inside the text of an otherwise good line, so the encoding is the sole
  // reason for the reader to stop.
  const std::vector<std::pair<const char*, std::string>> broken = {
      {"overlong", "\xC0\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"cut short", "\xE2\x82"},
      {"stray continuation", "\x80"},
      {"after a long ASCII run", std::string(70, 'a') + "\xFF"},
  };
  for (const auto& [name, bytes] : broken) {
    SCOPED_TRACE(name);
    AcpTuning tuning = test_tuning();
    tuning.join_queued_chunks = false;
    // A new agent for each entry, since the broken line ends its connection. In the feed, the
    // first good line has ASCII white space around it and the second has a no-break space before
    // it and an em space after it. The next line is just an ideographic space and the one after is
    // empty, and neither may give an event. Then come the broken line and one more good one.
    PipeAgent p(tuning);
    // Lines this small fit in the pipe whole, so the feed ends before the reader stops reading.
    p.feed(" \t" + ok + "\r\n" + "\xC2\xA0" + ok + "\xE2\x80\x83\n\xE3\x80\x80\n\n" + with_text("\"" + bytes + "\"") +
           "\n" + ok + "\n");
    std::vector<AcpEventItem> got;
    // The output is not closed in this test, so the exit event has to come from the reader
    // stopping at the broken line.
    ASSERT_TRUE(wait_event<AcpEvent::AgentExited>(p.agent.events, &got));
    std::vector<std::string> seen;
    for (const auto& it : got) seen.push_back(describe(it.session_id, it.event));
    // Two events for three good lines: the one after the broken line must not be handed on.
    const std::vector<std::string> expected(2, describe("s1", AcpEvent{AcpEvent::MessageChunk{"t", "m1"}}));
    EXPECT_EQ(seen, expected);
  }
}

// The reader checks the UTF-8 of a read's whole lines at once; a line that two reads bring is checked
// alone, wherever its bad bytes lie, and a character the reads cut in two is whole again.
TEST(AcpFastParse, ReaderChecksALineThatTwoReadsBringAsItsOwn) {
  const std::string ok = with_text(R"("t")");
  const auto ok_event = describe("s1", AcpEvent{AcpEvent::MessageChunk{"t", "m1"}});
  // The two parts are sent as separate writes and joined again by the reader. The expected list
  // covers the good lines sent before and after them as well as the joined line.
  struct Case {
    const char* name;
    std::string first, second;  // the line, cut where the first read ends
    std::vector<std::string> expected;
  };
  // The accented letter takes two bytes, C3 and A9, which leaves a place to cut inside a
  // character.
  const std::string full = with_text("\"caf\xC3\xA9\"");
  const size_t at = full.find("caf") + 3;  // where the character starts
  // The first two entries put a bad byte on either side of the cut, and in both only the good line
  // before it is reported. The third cuts at at + 1, between C3 and A9, so each part is broken
  // UTF-8 when taken alone while the joined line is fine, and all three lines must be reported.
  const std::vector<Case> table = {
      {"bad bytes in the first read's part", full.substr(0, at) + "\xFF", full.substr(at), {ok_event}},
      {"bad bytes in the second read's part", full.substr(0, at), "\xFF" + full.substr(at), {ok_event}},
      {"a character cut by the reads",
       full.substr(0, at + 1),
       full.substr(at + 1),
       {ok_event, describe("s1", AcpEvent{AcpEvent::MessageChunk{"caf\xC3\xA9", "m1"}}), ok_event}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    AcpTuning tuning = test_tuning();
    tuning.join_queued_chunks = false;
    PipeAgent p(tuning);
    std::vector<AcpEventItem> got;
    // The second part is sent without a newline before it, so the reader holds an unfinished line
    // after this write. Waiting for the event of the good line before writing more keeps both
    // parts from arriving in a single read, which would remove the cut being tested.
    p.feed(ok + "\n" + c.first);
    // The whole line before the cut is handed on, so the reader has taken the first read.
    auto first = wait_event<AcpEvent::MessageChunk>(p.agent.events, &got);
    ASSERT_TRUE(first);
    // The awaited event is returned by itself and not added to got, so it is put back in front to
    // keep the order in which the events came.
    got.insert(got.begin(), std::move(*first));
    p.feed(c.second + "\n" + ok + "\n");
    // Needed for the entry with the cut character: no line of it is broken, so the exit event
    // comes from the end of the output.
    p.close_output();
    ASSERT_TRUE(wait_event<AcpEvent::AgentExited>(p.agent.events, &got));
    std::vector<std::string> seen;
    for (const auto& it : got) {
      // The exit event is not part of the expected lists, which name the chunks alone.
      if (!it.event.is<AcpEvent::AgentExited>()) seen.push_back(describe(it.session_id, it.event));
    }
    EXPECT_EQ(seen, c.expected);
  }
}

}  // namespace
}  // namespace morvet
