// The bounded recent-ids set and the inbound handle's record of delivery ids.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "remote_im/inbound.hpp"
#include "remote_im/recent_ids.hpp"
#include "remote_im/recent_ids_file.hpp"
#include "remote_im/remote_files.hpp"
#include "support/temp_home.hpp"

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

class DeliveryIds : public test::HomeTest {};

TEST_F(DeliveryIds, EveryHandleOfAnInstanceSharesOneRecordThatALaterRunReadsBack) {
  auto queue = InboundQueue::create();
  const InboundSender a = queue->sender();
  const InboundSender a_copy = a;
  // A second registration, as the next bridge run's connector holds.
  const InboundSender b = InboundQueue::create()->sender();
  EXPECT_TRUE(a.first_delivery("line1", "ev1"));
  EXPECT_FALSE(a_copy.first_delivery("line1", "ev1"));
  EXPECT_TRUE(a.first_delivery("line2", "ev1"));
  EXPECT_FALSE(b.first_delivery("line1", "ev1"));
  EXPECT_TRUE(a.first_delivery("line1", ""));
  EXPECT_TRUE(a.first_delivery("line1", ""));
  EXPECT_TRUE(InboundSender().first_delivery("line1", "ev1"));
  // The next start of the app reads them from the file.
  reload_delivery_memory();
  EXPECT_FALSE(b.first_delivery("line1", "ev1"));
  EXPECT_FALSE(b.first_delivery("line2", "ev1"));
  EXPECT_TRUE(b.first_delivery("line2", "ev2"));
  const std::string file = test::read_file(remote_im_dir() / "recent-deliveries.json");
  EXPECT_EQ(file.find("ev1"), std::string::npos) << "the file keeps digests, not the ids";
}

TEST_F(DeliveryIds, TheFileStaysBoundedAndForgetsOldIds) {
  const auto file = remote_im_dir() / "recent-deliveries.json";
  const auto t0 = RecentIds::Clock::time_point{} + std::chrono::hours(1000);
  {
    DeliveryMemory memory(file);
    for (size_t i = 0; i < DeliveryMemory::kIdsPerInstance + 10; ++i)
      EXPECT_TRUE(memory.first_time("busy", "id" + std::to_string(i), t0));
    EXPECT_TRUE(memory.first_time("quiet", "q1", t0));
  }
  DeliveryMemory later(file);
  // The oldest ten were pushed out by the newer ones; the quiet instance kept its own.
  EXPECT_TRUE(later.first_time("busy", "id0", t0));
  EXPECT_FALSE(later.first_time("busy", "id20", t0));
  EXPECT_FALSE(later.first_time("quiet", "q1", t0));
  const Json stored = *parse_json(test::read_file(file));
  EXPECT_EQ(stored["instances"]["busy"].size(), DeliveryMemory::kIdsPerInstance);
  EXPECT_TRUE(later.first_time("quiet", "q1", t0 + DeliveryMemory::kWindow + std::chrono::seconds(1)));
  // Only what is still remembered is written back.
  const Json rewritten = *parse_json(test::read_file(file));
  EXPECT_FALSE(rewritten["instances"].contains("busy"));
  EXPECT_EQ(rewritten["instances"]["quiet"].size(), 1u);
  // A damaged file starts empty (or keeps what it can read) rather than failing the bridge.
  for (const char* damaged :
       {"{not json", "[]", "7", R"({"instances":[]})", R"({"instances":{"busy":[["k",99999999999999999999]]}})",
        R"({"instances":{"busy":[["k",-5],[1,2],"x"]}})"}) {
    test::write_file(file, damaged);
    DeliveryMemory memory(file);
    EXPECT_TRUE(memory.first_time("busy", "id20", t0)) << damaged;
  }
}

}  // namespace
}  // namespace morvet
