// The remote IM bridge of the built workbench: a signed LINE call replayed after the app was killed and
// started again runs the agent once.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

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

// The agent runs the fake agent CLI recorded for headless turns: their pids, oldest first.
std::vector<int> bridge_agent_pids(const test::FakeAgent& fake) {
  std::vector<int> pids;
  std::ifstream in(fake.record_path());
  for (std::string line; std::getline(in, line);) {
    const Json r = Json::parse(line, nullptr, false);
    if (r.is_object() && r.contains("argv") && !r["argv"].empty() && r["argv"][0] == "-p")
      pids.push_back(r["pid"].get<int>());
  }
  return pids;
}

// A home with a trusted project, the fake agent CLI and a LINE instance on a free loopback port whose
// replies go to a closed loopback port, never out.
class RemoteBridgeBinary : public test::RealBinary {
 protected:
  void configure(const Json& agent_scenario) {
    const auto project = home_.root() / "alpha";
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(home_.app_home() / "remote");
    test::write_file(
        home_.app_home() / "projects.json",
        Json::array({Json{{"id", "p1"}, {"name", "Alpha"}, {"path", project.string()}, {"trusted", true}}}).dump());
    fake_ = test::install_fake_cli(agent_scenario);
    ::close(test::listen_on_loopback(port_));
    const Json instance{{"id", "ln1"},
                        {"channel", "line"},
                        {"name", "Line"},
                        {"enabled", true},
                        {"hasCredentials", true},
                        {"options", {{"port", std::to_string(port_)}}},
                        {"acl", {{"allowFrom", "U1"}}},
                        {"projectScope", Json::object()},
                        {"presenter", "auto"},
                        {"status", "configured"}};
    test::write_file(home_.app_home() / "remote" / "channels.json",
                     Json{{"instances", Json::array({instance})}}.dump());
    test::write_file(home_.app_home() / "remote" / "channel-secrets.json",
                     Json{{"ln1", {{"channel_secret", kBridgeLineSecret}, {"channel_access_token", "tok"}}}}.dump());
  }
  // A signed call with one text message event of U1.
  std::string line_call(const std::string& text, const std::string& event_id) const {
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string body = Json{{"events", Json::array({{{"type", "message"},
                                                           {"webhookEventId", event_id},
                                                           {"timestamp", now_ms},
                                                           {"replyToken", "r1"},
                                                           {"source", {{"userId", "U1"}}},
                                                           {"message", {{"type", "text"}, {"text", text}}}}})}}
                                 .dump();
    return test::raw_http_request("POST", "/line/callback", {"x-line-signature: " + bridge_line_sign(body)}, body);
  }
  std::string post(const std::string& call) const {
    return test::raw_http_exchange(static_cast<unsigned short>(port_), {call});
  }
  // The bridge starts by itself a moment after the app is up.
  bool wait_listening() const {
    return test::wait_for([&] { return test::raw_http_exchange(static_cast<unsigned short>(port_), {}).empty(); }, 30s);
  }

  test::EndpointOverride endpoints_{Json{{"line", "http://127.0.0.1:9"}}};
  std::unique_ptr<test::FakeAgent> fake_;
  int port_ = 0;
  const std::string ok_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
};

TEST_F(RemoteBridgeBinary, ASignedLineCallReplayedAfterTheAppWasKilledAndStartedAgainRunsTheAgentOnce) {
  configure(Json{{"cli", {{"-p *", {{"stdout", "done\n"}}}}}});
  const std::string call = line_call("ship it", "01HBINARY");
  for (int run = 0; run < 2; ++run) {
    test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
    ASSERT_TRUE(wait_listening());
    ASSERT_EQ(post(call), ok_);
    // After the restart the call is answered and dropped as seen before, or (the fault) runs again.
    const auto done = [&] {
      if (run == 0) return bridge_agent_pids(*fake_).size() == 1;
      return test::read_file(err_).find("line: a signed call seen before was dropped") != std::string::npos ||
             bridge_agent_pids(*fake_).size() > 1;
    };
    ASSERT_TRUE(test::wait_for(done, 30s));
    // The Proc's end kills the app (SIGKILL): nothing is flushed on the way out.
  }
  EXPECT_EQ(bridge_agent_pids(*fake_).size(), 1u);
}

TEST_F(RemoteBridgeBinary, ABridgeStopEndsTheRunningTurnAndNoQueuedOneStartsAfterIt) {
  configure(Json{{"cli", {{"-p *", {{"hang", true}}}}}});
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post(line_call("job " + std::to_string(i), "01HJOB" + std::to_string(i))), ok_);
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_).size() == 1; }, 30s));
  const int running = bridge_agent_pids(*fake_)[0];
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  (void)client.result("remote_im_bridge_stop");
  // The stop returned after the turn it stopped had ended; the two queued ones got none.
  EXPECT_NE(::kill(running, 0), 0);
  std::this_thread::sleep_for(1s);  // a window in which nothing may start
  EXPECT_EQ(bridge_agent_pids(*fake_).size(), 1u);
}

}  // namespace
}  // namespace morvet
