// The bounded recent-ids set and the inbound handle's record of delivery ids.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/json_strict.hpp"
#include "core/sha256.hpp"
#include "remote_im/inbound.hpp"
#include "remote_im/recent_ids.hpp"
#include "remote_im/recent_ids_file.hpp"
#include "remote_im/remote_files.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

TEST(RecentIds, RepeatsAreKnownUntilPushedOutOrTooOld) {
  const auto t0 = RecentIds::Clock::time_point{} + std::chrono::hours(1);
  RecentIds ids(3, std::chrono::minutes(10));
  struct Step {
    const char* id;
    std::chrono::seconds at;
    bool first;
  } steps[] = {
      {"a", std::chrono::seconds(0), true},
      {"a", std::chrono::seconds(1), false},
      {"", std::chrono::seconds(1), true},
      {"", std::chrono::seconds(1), true},
      {"b", std::chrono::seconds(2), true},
      {"c", std::chrono::seconds(3), true},
      {"a", std::chrono::seconds(4), false},
      {"d", std::chrono::seconds(5), true},
      // Three newer ids pushed "a" out.
      {"a", std::chrono::seconds(6), true},
      {"c", std::chrono::seconds(7), false},
      // More than ten minutes after it was first seen, "c" is forgotten.
      {"c", std::chrono::seconds(603), false},
      {"c", std::chrono::seconds(604), true},
      {"c", std::chrono::seconds(605), false},
  };
  for (const auto& s : steps)
    EXPECT_EQ(static_cast<bool>(ids.first_time(s.id, t0 + s.at)), s.first) << s.id << " at " << s.at.count();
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
  const std::string file = test::read_file(remote_im_dir() / "recent-deliveries.json.log");
  EXPECT_NE(file.find("line2"), std::string::npos);
  EXPECT_EQ(file.find("ev1"), std::string::npos) << "the file keeps digests, not the ids";
}

TEST(RecentIds, ADeliverySentBeforeTheNewestPushedOutIdIsRefused) {
  const auto t0 = RecentIds::Clock::time_point{} + std::chrono::hours(1);
  RecentIds ids(2, std::chrono::minutes(10));
  EXPECT_TRUE(ids.first_time("a", t0, t0));
  EXPECT_TRUE(ids.first_time("b", t0 + std::chrono::seconds(1), t0 + std::chrono::seconds(1)));
  EXPECT_EQ(ids.horizon(), RecentIds::Clock::time_point{});
  EXPECT_TRUE(ids.first_time("c", t0 + std::chrono::seconds(2), t0 + std::chrono::seconds(2)));
  // "a" was pushed out inside its window: a delivery sent no later than it was seen may be "a" again.
  EXPECT_EQ(ids.horizon(), t0);
  EXPECT_FALSE(ids.first_time("a", t0 + std::chrono::seconds(3), t0));
  EXPECT_TRUE(ids.first_time("a", t0 + std::chrono::seconds(3)));  // no time given: the id alone decides
  EXPECT_TRUE(ids.first_time("d", t0 + std::chrono::seconds(4), t0 + std::chrono::seconds(4)));
  ids.forget("d");
  EXPECT_TRUE(ids.first_time("d", t0 + std::chrono::seconds(5), t0 + std::chrono::seconds(4)));
}

// The horizon is the platform's signed time, compared only with the platform's signed times: a platform
// whose clock runs minutes behind (or ahead of) ours has its new calls taken after an id was pushed out,
// and a call signed before the pushed-out one is refused as older than the ids kept, not as seen.
TEST_F(DeliveryIds, TheHorizonComparesSignedTimesWithSignedTimes) {
  const auto file = remote_im_dir() / "recent-deliveries.json";
  const auto local = RecentIds::Clock::now();
  for (const auto skew : {-std::chrono::minutes(5), std::chrono::minutes(5)}) {
    fs::remove(file);
    fs::remove(file.string() + ".log");
    const auto signed_at = [&](int s) { return local + skew + std::chrono::seconds(s); };
    const auto seen_at = [&](int s) { return local + std::chrono::seconds(s); };
    DeliveryMemory memory(file, 2);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(memory.first_time("ln", "call" + std::to_string(i), seen_at(i), signed_at(i)));
    // call0 was pushed out: a new call signed a second after it passes, whatever our clock says.
    EXPECT_TRUE(memory.first_time("ln", "new", seen_at(10), signed_at(1)));
    EXPECT_EQ(memory.first_time("ln", "call0", seen_at(11), signed_at(0)).kind, DeliveryCheck::BeforeHorizon);
    EXPECT_EQ(memory.first_time("ln", "call2", seen_at(11), signed_at(2)).kind, DeliveryCheck::Seen);
    // A later run reads the signed times back: the horizon it rebuilds is the platform's too.
    DeliveryMemory later(file, 2);
    EXPECT_EQ(later.first_time("ln", "call0", seen_at(12), signed_at(0)).kind, DeliveryCheck::BeforeHorizon);
    EXPECT_TRUE(later.first_time("ln", "next", seen_at(12), signed_at(3)));
    EXPECT_TRUE(later.first_time("ln", "after", seen_at(13), signed_at(4)));
    // "new" (signed at 1) and "next" were pushed out; a call signed at 2 is older than they can tell.
    EXPECT_EQ(later.first_time("ln", "other", seen_at(14), signed_at(1)).kind, DeliveryCheck::BeforeHorizon);
  }
}

TEST_F(DeliveryIds, AJournalKeepsEachNewIdAndALaterRunReadsItBack) {
  const auto file = remote_im_dir() / "recent-deliveries.json";
  const auto t0 = RecentIds::Clock::now();
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  {
    DeliveryMemory memory(file, 4);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(memory.first_time("busy", "id" + std::to_string(i), at(i), at(i)));
    EXPECT_TRUE(memory.first_time("quiet", "q1", at(0)));
    EXPECT_TRUE(memory.first_time("quiet", "q2", at(0)));
    memory.forget("quiet", "q2");
  }
  // Nothing rewrote the snapshot: each id went to the journal.
  EXPECT_FALSE(fs::exists(file));
  DeliveryMemory later(file, 4);
  EXPECT_FALSE(later.first_time("busy", "id5", at(7)));
  EXPECT_FALSE(later.first_time("quiet", "q1", at(7)));
  EXPECT_TRUE(later.first_time("quiet", "q2", at(7)));
  // id0 and id1 were pushed out: a call sent by then is refused, one sent later passes.
  EXPECT_FALSE(later.first_time("busy", "id0", at(8), at(1)));
  EXPECT_TRUE(later.first_time("busy", "id0", at(8), at(8)));
  // A journal line cut by a crash, and lines of other shapes, are passed over.
  { std::ofstream(file.string() + ".log", std::ios::app) << "[\"busy\",5]\n[1,2,3]\n[\"busy\",\"k"; }
  DeliveryMemory again(file, 4);
  EXPECT_FALSE(again.first_time("busy", "id5", at(9)));
  // The next id starts on a line of its own after the cut one, so a later start reads it back.
  EXPECT_TRUE(again.first_time("busy", "after-cut", at(10)));
  EXPECT_TRUE(again.first_time("busy", "next", at(10)));
  DeliveryMemory fourth(file, 4);
  EXPECT_FALSE(fourth.first_time("busy", "after-cut", at(11)));
  EXPECT_FALSE(fourth.first_time("busy", "next", at(11)));
}

TEST_F(DeliveryIds, AFifoAtTheJournalNeverHoldsADeliveryAndIsLeftAsItIs) {
  const auto file = remote_im_dir() / "recent-deliveries.json";
  fs::create_directories(file.parent_path());
  const fs::path journal = file.string() + ".log";
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  const auto t0 = RecentIds::Clock::now();
  DeliveryMemory memory(file, 4);
  std::atomic<bool> done{false};
  std::thread deliver([&] {
    EXPECT_TRUE(memory.first_time("fifo", "id1", t0));
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool answered = done;
  // A delivery held at the FIFO's open is let go by a reader, so the thread ends either way.
  if (!answered) {
    const int reader = ::open(journal.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    deliver.join();
    if (reader >= 0) ::close(reader);
  } else {
    deliver.join();
  }
  EXPECT_TRUE(answered) << "a delivery waited at the FIFO put at the journal";
  EXPECT_TRUE(fs::is_fifo(journal));
  // The id is still known in this run.
  EXPECT_FALSE(memory.first_time("fifo", "id1", t0));
}

TEST_F(DeliveryIds, AFullJournalBecomesASnapshotThatForgetsOldIds) {
  const auto file = remote_im_dir() / "recent-deliveries.json";
  const auto t0 = RecentIds::Clock::time_point{} + std::chrono::hours(1000);
  {
    DeliveryMemory memory(file, 8);
    for (size_t i = 0; i <= DeliveryMemory::kJournalLines; ++i)
      EXPECT_TRUE(memory.first_time("busy", "id" + std::to_string(i), t0, t0 + std::chrono::milliseconds(i)));
    EXPECT_TRUE(memory.first_time("quiet", "q1", t0));
  }
  const Json stored = *parse_json(test::read_file(file));
  EXPECT_EQ(stored["instances"]["busy"].size(), 8u);
  EXPECT_TRUE(stored["horizons"].contains("busy"));
  EXPECT_LT(fs::file_size(file.string() + ".log"), 200u);
  DeliveryMemory later(file, 8);
  EXPECT_FALSE(later.first_time("quiet", "q1", t0));
  EXPECT_FALSE(later.first_time("busy", "id0", t0, t0));
  EXPECT_TRUE(later.first_time("quiet", "q1", t0 + DeliveryMemory::kWindow + std::chrono::seconds(1)));
  // A damaged file starts empty (or keeps what it can read) rather than failing the bridge.
  for (const char* damaged :
       {"{not json", "[]", "7", R"({"instances":[]})", R"({"instances":{"busy":[["k",99999999999999999999]]}})",
        R"({"instances":{"busy":[["k",-5],[1,2],"x"]},"horizons":[]})"}) {
    test::write_file(file, damaged);
    fs::remove(file.string() + ".log");
    DeliveryMemory memory(file);
    EXPECT_TRUE(memory.first_time("busy", "id20", t0)) << damaged;
  }
}

// The digest the file keeps of a delivery id.
std::string stored_key(const std::string& delivery_id) { return sha256_hex(delivery_id).substr(0, 32); }

// The ids (instance and digest) the build before keeps of `file` and its journal, by its own rule: an
// entry of the snapshot only as [key, seen]; a journal line [instance, key] forgets, [instance, key, ms]
// records, and a line of any other size is passed over.
std::set<std::pair<std::string, std::string>> ids_the_build_before_keeps(const fs::path& file) {
  std::set<std::pair<std::string, std::string>> kept;
  if (auto doc = parse_json(test::read_file(file)); doc && doc->is_object() && doc->contains("instances")) {
    for (const auto& [id, entries] : (*doc)["instances"].items()) {
      for (const Json& e : entries)
        if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_number_unsigned())
          kept.insert({id, e[0].get<std::string>()});
    }
  }
  std::istringstream journal(test::read_file(file.string() + ".log"));
  for (std::string line; std::getline(journal, line);) {
    auto e = parse_json(line);
    if (!e || !e->is_array() || e->size() < 2 || !(*e)[0].is_string()) continue;
    const std::pair<std::string, std::string> id{(*e)[0].get<std::string>(),
                                                 (*e)[1].is_string() ? (*e)[1].get<std::string>() : ""};
    if (e->size() == 2 && (*e)[1].is_string()) kept.erase(id);
    if (e->size() == 3 && (*e)[1].is_string() && (*e)[2].is_number_unsigned()) kept.insert(id);
  }
  return kept;
}

// What this build writes, through its journal and through a snapshot, signed times included, the build
// before still reads as the ids it saw: after a downgrade a redelivery is still dropped.
TEST_F(DeliveryIds, TheBuildBeforeKeepsEveryIdThisBuildWrote) {
  const auto file = remote_im_dir() / "recent-deliveries.json";
  const auto t0 = RecentIds::Clock::now();
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  {
    DeliveryMemory memory(file, 4);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(memory.first_time("ln", "call" + std::to_string(i), at(i), at(i)));
    EXPECT_TRUE(memory.first_time("mx", "event", at(0)));
  }
  EXPECT_EQ(ids_the_build_before_keeps(file),
            (std::set<std::pair<std::string, std::string>>{{"ln", stored_key("call0")},
                                                           {"ln", stored_key("call1")},
                                                           {"ln", stored_key("call2")},
                                                           {"mx", stored_key("event")}}));
  fs::remove(file.string() + ".log");
  {
    DeliveryMemory memory(file, 8);
    for (size_t i = 0; i <= DeliveryMemory::kJournalLines; ++i)
      EXPECT_TRUE(memory.first_time("ln", "id" + std::to_string(i), at(0), at(0) + std::chrono::milliseconds(i)));
  }
  const Json stored = *parse_json(test::read_file(file));
  ASSERT_EQ(stored["instances"]["ln"].size(), 8u);
  std::set<std::pair<std::string, std::string>> snapshot;
  for (const Json& e : stored["instances"]["ln"]) snapshot.insert({"ln", e[0].get<std::string>()});
  EXPECT_EQ(ids_the_build_before_keeps(file), snapshot);
  EXPECT_TRUE(stored["horizons"]["ln"].is_number_unsigned()) << "the build before finds no horizon";
}

// A file of each shape reads back its ids: the build before's (entries [key, seen], three-element
// journal lines, horizons in our clock's time), that of a build that kept the signed time inside the
// entries, and this build's. Only a horizon marked as signed refuses a call by its signed time; the
// build before's, in our clock's time, is never compared with one.
TEST_F(DeliveryIds, AFileOfEachShapeReadsBackItsIdsAndOnlyASignedHorizon) {
  const auto file = remote_im_dir() / "recent-deliveries.json";
  const auto now = RecentIds::Clock::now();
  const auto ms = [](RecentIds::Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  const std::string seen = ms(now - std::chrono::minutes(1));
  const std::string horizon = ms(now + std::chrono::minutes(10));
  const std::string k1 = "\"" + stored_key("snap") + "\"", k2 = "\"" + stored_key("line") + "\"";
  struct Shape {
    const char* name;
    std::string snapshot;
    std::string journal;
    bool horizon_refuses;
  } shapes[] = {
      {"the build before", R"({"instances":{"ln":[[)" + k1 + "," + seen + R"(]]},"horizons":{"ln":)" + horizon + "}}",
       "[\"ln\"," + k2 + "," + seen + "]\n[\"ln\",null," + horizon + "]\n", false},
      {"signed times inside the entries", R"({"instances":{"ln":[[)" + k1 + "," + seen + "," + seen + "]]}}",
       "[\"ln\"," + k2 + "," + seen + "," + seen + "]\n", false},
      {"this build",
       R"({"instances":{"ln":[[)" + k1 + "," + seen + R"(]]},"signed_times":{"ln":{)" + k1 + ":" + seen +
           R"(}},"horizons":{"ln":)" + horizon + R"(},"signed_horizons":{"ln":)" + horizon + "}}",
       "[\"ln\"," + k2 + "," + seen + "," + seen + "]\n[\"ln\"," + k2 + "," + seen + "]\n[\"ln\",null," + horizon +
           ",\"signed\"]\n[\"ln\",null," + horizon + "]\n",
       true},
  };
  for (const auto& shape : shapes) {
    for (bool in_journal : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (in_journal ? ", its journal" : ", its snapshot"));
      fs::remove(file);
      fs::remove(file.string() + ".log");
      if (in_journal) test::write_file(file.string() + ".log", shape.journal);
      else test::write_file(file, shape.snapshot);
      DeliveryMemory memory(file);
      EXPECT_EQ(memory.first_time("ln", in_journal ? "line" : "snap", now, now).kind, DeliveryCheck::Seen);
      EXPECT_EQ(memory.first_time("ln", "fresh", now, now + std::chrono::minutes(5)).kind,
                shape.horizon_refuses ? DeliveryCheck::BeforeHorizon : DeliveryCheck::New);
    }
  }
}

}  // namespace
}  // namespace morvet
