// The mirror of the built morvet-gui, started headless at launch: its token check, its answers'
// headers and its read-only guard, over real sockets to the real process.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "mirror/auth_limiter.hpp"
#include "fixture.hpp"
#include "shell/real_binary.hpp"

namespace morvet {
namespace {

using test::mirror_http;

uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class MirrorOfTheBinaryTest : public test::RealBinary {
 protected:
  void SetUp() override {
    app_ = std::make_unique<test::Proc>(test::launch(home_, {"--start-in-tray"}, err_));
    ASSERT_TRUE(test::wait_for([&] { return mirror_http(port_, "GET", path("api/health")).status == 200; }))
        << test::read_file(err_);
  }
  std::string path(const std::string& rest) const { return "/t/" + token_ + "/" + rest; }

  const std::string token_ = std::string(43, 'k');
  const uint16_t port_ = free_port();
  test::ScopedEnv headless_{"ZIVO_MIRROR_HEADLESS", std::string("1")};
  test::ScopedEnv no_tunnel_{"ZIVO_MIRROR_NO_TUNNEL", std::string("1")};
  test::ScopedEnv token_env_{"ZIVO_MIRROR_TOKEN", token_};
  test::ScopedEnv port_env_{"ZIVO_MIRROR_PORT", std::to_string(port_)};
  std::unique_ptr<test::Proc> app_;
};

TEST_F(MirrorOfTheBinaryTest, WrongTokensAreLimitedWhateverTheHeaderTheRightOnePasses) {
  for (size_t i = 0; i < MirrorAuthLimiter::kMaxFailures; ++i)
    ASSERT_EQ(mirror_http(port_, "GET", "/t/wrong/", {{"cf-connecting-ip", fmt::format("203.0.113.{}", i)}}).status, 401);
  auto limited = mirror_http(port_, "GET", "/t/wrong/", {{"cf-connecting-ip", "198.51.100.1"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers["referrer-policy"], "no-referrer");
  auto page = mirror_http(port_, "GET", path(""));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(token_), std::string::npos);
  EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(page.headers["x-frame-options"], "DENY");
}

TEST_F(MirrorOfTheBinaryTest, ReadOnlyRefusesWhatWouldCreateOrRetitle) {
  auto c = test::WsTestClient::connect(port_, path("ws"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->read_text());  // the hello
  const char* calls[] = {R"({"type":"req","id":1,"method":"session.connect","params":{"mode":"mock"}})",
                         R"({"type":"req","id":2,"method":"session.autoTitle","params":{"id":"x","firstMessage":"hi"}})"};
  for (const char* call : calls) {
    ASSERT_TRUE(c->send_text(call));
    auto text = c->read_text();
    ASSERT_TRUE(text) << call;
    EXPECT_EQ(Json::parse(*text)["error"], "unsupported method: mirror is in read-only mode") << *text;
  }
  ASSERT_TRUE(c->send_text(R"({"type":"req","id":3,"method":"sessions.list","params":{}})"));
  auto listed = c->read_text();
  ASSERT_TRUE(listed);
  EXPECT_EQ(Json::parse(*listed)["result"], Json::array());
}

}  // namespace
}  // namespace morvet
