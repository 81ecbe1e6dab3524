// Token refresh: when it is due, the request it sends to a token endpoint on 127.0.0.1, what a refusal
// leaves behind, and two refreshes of one server sharing one request.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "core/base64.hpp"
#include "mcp/bearer.hpp"
#include "mcp/credentials.hpp"
#include "mcp/fixture.hpp"
#include "mcp/oauth_fake_server.hpp"
#include "mcp/oauth_refresh.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Runs token refreshes against a local token endpoint and checks the outcome, the request sent and
// the files left behind. Each test stores a credential whose expiry is set relative to the
// fixture's clock, then calls refresh_mcp_token with or without force. A successful refresh writes
// the new token to the credential store and into the server's headers in the agent configuration,
// so both files are read back. The threaded tests slow the token endpoint down to make refreshes
// overlap.
class McpRefresh : public McpTest {
 protected:
  // The base set-up comes first because it installs the clock. The provider's address is known
  // only at run time, so the configuration is written here, and the cache is dropped after it.
  void SetUp() override {
    McpTest::SetUp();
    write_file(agent_config(), "[mcp_servers.r]\nurl = \"" + as_.base() + "/mcp\"\n");
    invalidate_mcp_server_cache();
  }
  // Overwrites the file with a complete credential for server "r"; `secret` decides whether the
  // client has a secret.
  void credential(uint64_t expires_at, bool secret = true) {
    Json e{{"access_token", "old"}, {"refresh_token", "rt-0"}, {"client_id", "cid"},
           {"token_endpoint", as_.base() + "/token"}, {"resource", "urn:res"}, {"expires_at", expires_at}};
    if (secret) e["client_secret"] = "s3";
    write_file(agent_credentials(), Json{{"r", e}}.dump());
  }
  // Destroyed only after TearDown, which waits for the refresh workers, so a late request still
  // finds the provider.
  FakeOAuthServer as_;
};

TEST_F(McpRefresh, RefreshesOnlyWithinTheLastFiveMinutes) {
  // The limit is inclusive: with 301 s left nothing is sent, with 300 s left the token is
  // refreshed.
  credential(unix_now + 301);
  EXPECT_EQ(refresh_mcp_token("r", false), McpRefreshOutcome::StillValid);
  EXPECT_TRUE(as_.requests().empty());

  credential(unix_now + 300);
  EXPECT_EQ(refresh_mcp_token(" r ", false), McpRefreshOutcome::Refreshed);
  const auto sent = as_.requests_to("/token");
  ASSERT_EQ(sent.size(), 1u);
  // The fields come in this order, and the colon of the resource is encoded.
  EXPECT_EQ(sent[0].body, "grant_type=refresh_token&refresh_token=rt-0&client_id=cid&resource=urn%3Ares&client_secret=s3");
  // The client secret travels twice, in the body and as Basic authorization.
  EXPECT_EQ(sent[0].header("authorization"), "Basic " + base64_encode("cid:s3"));
  EXPECT_EQ(load_mcp_credentials("r")->access_token, "at-1");
  // The configuration had no headers for this server, so the refresh added one.
  EXPECT_NE(read_file(agent_config()).find("Bearer at-1"), std::string::npos);
}

// The hand-written headers, comments and value forms stay byte for byte: only the token changes, and
// the agent reads the headers the user wrote.
TEST_F(McpRefresh, TwentyRefreshesChangeOnlyTheToken) {
  // The text holds what a careless rewrite would damage: comments, both quoting styles, escapes,
  // and a multi-line string that contains a copy of the headers table.
  const std::string file = "# mine\n[mcp_servers.r]\nurl = \"" + as_.base() +
                           "/mcp\"  # the endpoint\ntransport = 'http'\n\n"
                           "[mcp_servers.r.headers]\nX-Team = \"{\\\"team\\\":\\\"core\\\"}\"\nX-Path = 'C:\\share\\'\n"
                           "X-Esc = \"tab\\there \\u00e9\"  # note\nAuthorization = \"Bearer old\"\n\n"
                           "[other]\nguide = \"\"\"\n[mcp_servers.r.headers]\nAuthorization = \"x\"\n\"\"\"\n";
  write_file(agent_config(), file);
  invalidate_mcp_server_cache();
  // The provider hands out one reply per request, so round i receives the token at-i.
  std::vector<OAuthReply> replies;
  for (int i = 1; i <= 20; ++i) {
    replies.push_back({200, Json{{"access_token", fmt::format("at-{}", i)},
                                 {"token_type", "Bearer"},
                                 {"expires_in", 3600},
                                 {"refresh_token", "rt"}}
                                .dump()});
  }
  as_.route("/token", replies);
  for (int i = 1; i <= 20; ++i) {
    // Needed in every round: the refresh before it stored an expiry 3600 s ahead, and the token
    // would otherwise still be valid.
    credential(unix_now - 5);
    ASSERT_EQ(refresh_mcp_token("r", false), McpRefreshOutcome::Refreshed) << i;
    std::string want = file;
    // The expected text is built from the original each time. "Bearer old" is 10 characters long
    // and occurs once, in the real headers table.
    want.replace(want.find("Bearer old"), 10, fmt::format("Bearer at-{}", i));
    ASSERT_EQ(read_file(agent_config()), want) << i;
  }
  // The edited file must also still parse: one server, with the table inside the multi-line string
  // ignored. Escapes are decoded, while the single-quoted path keeps its backslashes.
  const auto servers = parse_mcp_servers_toml(read_file(agent_config()));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].headers, (StringMap{{"X-Team", "{\"team\":\"core\"}"},
                                           {"X-Path", "C:\\share\\"},
                                           {"X-Esc", "tab\there \xC3\xA9"},
                                           {"Authorization", "Bearer at-20"}}));
}

TEST_F(McpRefresh, ARefusalNeedsReauthorisationAndLeavesTheFileAlone) {
  credential(unix_now - 5, false);
  const std::string before = read_file(agent_credentials());
  // The body is long and not JSON, so the refusal has to be handled from a reply that cannot be
  // parsed.
  as_.route("/token", {{400, std::string(1000, 'x')}});
  LogCapture logs;
  EXPECT_EQ(refresh_mcp_token("r", false), McpRefreshOutcome::NeedsReauth);
  EXPECT_EQ(read_file(agent_credentials()), before);
  EXPECT_TRUE(logs.contains("token refresh failed — re-authorization required"));
  const auto sent = as_.requests_to("/token");
  ASSERT_EQ(sent.size(), 1u);
  // Without a secret the client sends no Basic header and no client_secret field.
  EXPECT_FALSE(sent[0].has_header("authorization"));
  EXPECT_EQ(sent[0].body.find("client_secret"), std::string::npos);
}

TEST_F(McpRefresh, WithoutExpiryOnlyAForcedRefreshSends) {
  // This entry has neither an expiry nor a refresh token. Unforced, it counts as valid; forced, it
  // cannot be renewed. A blank name is treated like an unknown one, and none of the four calls
  // reaches the provider.
  write_file(agent_credentials(), Json{{"r", {{"access_token", "old"}, {"client_id", "c"}}}}.dump());
  EXPECT_EQ(refresh_mcp_token("r", false), McpRefreshOutcome::StillValid);
  EXPECT_EQ(refresh_mcp_token("r", true), McpRefreshOutcome::NeedsReauth);  // no refresh token
  EXPECT_EQ(refresh_mcp_token("nobody", true), McpRefreshOutcome::NoCredentials);
  EXPECT_EQ(refresh_mcp_token("  ", true), McpRefreshOutcome::NoCredentials);
  EXPECT_TRUE(as_.requests().empty());
}

TEST_F(McpRefresh, TwoRefreshesOfOneServerShareOneRequest) {
  credential(unix_now - 5);
  // The reply takes 1500 ms and the second refresh starts about 100 ms after the first, so it
  // arrives while the first is still waiting.
  as_.token_delay(1500);
  McpRefreshOutcome a{}, b{};
  std::thread first([&] { a = refresh_mcp_token("r", false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread second([&] { b = refresh_mcp_token("r", false); });
  first.join();
  second.join();
  EXPECT_EQ(a, McpRefreshOutcome::Refreshed);
  // The second caller gets the outcome of the shared request, not StillValid.
  EXPECT_EQ(b, McpRefreshOutcome::Refreshed);
  EXPECT_EQ(as_.requests_to("/token").size(), 1u);
}

TEST_F(McpRefresh, ASlowServerDoesNotHoldUpAnother) {
  FakeOAuthServer quick;
  write_file(agent_config(), "[mcp_servers.r]\nurl = \"" + as_.base() + "/mcp\"\n[mcp_servers.q]\nurl = \"" + quick.base() + "/mcp\"\n");
  invalidate_mcp_server_cache();
  // Both entries have expired by one second and differ only in the token endpoint.
  auto entry = [&](const FakeOAuthServer& s) {
    return Json{{"access_token", "old"}, {"refresh_token", "rt"}, {"client_id", "c"},
                {"token_endpoint", s.base() + "/token"}, {"expires_at", unix_now - 1}};
  };
  write_file(agent_credentials(), Json{{"r", entry(as_)}, {"q", entry(quick)}}.dump());
  // Slows only the provider of "r"; the refresh of "q" starts some 200 ms later and has to finish
  // within the remaining wait.
  as_.token_delay(2500);
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    EXPECT_EQ(refresh_mcp_token("r", false), McpRefreshOutcome::Refreshed);
    slow_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(refresh_mcp_token("q", false), McpRefreshOutcome::Refreshed);
  // Still false here, which shows that "q" was refreshed while "r" was waiting for its reply.
  EXPECT_FALSE(slow_done.load());
  slow.join();
  // Both refreshes save into the same file, so finding both new tokens shows that neither save
  // overwrote the other.
  EXPECT_EQ(load_mcp_credentials("r")->access_token, "at-1");
  EXPECT_EQ(load_mcp_credentials("q")->access_token, "at-1");
  const std::string toml = read_file(agent_config());
  EXPECT_EQ(toml.find("Bearer old"), std::string::npos) << toml;
}

TEST_F(McpRefresh, TokensAreNotSentToAPlainHttpHost) {
  // The entry is expired and otherwise complete, so only the plain http endpoint on a host that is
  // not loopback stands in the way. The outcome and the log line are the same as for a refusal by
  // the provider.
  Json e{{"access_token", "old"}, {"refresh_token", "rt-0"}, {"client_id", "cid"},
         {"token_endpoint", "http://as.example/token"}, {"expires_at", unix_now - 1}};
  write_file(agent_credentials(), Json{{"r", e}}.dump());
  LogCapture logs;
  EXPECT_EQ(refresh_mcp_token("r", false), McpRefreshOutcome::NeedsReauth);
  EXPECT_TRUE(logs.contains("token refresh failed — re-authorization required"));
}

}  // namespace
}  // namespace morvet
