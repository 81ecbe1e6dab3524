// The runtime's shutdown at exit, each case in a fresh process of its own (it ends the process's runtime):
// its event threads end, a blocking task that ends within the bound is waited for, one that outlives it is
// let go and counted.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "net/runtime.hpp"

namespace morvet::runtime {
namespace {

using namespace std::chrono_literals;

// How many of this process's threads carry a name that starts with `prefix`.
int threads_named(const std::string& prefix) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), "r");
    if (f == nullptr) continue;
    char name[32] = {};
    if (std::fgets(name, sizeof name, f) != nullptr && std::string(name).rfind(prefix, 0) == 0) ++n;
    std::fclose(f);
  }
  ::closedir(d);
  return n;
}

[[noreturn]] void ends_what_ends_within_the_bound() {
  start();
  std::promise<void> began;
  std::atomic<bool> finished{false};
  spawn_blocking([&began, &finished] {
    began.set_value();
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  began.get_future().wait();
  if (threads_named("runtime-io") != 3) std::_Exit(10);
  if (shutdown(5s) != 0) std::_Exit(11);
  if (!finished) std::_Exit(12);  // the running task was not waited for
  if (threads_named("runtime-io") != 0) std::_Exit(13);
  std::_Exit(0);
}

[[noreturn]] void lets_go_what_outlives_the_bound() {
  std::promise<void> began;
  spawn_blocking([&began] {
    began.set_value();
    std::promise<void> never;
    never.get_future().wait();
  });
  began.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  if (shutdown(300ms) != 1) std::_Exit(10);
  if (std::chrono::steady_clock::now() - before > 5s) std::_Exit(11);
  if (threads_named("runtime-io") != 0) std::_Exit(12);
  std::_Exit(0);
}

TEST(RuntimeShutdown, EndsTheEventThreadsAndWaitsForTheTaskThatEndsWithinTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ends_what_ends_within_the_bound(), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeShutdown, LetsGoAndCountsATaskThatOutlivesTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lets_go_what_outlives_the_bound(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvet::runtime
