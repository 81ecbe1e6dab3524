// The webhook receiver's bind on a port another listener still holds: it waits for the port, within its
// bound and until a shutdown, as at a reload whose run before lets go of the port a moment late.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "remote_im/channels/raw_http_client.hpp"
#include "remote_im/channels/webhook_receiver.hpp"
#include "support/loopback_listener.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

WebhookHandler answer_ok() {
  return [](const WebhookRequest&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"); };
}

TEST(WebhookBind, APortLetGoOfAMomentLaterIsBoundAndServed) {
  int port = 0;
  const int held = test::listen_on_loopback(port);
  std::thread release([held] {
    std::this_thread::sleep_for(300ms);
    ::close(held);
  });
  WebhookReceiverOptions o;
  o.port = static_cast<uint16_t>(port);
  ShutdownSignal shutdown;
  auto receiver = start_webhook_receiver(o, answer_ok(), shutdown);
  release.join();
  ASSERT_TRUE(receiver) << receiver.error();
  EXPECT_EQ((*receiver)->port(), port);
  EXPECT_EQ(test::raw_http_exchange(static_cast<uint16_t>(port), {test::raw_http_request("POST", "/x", {}, "")}),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nOK");
  (*receiver)->stop();
}

// A port that stays taken fails with the system's text, at the end of the wait or at once on a shutdown.
TEST(WebhookBind, APortThatStaysTakenFailsAfterTheWaitOrAtTheShutdown) {
  int port = 0;
  const int held = test::listen_on_loopback(port);
  for (const bool shut : {false, true}) {
    SCOPED_TRACE(shut ? "shutdown" : "wait over");
    WebhookReceiverOptions o;
    o.port = static_cast<uint16_t>(port);
    o.port_busy_wait = shut ? std::chrono::milliseconds(10min) : std::chrono::milliseconds(200);
    ShutdownSignal shutdown;
    auto started = std::async(std::launch::async, [&] { return start_webhook_receiver(o, answer_ok(), shutdown); });
    if (shut) {
      std::this_thread::sleep_for(200ms);
      shutdown.trigger();
    }
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
    const auto r = started.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("in use"), std::string::npos) << r.error();
  }
  ::close(held);
}

}  // namespace
}  // namespace morvet
