// The bridge status record: state and recovery phase by the record, the retry time and the error class.
#include <gtest/gtest.h>

#include "remote_im/bridge_status.hpp"
#include "remote_im/state.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

class BridgeStatusTest : public test::HomeTest {
 protected:
  // The retry time is process-wide, so a value left by the last row would reach later tests, whose
  // phase could then read as backing off or restarting.
  ~BridgeStatusTest() override { BRIDGE_NEXT_RETRY_AT = 0; }
};

TEST_F(BridgeStatusTest, StateAndPhaseTable) {
  // Two enabled instances are saved but just "a" has credentials, so an enabled bridge lists one
  // channel. The rows with the bridge switched off list none, even while it is running.
  ASSERT_TRUE(save_channels_file({{{.id = "a", .channel = "telegram", .name = "A", .enabled = true, .hasCredentials = true},
                                   {.id = "b", .enabled = true}}}));
  struct Case {
    bool running;
    std::string status;
    std::optional<std::string> error;
    bool enabled;
    uint64_t retry_at;  // now is 1000
    std::string state, phase;
    Json kind, next;
    size_t channels;
  };
  // The reported state is not simply the stored status: "stopped" on an enabled bridge reads as
  // degraded, and so does "stopped" with an error on a disabled one. A retry time counts only
  // while it lies ahead: with now at 1000, 1030 gives 30 seconds and backing_off, while 999 gives
  // null and plain degraded.
  for (const Case& c : std::vector<Case>{
           {false, "stopped", {}, false, 0, "stopped", "stopped", nullptr, nullptr, 0},
           {false, "stopped", {}, true, 0, "degraded", "degraded", nullptr, nullptr, 1},
           {false, "stopped", {}, true, 1030, "degraded", "backing_off", nullptr, 30, 1},
           {false, "stopped", {}, true, 999, "degraded", "degraded", nullptr, nullptr, 1},
           {true, "listening", "HTTP 429 from api", false, 0, "listening", "rate_limited", "rate_limit", nullptr, 0},
           {true, "listening", "strange", false, 0, "listening", "listening", "unknown", nullptr, 0},
           {false, "starting", {}, false, 0, "starting", "starting", nullptr, nullptr, 0},
           {false, "starting", {}, false, 1005, "starting", "restarting", nullptr, 5, 0},
           {false, "error", {}, false, 0, "stopped", "error", nullptr, nullptr, 0},
           {false, "error", "no enabled channel with credentials", true, 0, "error", "error", "config", nullptr, 1},
           {false, "stopped", "401 unauthorized", false, 0, "degraded", "error", "auth", nullptr, 0},
       }) {
    RemoteImState s(BridgePersistedConfig{.enabled = c.enabled});
    s.set_running(c.running);
    BRIDGE_NEXT_RETRY_AT = c.retry_at;
    // Status and error are set and the record built inside one with_bridge step, so nothing else
    // can change the bridge state between them.
    const Json j = s.with_bridge([&](BridgeState& b) {
      b.status = c.status;
      b.last_error = c.error;
      return build_bridge_status(s, b, 1000);
    });
    const std::string label = c.status + "/" + c.error.value_or("-");
    EXPECT_EQ(j["state"], c.state) << label;
    EXPECT_EQ(j["recoveryPhase"], c.phase) << label;
    EXPECT_EQ(j["errorKind"], c.kind) << label;
    EXPECT_EQ(j["nextRetrySecs"], c.next) << label;
    // The flag is checked against the phase, so the two must change together.
    EXPECT_EQ(j["rateLimited"], c.phase == "rate_limited") << label;
    EXPECT_EQ(j["connectedChannels"].size(), c.channels) << label;
  }
}

TEST_F(BridgeStatusTest, FreshStateKeysInOrder) {
  // An empty lifecycle is reported as "attached". Comparing the dumped text rather than parsed
  // values makes key order part of the check, and fields without a value must appear as null
  // instead of being left out.
  RemoteImState s(BridgePersistedConfig{.lifecycle = ""});
  EXPECT_EQ(s.with_bridge([&](BridgeState& b) { return build_bridge_status(s, b, 1000); }).dump(),
            R"({"state":"stopped","enabled":false,"lifecycle":"attached","allowRemoteYolo":false,)"
            R"("connectedChannels":[],"lastError":null,"mock":false,"remoteBridgePath":"native://in-process",)"
            R"("backend":"native","restartAttempt":0,"nextRetrySecs":null,"recoveryPhase":"stopped",)"
            R"("errorKind":null,"rateLimited":false})");
}

}  // namespace
}  // namespace morvet
