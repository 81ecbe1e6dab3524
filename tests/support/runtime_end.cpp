// A test program whose code uses the shared runtime ends the registry's threads, then the runtime's own
// event threads and blocking tasks, before its main returns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "core/thread_registry.hpp"
#include "net/runtime.hpp"

namespace morvet::test {
namespace {

class RuntimeEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    // The registry's threads first: they may still use the runtime's timers and pool.
    size_t let_go = thread_registry().stop_all(std::chrono::seconds(5));
    let_go += runtime::shutdown(std::chrono::seconds(5));
    if (let_go > 0)
      std::fprintf(stderr, "%zu background thread(s) or task(s) still ran when the tests ended\n", let_go);
  }
};

[[maybe_unused]] const ::testing::Environment* const kRuntimeEnd = ::testing::AddGlobalTestEnvironment(new RuntimeEnd);

}  // namespace
}  // namespace morvet::test
