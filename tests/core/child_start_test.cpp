// The child start's signal at its starter's end: a child told to die with the thread that started it is
// killed when that thread ends; one not told runs on.
#include "core/child_start.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace morvet {
namespace {

// The wait status of our child `pid` once it has ended, within 30 s (then it is killed and nothing told).
std::optional<int> end_status(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

TEST(ChildStart, AChildToldToDieWithItsStarterEndsWhenTheStartingThreadEnds) {
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "told to die with its starter" : "not told");
    ChildStart plan;
    plan.path = "/bin/sleep";
    plan.argv = {"sleep", "30"};
    plan.parent_death_signal = told ? SIGKILL : 0;
    std::expected<pid_t, int> started = std::unexpected(0);
    pid_t starter = 0;
    std::thread([&] {
      starter = static_cast<pid_t>(::syscall(SYS_gettid));
      started = start_child(plan);
    }).join();
    ASSERT_TRUE(started.has_value()) << started.error();
    // The join returns before the kernel has done with the thread: its signal is sent once the thread is
    // gone from the process's tasks.
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(starter);
    for (int i = 0; i < 3000 && std::filesystem::exists(task); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(std::filesystem::exists(task)) << "the starting thread is still there after 30 s";
    if (!told) ::kill(*started, SIGTERM);
    const auto status = end_status(*started);
    ASSERT_TRUE(status.has_value()) << "the child still runs 30 s after its starter ended";
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), told ? SIGKILL : SIGTERM);
  }
}

}  // namespace
}  // namespace morvet
