// A temporary home with an application context around a headless shell, and an event log of the shell.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/app_context.hpp"
#include "core/paths.hpp"
#include "desktop/pending_quit.hpp"
#include "platform/shell.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

struct ShellEvent {
  std::string name;
  Json payload;
};

class ShellTest : public HomeTest {
 protected:
  void SetUp() override {
    (void)ensure_app_home();
    // The same shell object serves as the context's shell and as its events, so code under test
    // that uses either one works on the shell this log subscribes to.
    shell_ = std::make_shared<platform::Shell>(app_home_dir());
    app_ = std::make_shared<AppContext>();
    app_->shell = shell_;
    app_->events = shell_;
    shell_->subscribe([this](std::string_view e, const Json& p, const std::optional<std::string>&) {
      // Guards the log against a reader in events() when the callback runs on another thread.
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back({std::string(e), p});
      cv_.notify_all();
    });
    app_cancel_pending_quit();
  }
  void TearDown() override { app_cancel_pending_quit(); }

  // Returns a copy taken under the lock, so a test can walk it while further events are still
  // being appended.
  std::vector<ShellEvent> events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

  // Checks every 10 ms and once more after the deadline, so a zero timeout still tests the
  // condition once. The predicate runs without mu_ held and may therefore call events().
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  void create_main(bool visible = true) {
    platform::WindowConfig c;
    c.label = "main";
    c.visible = visible;
    ASSERT_TRUE(shell_->create_window(c));
  }

  std::shared_ptr<platform::Shell> shell_;
  std::shared_ptr<AppContext> app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ShellEvent> events_;
};

}  // namespace morvet::test
