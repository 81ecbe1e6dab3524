// The soft limit of open files raised at start toward the hard one.
#include "core/open_file_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace morvet {
namespace {

TEST(OpenFileLimit, StartRaisesTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 512) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(open_file_limit(), 256u);
  const size_t raised = raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_GT(after.rlim_cur, 256u);
  EXPECT_EQ(raised, open_file_limit());
  // Raised again, it stays where it is; the hard limit is never touched.
  EXPECT_EQ(raise_open_file_limit(), raised);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace morvet
