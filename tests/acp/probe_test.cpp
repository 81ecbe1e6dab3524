// The agent server probe commands: address parsing, connect timing and the one initialize exchange.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "acp/probe.hpp"
#include "acp/transport.hpp"
#include "support/loopback_listener.hpp"

namespace morvet {
namespace {

TEST(ServerAddress, Parsing) {
  // User, scheme and outer spaces are dropped, and the scheme may be in capitals. An IPv6 host
  // needs brackets, because in "::1:7000" the port can't be told from the address. Ports must lie
  // in 1 to 65535, so 0 and 70000 both fail.
  struct Case {
    const char* text;
    std::optional<ServerAddress> addr;
    const char* error;
  } cases[] = {
      {"tcp://user@127.0.0.1:7000", ServerAddress{"127.0.0.1", 7000}, ""},
      {"[::1]:7000", ServerAddress{"::1", 7000}, ""},
      {" WS://host.local:1 ", ServerAddress{"host.local", 1}, ""},
      {"::1:7000", std::nullopt, "not a host:port address"},
      {"host:7000/acp", std::nullopt, "not a host:port address"},
      {"host", std::nullopt, "missing port"},
      {"host:0", std::nullopt, "invalid port"},
      {"host:70000", std::nullopt, "invalid port"},
      {"ho st:70", std::nullopt, "invalid host"},
      {"[]:70", std::nullopt, "empty host"},
      {"[::1", std::nullopt, "invalid host"},
      {"[::1]", std::nullopt, "missing port"},
      {":70", std::nullopt, "empty host"},
      {"   ", std::nullopt, "empty address"},
      {"h*st:70", std::nullopt, "invalid host"},
  };
  for (const auto& c : cases) {
    auto r = parse_acp_server_addr(c.text);
    // The fatal checks come first because reading the value of a failed result, or the error of a
    // good one, is not allowed.
    if (c.addr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.addr) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // Formatting puts back the brackets that parsing removed.
  EXPECT_EQ(format_connect_target({"::1", 7000}), "[::1]:7000");
}

using Listener = test::LoopbackListener;

TEST(ServerProbe, ConnectsOrReportsTheRefusal) {
  // Blank input fails the command itself, whereas an unusable address is a normal answer with ok
  // false and a null latency.
  EXPECT_EQ(acp_server_probe("  ").error(), "empty address");
  EXPECT_EQ(acp_server_probe("host")->dump(), R"({"ok":false,"latencyMs":null,"error":"missing port"})");
  std::string closed;
  {
    Listener l;
    auto ok = acp_server_probe(l.addr());
    ASSERT_TRUE(ok);
    EXPECT_TRUE((*ok)["ok"].get<bool>());
    EXPECT_TRUE((*ok)["latencyMs"].is_number_integer());
    EXPECT_TRUE((*ok)["error"].is_null());
    // The address is copied out before the listener's scope ends, so the next probe meets a port
    // on which nobody listens any more.
    closed = l.addr();
  }
  auto refused = acp_server_probe(closed);
  EXPECT_FALSE((*refused)["ok"].get<bool>());
  // A refused connection still reports the time it took, unlike an address that never parsed.
  EXPECT_TRUE((*refused)["latencyMs"].is_number_integer());
  EXPECT_EQ((*refused)["error"], "connect failed: Connection refused");
}

TEST(TestConnection, OneInitializeExchange) {
  // Success depends on the "result" member: an empty one is enough and leaves version and model
  // null, while a JSON-RPC error is reported just like text that isn't JSON.
  struct Case {
    std::string reply;  // empty: never answer
    std::string json;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"agentVersion":"1.2","modelState":{"currentModelId":"m"}}}})" "\n",
       R"({"ok":true,"agentVersion":"1.2","model":"m","error":null})"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n", R"({"ok":true,"agentVersion":null,"model":null,"error":null})"},
      {"not json\n", R"({"ok":false,"agentVersion":null,"model":null,"error":"connected, but no ACP initialize result in response"})"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})" "\n",
       R"({"ok":false,"agentVersion":null,"model":null,"error":"connected, but no ACP initialize result in response"})"},
      {"", R"({"ok":false,"agentVersion":null,"model":null,"error":"connected, but no ACP response within 0s"})"},
  };
  for (const auto& c : cases) {
    Listener l;
    std::string received;
    std::thread server([&] {
      int peer = ::accept(l.fd, nullptr, nullptr);
      char buf[512];
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      received.assign(buf, n > 0 ? n : 0);
      if (!c.reply.empty()) (void)!::send(peer, c.reply.data(), c.reply.size(), 0);
      // Holding the socket open for 150 ms outlasts the 100 ms reply limit, so the silent row ends
      // by timeout and not by a closed connection.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ::close(peer);
    });
    // The 100 ms limit appears in whole seconds in the message, hence "within 0s" in the last row.
    auto r = acp_test_connection(l.addr(), std::chrono::seconds(2), std::chrono::milliseconds(100));
    // Joining comes before the fatal check, since leaving the loop body with a joinable thread
    // would terminate the program. It also makes `received` ready to read.
    server.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), c.json);
    EXPECT_EQ(received, std::string(kAcpProbeLine) + "\n");
  }
  // Pins the length of the probe line, so an edit to it can't pass unnoticed even though the
  // exchange above compares against the same constant.
  EXPECT_EQ(kAcpProbeLine.size(), 150u);
}

}  // namespace
}  // namespace morvet
