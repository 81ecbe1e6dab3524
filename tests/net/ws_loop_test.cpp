// The WebSocket receive loop against a scripted server: frames, heartbeats, the peer's close, the stop.
#include "net/ws_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/fake_upstream.hpp"

namespace morvet::net {
namespace {

using test::FakeUpstream;
using test::UpstreamWsPeer;

// Runs the receive loop over a real client connection to a scripted upstream and checks how it
// ends: the peer's Close and a stop request both give success, while a failing message hook gives
// that hook's own error. Hooks steer the loop by answering whether to stop, setting the heartbeat
// interval and handling messages and beats through the connection they are passed.
TEST(WsLoop, HandsOnFramesSendsHeartbeatsAndEndsWhenThePeerCloses) {
  std::vector<std::string> seen_by_server;
  FakeUpstream server([](auto&, auto&) {},
                      [&](const test::UpstreamRequest&, UpstreamWsPeer& peer) {
                        peer.send_text("hello");
                        peer.send_binary(std::string("\x00\x01", 2));
                        // The peer closes only after two client frames, and the heartbeats are the
                        // only frames the client sends, so the loop cannot end normally without
                        // them.
                        for (int i = 0; i < 2; ++i) {
                          auto f = peer.read();
                          if (!f) return;
                          seen_by_server.push_back(f->data);
                        }
                        peer.close();
                      });
  auto ep = parse_ws_url(server.ws_base() + "/socket");
  ASSERT_TRUE(ep);
  auto conn = ws_connect(*ep, {});
  ASSERT_TRUE(conn) << conn.error();
  std::vector<std::pair<bool, std::string>> frames;
  WsLoopHooks hooks;
  hooks.stopped = [] { return false; };
  hooks.heartbeat_interval = [] { return std::chrono::milliseconds(5); };
  // Two beats only: a third could race the server's close and fail its send.
  int beats = 0;
  hooks.on_heartbeat = [&](WsConnection& c) -> Status {
    if (beats >= 2) return {};
    ++beats;
    return c.send_text("ping");
  };
  hooks.on_message = [&](WsConnection&, const WsMessage& m) -> Status {
    frames.emplace_back(m.kind == WsMessage::Kind::Text, m.data);
    return {};
  };
  EXPECT_TRUE(run_ws_loop(**conn, hooks));
  // The Close ends the loop without reaching the message hook, which sees just the two data
  // frames.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (std::pair<bool, std::string>{true, "hello"}));
  EXPECT_EQ(frames[1], (std::pair<bool, std::string>{false, std::string("\x00\x01", 2)}));
  EXPECT_EQ(seen_by_server, (std::vector<std::string>{"ping", "ping"}));
}

TEST(WsLoop, AStopClosesTheConnectionAndAFailingHookEndsIt) {
  std::atomic<bool> server_saw_close{false};
  FakeUpstream server([](auto&, auto&) {},
                      [&](const test::UpstreamRequest&, UpstreamWsPeer& peer) {
                        peer.send_text("one");
                        // A read that gives nothing is how the peer learns that the client has
                        // gone, so the flag is set only after that.
                        while (peer.read()) {
                        }
                        server_saw_close = true;
                      });
  auto ep = parse_ws_url(server.ws_base() + "/");
  auto conn = ws_connect(*ep, {});
  ASSERT_TRUE(conn);
  std::atomic<bool> stop{false};
  WsLoopHooks hooks;
  hooks.stopped = [&] { return stop.load(); };
  hooks.on_message = [&](WsConnection&, const WsMessage&) -> Status {
    // The stop is requested from inside a hook, and the loop learns of it through stopped().
    stop = true;
    return {};
  };
  EXPECT_TRUE(run_ws_loop(**conn, hooks));
  conn->reset();
  // The handler runs on its own, so the flag is polled, for about 500 x 10 ms = 5 s at most.
  for (int i = 0; i < 500 && !server_saw_close; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(server_saw_close);

  // The handler greets this connection with "one" as well, and that message triggers the failing
  // hook.
  auto conn2 = ws_connect(*ep, {});
  ASSERT_TRUE(conn2);
  WsLoopHooks failing;
  failing.stopped = [] { return false; };
  failing.on_message = [](WsConnection&, const WsMessage&) -> Status { return fail("bad frame"); };
  auto st = run_ws_loop(**conn2, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "bad frame");
}

}  // namespace
}  // namespace morvet::net
