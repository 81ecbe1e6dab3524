// The WebSocket server through the HTTP server and real sockets: the bounded send queue and its 1008
// close, a long queue failing at once, and the cap on incoming frames.
#include "net/ws_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "net/http_server.hpp"
#include "net/ws_client.hpp"
#include "support/inheritable_sockets.hpp"
#include "support/raw_ws_client.hpp"

namespace morvet::net {
namespace {

using test::inheritable_sockets;
using test::RawWsClient;

// A server that upgrades every request with `limits` and hands each connection to `on_open`.
struct WsServer {
  WsServer(WsLimits limits, std::function<void(std::shared_ptr<WsServerConnection>)> on_open) {
    auto started = start_http_server({}, [limits, on_open](const HttpRequest& req, HttpRespond respond) {
      if (!req.websocket_upgrade) return respond(HttpReply{websocket_upgrade_refusal(), std::nullopt});
      respond(HttpReply{{}, WsUpgrade{limits, on_open}});
    });
    EXPECT_TRUE(started);
    port = started->port;
    shutdown = std::move(started->shutdown);
  }
  std::unique_ptr<RawWsClient> client(int receive_buffer = 0) const {
    auto c = RawWsClient::connect(port, "/ws", "dGhlIHNhbXBsZSBub25jZQ==", receive_buffer);
    EXPECT_TRUE(c && c->status() == 101);
    return c;
  }
  uint16_t port = 0;
  std::unique_ptr<HttpShutdown> shutdown;
};

template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// The listener, the connection it accepted and the client's own connection are each close-on-exec
// from the start, so a child spawned on another thread at any moment inherits none of them.
TEST(WsServer, TheListenerTheAcceptedAndTheClientSocketsAreCloseOnExec) {
  ASSERT_EQ(inheritable_sockets(), std::vector<std::string>{});
  std::promise<std::shared_ptr<WsServerConnection>> opened;
  WsServer server({}, [&](std::shared_ptr<WsServerConnection> conn) { opened.set_value(conn); });
  auto ep = parse_ws_url(fmt::format("ws://127.0.0.1:{}/ws", server.port));
  ASSERT_TRUE(ep);
  auto client = ws_connect(*ep, {}, {});
  ASSERT_TRUE(client) << client.error();
  auto held = opened.get_future();
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(inheritable_sockets(), std::vector<std::string>{});
}

TEST(WsServer, AQueueOverItsLimitFailsWhatWaitsAndClosesWithPolicyViolation) {
  WsLimits limits;
  limits.max_queued = 256 * 1024;
  constexpr int kFrames = 64;
  std::atomic<int> ok{0}, failed{0};
  WsServer server(limits, [&](std::shared_ptr<WsServerConnection> conn) {
    for (int i = 0; i < kFrames; ++i) {
      conn->send_text(std::string(64 * 1024, static_cast<char>('a' + i % 26)), [&](bool sent) { ++(sent ? ok : failed); });
    }
  });
  auto c = server.client();
  ASSERT_TRUE(c);
  // The frame being written when the queue overflowed still arrives whole; then the close.
  auto first = c->read_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, 1u);
  EXPECT_EQ(first->payload, std::string(64 * 1024, 'a'));
  auto close = c->read_message();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8u);
  EXPECT_EQ(close->close_code(), 1008u);
  EXPECT_TRUE(eventually([&] { return ok + failed == kFrames; }));
  EXPECT_EQ(ok.load(), 1);
}

TEST(WsServer, ALongQueueFailingAtOnceReportsEveryFrame) {
  WsLimits limits;
  limits.max_queued = size_t{1} << 30;
  constexpr int kFrames = 300000;
  std::atomic<int> done{0};
  std::promise<void> opened;
  WsServer server(limits, [&](std::shared_ptr<WsServerConnection> conn) {
    for (int i = 0; i < kFrames; ++i) {
      conn->send_text(std::string(100, 'q'), [&, conn](bool sent) {
        if (!sent) conn->close();
        ++done;
      });
    }
    opened.set_value();
  });
  auto c = server.client(4096);
  ASSERT_TRUE(c);
  opened.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  c->disconnect();
  EXPECT_TRUE(eventually([&] { return done == kFrames; })) << done.load();
}

TEST(WsServer, FramesOverTheCapEndTheReadWhileMessagesMayExceedIt) {
  WsLimits limits;
  limits.max_frame = 1024;
  limits.max_message = 16 * 1024;
  struct Case {
    std::string bytes;
    size_t read;  // the size of the message the server reads; 0: its read ends with an error
  };
  const std::string fits(1024, 'f'), over(1025, 'o'), long_message(8 * 1024, 'm');
  const std::vector<Case> cases = {
      {test::ws_client_frame(fits), fits.size()},
      {test::ws_client_frame(over), 0},
      {test::ws_client_message(long_message, 1024), long_message.size()},
      {test::ws_client_frame(std::string(128 * 1024, 'h')), 0},
  };
  for (const Case& k : cases) {
    std::promise<WsFrame> got;
    WsServer server(limits, [&](std::shared_ptr<WsServerConnection> conn) {
      conn->read([&got, conn](WsFrame f) { got.set_value(std::move(f)); });
    });
    auto c = server.client();
    ASSERT_TRUE(c);
    (void)c->write(k.bytes);  // the server may stop reading before the end
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const WsFrame f = fut.get();
    if (k.read) {
      EXPECT_EQ(f.kind, WsFrame::Text);
      EXPECT_EQ(f.data.size(), k.read);
    } else {
      EXPECT_EQ(f.kind, WsFrame::Error) << k.bytes.size();
    }
  }
}

// A client that vanished without a close (it answers nothing, not even pings) is cut off after the
// idle limit, so its place is given back; it was pinged first.
TEST(WsServer, ASilentClientIsCutOffAfterTheIdleLimit) {
  WsLimits limits;
  limits.idle = std::chrono::milliseconds(400);
  std::promise<WsFrame> ended;
  WsServer server(limits, [&](std::shared_ptr<WsServerConnection> conn) {
    conn->read([&, conn](WsFrame f) { ended.set_value(std::move(f)); });
  });
  auto c = server.client();
  ASSERT_TRUE(c);
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the silent client is still held";
  EXPECT_NE(done.get().kind, WsFrame::Text);
  auto ping = c->read_frame(std::chrono::seconds(1));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, 9u) << "a ping went out before the cut";
}

}  // namespace
}  // namespace morvet::net
