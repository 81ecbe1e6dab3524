// channels.json and channel-secrets.json: the exact written form, the strict reader and the private mode.
#include <gtest/gtest.h>

#include "remote_im/channel_store.hpp"
#include "remote_im/state.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

class ChannelStoreTest : public test::HomeTest {
 protected:
  fs::path channels() { return remote_im_dir() / "channels.json"; }
  size_t corrupt_copies(const std::string& stem) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(remote_im_dir()))
      if (e.path().filename().string().starts_with(stem + ".corrupt-")) ++n;
    return n;
  }
};

constexpr const char* kRecord =
    R"({"id":"t","channel":"telegram","name":"default","enabled":true,"hasCredentials":true,"options":{},)"
    R"("acl":null,"projectScope":"all_trusted","presenter":"auto","status":"configured")";

TEST_F(ChannelStoreTest, WritesTheExactFormPrivately) {
  ChannelInstanceDto d{.id = "telegram-default", .channel = "telegram", .name = "default", .enabled = true,
                       .hasCredentials = true, .options = Json{{"proxy", ""}, {"allow_from", "*"}},
                       .acl = Json{{"b", Json{{"z", 1}, {"a", 2}}}, {"a", true}}, .projectScope = "all_trusted",
                       .presenter = "auto", .status = "configured"};
  ASSERT_TRUE(save_channels_file(ChannelsFile{{d}}));
  EXPECT_EQ(test::read_file(channels()),
            "{\n  \"instances\": [\n    {\n      \"id\": \"telegram-default\",\n      \"channel\": \"telegram\",\n"
            "      \"name\": \"default\",\n      \"enabled\": true,\n      \"hasCredentials\": true,\n"
            "      \"options\": {\n        \"allow_from\": \"*\",\n        \"proxy\": \"\"\n      },\n"
            "      \"acl\": {\n        \"a\": true,\n        \"b\": {\n          \"a\": 2,\n          \"z\": 1\n        }\n"
            "      },\n      \"projectScope\": \"all_trusted\",\n      \"presenter\": \"auto\",\n"
            "      \"status\": \"configured\",\n      \"lastError\": null\n    }\n  ]\n}");
  EXPECT_EQ(test::mode_bits(channels()), 0600u);
  ASSERT_TRUE(save_channels_file(ChannelsFile{}));
  EXPECT_EQ(test::read_file(channels()), "{\n  \"instances\": []\n}");

  ASSERT_TRUE(update_channel_secrets([](ChannelSecrets& s) { s["telegram-default"]["token"] = "abc"; }));
  EXPECT_EQ(test::mode_bits(remote_im_dir() / "channel-secrets.json"), 0600u);
  EXPECT_EQ(load_instance_secrets("telegram-default").at("token"), "abc");
  ASSERT_TRUE(save_channel_secrets({}));
  EXPECT_EQ(test::read_file(remote_im_dir() / "channel-secrets.json"), "{}");
}

TEST_F(ChannelStoreTest, ReaderIsStrictAndKeepsABadFileAside) {
  struct Case {
    std::string text;
    size_t count;  // instances read; 0 with `corrupt` when the file is refused
    bool corrupt;
  };
  const std::string rec = kRecord;
  for (const Case& c : std::vector<Case>{
           {"{\"instances\":[" + rec + "}]}", 1, false},
           {"{\"instances\":[" + rec + ",\"extra\":1,\"lastError\":null}]}", 1, false},
           {"{\"instances\":[" + rec + "}," + rec + ",\"lastError\":\"boom\"}]}", 2, false},
           {"{\"instances\":[" + rec + ",\"id\":\"again\"}]}", 0, true},
           {"{\"instances\":[" + rec + "}," + R"({"id":"x","channel":"c","name":"n","enabled":true,"hasCredentials":true,"options":1,"acl":1,"projectScope":1,"presenter":"auto"}]})", 0, true},
           {"{\"instances\":[" + rec + ",\"lastError\":5}]}", 0, true},
           {R"({"instances":[{"id":"x","channel":"c","name":"n","enabled":"yes","hasCredentials":true,"options":1,"acl":1,"projectScope":1,"presenter":"a","status":"s"}]})", 0, true},
           {"{\"instances\":[]} x", 0, true},
           {"", 0, true},
           {"{}", 0, true},
       }) {
    fs::remove_all(remote_im_dir());
    test::write_file(channels(), c.text);
    EXPECT_EQ(load_channels_file().instances.size(), c.count) << c.text;
    EXPECT_EQ(corrupt_copies("channels"), c.corrupt ? 1u : 0u) << c.text;
    EXPECT_EQ(fs::exists(channels()), !c.corrupt) << c.text;
  }
}

TEST_F(ChannelStoreTest, UpdateNeverOverwritesACorruptFileInPlace) {
  test::write_file(remote_im_dir() / "channel-secrets.json", "{\"a\": {\"token\": 1}}");
  ASSERT_TRUE(update_channel_secrets([](ChannelSecrets& s) { s["b"]["token"] = "x"; }));
  EXPECT_EQ(corrupt_copies("channel-secrets"), 1u);
  EXPECT_EQ(load_channel_secrets().size(), 1u);

  test::write_file(channels(), "{\"instances\": [");
  ASSERT_TRUE(update_channels_file([](ChannelsFile& f) { f.instances.push_back({.id = "n"}); }));
  EXPECT_EQ(corrupt_copies("channels"), 1u);
  ASSERT_EQ(load_channels_file().instances.size(), 1u);
}

TEST_F(ChannelStoreTest, ReadinessNeedsBothFlags) {
  EXPECT_FALSE(any_channel_ready()) << "no file";
  ASSERT_TRUE(save_channels_file({{{.id = "a", .enabled = true}, {.id = "b", .hasCredentials = true}}}));
  EXPECT_FALSE(any_channel_ready());
  ASSERT_TRUE(save_channels_file({{{.id = "a", .enabled = true, .hasCredentials = true}}}));
  EXPECT_TRUE(any_channel_ready());
}

TEST(InstanceId, Validation) {
  for (const auto& [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"telegram-default", true}, {"a.b_c-9", true}, {std::string(64, 'x'), true}, {"", false},
           {".", false}, {"..", false}, {std::string(65, 'x'), false}, {"a/b", false}, {"a b", false},
           {"\xc3\xa9", false}}) {
    EXPECT_EQ(valid_instance_id(id), ok) << id;
  }
}

}  // namespace
}  // namespace morvet
