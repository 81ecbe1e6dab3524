// The WebSocket client's time limits against peers that stop answering: a silent handshake, a Close
// without the TCP end, a Close whose echo cannot be sent, silence while connected.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include "net/ws_client.hpp"
#include "support/fake_ws_server.hpp"
#include "support/loopback_listener.hpp"
#include "support/raw_ws_server.hpp"

namespace morvet::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;

size_t entries(const char* dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

WsClientOptions short_limits() {
  WsClientOptions o;
  o.limits = WsClientLimits{500ms, 300ms, 300ms, 400ms};
  return o;
}

Result<std::unique_ptr<WsConnection>> connect_to(const std::string& url, const WsClientOptions& o) {
  auto ep = parse_ws_url(url);
  EXPECT_TRUE(ep);
  return ws_connect(*ep, {}, o);
}

// What reads give within `patience`: the first message kind or failure text, "" when nothing came.
std::string outcome_within(WsConnection& ws, std::chrono::milliseconds patience) {
  const auto end = Clock::now() + patience;
  while (Clock::now() < end) {
    auto m = ws.read(50ms);
    if (!m) return "error: " + m.error();
    if (*m && (*m)->kind == WsMessage::Kind::Closed) return "closed";
    if (*m) return "data";
  }
  return "";
}

TEST(WsClientLimits, ASilentHandshakeEndsWithinItsLimitOrAtOnceWhenAbandonedAndLeavesNothingBehind) {
  test::LoopbackListener silent;  // completes TCP connects, never answers
  const std::string url = "ws://" + silent.addr() + "/";
  const auto before = Clock::now();
  auto timed_out = connect_to(url, short_limits());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "WebSocket handshake timed out after 300 ms");
  EXPECT_LT(Clock::now() - before, 2s);

  const size_t threads = entries("/proc/self/task");
  const size_t fds = entries("/proc/self/fd");
  for (int i = 0; i < 20; ++i) {
    WsClientOptions o;  // the default limits: only the owner's stop ends it early
    std::atomic<bool> stop{false};
    o.abandoned = [&] { return stop.load(); };
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      stop = true;
    });
    const auto start = Clock::now();
    auto abandoned = connect_to(url, o);
    stopper.join();
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error(), "connection attempt abandoned");
    EXPECT_LT(Clock::now() - start, 1s);
  }
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
}

TEST(WsClientLimits, APeerCloseEndsTheStreamNormallyWhetherTheTcpStaysOpenOrBreaksAtOnce) {
  struct Case {
    const char* name;
    std::function<void(tcp::socket&)> after_close_frame;
  };
  const Case cases[] = {
      {"kept open", [](tcp::socket&) { std::this_thread::sleep_for(1s); }},
      {"reset at once",
       [](tcp::socket& s) {
         // Unread data plus a zero linger make the close a reset: the client's echo of the Close fails.
         ::linger lg{1, 0};
         ::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
         s.close();
       }},
  };
  for (const Case& c : cases) {
    test::RawWsServer server([&](tcp::socket& s) {
      std::this_thread::sleep_for(100ms);  // the client's frame arrives and stays unread
      boost::asio::write(s, boost::asio::buffer(test::kRawCloseFrame));
      c.after_close_frame(s);
    });
    auto ws = connect_to(server.url(), short_limits());
    ASSERT_TRUE(ws) << ws.error();
    ASSERT_TRUE((*ws)->send_text(std::string(4096, 'a')));
    EXPECT_EQ(outcome_within(**ws, 2s), "closed") << c.name;
  }
}

TEST(WsClientLimits, APeerSilentPastTheIdleLimitIsCutAndOneThatAnswersPingsIsKept) {
  test::FakeWsServer mute([](test::FakeWsPeer&) { std::this_thread::sleep_for(1500ms); });  // reads nothing
  auto ws = connect_to(mute.url("/"), short_limits());
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_EQ(outcome_within(**ws, 2s), "error: no frame from the peer for 400 ms");

  test::FakeWsServer quiet([](test::FakeWsPeer& p) { (void)p.read(); });  // reads, so it answers pings
  auto kept = connect_to(quiet.url("/"), short_limits());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(outcome_within(**kept, 1500ms), "");
}

}  // namespace
}  // namespace morvet::net
