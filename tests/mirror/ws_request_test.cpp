// Reading a client's frame as a request: long strings come out as the parser would read them, the
// frame kinds, and the refusal of a tree over its budget.
#include "mirror/ws_request.hpp"

#include <gtest/gtest.h>

namespace morvet {
namespace {

std::string long_text(char c, size_t n = 100 * 1024) { return std::string(n, c); }

TEST(MirrorWsRequest, LongStringsReadAsTheParserReadsThem) {
  const std::string utf8 = long_text('u') + "\xC3\xA9";
  const std::vector<std::string> texts = {
      R"({"type":"req","id":"i","method":"m","params":{"a":")" + long_text('a') + R"(","b":"short",")" + long_text('k') +
          R"(":1,"c":["x",")" + long_text('c') + R"(",{"d":")" + long_text('d') + R"(\n\"e\""}],"u":")" + utf8 + R"("}})",
      R"({"params":")" + long_text('p') + R"(","type":"req","method":")" + long_text('m') + R"(","id":")" +
          long_text('i') + R"("})",
  };
  for (const std::string& text : texts) {
    const Json whole = Json::parse(text);
    const MirrorWsRequest r = read_mirror_ws_request(text);
    ASSERT_EQ(r.kind, MirrorWsRequest::Request);
    EXPECT_TRUE(r.params == whole["params"]);
    EXPECT_EQ(r.method, whole["method"].get<std::string>());
    EXPECT_TRUE(r.id == whole["id"]);
  }
}

TEST(MirrorWsRequest, FrameKinds) {
  struct Case {
    std::string text;
    MirrorWsRequest::Kind kind;
  };
  const std::vector<Case> cases = {
      {"hello", MirrorWsRequest::Invalid},
      {R"({"type":"req","params":")" + long_text('x') + "\x01" + R"("})", MirrorWsRequest::Invalid},
      {R"({"type":"req","params":")" + long_text('x') + "\xC3" + R"("})", MirrorWsRequest::Invalid},
      {R"({"type":"req","params":")" + long_text('x'), MirrorWsRequest::Invalid},
      {R"({"type":"req","params":")" + long_text('x') + R"("} x)", MirrorWsRequest::Invalid},
      {std::string(300, '[') + std::string(300, ']'), MirrorWsRequest::Invalid},
      {R"([")" + long_text('x') + R"("])", MirrorWsRequest::NotRequest},
      {R"({"type":"res","params":")" + long_text('x') + R"("})", MirrorWsRequest::NotRequest},
      {R"({"type":"req","params":")" + long_text('x') + R"("})", MirrorWsRequest::Request},
  };
  for (const Case& c : cases) EXPECT_EQ(read_mirror_ws_request(c.text).kind, c.kind) << c.text.substr(0, 40);
}

TEST(MirrorWsRequest, ATreeOverItsBudgetKeepsOnlyThePlainId) {
  std::string zeros = "[0";
  for (size_t i = 0; i < kMirrorRequestTreeFloor / 8; ++i) zeros += ",0";
  zeros += "]";
  const MirrorWsRequest r =
      read_mirror_ws_request(R"({"type":"req","params":)" + zeros + R"(,"method":"sessions.list","id":{"k":1}})");
  EXPECT_EQ(r.kind, MirrorWsRequest::TooLarge);
  EXPECT_EQ(r.method, "sessions.list");
  EXPECT_TRUE(r.id.is_null());
  EXPECT_EQ(read_mirror_ws_request(R"({"type":"req","id":3,"params":)" + zeros + "}").id, Json(3));
}

}  // namespace
}  // namespace morvet
