// The retry abort rule and the pending-request payload.
#include <gtest/gtest.h>

#include "session_manager/events_failures.hpp"

namespace morvet {
namespace {

// Pins down when a reported retry counts as given up, and how the request ids still waiting for an
// answer are taken out of a session entry. The first test runs retry_is_aborting over a table of
// attempt, maximum, status and reason, then over the budgets 1 to 15. The second takes the ids
// once and finds the entry empty afterwards.
TEST(RetryAbort, Table) {
  struct Case {
    uint32_t attempt, max;
    const char* status;
    const char* reason;
    bool want;
  };
  // A failed status aborts before its budget is spent: with max 6, attempt 3 goes on and 4 aborts.
  // "Error!" is no match for "error", so it lasts until attempt 3 of 3.
  const std::vector<Case> cases = {
      {1, 10, "exhausted", "", true},
      {1, 10, "Gave_Up", "", true},
      {1, 10, "ABORTED", "", true},
      {2, 10, "retrying", "Connection refused (os error 61)", false},
      {3, 10, "retrying", "Connection refused (os error 61)", true},
      {3, 10, "retrying", "dns error: failed to lookup address", true},
      {9, 10, "retrying", "operation timed out", false},
      {10, 10, "retrying", "operation timed out", true},
      {3, 10, "retrying", "timed out while sending request", true},
      {1, 0, "retrying", "", true},
      {14, 40, "retrying", "", false},
      {15, 40, "retrying", "", true},
      {3, 6, "failed", "", false},
      {4, 6, "failed", "", true},
      {1, 3, "error", "", false},
      {2, 3, "error", "", true},
      {2, 3, "Error!", "", false},
      {3, 3, "Error!", "", true},
      {1, 1, "request_failed", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_is_aborting(c.attempt, c.max, c.status, c.reason), c.want)
        << c.attempt << "/" << c.max << " " << c.status << " " << c.reason;
  }
  // Slot b - 1 is the first aborting attempt for budget b: two thirds of b rounded down, at least
  // 1, so 8 gives 5.
  const uint32_t thresholds[] = {1, 1, 2, 2, 3, 4, 4, 5, 6, 6, 7, 8, 8, 9, 10};
  for (uint32_t b = 1; b <= 15; ++b) {
    EXPECT_FALSE(retry_is_aborting(thresholds[b - 1] - 1, b, "failed", "")) << b;
    EXPECT_TRUE(retry_is_aborting(thresholds[b - 1], b, "failed", "")) << b;
  }
  EXPECT_EQ(retry_budget(0), 1u);
  EXPECT_EQ(retry_budget(40), 15u);
}

TEST(PendingGates, PayloadAndTake) {
  SessionEntry e;
  e.session_id = "s";
  EXPECT_FALSE(take_pending_gates(e));
  e.ask_user_request_id = 3;
  auto p = take_pending_gates(e);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Json{{"askUserRpcId", 3}, {"permissionRpcId", nullptr}, {"planRpcId", nullptr}, {"sessionId", "s"}}));
  EXPECT_FALSE(e.ask_user_request_id);
  EXPECT_FALSE(pending_rpc_ids_payload(e));
}

}  // namespace
}  // namespace morvet
