// The end of an agent process a tier move kills: awaited after the move, counted by the limit meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "acp/client.hpp"
#include "session_manager/core_access.hpp"
#include "session_manager/process.hpp"
#include "session_manager/process_admission.hpp"
#include "session_manager/process_transit.hpp"
#include "session_manager/tables.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A child that ends only when the test lets it, as one in uninterruptible sleep ends when the kernel lets
// it: its kill's wait lasts until then (or its bound).
struct SlowEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false;
  std::atomic<bool> killed{false};
  std::atomic<bool> ended{false};
  void release() {
    std::lock_guard<std::mutex> g(mu);
    let_go = true;
    cv.notify_all();
  }
};

class SlowChild final : public AcpChild {
 public:
  explicit SlowChild(std::shared_ptr<SlowEnd> end) : end_(std::move(end)) {}
  int pid() const override { return 0; }
  void send_kill() override { end_->killed = true; }
  void kill_and_wait() override {
    end_->killed = true;
    std::unique_lock<std::mutex> g(end_->mu);
    end_->cv.wait_for(g, 10s, [&] { return end_->let_go; });
    end_->ended = true;
  }

 private:
  std::shared_ptr<SlowEnd> end_;
};

// A connection over two pipes the test holds open, so that it stays alive until its kill's end closes it.
struct SlowAgent {
  std::shared_ptr<SlowEnd> end = std::make_shared<SlowEnd>();
  std::shared_ptr<AcpClient> client;
  int to_client = -1;
  int from_client = -1;
  SlowAgent() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    from_client = in[0];
    to_client = out[1];
    AcpStreams s;
    s.write_fd = in[1];
    s.read_fd = out[0];
    s.child = std::make_unique<SlowChild>(end);
    client = AcpClient::attach(std::move(s), AcpAttachOptions{}).client;
  }
  ~SlowAgent() {
    end->release();
    ::close(to_client);
    ::close(from_client);
  }
};

ParkedProcess parked_record(const std::string& sid, const std::shared_ptr<AcpClient>& client) {
  ParkedProcess p;
  p.process_label = "P-" + sid;
  p.session_id = sid;
  p.client = client;
  p.last_activity = Clock::now();
  return p;
}

struct AgentEnds : test::HomeTest {
  std::shared_ptr<SessionManager> manager = std::make_shared<SessionManager>();
  SessionCore& m = test::core_of(*manager);
  std::shared_ptr<test::RecordingEmitter> rec = std::make_shared<test::RecordingEmitter>();
  SlowAgent agent;

  void park(const std::string& sid) {
    tables(m).parked.with([&](auto& parked) { parked.insert_or_assign(sid, parked_record(sid, agent.client)); });
  }
  // How long a hold of the tier moves takes to be granted.
  double seconds_to_hold_the_moves() {
    const auto t0 = Steady::now();
    tables(m).tier_moves.with([](TierMovesState&) {});
    return std::chrono::duration<double>(Steady::now() - t0).count();
  }
  static void wait_until(const std::function<bool()>& done) {
    const auto deadline = Steady::now() + 10s;
    while (!done() && Steady::now() < deadline) std::this_thread::sleep_for(1ms);
  }
};

// A recycled process whose end is slow holds no other act's move, counts until it ends, and the recycle
// returns only once it has ended.
TEST_F(AgentEnds, AnEndingProcessHoldsNoMoveAndCountsUntilItEnds) {
  park("pk");
  ASSERT_EQ(m.count_warm_processes(), 1u);
  std::atomic<bool> recycled{false};
  std::thread recycle([&] {
    recycle_for_process_limit(m, rec, 1);
    recycled = true;
  });
  wait_until([&] { return agent.end->killed.load(); });
  ASSERT_TRUE(agent.end->killed);
  EXPECT_LT(seconds_to_hold_the_moves(), 0.5);  // the whole wait before
  EXPECT_EQ(m.count_warm_processes(), 0u);
  EXPECT_EQ(count_ending_processes(m), 1u);
  EXPECT_FALSE(recycled);
  agent.end->release();
  recycle.join();
  EXPECT_TRUE(agent.end->ended);
  EXPECT_EQ(count_ending_processes(m), 0u);
}

// At the limit, a connect's admission that recycles the parked process waits for its end off the moves,
// then admits: never refused for a process already on its way out, and never past the limit.
TEST_F(AgentEnds, AnAdmissionAtTheLimitAwaitsTheEndItMadeRoomWith) {
  park("pk");
  ConnectContext c;
  c.app = rec;
  c.limit = 1;
  c.sid = "new-chat";
  std::optional<SessionSnapshot> refused;
  std::atomic<bool> judged{false};
  std::thread connect([&] {
    refused = admit_agent_process(m, c);
    judged = true;
  });
  wait_until([&] { return agent.end->killed.load(); });
  EXPECT_LT(seconds_to_hold_the_moves(), 0.5);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(judged);  // the ending process still fills the limit
  agent.end->release();
  connect.join();
  EXPECT_FALSE(refused);
  EXPECT_EQ(rec->named("session://process_limit").size(), 0u);
}

// Beside it, the case that must stay: a full limit with nothing parked and nothing ending is refused at once.
TEST_F(AgentEnds, AFullLimitWithNothingToRecycleIsRefusedAtOnce) {
  SessionMeta meta;
  meta.id = "lv";
  tables(m).live.with([&](auto& slot) {
    slot = new_session_entry("lv", "P-lv", meta);
    slot->client = agent.client;
    slot->state = SessionState::Ready;
  });
  ConnectContext c;
  c.app = rec;
  c.limit = 1;
  c.sid = "other";
  const auto t0 = Steady::now();
  EXPECT_TRUE(admit_agent_process(m, c));
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - t0).count(), 0.5);
  EXPECT_EQ(rec->named("session://process_limit").size(), 1u);
  EXPECT_FALSE(agent.end->killed);
  tables(m).live.with([](auto& slot) { slot.reset(); });
}

}  // namespace
}  // namespace morvet
