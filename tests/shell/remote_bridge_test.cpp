// The remote IM bridge of the built workbench: a signed LINE call replayed after the app was killed and
// started again runs the agent once.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "remote_im/channels/raw_http_client.hpp"
#include "remote_im/endpoint_override.hpp"
#include "shell/real_binary.hpp"
#include "support/fake_agent.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBridgeLineSecret = "line-secret-of-the-binary-test";

std::string bridge_line_sign(const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kBridgeLineSecret, static_cast<int>(std::strlen(kBridgeLineSecret)),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The headless turns the fake agent CLI ran.
size_t bridge_agent_turns(const test::FakeAgent& fake) {
  size_t n = 0;
  std::ifstream in(fake.record_path());
  for (std::string line; std::getline(in, line);) {
    const Json r = Json::parse(line, nullptr, false);
    n += r.is_object() && r.contains("argv") && !r["argv"].empty() && r["argv"][0] == "-p" ? 1 : 0;
  }
  return n;
}

class RemoteBridgeBinary : public test::RealBinary {};

TEST_F(RemoteBridgeBinary, ASignedLineCallReplayedAfterTheAppWasKilledAndStartedAgainRunsTheAgentOnce) {
  const auto project = home_.root() / "alpha";
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(home_.app_home() / "remote");
  test::write_file(
      home_.app_home() / "projects.json",
      Json::array({Json{{"id", "p1"}, {"name", "Alpha"}, {"path", project.string()}, {"trusted", true}}}).dump());
  auto fake = test::install_fake_cli(Json{{"cli", {{"-p *", {{"stdout", "done\n"}}}}}});
  // Replies to LINE go to a closed loopback port, never out.
  test::EndpointOverride endpoints(Json{{"line", "http://127.0.0.1:9"}});
  int port = 0;
  ::close(test::listen_on_loopback(port));
  const Json instance{{"id", "ln1"},
                      {"channel", "line"},
                      {"name", "Line"},
                      {"enabled", true},
                      {"hasCredentials", true},
                      {"options", {{"port", std::to_string(port)}}},
                      {"acl", {{"allowFrom", "U1"}}},
                      {"projectScope", Json::object()},
                      {"presenter", "auto"},
                      {"status", "configured"}};
  test::write_file(home_.app_home() / "remote" / "channels.json", Json{{"instances", Json::array({instance})}}.dump());
  test::write_file(home_.app_home() / "remote" / "channel-secrets.json",
                   Json{{"ln1", {{"channel_secret", kBridgeLineSecret}, {"channel_access_token", "tok"}}}}.dump());
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string body = Json{{"events", Json::array({{{"type", "message"},
                                                         {"webhookEventId", "01HBINARY"},
                                                         {"timestamp", now_ms},
                                                         {"replyToken", "r1"},
                                                         {"source", {{"userId", "U1"}}},
                                                         {"message", {{"type", "text"}, {"text", "ship it"}}}}})}}
                               .dump();
  const std::string call =
      test::raw_http_request("POST", "/line/callback", {"x-line-signature: " + bridge_line_sign(body)}, body);
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
  for (int run = 0; run < 2; ++run) {
    test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
    // The bridge starts by itself a moment after the app is up.
    ASSERT_TRUE(
        test::wait_for([&] { return test::raw_http_exchange(static_cast<unsigned short>(port), {}).empty(); }, 30s));
    ASSERT_TRUE(test::wait_for(
        [&] {
          const std::string answer = test::raw_http_exchange(static_cast<unsigned short>(port), {call});
          return answer == ok;
        },
        30s));
    // After the restart the call is answered and dropped as seen before, or (the fault) runs again.
    const auto done = [&] {
      if (run == 0) return bridge_agent_turns(*fake) == 1;
      return test::read_file(err_).find("line: a signed call seen before was dropped") != std::string::npos ||
             bridge_agent_turns(*fake) > 1;
    };
    ASSERT_TRUE(test::wait_for(done, 30s));
    // The Proc's end kills the app (SIGKILL): nothing is flushed on the way out.
  }
  EXPECT_EQ(bridge_agent_turns(*fake), 1u);
}

}  // namespace
}  // namespace morvet
