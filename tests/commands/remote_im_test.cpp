// Saving and deleting channel instances: secret merging, the stored form and the bridge brought in line.
#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/secret_mask.hpp"
#include "remote_im/bridge.hpp"
#include "remote_im/state.hpp"
#include "remote_im/weixin_reg.hpp"
#include "support/command_bodies.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Saves, deletes and checks channel instances through the remote IM commands, and compares the
// places that must agree: the reply, the files under remote_im_dir() and the live BridgeState.
// That state is reached inside with_bridge steps, and bridge() hands out a copy to look at once
// the step is over. save builds the request body, where connectAfterSave decides whether the
// bridge is started as well. A test may leave the bridge running, so the destructor stops it.
class RemoteImInstancesTest : public test::CommandBodiesTest {
 protected:
  RemoteImInstancesTest() { app_.remote_im = std::make_shared<RemoteImState>(BridgePersistedConfig{}); }
  ~RemoteImInstancesTest() override {
    app_.remote_im->with_bridge([&](BridgeState& b) { stop_im_bridge(*app_.remote_im, b, true); });
  }
  // A copy of the bridge's state, taken inside a step.
  BridgeState bridge() {
    return app_.remote_im->with_bridge([](BridgeState& b) { return b; });
  }
  // status, lastError and extra are values the stored form must not take from the request. The
  // options keys are out of order on purpose, to show below that they are stored sorted.
  static Json instance(const std::string& id, bool enabled = true, bool creds = false) {
    return Json{{"id", id},          {"channel", "telegram"},  {"name", "default"},
                {"enabled", enabled}, {"hasCredentials", creds}, {"options", Json{{"z", 1}, {"a", 2}}},
                {"acl", nullptr},     {"projectScope", "all_trusted"}, {"presenter", "auto"},
                {"status", "whatever"}, {"lastError", "old"},     {"extra", 1}};
  }
  Result<Json> save(const Json& inst, const Json& secrets, bool connect = false) {
    return call("remote_im_save_instance",
                {{"body", {{"instance", inst}, {"secrets", secrets}, {"connectAfterSave", connect}}}});
  }
};

// A channel token is masked in the log from the moment it is saved, before anything reads the file
// back; a deleted instance's token is no longer looked for.
TEST_F(RemoteImInstancesTest, ASavedTokenIsMaskedInTheLogAtOnce) {
  const std::string token = "chan-token-saved-8181";
  // Empties the values held under this name first, so the masking seen below comes from this save.
  hold_secret_values("remote-im-channels", {});
  test::LogCapture logs;
  ASSERT_TRUE(save(instance("masked"), {{"token", token}}));
  log::warn("morvet_gui_lib::remote_im", "sent with {}", token);
  EXPECT_TRUE(logs.contains("sent with [REDACTED]"));
  ASSERT_TRUE(call("remote_im_delete_instance", {{"instanceId", "masked"}}));
  // The token comes back unchanged, so the delete took it out of the held values and did not
  // merely remove it from the file.
  EXPECT_EQ(mask_secrets(token), token);
}

TEST_F(RemoteImInstancesTest, SaveMergesSecretsAndStoresTheWrittenForm) {
  auto r = save(instance("a"), Json::object());
  ASSERT_TRUE(r) << r.error();
  // No secret was sent or stored, so the instance is unconfigured whatever status the request
  // gave.
  EXPECT_EQ((*r)["hasCredentials"], false);
  EXPECT_EQ((*r)["status"], "unconfigured");
  EXPECT_TRUE((*r)["lastError"].is_null());
  EXPECT_FALSE(r->contains("extra"));
  ASSERT_TRUE(save(instance("b", true, true), Json::object()));

  r = save(instance("a"), {{"token", "  t1 \n"}, {"proxy_password", "pw"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["hasCredentials"], true) << "a secret gives credentials whatever the request said";
  EXPECT_EQ((*r)["status"], "configured");
  r = save(instance("a"), {{"token", "   "}, {"proxy_password", "pw2"}});
  ASSERT_TRUE(r);
  auto secrets = load_instance_secrets("a");
  EXPECT_EQ(secrets.at("token"), "t1") << "trimmed, and a blank value keeps the stored one";
  EXPECT_EQ(secrets.at("proxy_password"), "pw2");

  // No secrets are sent with the rename, and hasCredentials is still true in the text below, so
  // the stored ones are kept.
  Json renamed = instance("a");
  renamed["name"] = "second";
  ASSERT_TRUE(save(renamed, Json::object()));
  auto list = call("remote_im_list_instances");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["name"], "second") << "replaced in place";
  EXPECT_EQ((*list)[1]["id"], "b");
  // Comparing the full text fixes the order of the outer keys, the sorted options and the absence
  // of extra.
  EXPECT_EQ((*list)[0].dump(),
            R"({"id":"a","channel":"telegram","name":"second","enabled":true,"hasCredentials":true,)"
            R"("options":{"a":2,"z":1},"acl":null,"projectScope":"all_trusted","presenter":"auto",)"
            R"("status":"configured","lastError":null})");
}

TEST_F(RemoteImInstancesTest, BadRequestsStoreNothing) {
  // Each body has one fault: connectAfterSave is missing, a secret is a number, status is missing,
  // or the id contains a path step. status is required even though its value is not kept. Neither
  // file may exist afterwards, so a request is refused before anything is written.
  Json no_status = instance("a");
  no_status.erase("status");
  for (const Json& body : {Json{{"instance", instance("a")}, {"secrets", Json::object()}},
                           Json{{"instance", instance("a")}, {"secrets", {{"token", 1}}}, {"connectAfterSave", false}},
                           Json{{"instance", no_status}, {"secrets", Json::object()}, {"connectAfterSave", false}},
                           Json{{"instance", instance("../x")}, {"secrets", Json::object()}, {"connectAfterSave", false}}}) {
    EXPECT_FALSE(call("remote_im_save_instance", {{"body", body}})) << body.dump();
  }
  EXPECT_FALSE(fs::exists(remote_im_dir() / "channels.json"));
  EXPECT_FALSE(fs::exists(remote_im_dir() / "channel-secrets.json"));
}

TEST_F(RemoteImInstancesTest, DeletingTheLastReadyInstanceStopsAndDisablesTheBridge) {
  // Saving with connectAfterSave starts the bridge and writes enabled to its config file, which
  // gives the delete something to undo.
  ASSERT_TRUE(save(instance("a"), {{"token", "t"}}, true));
  ASSERT_TRUE(app_.remote_im->running()) << "saved with connectAfterSave";
  EXPECT_NE(test::read_file(remote_im_dir() / "bridge-config.json").find("\"enabled\": true"), std::string::npos);

  // a was the last instance with credentials, so the bridge has nothing left to serve. It must
  // stop, and enabled must turn false both in memory and on disk.
  ASSERT_TRUE(call("remote_im_delete_instance", {{"instanceId", "a"}}));
  EXPECT_FALSE(app_.remote_im->running());
  EXPECT_FALSE(bridge().config.enabled);
  EXPECT_NE(test::read_file(remote_im_dir() / "bridge-config.json").find("\"enabled\": false"), std::string::npos);
  EXPECT_TRUE(load_instance_secrets("a").empty());
  EXPECT_TRUE(load_channels_file().instances.empty());

  ASSERT_TRUE(call("remote_im_delete_instance", {{"instanceId", "never"}})) << "an unknown id succeeds";
}

TEST_F(RemoteImInstancesTest, DeletingWhileEnabledRestartsWithWhatIsLeft) {
  ASSERT_TRUE(save(instance("a"), {{"token", "t"}}));
  ASSERT_TRUE(save(instance("b"), {{"token", "u"}}));
  // Turns on the config flag without starting the bridge. The delete acts on that flag and not on
  // whether the bridge was running, so it starts the bridge with b alone.
  app_.remote_im->with_bridge([](BridgeState& b) { b.config.enabled = true; });
  ASSERT_FALSE(app_.remote_im->running());
  ASSERT_TRUE(call("remote_im_delete_instance", {{"instanceId", "a"}}));
  ASSERT_TRUE(app_.remote_im->running());
  const BridgeState b = bridge();
  ASSERT_EQ(b.connected_channels.size(), 1u);
  EXPECT_EQ(b.connected_channels[0].instanceId, "b");
}

TEST_F(RemoteImInstancesTest, BridgeControlAnswersTheStatus) {
  // An empty lifecycle comes back as attached. Leaving enabled out of the request changes the
  // other settings without touching the running state.
  auto r = call("remote_im_bridge_set_config", {{"allowRemoteYolo", true}, {"lifecycle", ""}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["allowRemoteYolo"], true);
  EXPECT_EQ((*r)["lifecycle"], "attached");
  EXPECT_EQ((*r)["enabled"], false) << "neither started nor stopped";
  EXPECT_TRUE(fs::exists(remote_im_dir() / "bridge-config.json"));

  r = call("remote_im_bridge_start");
  ASSERT_FALSE(r) << "no instance is ready";
  EXPECT_EQ(r.error(), "no enabled channel with credentials");
  // The lack of a ready channel fails remote_im_bridge_start outright, but here the command
  // succeeds and the same message arrives in lastError with the state error.
  r = call("remote_im_bridge_set_config", {{"enabled", true}});
  ASSERT_TRUE(r) << "a failed start still answers the status";
  EXPECT_EQ((*r)["state"], "error");
  EXPECT_EQ((*r)["lastError"], "no enabled channel with credentials");

  ASSERT_TRUE(save(instance("a"), {{"token", "t"}}));
  // The instance id matches nothing, yet the reload succeeds and the bridge listens with a, the
  // one ready instance.
  r = call("remote_im_bridge_reload", {{"instanceId", "nope"}, {"channel", "telegram"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["state"], "listening");
  EXPECT_EQ((*r)["connectedChannels"].size(), 1u);
  r = call("remote_im_bridge_stop");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["state"], "stopped");
  EXPECT_EQ((*r)["enabled"], false);
}

TEST_F(RemoteImInstancesTest, ConnectionTestAndRegistrationCommands) {
  Json wecom = instance("wecom-default");
  wecom["channel"] = "wecom";
  wecom["options"] = Json{{"connect_mode", "webhook"}, {"corp_id", "corp"}};
  ASSERT_TRUE(save(wecom, Json::object()));
  // The command itself succeeds and puts the outcome in ok. corp_id was given, so the message
  // lists just the three values webhook mode still lacks.
  auto r = call("remote_im_test_connection", {{"channel", "wecom"}, {"instanceId", "wecom-default"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"ok":false,"message":"missing_wecom_webhook:corp_secret,agent_id,callback_token","mock":false})");

  // The kind is compared as typed: Feishu with a capital is refused, although the doctor report
  // lists feishu as able to scan.
  for (const char* kind : {"Feishu", "telegram"}) {
    r = call("remote_im_scan_begin", {{"channel", kind}, {"options", {{"base_url", "x"}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("scan not supported for channel ") + kind + "; use paste credentials");
  }
  r = call("remote_im_scan_poll", {{"channel", "telegram"}, {"deviceCode", "d"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "scan poll not supported for channel telegram");
  // The registration state outlives a single call, so it is reset to get the case without a
  // session whatever ran earlier.
  weixin_registration_reset();
  r = call("remote_im_scan_poll", {{"channel", "weixin"}, {"deviceCode", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "weixin: no active QR session");
}

}  // namespace
}  // namespace morvet
