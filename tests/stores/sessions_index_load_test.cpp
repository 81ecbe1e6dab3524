// Loading the sessions index, its listing and the listing's text again: each gives what the file holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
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
      [] {
        (void)save_sessions_index({session("a", "A2"), session("b", "B")});
      },
      [] { (void)upsert_session_meta(session("c", "C")); },
      [] {
        (void)update_sessions_index([](std::vector<SessionMeta>& r) -> Result<bool> {
          r[0].title = "T1";  // the same length as before
          return true;
        });
      },
      [] {
        (void)update_list_store<SessionMeta>(sessions_index_path(), [](std::vector<SessionMeta>& r) -> Result<bool> {
          r.pop_back();
          return true;
        });
      },
      [] {
        // A hand edit in place, later than a tick of the file clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string t = read_file(sessions_index_path());
        t[t.find("\"T1\"") + 2] = '2';
        write_file(sessions_index_path(), t);
      },
      [] { ASSERT_TRUE(create_session_record(std::nullopt, "Odd \"t\\\n\u00e9", false)); },
      [] {
        ASSERT_TRUE(update_sessions_index([](std::vector<SessionMeta>& r) -> Result<bool> {
          r.back().pinned = true;  // moves it first
          return true;
        }));
      },
      [] { ASSERT_TRUE(fork_session_record("a", std::nullopt, std::nullopt, false)); },
      [] {
        ASSERT_TRUE(update_sessions_index([](std::vector<SessionMeta>& r) -> Result<bool> {
          r[1].title = "not kept";
          return false;
        }));
      },
      [] {
        ASSERT_FALSE(update_sessions_index([](std::vector<SessionMeta>& r) -> Result<bool> {
          r[1].title = "not kept";
          return fail("refused");
        }));
      },
      [] {
        ASSERT_FALSE(update_sessions_index([](std::vector<SessionMeta>& r) -> Result<bool> {
          r[0].title = "not UTF-8 \xff";
          return true;
        }));
      },
      [] {
        ASSERT_TRUE(update_sessions_index([](std::vector<SessionMeta>& r) -> Result<bool> {
          std::erase_if(r, [](const SessionMeta& m) { return m.id == "a"; });
          return true;
        }));
      },
      [] {
        auto r = load_sessions_index();
        std::reverse(r.begin(), r.end());
        ASSERT_TRUE(save_sessions_index(r));
      },
      [] { fs::remove(sessions_index_path()); },
      [] { write_file(sessions_index_path(), "{corrupt"); },
      [] { ASSERT_TRUE(upsert_session_meta(session("d", "D"))); },
  };
  for (size_t i = 0; i < writers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(load_sessions_index(), from_file());
    writers[i]();
    const auto expected = from_file();
    // Every writer here leaves the stores' own form, or no file (a corrupt one is quarantined by now).
    if (fs::exists(sessions_index_path())) {
      EXPECT_EQ(read_file(sessions_index_path()),
                serialize_store(records_to_json(load_store_file<SessionMeta>(sessions_index_path()))));
    }
    EXPECT_EQ(load_sessions_index(), expected);
    EXPECT_EQ(load_sessions_listing(), records_to_json(expected));
    EXPECT_EQ(load_sessions_listing_text(), records_to_json(expected).dump());
    EXPECT_EQ(load_sessions_index(), expected);
  }
}

// Every optional field set, then every one unset, with titles the text forms must escape.
std::vector<SessionMeta> varied_records() {
  SessionMeta full =
      session("full", "quote \" backslash \\ line\n tab\t bell\x07 del\x7f \u00e9 \u2028 \U0001F600 </x>");
  full.projectId = "p";
  full.agentSessionId = "agent";
  full.updatedAt = *parse_rfc3339("2025-01-02T03:04:05.123456789Z");
  full.modelId = "m";
  full.archived = full.pinned = full.scheduled = full.isWorktreeSession = full.forkAgentSession = true;
  full.effort = "high";
  full.mode = "plan";
  full.permissionPolicy = "ask";
  full.jsonSchema = "{\"type\":\"object\"}";
  full.worktreePath = "/w t";
  full.worktreeBranch = "b";
  full.pluginDirs = {"/a", ""};
  full.extraRules = "";
  full.maxAgentTurns = 0;
  full.systemPromptOverride = "s";
  full.noAskUser = false;
  SessionMeta later = session("later", "");
  later.updatedAt = *parse_rfc3339("2025-06-01T00:00:00.5Z");
  later.noAskUser = true;
  return {session("plain", "{\"not\": [\"json\"]}"), full, later, session("full", "a second record of that id")};
}

// The file each writer leaves is the stores' pretty form of the records in the order written, and the listing
// text is the compact form of the listing, for records unchanged, changed and new since the last write.
TEST_F(HomeTest, IndexTextsAreTheSerialisersForms) {
  const auto check = [](std::vector<SessionMeta> written) {
    EXPECT_EQ(read_file(sessions_index_path()), serialize_store(records_to_json(written)));
    sort_sessions_index(written);
    EXPECT_EQ(load_sessions_listing_text(), records_to_json(written).dump());
  };
  ASSERT_TRUE(save_sessions_index({}));
  check({});
  auto records = varied_records();
  ASSERT_TRUE(save_sessions_index(records));
  check(records);
  sort_sessions_index(records);
  const std::vector<std::function<void(std::vector<SessionMeta>&)>> edits = {
      [](std::vector<SessionMeta>& r) { r[0] = session(r[0].id, r[0].title); },  // every field unset
      [](std::vector<SessionMeta>& r) { r.back() = varied_records()[1]; },       // every field set
      [](std::vector<SessionMeta>& r) { r.insert(r.begin() + 1, session("new", "\x01")); },
      [](std::vector<SessionMeta>& r) { std::rotate(r.begin(), r.begin() + 2, r.end()); },
      [](std::vector<SessionMeta>& r) { r.erase(r.begin()); },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<SessionMeta> written;
    ASSERT_TRUE(update_sessions_index([&](std::vector<SessionMeta>& r) -> Result<bool> {
      edits[i](r);
      written = r;
      return true;
    }));
    check(written);
  }
  // A text that is not UTF-8 is refused as the serialiser refuses it, and nothing is written.
  const std::string before = read_file(sessions_index_path());
  records = load_sessions_index();
  records[1].title = "bad \xc3";
  const auto refused = save_sessions_index(records);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), serialize_store_checked(records_to_json(records)).error());
  EXPECT_EQ(read_file(sessions_index_path()), before);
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
