// Closing the main window: hide to the tray, or the pending quit with its grace period.
#include <gtest/gtest.h>

#include "stores/settings.hpp"
#include "shell/fixture.hpp"
#include "desktop/windows.hpp"
#include "desktop/pending_quit.hpp"

namespace morvet {
namespace {

// Feeds window events to the main window's handler and checks which way a close goes: the window
// hides to the tray, or a pending quit starts that exits after a grace period unless it is
// cancelled. settings() picks the branch and close_main() sends the event with the short timings_,
// so the waits last milliseconds. A close that arrives while a quit is pending exits at once, so a
// test that wants two separate rounds has to cancel in between.
class QuitTest : public test::ShellTest {
 protected:
  void close_main() {
    platform::WindowEvent ev{platform::WindowEventKind::CloseRequested};
    handle_main_window_event(app_, "main", ev, timings_);
    // Holds for hiding and for quitting alike: the window has to survive the event to be shown
    // again or to answer the quit.
    EXPECT_TRUE(ev.prevent_close);
  }
  void settings(bool close_to_tray, bool keep_for_schedules) {
    // ASSERT_TRUE leaves the function with a plain return, which is why this helper returns void.
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.closeToTray = close_to_tray;
      s.keepTrayForSchedules = keep_for_schedules;
      return Status{};
    }));
  }
  // The 300 ms is the quit grace that the exit tests measure. The sleeps below are chosen to
  // outlast these values.
  MainWindowTimings timings_{std::chrono::milliseconds(50), std::chrono::milliseconds(300)};
};

TEST_F(QuitTest, CloseToTrayHidesAndEmitsNothing) {
  create_main();
  close_main();  // closeToTray defaults to on
  EXPECT_FALSE(shell_->window("main")->visible);
  EXPECT_FALSE(shell_->dock_visible());
  EXPECT_EQ(shell_->activation_policy(), platform::ActivationPolicy::Accessory);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(shell_->exit_requested());
  // No move was reported in this test, so the state file comes from the close itself.
  EXPECT_TRUE(std::filesystem::exists(shell_->window_state_path()));
  show_main_window(*app_);
  EXPECT_TRUE(shell_->window("main")->visible && shell_->window("main")->focused && shell_->dock_visible());
}

TEST_F(QuitTest, EnabledAutomationKeepsTheTray) {
  create_main();
  // With closeToTray off, only an enabled automation can keep the app in the tray.
  settings(false, true);
  test::write_file(app_home_dir() / "automations.json", R"([{"id":"a","title":"Nightly","prompt":"P","enabled":false,"createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"}])");
  close_main();
  EXPECT_EQ(events().size(), 1u) << "only disabled automations: the quit starts";
  // Without the cancel, the next close would count as the second one of the same round and force
  // an exit.
  app_cancel_pending_quit();
  events_.clear();
  test::write_file(app_home_dir() / "automations.json", R"([{"id":"a","title":"Nightly","prompt":"P","enabled":false,"createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"},{"id":"b","title":"Nightly","prompt":"P","enabled":true,"createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"}])");
  close_main();
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(shell_->window("main")->visible);
}

TEST_F(QuitTest, UnansweredCloseExitsAfterTheGrace) {
  create_main();
  settings(false, false);
  test::LogCapture logs;
  // Taken before the close, so the measured time cannot come out shorter than the grace. The check
  // below allows 290 ms against the configured 300.
  auto started = std::chrono::steady_clock::now();
  close_main();
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].name, "app://close-requested");
  EXPECT_TRUE(events()[0].payload.is_null());
  // Emitting the event must not exit by itself, because the frontend gets the grace period to
  // finish the quit.
  EXPECT_FALSE(shell_->exit_requested());
  ASSERT_TRUE(wait_until([&] { return shell_->exit_requested(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
  EXPECT_EQ(shell_->exit_code(), std::optional<int>(0));
  EXPECT_TRUE(logs.contains("pending quit: frontend did not complete quit — host force exit"));
}

TEST_F(QuitTest, SecondCloseExitsAtOnce) {
  create_main();
  settings(false, false);
  test::LogCapture logs;
  close_main();
  close_main();
  EXPECT_TRUE(shell_->exit_requested());
  EXPECT_TRUE(logs.contains("pending quit: second close request → force exit now"));
  // 400 ms outlasts the 300 ms grace of the first close, so a timer that still acted after the
  // forced exit would have logged by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(logs.contains("host force exit"));
}

TEST_F(QuitTest, CancelKeepsRunningAndANewCloseStartsAFreshRound) {
  create_main();
  settings(false, false);
  close_main();
  uint64_t before = quit_generation().load();
  app_cancel_pending_quit();
  // A cancel moves the generation on by exactly one, the same step a forced quit makes.
  EXPECT_EQ(quit_generation().load(), before + 1);
  // 450 ms is past the 300 ms grace, so a cancelled round that still fired would already have
  // requested the exit.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_FALSE(shell_->exit_requested());
  close_main();  // a fresh round, not a second close
  EXPECT_FALSE(shell_->exit_requested());
  ASSERT_TRUE(wait_until([&] { return shell_->exit_requested(); }));
}

TEST_F(QuitTest, ForceQuitExits) {
  // No close came first: a forced quit works without a pending round and leaves the flag clear.
  uint64_t before = quit_generation().load();
  app_force_quit(*app_);
  EXPECT_TRUE(shell_->exit_requested());
  EXPECT_FALSE(pending_quit_flag().load());
  EXPECT_EQ(quit_generation().load(), before + 1);
}

TEST_F(QuitTest, MovesAreSavedOnceAfterTheLast) {
  create_main();
  // The last move puts x at 10 + 19 = 29, the value expected in the saved file.
  for (int i = 0; i < 20; ++i) shell_->user_move_window("main", 10 + i, 20);
  auto count_saves = [&] {
    auto ops = shell_->operations();
    return std::count(ops.begin(), ops.end(), "window_state.save");
  };
  // user_move_window reports moves to the shell's own handler, which the test does not register.
  for (int i = 0; i < 20; ++i) {
    platform::WindowEvent ev{platform::WindowEventKind::Moved};
    handle_main_window_event(app_, "main", ev, timings_);
  }
  ASSERT_TRUE(wait_until([&] { return count_saves() >= 1; }));
  // The wait above ends at the first save. Another 150 ms, three times the 50 ms timing, gives a
  // second save the time to show up before the exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(count_saves(), 1);
  Json saved = Json::parse(test::read_file(shell_->window_state_path()));
  EXPECT_EQ(saved["main"]["x"], 29);
  EXPECT_FALSE(saved["main"].contains("visible"));
}

TEST_F(QuitTest, SessionWindowsCloseNormally) {
  // The handler acts on the label: for a window other than main it leaves the event alone, even
  // with closeToTray at its default.
  platform::WindowEvent ev{platform::WindowEventKind::CloseRequested};
  handle_main_window_event(app_, "session-1", ev, timings_);
  EXPECT_FALSE(ev.prevent_close);
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace morvet
