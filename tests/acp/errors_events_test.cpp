// Error classification, the client's wire lines, inbound ids and RPC error texts.
#include <gtest/gtest.h>

#include "core/secret_mask.hpp"

#include "acp/client.hpp"

namespace morvet {
namespace {

// Near pairs mark where a rule stops: "api key missing" is AUTH_FAILED but "missing field" is not,
// and "user namespace" turns into SANDBOX_BLOCKED only with "restricted" after it. Text that fits
// no narrower class, such as "missing field", comes out as AGENT_CRASHED, so a keyword made too
// broad shows up as a changed row.
TEST(ClassifyAgentError, Rows) {
  using C = SessionErrorCode;
  struct Case {
    const char* text;
    C code;
  } cases[] = {
      {"HTTP 429 too many requests", C::QUOTA_EXCEEDED},
      {"401 Unauthorized", C::AUTH_FAILED},
      {"stream disconnected before completion", C::NETWORK_PROVIDER},
      {"the agent CLI was not found", C::CLI_NOT_FOUND},
      {"segmentation fault", C::AGENT_CRASHED},
      {"quota exceeded; check billing", C::QUOTA_EXCEEDED},
      {"api key missing", C::AUTH_FAILED},
      {"missing field", C::AGENT_CRASHED},
      {"bwrap: Setting up uid map: Permission denied", C::SANDBOX_BLOCKED},
      {"user namespace restricted", C::SANDBOX_BLOCKED},
      {"user namespace", C::AGENT_CRASHED},
      {"Agent stream closed (EOF)", C::NETWORK_PROVIDER},
      {"rpc timeout on authenticate (id=4290) after 12s", C::QUOTA_EXCEEDED},
      {"no session", C::CONNECT_FAILED},
  };
  for (const auto& c : cases) {
    auto e = classify_agent_error(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    // The message must stay the input text byte for byte; classifying adds only the code.
    EXPECT_EQ(e.message, c.text);
  }
}

// The agent's stderr tail is part of the message and of what is classified.
TEST(ClassifyHandshakeError, ReadsTheStderrTail) {
  struct Row {
    std::vector<std::string> tail;
    const char* error;
    SessionErrorCode code;
    const char* message;
  };
  // The message is built as step, colon, error, then "; stderr: " and the tail lines in order,
  // joined by " | "; an empty tail adds no suffix. "boom" alone is AGENT_CRASHED in the first row,
  // but becomes NETWORK_PROVIDER once the tail mentions the dns lookup.
  const Row rows[] = {
      {{}, "boom", SessionErrorCode::AGENT_CRASHED, "initialize: boom"},
      {{}, "401 unauthorized", SessionErrorCode::AUTH_FAILED, "initialize: 401 unauthorized"},
      {{"dns lookup failed", "retrying"},
       "boom",
       SessionErrorCode::NETWORK_PROVIDER,
       "initialize: boom; stderr: dns lookup failed | retrying"},
      {{"bwrap: setting up uid map: Permission denied"},
       "closed",
       SessionErrorCode::SANDBOX_BLOCKED,
       "initialize: closed; stderr: bwrap: setting up uid map: Permission denied"},
  };
  for (const auto& r : rows) {
    SessionError e = classify_handshake_error(r.tail, "initialize", r.error);
    EXPECT_EQ(e.code, r.code) << r.message;
    EXPECT_EQ(e.message, r.message);
  }
}

TEST(WireLines, SortedCompactWithLineFeed) {
  // Keys go in unsorted at both levels, zeta before alpha and b before a, so the expected text
  // proves that nested objects are sorted too.
  Json params = Json::object();
  params["zeta"] = 1;
  params["alpha"] = Json{{"b", 2}, {"a", 1}};
  EXPECT_EQ(JsonRpcMessage::request(1, "initialize", params).line(),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"alpha\":{\"a\":1,\"b\":2},\"zeta\":1}}\n");
  // wire_json gives the bare object, while line() adds the line feed that ends a message on the
  // wire.
  EXPECT_EQ(wire_json(build_rpc_response(7, Json{{"x", true}})), R"({"id":7,"jsonrpc":"2.0","result":{"x":true}})");
  EXPECT_EQ(JsonRpcMessage::error_response(3, -32601, "Method not found: m").line(),
            "{\"error\":{\"code\":-32601,\"message\":\"Method not found: m\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(JsonRpcMessage::notification("session/cancel", Json{{"sessionId", "s"}}).line(),
            "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s\"}}\n");
}

TEST(ParseRpcId, Table) {
  struct Case {
    const char* json;
    // An empty optional, written {} in the rows, means the value is not usable as an id.
    std::optional<uint64_t> id;
  } cases[] = {
      {"12", 12},      {"\"12\"", 12},       {"\"+007\"", 7},  {"18446744073709551615", UINT64_MAX},
      {"\"\"", {}},    {"\"+\"", {}},        {"\"-\"", {}},    {"\"1a\"", {}},
      {"-1", {}},      {"1.5", {}},          {"null", {}},     {"\"18446744073709551616\"", {}},
      {"\"++1\"", {}}, {"[1]", {}},
  };
  for (const auto& c : cases) {
    // Strings are read as decimal with at most one leading plus, so "+007" gives 7 while "++1" and
    // a lone "+" give nothing. UINT64_MAX is still accepted; the string one above it must be
    // refused, not wrapped to 0.
    Json v = Json::parse(c.json);
    EXPECT_EQ(parse_rpc_id(&v), c.id) << c.json;
  }
  // A null pointer stands for an absent id member, so callers can pass on a lookup result
  // unchecked.
  EXPECT_EQ(parse_rpc_id(nullptr), std::nullopt);
}

TEST(FormatRpcError, Forms) {
  EXPECT_EQ(format_rpc_error(Json::parse(R"({"code":-32000,"message":"boom"})")), "boom (code -32000)");
  // A code that is not a number is shown as 0, and data is appended as compact JSON. A null data
  // counts as absent, and a missing message or a value that is no object falls back to "rpc
  // error".
  EXPECT_EQ(format_rpc_error(Json::parse(R"({"code":"x","message":"boom","data":{"k":1}})")),
            "boom (code 0, data: {\"k\":1})");
  EXPECT_EQ(format_rpc_error(Json::parse(R"({"data":null})")), "rpc error (code 0)");
  EXPECT_EQ(format_rpc_error(Json("text")), "rpc error (code 0)");
}

// The stderr tail is cut to its last 800 bytes after the held secrets are masked: a key that the cut
// would halve is no longer known as one by the log writer.
TEST(StderrTail, HeldSecretsAreMaskedBeforeTheCut) {
  const std::string key = "sk-off1c1al-0123456789abcdefghijklmnopqrst";
  hold_secret_values("test-stderr", {key});
  // Unmasked, the cut to the last 800 bytes would fall 20 characters into the key.
  const std::string text = with_stderr_lines("agent failed", {"start " + key, std::string(775, 'y')});
  hold_secret_values("test-stderr", {});
  // Slides an 8-character window over the 42-character key, so a surviving fragment of 8 or more
  // characters fails, not just the whole key.
  for (size_t at = 0; at + 8 <= key.size(); ++at) EXPECT_EQ(text.find(key.substr(at, 8)), std::string::npos) << text;
  EXPECT_EQ(text, "agent failed; stderr: start [REDACTED] | " + std::string(775, 'y'));
}

}  // namespace
}  // namespace morvet
