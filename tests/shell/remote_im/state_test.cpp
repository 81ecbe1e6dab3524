// The remote IM bridge configuration read at start-up, its persisted form, the channel secrets and the
// deferred autostart.
#include <gtest/gtest.h>

#include "shell/app_setup.hpp"
#include "shell/fixture.hpp"
#include "remote_im/state.hpp"

namespace morvet {
namespace {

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
           {R"({"lifecycle":""})", true, false, "attached", false},
           {R"([true,"always",true])", true, true, "always", true},
           {R"([true])", true, true, "attached", false},
           {R"({"enabled":true,"enabled":false})", false, false, "", false},
           {R"({"enabled":"yes"})", false, false, "", false},
           {"[true,\"a\",true,1]", false, false, "", false},
           {R"({"enabled":true} x)", false, false, "", false},
           {"nope", false, false, "", false},
       }) {
    auto r = parse_bridge_config(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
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
                     Json{{"instances", Json::array({Json(ChannelInstanceDto{.id = "a", .enabled = enabled, .hasCredentials = creds})})}}.dump());
  }
  fs::path config_path() { return remote_im_dir() / "bridge-config.json"; }
  std::vector<fs::path> corrupt_copies() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(remote_im_dir())) {
      if (e.path().filename().string().starts_with("bridge-config.corrupt-")) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(RemoteImTest, StartUpConfiguration) {
  channels(true, false);
  EXPECT_FALSE(load_bridge_persisted_config().config.enabled) << "no credentials";
  channels(true, true);
  auto derived = load_bridge_persisted_config();
  EXPECT_TRUE(derived.config.enabled);
  EXPECT_FALSE(derived.stored);
  fs::create_directories(config_path());
  EXPECT_TRUE(load_bridge_persisted_config().config.enabled) << "a folder in the way: derived from the channels";
  fs::remove(config_path());

  test::write_file(config_path(), "{broken");
  auto corrupt = load_bridge_persisted_config();
  EXPECT_FALSE(corrupt.config.enabled);
  EXPECT_TRUE(corrupt.stored) << "a corrupt file still counts as the user's choice";
  EXPECT_FALSE(fs::exists(config_path()));
  auto kept = corrupt_copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::read_file(kept[0]), "{broken");

  test::write_file(config_path(), R"([true, "", true])");
  auto array = load_bridge_persisted_config();
  EXPECT_TRUE(array.config.enabled);
  EXPECT_EQ(array.config.lifecycle, "attached");
  EXPECT_TRUE(array.config.allow_remote_yolo);
}

TEST_F(RemoteImTest, PersistWritesThreeKeysPretty) {
  BridgeState s;
  s.config.enabled = true;
  s.config.lifecycle = "";
  persist_bridge_config(s);
  EXPECT_TRUE(s.config_stored);
  EXPECT_EQ(test::read_file(config_path()),
            "{\n  \"enabled\": true,\n  \"lifecycle\": \"attached\",\n  \"allowRemoteYolo\": false\n}");
}

TEST_F(RemoteImTest, ChannelSecrets) {
  auto path = remote_im_dir() / "channel-secrets.json";
  EXPECT_TRUE(load_channel_secrets().empty()) << "no file";
  test::write_file(path, R"( {"inst-1": {"bot_token": "t1"}, "inst-2": {}} )");
  EXPECT_EQ(load_instance_secrets("inst-1"), (SecretFields{{"bot_token", "t1"}}));
  EXPECT_TRUE(load_instance_secrets("INST-1").empty()) << "ids match exactly";
  EXPECT_EQ(load_channel_secrets().size(), 2u);
  for (const char* bad : {R"({"inst-1": {"bot_token": "t1"}, "inst-2": 5})", R"({"inst-1": {"bot_token": 1}})",
                          R"({"inst-1": {}} trailing)", "[]"}) {
    test::write_file(path, bad);
    EXPECT_TRUE(load_channel_secrets().empty()) << bad;
    EXPECT_TRUE(load_instance_secrets("inst-1").empty()) << bad;
  }
}

TEST_F(RemoteImTest, DeferredAutostart) {
  struct Case {
    std::optional<std::string> file;  // bridge-config.json at start-up
    bool ready;
    bool running;
    bool starts;
    bool enabled_after;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, false, false, false, false},
           {std::nullopt, true, false, true, true},
           {R"({"enabled":false})", true, false, false, false},
           {"{broken", true, false, false, false},
           {R"({"enabled":true})", false, false, true, true},
           {R"({"enabled":true})", true, true, false, true},
       }) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    std::filesystem::remove(config_path());
    for (const auto& p : corrupt_copies()) fs::remove(p);
    channels(c.ready, c.ready);
    if (c.file) test::write_file(config_path(), *c.file);
    auto loaded = load_bridge_persisted_config();
    const std::optional<std::string> before =
        fs::exists(config_path()) ? std::optional(test::read_file(config_path())) : std::nullopt;
    auto state = std::make_shared<RemoteImState>(loaded.config, loaded.stored);
    state->set_running(c.running);
    std::atomic<int> starts{0};
    test::LogCapture logs;
    remote_im_deferred_autostart(state, std::chrono::milliseconds(10), [&](RemoteImState&, BridgeState&) -> Status {
      starts++;
      return fail("no engine");
    });
    ASSERT_TRUE(wait_until([&] { return logs.contains("remote_im: deferred autostart finished"); }));
    EXPECT_EQ(starts.load(), c.starts ? 1 : 0);
    EXPECT_EQ(logs.contains("remote_im: auto-start skipped/failed"), c.starts);
    EXPECT_EQ(state->with_bridge([](BridgeState& b) { return b.config.enabled; }), c.enabled_after);
    if (!c.file && c.ready) {
      EXPECT_TRUE(Json::parse(test::read_file(config_path()))["enabled"].get<bool>()) << "persisted";
    } else {
      const std::optional<std::string> after =
          fs::exists(config_path()) ? std::optional(test::read_file(config_path())) : std::nullopt;
      EXPECT_EQ(after, before) << "a stored switch is left as it is";
    }
  }
}

}  // namespace
}  // namespace morvet
