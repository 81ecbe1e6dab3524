// The built binary's writers of one store: on a slow disk a line that moves refuses none of them; behind a
// store another process holds, past the blocking pool's cap of long waits, each still gives up in its own
// time and an unrelated command is answered at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/scoped_fd.hpp"
#include "shell/real_binary.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/held_store_lock.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Proc;

// Under the sanitizers every step of the app is slower, so the upper bounds of waits are wider there.
constexpr int kStoreWaitSlowdown = test::kUnderAddressSanitizer ? 2 : 1;

// Sends every line of `lines` at once, then reads the replies to ids [1, count]: each reply with the time
// it came, or nothing for those that did not come within the client's patience.
struct Replies {
  std::map<int, Json> reply;
  std::map<int, Clock::time_point> came;
};

Replies read_replies(test::BridgeClient& c, size_t count, const std::function<void(int)>& on_reply = {}) {
  Replies out;
  while (out.reply.size() < count) {
    Json line = c.next();
    if (line.is_null()) break;
    if (!line.contains("id")) continue;
    const int id = line["id"].get<int>();
    out.came[id] = Clock::now();
    out.reply[id] = std::move(line);
    if (on_reply) on_reply(id);
  }
  return out;
}

class StoreWaits : public test::RealBinary {
 protected:
  void TearDown() override {
    if (app_) {
      EXPECT_EQ(::kill(app_->pid, SIGTERM), 0);
      EXPECT_EQ(app_->wait_exit(60s), 0) << test::read_file(err_);
    }
  }
  std::optional<Proc> app_;
};

// How many writers come at once, and how much slower each flush in the home is made: for the longer lines
// enough that the last of them waits in line well past the lock's 3 s. Two writers wait at most one write
// (under 3 s here), as before.
struct SlowDiskCase {
  int writers;
  const char* fsync_ms;
  bool outlasts_lock_time;
};

class MovingLineOnASlowDisk : public StoreWaits, public ::testing::WithParamInterface<SlowDiskCase> {};

// Every writer creates a chat at once (each a write of the sessions index): all are saved, none refused,
// though the last waits in line far longer than the lock's time.
TEST_P(MovingLineOnASlowDisk, NoWriterIsRefusedWhileTheLineMoves) {
  const auto [writers, fsync_ms, outlasts_lock_time] = GetParam();
  {
    test::ScopedEnv preload("LD_PRELOAD", test::preload_value(MORVET_SLOW_FSYNC_LIB));
    test::ScopedEnv under("SLOW_FSYNC_UNDER", home_.app_home().string());
    test::ScopedEnv ms("SLOW_FSYNC_MS", fsync_ms);
    app_.emplace(launch_listening());
  }
  test::BridgeClient c(sock_);
  c.set_patience(120s);
  std::string flood;
  for (int id = 1; id <= writers; ++id)
    flood +=
        Json{{"id", id}, {"invoke", "session_create"}, {"args", {{"title", "w" + std::to_string(id)}}}, {"key", key()}}
            .dump() +
        "\n";
  const auto sent = Clock::now();
  ASSERT_TRUE(c.send_raw(flood));
  const Replies r = read_replies(c, static_cast<size_t>(writers));
  ASSERT_EQ(r.reply.size(), static_cast<size_t>(writers)) << test::read_file(err_);
  std::set<std::string> made;
  Clock::duration longest{};
  for (const auto& [id, reply] : r.reply) {
    EXPECT_TRUE(reply.contains("result")) << "writer " << id << ": " << reply.dump();
    if (reply.contains("result")) made.insert(reply["result"].value("id", ""));
    longest = std::max(longest, r.came.at(id) - sent);
  }
  // Else the case shows nothing: its line never outlasted the lock's time.
  if (outlasts_lock_time) {
    EXPECT_GT(longest, 3500ms) << "the slowest writer waited only "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  }
  std::set<std::string> listed;
  for (const auto& m : load_sessions_index()) listed.insert(m.id);
  for (const auto& id : made) EXPECT_TRUE(listed.count(id)) << "chat " << id << " was answered but not saved";
}

INSTANTIATE_TEST_SUITE_P(Cases, MovingLineOnASlowDisk,
                         ::testing::Values(SlowDiskCase{2, "400", false}, SlowDiskCase{8, "300", true},
                                           SlowDiskCase{32, "70", true}));

// Another process holds the settings store. Four writers come 0.3 s apart, then more than the blocking
// pool lets wait long at once: each gives up about the lock's 3 s after it came (those the pool held in its
// queue no later than the others), and an unrelated command sent after them all is answered at once.
TEST_F(StoreWaits, PastThePoolsCapOfLongWaitsEachWriterGivesUpInItsOwnTime) {
  app_.emplace(launch_listening());
  test::BridgeClient c(sock_);
  c.set_patience(30s);
  const Json s = Json(load_settings());
  const fs::path lock_path = home_.app_home() / "settings.json.lock";
  ScopedFd lock = test::hold_store_lock(lock_path);
  ASSERT_GE(lock.fd, 0) << "the settings store's lock could not be held";

  constexpr int kStaggered = 4, kFlood = 640;  // the pool lets 512 wait long besides its 24 threads
  constexpr int kUnrelated = kStaggered + kFlood + 1;
  auto writer = [&](int id) {
    return Json{{"id", id}, {"invoke", "settings_set"}, {"args", {{"settings", s}}}, {"key", key()}}.dump() + "\n";
  };
  std::map<int, Clock::time_point> sent;
  for (int id = 1; id <= kStaggered; ++id) {
    ASSERT_TRUE(c.send_raw(writer(id)));
    sent[id] = Clock::now();
    std::this_thread::sleep_for(300ms);
  }
  std::string flood;
  for (int id = kStaggered + 1; id < kUnrelated; ++id) flood += writer(id);
  const auto flood_begun = Clock::now();
  ASSERT_TRUE(c.send_raw(flood));
  const auto flood_sent = Clock::now();
  // Let the flood fill the pool before the unrelated command comes.
  std::this_thread::sleep_for(300ms);
  c.send({{"id", kUnrelated}, {"invoke", "media_server_endpoint"}, {"key", key()}});
  const auto asked = Clock::now();

  const Replies r = read_replies(c, static_cast<size_t>(kUnrelated));
  ::flock(lock.fd, LOCK_UN);
  ASSERT_TRUE(r.came.count(kUnrelated)) << "the unrelated command got no answer";
  EXPECT_LT(r.came.at(kUnrelated) - asked, 500ms * kStoreWaitSlowdown);
  ASSERT_EQ(r.reply.size(), static_cast<size_t>(kUnrelated));
  for (int id = 1; id < kUnrelated; ++id) {
    EXPECT_NE(r.reply.at(id).value("error", "").find("LOCK_BUSY"), std::string::npos)
        << id << " " << r.reply.at(id).dump();
    const bool staggered = id <= kStaggered;
    EXPECT_GE(r.came.at(id) - (staggered ? sent[id] : flood_begun), 2900ms) << "writer " << id;
    // The lock's 3 s, then the answer's way back; the flood's writers are also read and dispatched in turn.
    EXPECT_LT(r.came.at(id) - (staggered ? sent[id] : flood_sent), (staggered ? 3800ms : 4500ms) * kStoreWaitSlowdown)
        << "writer " << id << " waited past its own lock time";
  }
}

}  // namespace
}  // namespace morvet
