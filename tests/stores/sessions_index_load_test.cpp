// Loading the sessions index, its listing and the listing's text again: each gives what the file holds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "stores/sessions_index.hpp"
#include "core/store.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::read_file;
using test::write_file;

SessionMeta session(std::string id, std::string title) {
  SessionMeta m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.createdAt = *parse_rfc3339("2025-01-01T00:00:00Z");
  m.updatedAt = m.createdAt;
  return m;
}

// What a load must give: the file read afresh.
std::vector<SessionMeta> from_file() {
  auto records = load_store_file<SessionMeta>(sessions_index_path());
  sort_sessions_index(records);
  return records;
}

TEST_F(HomeTest, IndexLoadFollowsEveryWriter) {
  ASSERT_TRUE(save_sessions_index({session("a", "A"), session("b", "B")}));
  const std::vector<std::function<void()>> writers = {
      [] { (void)save_sessions_index({session("a", "A2"), session("b", "B")}); },
      [] { (void)upsert_session_meta(session("c", "C")); },
      [] { (void)update_sessions_index([](std::vector<SessionMeta>& r) -> Result<bool> {
             r[0].title = "T1";  // the same length as before
             return true;
           }); },
      [] { (void)update_list_store<SessionMeta>(sessions_index_path(), [](std::vector<SessionMeta>& r) -> Result<bool> {
             r.pop_back();
             return true;
           }); },
      [] {
        // A hand edit in place, later than a tick of the file clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string t = read_file(sessions_index_path());
        t[t.find("\"T1\"") + 2] = '2';
        write_file(sessions_index_path(), t);
      },
      [] { fs::remove(sessions_index_path()); },
      [] { write_file(sessions_index_path(), "{corrupt"); },
  };
  for (size_t i = 0; i < writers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(load_sessions_index(), from_file());
    writers[i]();
    const auto expected = from_file();
    EXPECT_EQ(load_sessions_index(), expected);
    EXPECT_EQ(load_sessions_listing(), records_to_json(expected));
    EXPECT_EQ(load_sessions_listing_text(), records_to_json(expected).dump());
    EXPECT_EQ(load_sessions_index(), expected);
  }
}

// An update edits what the file holds, whoever wrote it last; its own write is what the next load gives.
TEST_F(HomeTest, IndexUpdateEditsWhatTheFileHolds) {
  ASSERT_TRUE(save_sessions_index({session("a", "A"), session("b", "B")}));
  const std::vector<std::function<void()>> writers = {
      [] {},
      [] { (void)save_sessions_index({session("a", "A2"), session("b", "B")}); },
      [] { (void)update_list_store<SessionMeta>(sessions_index_path(), [](std::vector<SessionMeta>& r) -> Result<bool> {
             r.front().title = "X1";
             return true;
           }); },
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string t = read_file(sessions_index_path());
        t[t.find("\"X1\"") + 2] = '2';
        write_file(sessions_index_path(), t);
      },
      [] { fs::remove(sessions_index_path()); },
  };
  for (size_t i = 0; i < writers.size(); ++i) {
    SCOPED_TRACE(i);
    writers[i]();
    auto expected = from_file();
    expected.push_back(session("n" + std::to_string(i), "N"));
    sort_sessions_index(expected);
    ASSERT_TRUE(update_sessions_index([&](std::vector<SessionMeta>& r) -> Result<bool> {
      r.push_back(session("n" + std::to_string(i), "N"));
      return true;
    }));
    // The text first: straight after this process's own write it comes from the records kept then.
    EXPECT_EQ(load_sessions_listing_text(), records_to_json(expected).dump());
    EXPECT_EQ(from_file(), expected);
    EXPECT_EQ(load_sessions_index(), expected);
    EXPECT_EQ(load_sessions_listing(), records_to_json(expected));
  }
}

// Readers that parse the index while it is being written may finish after a newer write was kept: a
// listing asked for after a write finished still holds that write.
TEST_F(HomeTest, ListingIsNeverOlderThanAFinishedWrite) {
  std::vector<SessionMeta> seeded;
  for (int i = 0; i < 3000; ++i) seeded.push_back(session("s" + std::to_string(i), std::string(80, 't')));
  ASSERT_TRUE(save_sessions_index(seeded));
  constexpr int kWrites = 120;
  std::atomic<int> finished{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_TRUE(upsert_session_meta(session("w" + std::to_string(i), "W")));
      finished.store(i + 1);
    }
    done.store(true);
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) (void)load_sessions_index();
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const int before = finished.load();
        if (load_sessions_listing().size() < seeded.size() + static_cast<size_t>(before)) ++stale;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale.load(), 0) << "a listing answered an index older than a write that had finished";
  EXPECT_EQ(load_sessions_listing().size(), seeded.size() + kWrites);
}

}  // namespace
}  // namespace morvet
