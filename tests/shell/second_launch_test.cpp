// Second launches: the single-instance hand-over and what the running instance does with it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <set>

#include "shell/app_setup.hpp"
#include "shell/fixture.hpp"
#include "desktop/windows.hpp"
#include "platform/single_instance.hpp"

namespace morvet {
namespace {

class SecondLaunchTest : public test::ShellTest {};

TEST_F(SecondLaunchTest, HandsArgumentsToTheFirstInstance) {
  auto dir = home_.root() / "instance";
  std::promise<std::pair<std::vector<std::string>, std::string>> got;
  auto first = platform::acquire_single_instance(dir, {"a"}, "/one", [&](std::vector<std::string> args, std::string cwd) {
    got.set_value({std::move(args), std::move(cwd)});
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first) << "the first launch holds the lock";
  auto second = platform::acquire_single_instance(dir, {"morvet-gui", "--fire-due-schedules"}, "/two", nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second) << "the second launch hands over and ends";
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [args, cwd] = f.get();
  EXPECT_EQ(args, (std::vector<std::string>{"morvet-gui", "--fire-due-schedules"}));
  EXPECT_EQ(cwd, "/two");
  first->reset();
  auto again = platform::acquire_single_instance(dir, {}, "", nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again) << "the lock is free once the first instance ended";
}

TEST_F(SecondLaunchTest, PlainLaunchShowsTheMainWindow) {
  create_main();
  hide_to_tray(*app_);
  std::thread loop([&] { shell_->run(); });
  on_second_instance(app_, {"morvet-gui", "--start-in-tray"});
  EXPECT_TRUE(wait_until([&] { return shell_->window("main")->visible; }));
  EXPECT_TRUE(shell_->dock_visible());
  EXPECT_EQ(shell_->activation_policy(), platform::ActivationPolicy::Regular);
  shell_->request_exit(0);
  loop.join();
}

TEST_F(SecondLaunchTest, FireDueSchedulesRelaysWithoutShowing) {
  create_main();
  hide_to_tray(*app_);
  // The scheduler's failure back-off lives as long as the process: fresh ids keep a repeated run of
  // this test from finding its automations still backed off.
  static int run = 0;
  const std::string a1 = fmt::format("a1-{}", ++run), a2 = fmt::format("a2-{}", run);
  test::write_file(app_home_dir() / "automations.json",
                   fmt::format(R"([{{"id":"{}","title":"Nightly","prompt":"P","enabled":true,"nextRunAt":"2020-01-01T00:00:00Z","createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"}},{{"id":"{}","title":"Nightly","prompt":"P","enabled":true,"nextRunAt":"2020-01-01T00:00:00Z","createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"}}])", a1, a2));
  test::LogCapture logs;
  on_second_instance(app_, {"morvet-gui", "--fire-due-schedules"});
  on_second_instance(app_, {"morvet-gui", "--fire-due-schedules"});
  ASSERT_TRUE(wait_until([&] {
    auto m = logs.messages();
    return std::count_if(m.begin(), m.end(), [](const std::string& s) {
             return s.find("secondary-instance oneshot relayed to primary") != std::string::npos;
           }) == 2;
  }));
  EXPECT_FALSE(shell_->window("main")->visible);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u) << "each relay runs the scheduler once";
  // Without a session manager both runs fail; the first failure does not hold back the other automation.
  std::set<std::string> ids;
  for (const auto& e : ev) {
    EXPECT_EQ(e.name, "automation://error");
    ids.insert(e.payload["automationId"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{a1, a2}));
}

}  // namespace
}  // namespace morvet
