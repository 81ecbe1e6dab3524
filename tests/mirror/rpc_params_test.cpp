// The param readers of the mirror's remote calls.
#include <gtest/gtest.h>

#include "mirror/rpc_params.hpp"

namespace morvet {
namespace {

TEST(MirrorRpcParams, RequestIds) {
  struct Case {
    const char* params;
    std::optional<uint64_t> id;
  };
  const Case cases[] = {
      {R"({"rpcId":7})", 7},
      {R"({"rpcId":7.0})", 7},
      {R"({"rpcId":"7"})", 7},
      {R"({"rpcId":"  +7 "})", 7},
      {R"({"rpcId":7.5})", std::nullopt},
      {R"({"rpcId":-1})", std::nullopt},
      {R"({"rpcId":"-7"})", std::nullopt},
      {R"({"rpcId":"0x7"})", std::nullopt},
      {R"({"rpcId":""})", std::nullopt},
      {R"({"rpcId":"+"})", std::nullopt},
      {R"({"rpcId":"18446744073709551616"})", std::nullopt},
      {R"({"rpcId":1e30})", UINT64_MAX},
      {R"({"rpcId":7.5,"rpc_id":"8"})", 8},
      {R"({"rpc_id":9})", 9},
      {R"([7])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_rpc_id_param(Json::parse(c.params)), c.id) << c.params;
}

TEST(MirrorRpcParams, TextsFlagsAndAudio) {
  const Json p = Json::parse(R"({"sessionId":5,"session_id":"   ","id":"  s-1 ","text":" \t ",
                                  "refreshBilling":"yes","refresh_billing":true,"scheduled":true,
                                  "audioBase64":"  ","audio_base64":"QUJD"})");
  EXPECT_EQ(read_str_param(p, {"sessionId", "session_id", "id"}), "s-1");
  EXPECT_EQ(read_str_param(p, {"text"}), std::nullopt);
  EXPECT_EQ(read_str_param(Json::array(), {"text"}), std::nullopt);
  // The first key present decides, and only a boolean counts.
  EXPECT_FALSE(read_bool_param(p, {"refreshBilling", "refresh_billing"}));
  EXPECT_TRUE(read_bool_param(p, {"scheduled"}));
  EXPECT_FALSE(read_bool_param(p, {"missing"}));
  EXPECT_EQ(read_audio_param(p), std::nullopt);
  EXPECT_EQ(read_audio_param(Json::parse(R"({"audio_base64":" QUJD "})")), "QUJD");
  EXPECT_EQ(read_json_param(Json::parse(R"({"options":null})"), "options"), Json(nullptr));
  EXPECT_EQ(read_json_param(p, "options"), std::nullopt);
}

TEST(MirrorRpcParams, Attachments) {
  auto one = read_attachments_param(Json::parse(R"({"attachments":[{"path":"  /w/notes.txt  "},{"name":"x"},3]})"));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], (MessageAttachmentStored{"/w/notes.txt", "notes.txt", false}));
  EXPECT_EQ(read_attachments_param(Json::parse(R"({"attachments":[]})")), std::nullopt);
  EXPECT_EQ(read_attachments_param(Json::parse(R"({"attachments":{"path":"/a"}})")), std::nullopt);

  struct Case {
    const char* item;
    MessageAttachmentStored want;
  };
  const Case cases[] = {
      {R"({"path":"/w/dir/","isDir":true})", {"/w/dir/", "dir", true}},
      {R"({"path":"/","name":"  "})", {"/", "/", false}},
      {R"({"path":"/w/..","is_dir":true})", {"/w/..", "/w/..", true}},
      {R"({"path":"/w/a/.","name":" A ","isDir":"yes","is_dir":true})", {"/w/a/.", "A", false}},
  };
  for (const auto& c : cases) {
    Json params = {{"Attachments", Json::array({Json::parse(c.item)})}};
    auto got = read_attachments_param(params);
    ASSERT_TRUE(got) << c.item;
    EXPECT_EQ(got->at(0), c.want) << c.item;
  }
}

}  // namespace
}  // namespace morvet
