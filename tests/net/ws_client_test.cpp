// The WebSocket client against a local server: frames both ways, the end of a connection, and the
// certificate and host-name checks of wss.
#include <gtest/gtest.h>

#include "net/ws_client.hpp"
#include "support/fake_ws_server.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using net::WsMessage;

// Drives the WebSocket client against a scripted local server, with separate checks of URL parsing
// and header values. The exchange test connects through a helper that parses the URL, sends a
// fixed bearer header and yields null after recording a failure, so callers assert on the pointer
// before using it. The TLS test calls the connect function directly, because a refused connection
// is an expected result there and the helper would count it as a failure.
std::unique_ptr<net::WsConnection> open_ws(const std::string& url, const net::WsClientOptions& o = {}) {
  auto ep = net::parse_ws_url(url);
  EXPECT_TRUE(ep) << url;
  if (!ep) return nullptr;
  auto c = net::ws_connect(*ep, {{"Authorization", "Bearer t"}}, o);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return c ? std::move(*c) : nullptr;
}

TEST(WsClient, ParsesEndpoints) {
  auto ep = net::parse_ws_url("wss://api.example/v1/realtime?model=m");
  ASSERT_TRUE(ep);
  EXPECT_TRUE(ep->tls);
  EXPECT_EQ(ep->host, "api.example");
  // The URL names no port, so the scheme supplies 443.
  EXPECT_EQ(ep->port, "443");
  EXPECT_EQ(ep->target, "/v1/realtime?model=m");
  auto plain = net::parse_ws_url("ws://127.0.0.1:9000");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, "9000");
  EXPECT_EQ(plain->target, "/");
  EXPECT_FALSE(net::parse_ws_url("https://api.example/"));
  EXPECT_FALSE(net::parse_ws_url("not a url"));
  EXPECT_TRUE(net::check_header_value("Bearer a\tb"));
  // CR LF inside a value would start another header line, so it is refused, as is DEL (0x7f); a
  // tab is accepted.
  EXPECT_FALSE(net::check_header_value("Bearer a\r\nX: y"));
  EXPECT_FALSE(net::check_header_value("a\x7f"));
}

TEST(WsClient, ExchangesFramesAndSeesTheClose) {
  std::string seen_auth, seen_target;
  FakeWsServer srv([&](FakeWsPeer& p) {
    seen_auth = p.headers["authorization"];
    seen_target = p.target;
    // Waiting for the client's frame before sending anything is what keeps the client's first 20
    // ms read empty.
    auto f = p.read();
    if (!f) return;
    p.send_text("echo:" + f->data);
    // The explicit length matters: built from the bare literal, the string would stop at the
    // leading zero byte and be empty.
    p.send_binary(std::string("\x00\x01", 2));
    p.close();
  });
  auto ws = open_ws(srv.url("/x?y=1"));
  ASSERT_TRUE(ws);
  auto idle = ws->read(std::chrono::milliseconds(20));
  // The outer check says the read did not fail; the inner optional says whether a message came.
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);  // nothing sent yet: the wait ends without a message
  ASSERT_TRUE(ws->send_text("hi"));
  auto wait = std::chrono::seconds(5);
  auto m1 = ws->read(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  ASSERT_TRUE(m1 && *m1);
  EXPECT_EQ((*m1)->kind, WsMessage::Kind::Text);
  EXPECT_EQ((*m1)->data, "echo:hi");
  auto m2 = ws->read(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  ASSERT_TRUE(m2 && *m2);
  EXPECT_EQ((*m2)->kind, WsMessage::Kind::Binary);
  EXPECT_EQ((*m2)->data, std::string("\x00\x01", 2));
  auto m3 = ws->read(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  ASSERT_TRUE(m3 && *m3);
  EXPECT_EQ((*m3)->kind, WsMessage::Kind::Closed);
  EXPECT_EQ(seen_auth, "Bearer t");
  EXPECT_EQ(seen_target, "/x?y=1");
}

TEST(WsClient, TlsTrustsOnlyAVerifiedCertificateForTheHost) {
  TempDir dir;
  const FakeWsCert good = make_test_certificate("IP:127.0.0.1");
  const FakeWsCert other_host = make_test_certificate("DNS:other.example");
  write_file(dir.path() / "good.pem", good.cert_pem);
  write_file(dir.path() / "other.pem", other_host.cert_pem);
  struct Case {
    const FakeWsCert* served;
    std::string ca_file;  // empty: the system's store, which knows no test certificate
    bool connects;
  };
  for (const Case& c : {Case{&good, (dir.path() / "good.pem").string(), true}, Case{&good, "", false},
                        Case{&other_host, (dir.path() / "other.pem").string(), false}}) {
    FakeWsServer srv([](FakeWsPeer& p) { p.send_text("hello"); p.read(); }, *c.served);
    auto ep = net::parse_ws_url(srv.url("/"));
    ASSERT_TRUE(ep);
    net::WsClientOptions o;
    o.ca_file = c.ca_file;
    auto ws = net::ws_connect(*ep, {}, o);
    EXPECT_EQ(ws.has_value(), c.connects) << c.ca_file << (ws ? "" : ws.error());
    if (!ws) {
      // The text shows that verification refused the connection, not an unrelated failure such as
      // a refused TCP connect.
      EXPECT_NE(ws.error().find("certificate verify failed"), std::string::npos) << ws.error();
      continue;
    }
    auto m = (*ws)->read(std::chrono::milliseconds(5000));
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->data, "hello");
  }
}

}  // namespace
}  // namespace morvet
