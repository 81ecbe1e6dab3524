// The remote IM bridge configuration read at start-up and the deferred autostart.
#include <gtest/gtest.h>

#include "shell/app_setup.hpp"
#include "shell/fixture.hpp"
#include "remote_im/state.hpp"

namespace morvet {
namespace {

// The same three values come as an object by name or as an array by position: enabled, lifecycle,
// remote yolo. A missing enabled reads as false, and a missing or empty lifecycle as "attached".
// The unknown member x is ignored, while a doubled member refuses the text.
TEST(BridgeConfig, ParseForms) {
  struct Case {
    std::string text;
    bool ok;
    bool enabled;
    std::string lifecycle;
    bool yolo;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"enabled":true})", true, true, "attached", false},
           {R"({"enabled":true,"lifecycle":"","allowRemoteYolo":true,"x":1})", true, true, "attached", true},
           {R"({"lifecycle":"detached"})", true, false, "detached", false},
           {R"([true,"always",true])", true, true, "always", true},
           {R"([true])", true, true, "attached", false},
           {R"({"enabled":true,"enabled":false})", false, false, "", false},
           {R"({"enabled":"yes"})", false, false, "", false},
           {"[true,\"a\",true,1]", false, false, "", false},
           {"nope", false, false, "", false},
       }) {
    auto r = parse_bridge_config(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // A refused text leaves no value in r to look at, so the other columns of its row are only
    // fillers.
    if (!c.ok) continue;
    EXPECT_EQ(r->enabled, c.enabled) << c.text;
    EXPECT_EQ(r->lifecycle, c.lifecycle) << c.text;
    EXPECT_EQ(r->allow_remote_yolo, c.yolo) << c.text;
  }
}

class RemoteImTest : public test::ShellTest {
 protected:
  void channels(bool enabled, bool creds) {
    test::write_file(remote_im_dir() / "channels.json",
                     Json{{"instances", Json::array({Json{{"enabled", enabled}, {"hasCredentials", creds}}})}}.dump());
  }
};

TEST_F(RemoteImTest, StartUpConfiguration) {
  channels(true, false);
  EXPECT_FALSE(load_bridge_persisted_config().enabled) << "no credentials";
  channels(true, true);
  EXPECT_TRUE(load_bridge_persisted_config().enabled);
  std::filesystem::create_directories(remote_im_dir() / "bridge-config.json");
  EXPECT_TRUE(load_bridge_persisted_config().enabled) << "a folder in the way: derived from the channels";
  std::filesystem::remove(remote_im_dir() / "bridge-config.json");
  // The channels are still ready at this point, yet broken text turns the bridge off, where the
  // folder above fell back to them.
  test::write_file(remote_im_dir() / "bridge-config.json", "{broken");
  EXPECT_FALSE(load_bridge_persisted_config().enabled);
  EXPECT_FALSE(std::filesystem::exists(remote_im_dir() / "bridge-config.json.tmp"));
}

TEST_F(RemoteImTest, DeferredAutostart) {
  struct Case {
    bool enabled;
    bool ready;
    bool running;
    bool starts;
    bool written;
  };
  // With the bridge off, ready channels are enough to start it and to write the configuration as
  // enabled, even though the start itself fails. A bridge already enabled starts without ready
  // channels and writes nothing, and a running one is left alone.
  for (const Case& c : std::vector<Case>{{false, false, false, false, false},
                                         {false, true, false, true, true},
                                         {true, false, false, true, false},
                                         {true, true, true, false, false}}) {
    // The second row leaves this file behind, and the third would then seem to have written one.
    std::filesystem::remove(remote_im_dir() / "bridge-config.json");
    channels(c.ready, c.ready);
    BridgePersistedConfig cfg;
    cfg.enabled = c.enabled;
    auto state = std::make_shared<RemoteImState>(cfg);
    state->set_running(c.running);
    std::atomic<int> starts{0};
    test::LogCapture logs;
    remote_im_deferred_autostart(state, std::chrono::milliseconds(10), [&](RemoteImState&, BridgeState&) -> Status {
      starts++;
      return fail("no engine");
    });
    // The start callback holds this row's counter by reference, so the row must not end before the
    // autostart has finished.
    ASSERT_TRUE(wait_until([&] { return logs.contains("remote_im: deferred autostart finished"); }));
    EXPECT_EQ(starts.load(), c.starts ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(remote_im_dir() / "bridge-config.json"), c.written);
    // The callback fails each time it is called, so this log line is expected in just those rows
    // where a start is tried.
    EXPECT_EQ(logs.contains("remote_im: auto-start skipped/failed"), c.starts);
    if (c.written) {
      EXPECT_TRUE(Json::parse(test::read_file(remote_im_dir() / "bridge-config.json"))["enabled"].get<bool>());
    }
  }
}

}  // namespace
}  // namespace morvet
