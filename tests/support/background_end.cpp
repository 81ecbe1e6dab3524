// Every test program ends the registry's background threads before its main returns, so that none of them
// runs on while the program's statics are destroyed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "core/thread_registry.hpp"

namespace morvet::test {
namespace {

class BackgroundThreadsEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    // A thread still running after the bound is let go (the registry names it) rather than holding the
    // program for as long as its work takes.
    const size_t let_go = thread_registry().stop_all(std::chrono::seconds(5));
    if (let_go > 0) std::fprintf(stderr, "%zu background thread(s) still ran when the tests ended\n", let_go);
  }
};

[[maybe_unused]] const ::testing::Environment* const kBackgroundThreadsEnd =
    ::testing::AddGlobalTestEnvironment(new BackgroundThreadsEnd);

}  // namespace
}  // namespace morvet::test
