// The updater's status answer and the one-time preparation before a relaunch.
#include <gtest/gtest.h>

#include "installer/updater.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

TEST(UpdaterStatus, EndpointFromTheFeedVariableOnly) {
  test::ScopedEnv zivo("ZIVO_GUI_LATEST_URL", "https://zivo/feed.json");
  struct Case {
    std::optional<std::string> value;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {std::nullopt, default_gui_feed_url()}, {"", ""}, {"  https://x/feed.json  ", "  https://x/feed.json  "}};
  for (const auto& c : cases) {
    test::ScopedEnv feed("MORVET_GUI_LATEST_URL", c.value);
    EXPECT_EQ(Json(updater_status()), (Json{{"platformSupported", true}, {"pluginEnabled", false},
                                            {"channel", "cdn_manual"}, {"endpoint", c.endpoint}}));
  }
  EXPECT_TRUE(default_gui_feed_url().starts_with("https://"));
  EXPECT_TRUE(default_gui_feed_url().ends_with("/downloads/gui/latest-gui.json"));
}

class RelaunchPreparationTest : public ::testing::Test {
 protected:
  RelaunchPreparationTest() { reset_app_update_preparation(); }
  ~RelaunchPreparationTest() override { reset_app_update_preparation(); }
  RelaunchSteps steps(Status bridge) {
    RelaunchSteps s;
    s.stop_voice = [this] { order_.push_back("voice"); };
    s.stop_im_bridge = [this, bridge] {
      order_.push_back("bridge");
      return bridge;
    };
    s.recycle_agents = [this] { order_.push_back("agents"); };
    s.stop_mirror = [this] { order_.push_back("mirror"); };
    return s;
  }
  std::vector<std::string> order_;
};

TEST_F(RelaunchPreparationTest, OncePerRunEvenAfterABridgeFailure) {
  test::LogCapture logs;
  EXPECT_TRUE(prepare_for_app_update(steps(fail("bridge stuck"))));
  // A bridge that fails to stop keeps neither the agents nor the mirror running.
  EXPECT_EQ(order_, (std::vector<std::string>{"voice", "bridge", "agents", "mirror"}));
  EXPECT_TRUE(logs.contains("remote_im stop during prepare_for_app_update error=bridge stuck"));
  EXPECT_TRUE(logs.contains("managed processes stopped; safe to relaunch"));

  order_.clear();
  EXPECT_FALSE(prepare_for_app_update(steps({})));
  EXPECT_TRUE(order_.empty());
  EXPECT_TRUE(logs.contains("prepare_for_app_update already completed"));

  // A relaunch that never came can be prepared again once reset.
  reset_app_update_preparation();
  EXPECT_TRUE(prepare_for_app_update(steps({})));
  EXPECT_EQ(order_.size(), 4u);
}

}  // namespace
}  // namespace morvet
