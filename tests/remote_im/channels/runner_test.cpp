// The channel runner: kind dispatch, the outcome written to channels.json, and instance settings.
#include <gtest/gtest.h>

#include <thread>

#include "core/json_strict.hpp"
#include "core/store_lock.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/runner.hpp"
#include "remote_im/state.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

class ChannelRunner : public test::HomeTest {
 protected:
  void write_channels(const Json& instances) {
    std::filesystem::create_directories(remote_im_dir());
    test::write_file(remote_im_dir() / "channels.json", Json{{"instances", instances}}.dump(2));
  }
  Json stored(size_t index) {
    return (*parse_json(test::read_file(remote_im_dir() / "channels.json")))["instances"][index];
  }
  // A whole record in the stored form, as the configuration writes it.
  static Json instance_record(const std::string& id, const std::string& kind) {
    ChannelInstanceDto d;
    d.id = id;
    d.channel = kind;
    d.name = id;
    d.enabled = true;
    d.hasCredentials = true;
    d.options = Json::object();
    d.acl = Json::object();
    d.projectScope = Json::object();
    d.presenter = "";
    d.status = "configured";
    return Json(d);
  }
  static ChannelInstanceConfig config(const std::string& id, const std::string& kind) {
    ChannelInstanceConfig c;
    c.id = id;
    c.channel = kind;
    c.secrets["_instance_id"] = id;
    return c;
  }
};

TEST_F(ChannelRunner, UnknownAndMiswrittenKindsIdleInTheGenericConnectorUntilShutdown) {
  for (const std::string kind : {"Feishu", " feishu", "generic"}) {
    SCOPED_TRACE(kind);
    write_channels(Json::array({instance_record("a", kind)}));
    EXPECT_EQ(connector_for_kind(kind), nullptr);
    auto queue = InboundQueue::create();
    auto shutdown = std::make_shared<ShutdownSignal>();
    test::LogCapture logs;
    std::thread task([&] { start_im_channels(config("a", kind), kind, queue->sender(), shutdown); });
    for (int i = 0; i < 500 && !logs.contains("generic connector active"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(logs.contains("generic connector active"));
    shutdown->trigger();
    task.join();
    EXPECT_EQ(stored(0)["status"], "configured");
    EXPECT_TRUE(stored(0)["lastError"].is_null());
    EXPECT_EQ(queue->size(), 0u);
  }
  EXPECT_NE(connector_for_kind("telegram"), nullptr);
}

TEST_F(ChannelRunner, AFailedStartIsRecordedAsTheInstanceStatus) {
  write_channels(Json::array({instance_record("other", "qq"), instance_record("tg", "telegram")}));
  auto shutdown = std::make_shared<ShutdownSignal>();
  test::LogCapture logs;
  start_im_channels(config("tg", "telegram"), "telegram", InboundQueue::create()->sender(), shutdown);
  EXPECT_EQ(stored(1)["status"], "error");
  EXPECT_EQ(stored(1)["lastError"], "missing bot_token");
  EXPECT_EQ(stored(0)["status"], "configured");
  EXPECT_TRUE(logs.contains("channel connector exited: missing bot_token"));

  // A generic instance without any secret fails the same way.
  auto bare = config("other", "weird");
  bare.secrets.clear();
  start_im_channels(bare, "weird", InboundQueue::create()->sender(), shutdown);
  EXPECT_EQ(stored(0)["lastError"], "weird: no secrets");
}

TEST_F(ChannelRunner, StatusUpdateClearsErrorsAndIgnoresUnknownIds) {
  Json without_creds = instance_record("b", "line");
  without_creds["hasCredentials"] = false;
  without_creds["status"] = "draft";
  write_channels(Json::array({instance_record("a", "line"), without_creds}));
  ASSERT_TRUE(set_instance_status("a", std::string("boom")));
  ASSERT_TRUE(set_instance_status("b", std::string("boom")));
  ASSERT_TRUE(set_instance_status("a", std::nullopt));
  ASSERT_TRUE(set_instance_status("b", std::nullopt));
  EXPECT_EQ(stored(0)["status"], "configured");
  EXPECT_TRUE(stored(0)["lastError"].is_null());
  EXPECT_EQ(stored(1)["status"], "error");  // no credentials: the status stays
  const std::string before = test::read_file(remote_im_dir() / "channels.json");
  ASSERT_TRUE(set_instance_status("missing", std::string("x")));
  EXPECT_EQ(test::read_file(remote_im_dir() / "channels.json"), before);
  // A file that does not parse is left alone.
  test::write_file(remote_im_dir() / "channels.json", "{not json");
  EXPECT_TRUE(set_instance_status("a", std::string("x")));
  EXPECT_EQ(test::read_file(remote_im_dir() / "channels.json"), "{not json");
}

TEST_F(ChannelRunner, AStatusUpdateRacingASaveKeepsBothChanges) {
  write_channels(Json::array({instance_record("a", "line"), instance_record("b", "qq")}));
  const auto path = remote_im_dir() / "channels.json";
  constexpr int kRounds = 40;
  std::thread saver([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(update_store_file(path, [&](const std::optional<std::string>& cur) -> Result<std::optional<std::string>> {
        Json doc = *parse_json(*cur);
        doc["instances"][1]["name"] = "round " + std::to_string(i);
        return std::optional<std::string>(doc.dump(2));
      }));
    }
  });
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(set_instance_status("a", "err " + std::to_string(i)));
  saver.join();
  EXPECT_EQ(stored(0)["lastError"], "err " + std::to_string(kRounds - 1));
  EXPECT_EQ(stored(1)["name"], "round " + std::to_string(kRounds - 1));
}

TEST_F(ChannelRunner, InstanceValuePrefersANonBlankSecretOverAStringOption) {
  ChannelInstanceConfig c;
  c.secrets = {{"token", "  s1 "}, {"blank", " \t"}};
  c.options = Json{{"token", "o1"}, {"blank", " o2 "}, {"port", 8080}, {"only", "o3"}};
  EXPECT_EQ(instance_value(c, "token"), "s1");
  EXPECT_EQ(instance_value(c, "blank"), "o2");
  EXPECT_EQ(instance_value(c, "port"), std::nullopt);
  EXPECT_EQ(instance_value(c, "only"), "o3");
  EXPECT_EQ(instance_value(c, "none"), std::nullopt);
}

}  // namespace
}  // namespace morvet
