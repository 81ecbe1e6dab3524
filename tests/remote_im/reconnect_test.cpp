// The reconnect loop: the doubling pause, its cap, and a stop that ends a pause at once.
#include "net/reconnect.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "remote_im/inbound.hpp"

namespace morvet::net {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectLoop, PausesDoubleUpToTheCapAndAreNeverReset) {
  std::vector<long> waits;
  int attempts = 0;
  ReconnectHooks hooks;
  hooks.stopped = [&] { return false; };
  hooks.attempt = [&]() -> Status {
    ++attempts;
    if (attempts % 2) return {};  // a connection that ended normally does not reset the delay
    return fail("dropped");
  };
  hooks.wait = [&](std::chrono::milliseconds d) {
    waits.push_back(static_cast<long>(d.count() / 1000));
    return waits.size() == 8;
  };
  ASSERT_TRUE(run_reconnect_loop(hooks));
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(attempts, 8);
}

TEST(ReconnectLoop, AConnectionThatStayedUpStartsThePausesOver) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{};
  // Six short outages, one connection of a minute, then two short outages again.
  const std::vector<std::chrono::seconds> lasted{1s, 1s, 1s, 1s, 1s, 1s, 60s, 1s, 1s};
  size_t attempts = 0;
  std::vector<long> waits;
  ReconnectHooks hooks;
  hooks.stopped = [&] { return false; };
  hooks.now = [&] { return now; };
  hooks.attempt = [&]() -> Status {
    now += lasted[attempts++];
    return {};
  };
  hooks.wait = [&](std::chrono::milliseconds d) {
    waits.push_back(static_cast<long>(d.count() / 1000));
    return attempts == lasted.size();
  };
  ASSERT_TRUE(run_reconnect_loop(hooks));
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 60, 2, 4, 8}));
}

TEST(ReconnectLoop, ErrorsAreReportedAndEndTheLoopOnlyOnceStopped) {
  bool stop = false;
  std::vector<std::string> errors;
  int closed = 0;
  ReconnectHooks hooks;
  hooks.stopped = [&] { return stop; };
  hooks.attempt = [&]() -> Status {
    if (errors.size() == 2) stop = true;
    return fail("read failed");
  };
  hooks.on_error = [&](const std::string& e) { errors.push_back(e); };
  hooks.on_closed = [&] { ++closed; };
  hooks.wait = [&](std::chrono::milliseconds) { return false; };
  ReconnectPolicy policy;
  policy.fail_when_stopped_after_error = true;
  auto st = run_reconnect_loop(hooks, policy);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "read failed");
  EXPECT_EQ(errors.size(), 3u);
  EXPECT_EQ(closed, 0);

  stop = false;
  errors.clear();
  EXPECT_TRUE(run_reconnect_loop(hooks));  // the default policy drops the error
}

TEST(ReconnectLoop, AStopDuringAPauseEndsTheLoopAtOnce) {
  auto shutdown = std::make_shared<ShutdownSignal>();
  ReconnectHooks hooks;
  hooks.stopped = [&] { return shutdown->triggered(); };
  hooks.attempt = [&]() -> Status { return fail("refused"); };
  hooks.wait = [&](std::chrono::milliseconds d) { return shutdown->wait_for(d); };
  ReconnectPolicy policy;
  policy.first_delay = std::chrono::hours(1);  // the test would hang if the stop did not cut it short
  std::thread stopper([&] { shutdown->trigger(); });
  EXPECT_TRUE(run_reconnect_loop(hooks, policy));
  stopper.join();
}

}  // namespace
}  // namespace morvet::net
