// Starting the agent: launch mode by version, the exact command lines and environment, refusals of
// missing and old CLIs, and the agent server path.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include "acp/fixture.hpp"
#include "agent_env/child_env.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Starts the agent through AcpClient::spawn_agent against a scripted fake CLI or a local TCP
// listener, inside the temporary home of HomeTest. The tests first arrange what a launch depends
// on, which is the saved settings or the version the fake reports, then spawn with the options
// built here and check the returned client, its events or the error. Settings have to be stored
// before the spawn, since the expected proxy variable and server address come from them.
class SpawnTest : public HomeTest {
 protected:
  AgentSpawnOptions options() {
    AgentSpawnOptions o;
    o.tuning = test_tuning();
    // Set after test_tuning() is copied in, or that assignment would replace it.
    o.tuning.second = std::chrono::milliseconds(1000);  // the version probe gets its real 3 s
    o.model_id = "m1";
    o.agent_home = (home_.root() / "agent-home").string();
    return o;
  }
};

TEST_F(SpawnTest, LegacyAndProductCommandLines) {
  // Stored before the loop, so both launch modes must hand the manual proxy on as HTTPS_PROXY.
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.proxyMode = "manual";
    s.proxyUrl = "http://127.0.0.1:3128";
    return Status{};
  }));
  // argv is compared whole and in order, so an added, dropped or moved flag fails. Only the
  // 0.2.120 row passes the model id on the command line.
  struct Case {
    const char* version;
    std::vector<std::string> argv;
  } cases[] = {
      {"zivo 0.2.120",
       {"--no-auto-update", "--compaction-mode", "summary", "--permission-mode", "default", "--sandbox", "workspace",
        "--no-memory", "agent", "--no-leader", "--model", "m1", "stdio"}},
      {"agent 2.4.0", {"acp", "--execute", "--inprocess"}},
  };
  for (const auto& c : cases) {
    FakeAgent fake(Json{{"version", c.version}});
    auto spawned = AcpClient::spawn_agent(fake_agent_path().string(), home_.root().string(), "independent", options());
    ASSERT_TRUE(spawned) << spawned.error().message;
    // The agent writes its start record on its own time, so the test waits for a non-null record
    // before reading it.
    ASSERT_TRUE(fake.wait_received([&](auto&) { return !fake.start_record().is_null(); }));
    Json start = fake.start_record();
    EXPECT_EQ(start["argv"].get<std::vector<std::string>>(), c.argv) << c.version;
    EXPECT_EQ(start["env"]["MORVET_HOME"], options().agent_home.value());
    EXPECT_EQ(start["env"]["ZIVO_CLAUDE_MCPS_ENABLED"], "false");
    // Computed here by the same function, so the check holds whatever PATH the machine has.
    EXPECT_EQ(start["env"]["PATH"], augment_child_path().value());
    EXPECT_EQ(start["env"]["HTTPS_PROXY"], "http://127.0.0.1:3128");
    // Only the older command line ends in "stdio"; this flips the expectations for the two
    // variables and the sandbox profile.
    const bool legacy = c.argv.back() == "stdio";
    EXPECT_EQ(start["env"].contains("MORVET_SANDBOX"), legacy);
    EXPECT_EQ(start["env"].contains("MORVET_ACP_EXECUTE"), !legacy);
    EXPECT_EQ(spawned->client->sandbox_profile(), legacy ? std::optional<std::string>("workspace") : std::nullopt);
    EXPECT_EQ(spawned->client->program(), fake_agent_path().string());
    spawned->client->kill_agent_process();
    EXPECT_TRUE(wait_event<AcpEvent::AgentExited>(spawned->events));
  }
}

TEST_F(SpawnTest, MissingAndOldClisAreRefused) {
  auto missing = AcpClient::spawn_agent("/no/such/cli", "/", "independent", options());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (SessionError{SessionErrorCode::CLI_NOT_FOUND, "CLI not found: /no/such/cli"}));
  // 0.2.111 is one patch below the required 0.2.112, which pins the limit from below.
  FakeAgent fake(Json{{"version", "zivo 0.2.111"}});
  auto old = AcpClient::spawn_agent(fake_agent_path().string(), "/", "independent", options());
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), (SessionError{SessionErrorCode::CLI_TOO_OLD, "Morvet CLI 0.2.111 is older than the required 0.2.112"}));
}

TEST_F(SpawnTest, ServerAddressConnectsOverTcpOrFailsAsCliNotFound) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  AppSettings s = default_app_settings();
  // The blanks must be trimmed, and the CLI path does not exist, so success shows that the address
  // is used instead of the path.
  s.acpServerAddr = fmt::format("  127.0.0.1:{} ", port);
  ASSERT_TRUE(save_settings(s));
  auto ok = AcpClient::spawn_agent("/no/such/cli", "/", "independent", options());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->client->program(), fmt::format("tcp://127.0.0.1:{}", port));
  EXPECT_FALSE(ok->client->has_child());
  EXPECT_FALSE(ok->client->sandbox_profile());
  // The listen backlog has already completed the connection, so spawning before this accept does
  // not deadlock.
  int peer = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(ok->client->send_session_cancel("s"));
  char buf[256] = {};
  ssize_t n = ::recv(peer, buf, sizeof buf - 1, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s\"}}\n");
  ::close(peer);
  // With no child to exit, the peer closing its socket is what reports the agent as gone.
  EXPECT_TRUE(wait_event<AcpEvent::AgentExited>(ok->events));
  ok->client->kill_agent_process();
  ::close(ls);

  // The listener is closed by now, so the same port refuses.
  s.acpServerAddr = fmt::format("127.0.0.1:{}", port);
  ASSERT_TRUE(save_settings(s));
  auto refused = AcpClient::spawn_agent("/no/such/cli", "/", "independent", options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SessionErrorCode::CLI_NOT_FOUND);
  EXPECT_EQ(refused.error().message, fmt::format("failed to connect ACP server 127.0.0.1:{}: Connection refused", port));
  s.acpServerAddr = fmt::format("tcp://127.0.0.1:{}", port);
  ASSERT_TRUE(save_settings(s));
  auto scheme = AcpClient::spawn_agent("/no/such/cli", "/", "independent", options());
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message.rfind(fmt::format("failed to connect ACP server tcp://127.0.0.1:{}: ", port), 0), 0u);
}

}  // namespace
}  // namespace morvet
