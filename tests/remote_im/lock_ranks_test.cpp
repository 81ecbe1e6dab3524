// The remote IM locks' places in the lock order: the bridge's first, the engine's tables after it.
#include <gtest/gtest.h>

#include "remote_im/engine_tables.hpp"
#include "remote_im/state.hpp"
#include "remote_im/test_seam.hpp"

namespace morvet {
namespace {

TEST(RemoteImLockOrder, ABridgeStepTakesTheEngineTables) {
  RemoteImState state(BridgePersistedConfig{});
  EngineInstances instances;
  PendingPicks picks;
  state.with_bridge([&](BridgeState&) {
    instances.put(ChannelInstanceConfig{.id = "i1"});
    picks.forget("scope");
  });
  EXPECT_TRUE(instances.find("i1"));
  EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
}

TEST(RemoteImLockOrderDeathTest, TheBridgeLockUnderAnEngineTableAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RemoteImState state(BridgePersistedConfig{});
  EngineInstances instances;
  EXPECT_DEATH(RemoteImSeam::edit_instance(instances, "i1",
                                           [&](ChannelInstanceConfig&) { state.with_bridge([](BridgeState&) {}); }),
               "against the lock order: bridge while engine instances is held");
  // A bridge step inside another would wait on itself.
  EXPECT_DEATH(state.with_bridge([&](BridgeState&) { state.with_bridge([](BridgeState&) {}); }),
               "against the lock order: bridge while bridge is held");
}

}  // namespace
}  // namespace morvet
