// The bounded recent-ids set and the inbound handle's record of delivery ids.
#include <gtest/gtest.h>

#include "remote_im/inbound.hpp"
#include "remote_im/recent_ids.hpp"

namespace morvet {
namespace {

TEST(RecentIds, RepeatsAreKnownUntilPushedOutOrTooOld) {
  const auto t0 = RecentIds::Clock::time_point{} + std::chrono::hours(1);
  RecentIds ids(3, std::chrono::minutes(10));
  struct Step {
    const char* id;
    std::chrono::seconds at;
    bool first;
  } steps[] = {
      {"a", std::chrono::seconds(0), true},    {"a", std::chrono::seconds(1), false},
      {"", std::chrono::seconds(1), true},     {"", std::chrono::seconds(1), true},
      {"b", std::chrono::seconds(2), true},    {"c", std::chrono::seconds(3), true},
      {"a", std::chrono::seconds(4), false},   {"d", std::chrono::seconds(5), true},
      // Three newer ids pushed "a" out.
      {"a", std::chrono::seconds(6), true},    {"c", std::chrono::seconds(7), false},
      // More than ten minutes after it was first seen, "c" is forgotten.
      {"c", std::chrono::seconds(603), false}, {"c", std::chrono::seconds(604), true},
      {"c", std::chrono::seconds(605), false},
  };
  for (const auto& s : steps) EXPECT_EQ(ids.first_time(s.id, t0 + s.at), s.first) << s.id << " at " << s.at.count();
}

TEST(RecentIds, TheInboundHandleKeepsOneRecordPerRegistrationAndInstance) {
  auto queue = InboundQueue::create();
  const InboundSender a = queue->sender();
  const InboundSender a_copy = a;
  const InboundSender b = queue->sender();
  EXPECT_TRUE(a.first_delivery("line1", "ev1"));
  EXPECT_FALSE(a_copy.first_delivery("line1", "ev1"));
  EXPECT_TRUE(a.first_delivery("line2", "ev1"));
  EXPECT_TRUE(b.first_delivery("line1", "ev1"));
  EXPECT_TRUE(a.first_delivery("line1", ""));
  EXPECT_TRUE(a.first_delivery("line1", ""));
  EXPECT_TRUE(InboundSender().first_delivery("line1", "ev1"));
}

}  // namespace
}  // namespace morvet
