// The mirror of the built morvet-gui, started headless at launch: its token check, its answers'
// headers and its read-only guard, over real sockets to the real process.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "fixture.hpp"
#include "mirror/auth_limiter.hpp"
#include "shell/real_binary.hpp"
#include "support/reserved_port.hpp"

namespace morvet {
namespace {

using test::mirror_http;

// Starts the real program with its mirror on a reserved port and talks to it over HTTP and
// WebSocket. The members set the environment while the fixture is being built, and SetUp then
// launches the process, which inherits those values, and waits until the health route answers.
// Requests carry the token in the URL path. Each test gets a process of its own, so failed
// attempts counted in one do not affect another.
class MirrorOfTheBinaryTest : public test::RealBinary {
 protected:
  void SetUp() override {
    app_ = std::make_unique<test::Proc>(test::launch(home_, {"--start-in-tray"}, err_));
    ASSERT_TRUE(test::wait_for([&] { return mirror_http(port_, "GET", path("api/health")).status == 200; }))
        << test::read_file(err_);
  }
  std::string path(const std::string& rest) const { return "/t/" + token_ + "/" + rest; }

  const std::string token_ = std::string(43, 'k');
  // Must be declared before port_, whose initializer reads the number from it.
  const test::ReservedPort port_hold_;
  const uint16_t port_ = static_cast<uint16_t>(port_hold_.number());
  test::ScopedEnv headless_{"ZIVO_MIRROR_HEADLESS", std::string("1")};
  test::ScopedEnv no_tunnel_{"ZIVO_MIRROR_NO_TUNNEL", std::string("1")};
  test::ScopedEnv token_env_{"ZIVO_MIRROR_TOKEN", token_};
  test::ScopedEnv port_env_{"ZIVO_MIRROR_PORT", std::to_string(port_)};
  // Declared last, so it is destroyed first, while the environment values and the port reservation
  // still exist.
  std::unique_ptr<test::Proc> app_;
};

TEST_F(MirrorOfTheBinaryTest, WrongTokensAreLimitedWhateverTheHeaderTheRightOnePasses) {
  for (size_t i = 0; i < MirrorAuthLimiter::kMaxFailures; ++i)
    ASSERT_EQ(mirror_http(port_, "GET", "/t/wrong/", {{"cf-connecting-ip", fmt::format("203.0.113.{}", i)}}).status, 401);
  auto limited = mirror_http(port_, "GET", "/t/wrong/", {{"cf-connecting-ip", "198.51.100.1"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers["referrer-policy"], "no-referrer");
  // The right token still gets through after the limit has been hit.
  auto page = mirror_http(port_, "GET", path(""));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(token_), std::string::npos);
  // The token is part of the page's URL, and this policy keeps browsers from sending that URL on
  // as a referrer.
  EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(page.headers["x-frame-options"], "DENY");
}

TEST_F(MirrorOfTheBinaryTest, ReadOnlyRefusesWhatWouldCreateOrRetitle) {
  auto c = test::WsTestClient::connect(port_, path("ws"));
  ASSERT_TRUE(c);
  // The hello arrives unasked. Unless it is read first, the loop below would take it for the reply
  // to the first call.
  ASSERT_TRUE(c->read_text());  // the hello
  const char* calls[] = {R"({"type":"req","id":1,"method":"session.connect","params":{"mode":"mock"}})",
                         R"({"type":"req","id":2,"method":"session.autoTitle","params":{"id":"x","firstMessage":"hi"}})"};
  for (const char* call : calls) {
    ASSERT_TRUE(c->send_text(call));
    auto text = c->read_text();
    ASSERT_TRUE(text) << call;
    EXPECT_EQ(Json::parse(*text)["error"], "unsupported method: mirror is in read-only mode") << *text;
  }
  // A call that only reads is still answered in this mode, and the list is empty because no
  // session has been created.
  ASSERT_TRUE(c->send_text(R"({"type":"req","id":3,"method":"sessions.list","params":{}})"));
  auto listed = c->read_text();
  ASSERT_TRUE(listed);
  EXPECT_EQ(Json::parse(*listed)["result"], Json::array());
}

// A mirror whose port another process holds (an agent's child that outlived a killed run, say) does
// not start, and its status says why instead of a bare "stopped".
class MirrorPortHeld : public test::RealBinary {};

TEST_F(MirrorPortHeld, TheStatusOfTheMirrorThatCouldNotBindNamesTheFailure) {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor has to stay alive for the whole test, or
  // the port would become available to the mirror.
  boost::asio::ip::tcp::acceptor holder(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = holder.local_endpoint().port();
  test::ScopedEnv headless{"ZIVO_MIRROR_HEADLESS", std::string("1")};
  test::ScopedEnv no_tunnel{"ZIVO_MIRROR_NO_TUNNEL", std::string("1")};
  test::ScopedEnv port_env{"ZIVO_MIRROR_PORT", std::to_string(port)};
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  // The key file and the bridge socket show that the program itself came up, even though its
  // mirror cannot.
  ASSERT_TRUE(test::wait_for([&] {
    return std::filesystem::exists(key_path_) && test::BridgeClient(sock_).connected();
  })) << test::read_file(err_);
  test::KeyedClient c(sock_, key());
  Json status;
  // The failure may be recorded some time after the bridge starts answering, so the status is
  // polled until it carries an error text.
  EXPECT_TRUE(test::wait_for([&] {
    status = c.result("mirror_status");
    return status.is_object() && status["error"].is_string();
  })) << status.dump();
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["phase"], "stopped");
  // The message names the address and port as well as the system's reason, so the whole text is
  // compared.
  EXPECT_EQ(status.value("error", ""), fmt::format("mirror bind 127.0.0.1:{}: Address already in use", port));
}

}  // namespace
}  // namespace morvet
