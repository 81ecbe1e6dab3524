// A webhook channel running on a thread of its own behind its receiver, with the bridge's queue and
// shutdown signal, and the runs every signed-callback receiver must pass: floods of idle connections,
// of heads without a body, of half-sent heads, of held and dripping heads, of many addresses and of
// churn beside genuine calls, a pooling client's next post, a call not handed on during a stop,
// and calls replayed after a restart.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/open_file_limit.hpp"
#include "core/result.hpp"
#include "remote_im/channels/raw_http_client.hpp"
#include "remote_im/channels/webhook_receiver.hpp"
#include "remote_im/connector.hpp"
#include "remote_im/inbound.hpp"
#include "remote_im/recent_ids_file.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

// How a receiver's genuine calls are made and answered.
struct SignedCalls {
  // The n-th genuine call of a run, each one a new message (n counts up through the whole run).
  std::function<std::string(int n)> call;
  // The receiver's answer to a call it takes.
  std::string_view accepted;
  // Where a flood posts its heads (made anew for each flood).
  std::function<std::string()> head_target;
};

class WebhookChannelTest : public HomeTest {
 protected:
  using Run = std::function<Status(InboundSender, std::shared_ptr<ShutdownSignal>, const WebhookServeHooks&)>;

  // Runs the channel; the port its receiver binds is handed to await_port.
  void launch(Run run, WebhookReceiverOptions limits = {}) {
    // As the app does at start: the receivers take their share of the open files.
    (void)raise_open_file_limit();
    auto bound = std::make_shared<std::promise<uint16_t>>();
    port_future_ = bound->get_future();
    WebhookServeHooks hooks;
    hooks.limits = limits;
    hooks.on_listening = [bound](uint16_t p) { bound->set_value(p); };
    task_ = std::thread(
        [this, run = std::move(run), hooks, tx = queue_->sender()] { outcome_ = run(tx, shutdown_, hooks); });
  }
  void await_port() {
    ASSERT_EQ(port_future_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    port_ = port_future_.get();
  }
  void TearDown() override {
    shutdown_->trigger();
    if (task_.joinable()) task_.join();
  }
  // The channel ended and started again, as a bridge restart does, on a new port and a new queue.
  virtual void restart() = 0;
  // Ends the channel and gives the next one a new queue and shutdown signal.
  void renew() {
    TearDown();
    shutdown_ = std::make_shared<ShutdownSignal>();
    queue_ = InboundQueue::create();
  }
  std::vector<InboundMessage> drain() {
    std::vector<InboundMessage> out;
    bool timed_out = false;
    while (queue_->size() > 0) out.push_back(*queue_->receive_for(std::chrono::seconds(1), &timed_out));
    return out;
  }

  // Calls whose body follows the head keep their slots through a flood of idle connections.
  void expect_calls_through_idle_flood(const SignedCalls& s) {
    std::vector<std::string> calls;
    for (int i = 0; i < 12; ++i) calls.push_back(s.call(i));
    size_t answered = 0;
    {
      IdleFlood flood(port_);
      // The flood holds its 64 before the first call, at whatever pace the machine gives it.
      ASSERT_TRUE(opened_more_than(flood, 100)) << "the idle flood never got going";
      answered = signed_calls_answered(port_, calls, s.accepted, std::chrono::milliseconds(150));
    }
    EXPECT_EQ(answered, calls.size());
    EXPECT_EQ(drain().size(), calls.size());
  }

  // Heads that declare a body and never send it (or drip it) keep no call out past the posts a
  // platform makes, and each call is handled once.
  void expect_calls_through_head_floods(const SignedCalls& s) {
    struct Flood {
      int connections;
      bool drip;
    };
    int n = 0;
    for (const Flood f : {Flood{20, false}, Flood{20, true}, Flood{40, false}}) {
      size_t answered = 0;
      {
        HeadFlood flood(port_, s.head_target(), f.connections, f.drip);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; i < 30; ++i) {
          answered += answered_within(port_, s.call(n++), s.accepted);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_GE(flood.opened(), f.connections);
      }
      EXPECT_EQ(answered, 30u) << f.connections << (f.drip ? " dripping" : " silent");
      EXPECT_EQ(drain().size(), answered);
    }
  }

  // Half-sent heads opened one after another push out no call whose whole head came while its body
  // follows: each call, posted once, is answered and handed on once.
  void expect_calls_through_part_head_floods(const SignedCalls& s) {
    struct Flood {
      int per_second;
      std::chrono::milliseconds body_gap;
    };
    int n = 0;
    for (const Flood f : {Flood{16, std::chrono::milliseconds(150)}, Flood{200, std::chrono::milliseconds(10)}}) {
      std::vector<std::string> calls;
      for (int i = 0; i < 30; ++i) calls.push_back(s.call(n++));
      size_t answered = 0;
      {
        PartHeadFlood flood(port_, s.head_target(), f.per_second);
        // A second's worth of half-sent heads is in before the first call, at whatever pace the machine
        // gives the flood.
        ASSERT_TRUE(opened_more_than(flood, f.per_second)) << f.per_second << " a second never got going";
        answered = signed_calls_answered(port_, calls, s.accepted, f.body_gap);
      }
      EXPECT_EQ(answered, calls.size()) << f.per_second << " a second";
      EXPECT_EQ(drain().size(), answered);
    }
  }

  // Kept-open heads and `churners` threads of bare connections at once: a call is answered on its
  // first post and handed on once.
  void expect_calls_through_heads_and_churn(const SignedCalls& s, int churners) {
    size_t answered = 0;
    {
      HeadFlood heads(port_, s.head_target(), 20, false);
      ChurnFlood churn(port_, churners);
      // Every head is in and the churn is under way before the first call.
      ASSERT_TRUE(opened_more_than(heads, 19)) << "the heads never got in";
      ASSERT_TRUE(opened_more_than(churn, 1000)) << "the churn never got going";
      for (int i = 0; i < 30; ++i) {
        const std::string call = s.call(i);
        // As a tunnel may pass it on: the head's first bytes, the rest a moment later.
        answered += raw_http_exchange(port_, {call.substr(0, 40), call.substr(40)}) == s.accepted ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    EXPECT_GE(answered, 29u);
    EXPECT_EQ(drain().size(), answered);
  }

  // A flood of connections that each send a whole head (or part of one), held a moment or dripping
  // their body, opened many a second: genuine calls posted once beside it, their body a moment after
  // their head (or after a silent start), are answered and handed on once.
  void expect_calls_through_held_floods(const SignedCalls& s) {
    using namespace std::chrono_literals;
    const std::string head =
        "POST " + s.head_target() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n";
    struct Case {
      const char* what;
      HeldFlood::Shape flood;
      std::chrono::milliseconds body_gap;
      std::optional<std::chrono::milliseconds> silent_start;
    } cases[] = {
        {"whole heads at 200/s held 0.9 s, body 10 ms on", {head, 200, 900ms}, 10ms, std::nullopt},
        {"whole heads at 200/s held 0.9 s, body 150 ms on", {head, 200, 900ms}, 150ms, std::nullopt},
        {"heads dripping a body byte every 0.1 s at 40/s", {head, 40, 9s, 100ms}, 150ms, std::nullopt},
        {"part-heads at 200/s held 0.9 s, a call after a silent 250 ms", {head.substr(0, 52), 200, 900ms}, 0ms, 250ms},
    };
    int n = 1000;
    for (const auto& c : cases) {
      std::vector<std::string> calls;
      for (int i = 0; i < 20; ++i) calls.push_back(s.call(n++));
      size_t answered = 0;
      {
        HeldFlood flood(port_, c.flood);
        std::this_thread::sleep_for(1s);
        answered = signed_calls_answered(port_, calls, s.accepted, c.body_gap, 3, c.silent_start);
        EXPECT_GT(flood.opened(), c.flood.per_second / 2) << c.what;
      }
      EXPECT_GE(answered, 19u) << c.what;
      EXPECT_EQ(drain().size(), answered) << c.what;
    }
  }

  // 2,000 waiting connections, silent or with a head whose body is late, are all kept inside their
  // deadlines, and a genuine call beside them is answered.
  void expect_waiting_connections_kept(const SignedCalls& s) {
    constexpr size_t kWaiting = 2000;
    if (open_file_limit() / 4 < kWaiting + 100) GTEST_SKIP() << "the open-file limit leaves no room for them";
    namespace net = boost::asio;
    net::io_context io;
    const std::string head =
        "POST " + s.head_target() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n";
    std::vector<std::unique_ptr<net::ip::tcp::socket>> waiting;
    for (size_t i = 0; i < kWaiting; ++i) {
      auto sock = std::make_unique<net::ip::tcp::socket>(io);
      boost::system::error_code ec;
      sock->connect({net::ip::make_address_v4("127.0.0.1"), port_}, ec);
      if (!ec && i % 2 == 1) net::write(*sock, net::buffer(head), ec);
      if (!ec) waiting.push_back(std::move(sock));
    }
    ASSERT_EQ(waiting.size(), kWaiting);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(raw_http_exchange(port_, {s.call(3000)}), s.accepted);
    size_t kept = 0;
    for (auto& sock : waiting) {
      boost::system::error_code ec;
      sock->non_blocking(true, ec);
      char c = 0;
      sock->read_some(net::buffer(&c, 1), ec);
      kept += ec == net::error::would_block ? 1 : 0;
    }
    EXPECT_EQ(kept, kWaiting);
    EXPECT_EQ(drain().size(), 1u);
  }

  // Thousands of new silent connections from 64 loopback addresses opened as fast as they go, 3,000 of
  // them held at once, within the receiver's room: every genuine call beside them, its body 150 ms after
  // its head, is answered. (Past the room a newcomer takes the place of the connection longest without
  // a byte, and a flood that turns the places over faster than a call's gap between head and body can
  // take that call's place: room, not a cleverer eviction, is what keeps such calls.)
  void expect_calls_through_address_flood(const SignedCalls& s, int total) {
    constexpr size_t kHeld = 3000;
    if (open_file_limit() / 4 < kHeld + 100) GTEST_SKIP() << "the open-file limit leaves no room for them";
    std::vector<std::string> calls;
    for (int i = 0; i < 20; ++i) calls.push_back(s.call(2000 + i));
    size_t answered = 0;
    {
      AddressFlood flood(port_, 64, total, static_cast<int>(kHeld));
      // A thousand of the flood's connections are in before the first call.
      ASSERT_TRUE(opened_more_than(flood, 1000)) << "the address flood never got going";
      answered = signed_calls_answered(port_, calls, s.accepted, std::chrono::milliseconds(150));
    }
    EXPECT_EQ(answered, calls.size());
    EXPECT_EQ(drain().size(), answered);
  }

  // A client that keeps its connection (a reverse proxy's pooled upstream) posts, reads the answer,
  // idles half a second and posts again: each post is answered, on the kept connection or on a new one
  // after an answer that said the connection closes.
  void expect_kept_connection_posts_answered(const SignedCalls& s) {
    std::vector<std::string> calls;
    for (int i = 0; i < 6; ++i) calls.push_back(s.call(i));
    const auto answers = raw_http_kept_posts(port_, calls, std::chrono::milliseconds(500));
    ASSERT_EQ(answers.size(), calls.size());
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], s.accepted) << "post " << i;
    EXPECT_EQ(drain().size(), calls.size());
  }

  // `call` (a message "during the stop") posted while the bridge stops is taken when posted again
  // after the restart: an id counts as seen only once the bridge has the message.
  void expect_call_taken_after_the_stop(const std::string& call, std::string_view accepted) {
    queue_->close_receiver();
    EXPECT_EQ(raw_http_exchange(port_, {call}), accepted);
    restart();
    EXPECT_EQ(raw_http_exchange(port_, {call}), accepted);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "during the stop");
  }

  // Each of `calls` is handled once, and not again when replayed after a bridge restart or an app
  // restart.
  void expect_replays_refused_after_restarts(const std::vector<std::string>& calls, std::string_view accepted) {
    for (const auto& call : calls) EXPECT_EQ(raw_http_exchange(port_, {call}), accepted);
    EXPECT_EQ(drain().size(), calls.size());
    for (const bool app_restart : {false, true}) {
      if (app_restart) reload_delivery_memory();
      restart();
      for (const auto& call : calls) EXPECT_EQ(raw_http_exchange(port_, {call}), accepted);
      EXPECT_TRUE(drain().empty()) << (app_restart ? "after an app restart" : "after a bridge restart");
    }
  }

  std::shared_ptr<InboundQueue> queue_ = InboundQueue::create();
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::thread task_;
  Status outcome_;
  std::future<uint16_t> port_future_;
  uint16_t port_ = 0;
};

}  // namespace morvet::test
