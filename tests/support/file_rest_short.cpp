// Every test program takes the files it writes as at rest after the short test window.
#include "support/file_rest_short.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/file_rest_seam.hpp"

namespace morvet::test {
namespace {

class ShortFileRest : public ::testing::Environment {
 public:
  void SetUp() override { set_file_rest_timing_for_tests({kTestFileRest, kTestFileRestBound}); }
};

[[maybe_unused]] const ::testing::Environment* const kShortFileRest =
    ::testing::AddGlobalTestEnvironment(new ShortFileRest);

}  // namespace

void wait_for_file_rest() { std::this_thread::sleep_for(kTestFileRest + std::chrono::milliseconds(20)); }

}  // namespace morvet::test
