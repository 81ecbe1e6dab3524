// The MCP OAuth sign-in end to end: the flow against a provider on 127.0.0.1, the authorize URL opened
// through the system opener (a fake that follows it as a browser would), the listener, the token
// exchange and the stored credential; and the redirect's query reading.
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "agent_env/open_links.hpp"
#include "core/base64.hpp"
#include "mcp/credentials.hpp"
#include "mcp/fixture.hpp"
#include "mcp/oauth_discovery.hpp"
#include "mcp/oauth_fake_server.hpp"
#include "mcp/oauth_signin.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Looks at three fixed paths and does not search PATH, so a curl installed elsewhere counts as
// absent. The first path that exists wins; with none, the caller gets nullopt and turns that into
// a failed assertion.
std::optional<std::string> curl_program() {
  for (const char* p : {"/usr/bin/curl", "/bin/curl", "/usr/local/bin/curl"}) {
    if (fs::exists(p)) return std::string(p);
  }
  return std::nullopt;
}

// Fixture that joins a fake provider, a written config.toml and a fake xdg-open. A test starts the
// flow, opens the returned URL through check_open_url, then polls the status by server name until
// the sign-in ends. The statuses and the consent limit are set through free functions, so they
// outlive a fixture and carry over between tests in one process.
class McpOAuthSignIn : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    // "demo" has a url and a header of its own, so a test can see that storing the token keeps
    // X-Api-Key. "local" has a command and no url, which is what the start check must refuse.
    write_file(agent_config(), "[mcp_servers.demo]\nurl = \"" + as_.base() + "/mcp\"\n[mcp_servers.demo.headers]\nX-Api-Key = \"k\"\n"
                               "[mcp_servers.local]\ncommand = \"run\"\n");
    // The config was written straight to disk, so a server list cached by an earlier test has to
    // be dropped before the flow looks up "demo".
    invalidate_mcp_server_cache();
  }
  void TearDown() override {
    // One test shortens the limit to 300 ms. Without this reset the short limit would stay in
    // force for the tests that run after it and could cut off their consent.
    set_mcp_oauth_consent_limit({});
    McpTest::TearDown();
  }
  // The browser: asks the callback port for an icon first (as browsers do), then follows the consent
  // page's redirect to the callback.
  void install_browser() {
    const auto curl = curl_program();
    // ASSERT_TRUE returns from the function it stands in and needs that function to return void,
    // which is why this helper hands nothing back.
    ASSERT_TRUE(curl) << "curl is needed for the fake browser";
    home_.add_program("xdg-open",
                      "loc=$(" + *curl + " -s -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                      "rest=${loc#http://}\n"
                      "origin=\"http://${rest%%/*}\"\n" +
                          *curl + " -s -o /dev/null \"$origin/favicon.ico\"\n" + *curl + " -s -o '" +
                          (home_.root() / "page.html").string() + "' \"$loc\"\n");
  }
  // Polls up to 300 times with 50 ms between, so about 15 seconds at most. A name with no entry
  // yet is treated like a pending one. When time runs out it records a failure and returns a
  // default status, because a fatal assertion cannot be used in a function that returns a value.
  McpOAuthStatus wait_done(const std::string& name) {
    for (int i = 0; i < 300; ++i) {
      auto s = get_mcp_oauth_status(name);
      if (s && s->phase != McpOAuthStatus::Phase::Pending) return *s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "sign-in did not end";
    return {};
  }
  // A member of the fixture, so GoogleTest builds a new one for each test: the request counts
  // checked below start from zero and belong to one test.
  FakeOAuthServer as_;
};

// Gives the keys in the order they stand in the URL, duplicates included, so a test can compare
// the whole sequence. For "u?a=1&b=2" it returns a, b.
std::vector<std::string> query_keys(const std::string& url) {
  std::vector<std::string> keys;
  // Without a '?' find gives npos, and npos + 1 wraps to 0, so the whole string is then read as
  // the query.
  const std::string q = url.substr(url.find('?') + 1);
  size_t start = 0;
  while (start < q.size()) {
    size_t amp = q.find('&', start);
    // The last pair has no '&' after it; using the end of the string puts start past q.size() and
    // ends the loop.
    if (amp == std::string::npos) amp = q.size();
    // The key runs up to the next '=', so this relies on parameters written as key=value, an empty
    // value included.
    keys.push_back(q.substr(start, q.find('=', start) - start));
    start = amp + 1;
  }
  return keys;
}

TEST_F(McpOAuthSignIn, RegistersBuildsTheUrlAndStoresTheExchangedToken) {
  install_browser();
  // The blanks around the name are there on purpose: the status, the stored credential and the
  // reported server must all go by the trimmed "demo".
  auto started = run_mcp_oauth_flow("  demo ");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->server, "demo");
  EXPECT_TRUE(started->redirect_uri.starts_with("http://127.0.0.1:")) << started->redirect_uri;
  // The flow returns while consent is still open. Nothing has opened the URL yet, so the status
  // cannot have moved on from Pending here.
  EXPECT_EQ(get_mcp_oauth_status("demo")->phase, McpOAuthStatus::Phase::Pending);

  const auto reg = as_.requests_to("/register");
  ASSERT_EQ(reg.size(), 1u);
  const Json body = Json::parse(reg[0].body);
  EXPECT_EQ(body["client_name"], "Morvet GUI");
  EXPECT_EQ(body["token_endpoint_auth_method"], "none");
  // The registered redirect must equal the one reported to the caller, port included, so the port
  // has to be settled before the client is registered.
  EXPECT_EQ(body["redirect_uris"], Json::array({started->redirect_uri}));

  const std::string& url = started->auth_url;
  // The redirect is percent-encoded inside the query: ':' is %3A and '/' is %2F. The expected
  // prefix stops just before the port, which differs from run to run.
  EXPECT_TRUE(url.starts_with(as_.base() + "/authorize?response_type=code&client_id=cid-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
  // Compares the full list in order, so a parameter added, dropped or moved fails here.
  EXPECT_EQ(query_keys(url), (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "code_challenge",
                                                       "code_challenge_method", "resource", "state", "prompt"}));
  // Spaces between scopes must be written %20, not '+'; the surrounding '&' signs make sure the
  // whole value is matched.
  EXPECT_NE(url.find("&scope=read%20write%20offline_access&"), std::string::npos) << url;
  EXPECT_TRUE(url.ends_with("&prompt=consent")) << url;
  // Kept for later: the verifier sent to the token endpoint has to hash to this value.
  const std::string challenge = FakeOAuthServer::form_value(url.substr(url.find('?') + 1), "code_challenge");

  // This only tells that the opener was accepted. How the sign-in itself went comes through the
  // status, so the test has to wait for it.
  ASSERT_TRUE(check_open_url(url));
  const McpOAuthStatus done = wait_done("demo");
  EXPECT_EQ(done.phase, McpOAuthStatus::Phase::Success) << done.text;
  EXPECT_EQ(done.text, "OAuth complete — access + refresh token stored for long-lived sessions");
  const std::string page = read_file(home_.root() / "page.html");
  EXPECT_NE(page.find("Signed in to demo."), std::string::npos) << page;

  const auto token = as_.requests_to("/token");
  ASSERT_EQ(token.size(), 1u);
  const std::string& form = token[0].body;
  const std::string verifier = FakeOAuthServer::form_value(form, "code_verifier");
  // 43 characters is what 32 bytes take in base64url without padding (256 bits / 6, rounded up),
  // and also the shortest verifier PKCE allows.
  ASSERT_EQ(verifier.size(), 43u);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // PKCE's S256 method hashes the verifier's text as sent, all 43 characters, not the bytes it
  // might decode to. The 32-byte digest in unpadded base64url must then equal the challenge from
  // the authorize URL.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  EXPECT_EQ(base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)), challenge);
  EXPECT_EQ(FakeOAuthServer::form_value(form, "grant_type"), "authorization_code");
  EXPECT_EQ(FakeOAuthServer::form_value(form, "code"), "code-1");
  EXPECT_EQ(FakeOAuthServer::form_value(form, "resource"), as_.base() + "/mcp");
  // The registration asked for the method "none", yet the fake hands out a secret. The exchange
  // then carries it twice, as a form field here and in the Basic header checked next.
  EXPECT_EQ(FakeOAuthServer::form_value(form, "client_secret"), "sec-1");
  EXPECT_EQ(token[0].header("authorization"), "Basic " + base64_encode("cid-1:sec-1"));

  const auto cred = load_mcp_credentials("demo");
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->access_token, "at-1");
  EXPECT_EQ(cred->refresh_token, "rt-1");
  EXPECT_EQ(cred->token_endpoint, as_.base() + "/token");
  // The token also goes into the server's headers in config.toml, and the header that was there
  // before must survive the edit.
  const std::string toml = read_file(agent_config());
  EXPECT_NE(toml.find("Authorization = \"Bearer at-1\""), std::string::npos) << toml;
  EXPECT_NE(toml.find("X-Api-Key = \"k\""), std::string::npos) << toml;
}

// An OpenID provider drops `offline_access` unless consent is asked for; asking for it gets the
// refresh token that keeps the server signed in past the access token's life.
TEST_F(McpOAuthSignIn, AnOpenIdProviderIssuesTheRefreshTokenBecauseConsentIsAsked) {
  install_browser();
  // Has to be switched on before the URL is opened, since it changes what the provider grants at
  // consent.
  as_.openid_offline_rule(true);
  auto started = run_mcp_oauth_flow("demo");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(check_open_url(started->auth_url));
  const McpOAuthStatus done = wait_done("demo");
  // The text names the refresh token, so it already tells this outcome from one with an access
  // token alone; the stored credential confirms it.
  EXPECT_EQ(done.text, "OAuth complete — access + refresh token stored for long-lived sessions");
  const auto cred = load_mcp_credentials("demo");
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->refresh_token, "rt-1");
}

TEST_F(McpOAuthSignIn, ARedirectThatFailsItsChecksEndsInAnError) {
  install_browser();
  const std::pair<FakeOAuthServer::Consent, const char*> cases[] = {
      {FakeOAuthServer::Consent::Deny, "provider error: access_denied: User denied"},
  };
  // Each pass starts a new sign-in for the same name, after telling the fake how to answer the
  // consent.
  for (const auto& [consent, message] : cases) {
    as_.consent(consent);
    auto started = run_mcp_oauth_flow("demo");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(check_open_url(started->auth_url));
    const McpOAuthStatus done = wait_done("demo");
    EXPECT_EQ(done.phase, McpOAuthStatus::Phase::Error);
    // The message joins the redirect's error code and its description: access_denied and "User
    // denied" become "access_denied: User denied".
    EXPECT_EQ(done.text, message);
    EXPECT_NE(read_file(home_.root() / "page.html").find("Authorization failed"), std::string::npos);
  }
  // A denied consent must stop before the exchange: no token request goes out and no credential is
  // written.
  EXPECT_TRUE(as_.requests_to("/token").empty());
  EXPECT_FALSE(load_mcp_credentials("demo"));
}

// Any local process can reach the callback port: a request without this sign-in's state is answered
// 400 and the sign-in waits on for the browser's own redirect.
TEST_F(McpOAuthSignIn, AWrongStateIsRefusedAndTheSignInWaitsOn) {
  install_browser();
  auto started = run_mcp_oauth_flow("demo");
  ASSERT_TRUE(started) << started.error();
  const auto curl = curl_program();
  ASSERT_TRUE(curl);
  const std::string callback = started->redirect_uri;
  // A wrong state, no state at all, and an empty state with an error. The last shows that an empty
  // value does not count as a match and that an unverified error cannot end the sign-in.
  for (const std::string query : {"?state=x&code=c", "?code=c", "?state=&error=access_denied"}) {
    // The single quotes keep the shell from acting on '?' and '&' in the URL. With the body thrown
    // away, the three digits of the status code are all that curl prints.
    const std::string cmd = *curl + " -s -o /dev/null -w '%{http_code}' '" + callback + query + "'";
    FILE* out = ::popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char code[8] = {0};
    // Reads at most 7 bytes into the zeroed buffer; n then gives the exact length, so "400" is
    // compared without trailing zeros.
    const size_t n = std::fread(code, 1, sizeof code - 1, out);
    ::pclose(out);
    EXPECT_EQ(std::string(code, n), "400") << query;
    EXPECT_EQ(get_mcp_oauth_status("demo")->phase, McpOAuthStatus::Phase::Pending) << query;
  }
  // The same URL is used after the three refusals, which shows that they spent neither the state
  // nor the listener.
  ASSERT_TRUE(check_open_url(started->auth_url));
  const McpOAuthStatus done = wait_done("demo");
  EXPECT_EQ(done.phase, McpOAuthStatus::Phase::Success) << done.text;
  // Exactly one exchange: the "c" codes from the refused requests never reached the token
  // endpoint.
  EXPECT_EQ(as_.requests_to("/token").size(), 1u);
}

// Local processes holding the port with silent or half-sent requests, more of them than the listener
// keeps, do not keep the browser's redirect out.
TEST_F(McpOAuthSignIn, SilentConnectionsDoNotKeepTheRedirectOut) {
  install_browser();
  auto started = run_mcp_oauth_flow("demo");
  ASSERT_TRUE(started) << started.error();
  // stoi stops at the first character that is no digit, so "4000/callback" gives 4000.
  const uint16_t port =
      static_cast<uint16_t>(std::stoi(started->redirect_uri.substr(std::string("http://127.0.0.1:").size())));
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    // Close-on-exec keeps these sockets out of the programs started later, so closing them here
    // really ends the connections.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Odd connections send the 20 bytes of an unfinished request line and even ones send nothing,
    // ten of each. MSG_NOSIGNAL turns a connection the listener has already dropped into an error
    // return instead of a SIGPIPE that would end the test run.
    if (i % 2 == 1) ::send(fd, "GET /callback?state=", 20, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  // Gives the listener time to take up the held connections, so the redirect arrives while they
  // are in its way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(check_open_url(started->auth_url));
  const McpOAuthStatus done = wait_done("demo");
  // Closed only once the sign-in has ended, because the connections must stay open throughout it.
  for (const int fd : held) ::close(fd);
  EXPECT_EQ(done.phase, McpOAuthStatus::Phase::Success) << done.text;
}

TEST_F(McpOAuthSignIn, StartFailuresLeaveTheStatusAlone) {
  // The map lives for the process: an earlier test may have left an entry for "demo".
  set_mcp_oauth_status("demo", McpOAuthStatus{McpOAuthStatus::Phase::Error, "earlier attempt", {}});
  const std::pair<const char*, const char*> cases[] = {
      {"   ", "server name required"},
      {"-x", "invalid server name"},
      {"a/b", "invalid server name"},
      {"Demo", "MCP server 'Demo' not found under App agent-home / ~/.morvet. Add it first (Settings → MCP or zivo mcp add)."},
      {"local", "'local' is not an HTTP MCP server (no url)"},
  };
  // The rows follow the checks: a blank name, a malformed name, a name that is not configured
  // ("Demo" differs from "demo" by case), and a server without a url.
  for (const auto& [name, message] : cases) {
    auto r = run_mcp_oauth_flow(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), message);
  }
  // A start that fails must not create an entry either, so "local" still has none.
  EXPECT_FALSE(get_mcp_oauth_status("local"));

  // Discovery now answers without a registration endpoint, so the flow stops before it could
  // register a client.
  as_.route("/.well-known/oauth-authorization-server",
            {{200, Json{{"authorization_endpoint", "a"}, {"token_endpoint", "t"}}.dump()}});
  EXPECT_EQ(run_mcp_oauth_flow("demo").error(), "authorization server has no registration_endpoint; use TUI /mcps → i");
  as_.route("/.well-known/oauth-authorization-server",
            {{200, Json{{"authorization_endpoint", "a"}, {"token_endpoint", "t"}, {"registration_endpoint", as_.base() + "/register"}}.dump()}});
  as_.route("/register", {{400, std::string(500, 'e')}});
  // Of the provider's 500-byte body only the first 200 bytes get into the message.
  EXPECT_EQ(run_mcp_oauth_flow("demo").error(),
            "POST " + as_.base() + "/register → HTTP 400 Bad Request: " + std::string(200, 'e'));
  as_.route("/register", {{200, "{}"}});
  // Status 200 passes the HTTP check, but an empty object is no usable registration, so the
  // failure comes from reading it.
  EXPECT_TRUE(run_mcp_oauth_flow("demo").error().starts_with("client reg parse: "));
  // After all the failures the entry set at the top is still there, unchanged.
  EXPECT_EQ(get_mcp_oauth_status("demo")->text, "earlier attempt");
}

TEST_F(McpOAuthSignIn, NoBrowserWithinTheLimitTimesOut) {
  // Set before the flow starts. At 300 ms the limit runs out long before wait_done gives up, and
  // nothing opens the URL here.
  set_mcp_oauth_consent_limit(std::chrono::milliseconds(300));
  auto started = run_mcp_oauth_flow("demo");
  ASSERT_TRUE(started) << started.error();
  const McpOAuthStatus done = wait_done("demo");
  // The seconds between the two fixed parts are left unchecked.
  EXPECT_TRUE(done.text.starts_with("OAuth consent timed out after ")) << done.text;
  EXPECT_TRUE(done.text.ends_with("s — reopen 授权 and try again")) << done.text;
}

TEST(McpOAuthPieces, ScopeUrlAndPkceRules) {
  // The scope is read as whole words without regard to case, so a longer word that merely begins
  // with offline_access does not count.
  EXPECT_TRUE(scope_has_offline_access("openid  OFFLINE_ACCESS"));
  EXPECT_FALSE(scope_has_offline_access("offline_accessx read"));
  EXPECT_EQ(join_authorize_url("https://as/authorize", "a=1"), "https://as/authorize?a=1");
  // An endpoint that already has a query gets '&' in place of a second '?'.
  EXPECT_EQ(join_authorize_url("https://as/authorize?tenant=t", "a=1"), "https://as/authorize?tenant=t&a=1");
  const PkcePair p = make_pkce_pair();
  EXPECT_EQ(p.verifier.size(), 43u);
  EXPECT_EQ(p.challenge.size(), 43u);
  EXPECT_EQ(p.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // 22 characters is 16 bytes in unpadded base64url (128 bits / 6, rounded up).
  EXPECT_EQ(make_oauth_state().size(), 22u);
  EXPECT_NE(make_pkce_pair().verifier, p.verifier);
}

TEST(McpOAuthPieces, RedirectQueryValuesAndKeys) {
  // Two bytes after '%' that are one UTF-8 character are no hex number and give nothing; two that are no
  // UTF-8 of their own count as "00".
  const std::pair<std::string, std::string> values[] = {
      {"%41", "A"},
      {"a+b", "a b"},
      {"x%4", "x%4"},
      {"%zzq", "q"},
      {"%C3%A9", "é"},
      {"%é!", "!"},
      {"%\xC3(x", std::string("\0x", 2)},
  };
  // "x%4" is too short for an escape and stays as it is, while "%zzq" loses the escape and keeps
  // "q". The last row yields a NUL byte before "x", which is why its expected string is built with
  // an explicit length of 2.
  for (const auto& [in, out] : values) EXPECT_EQ(decode_query_value(in), out) << in;
  // "c%6Fde" would decode to "code", but the value stays c1: an escaped spelling does not replace
  // it.
  auto p = parse_oauth_callback_target("/callback?code=c1&c%6Fde=x&state=s&error=access_denied&error_description=User+denied");
  EXPECT_EQ(p.code, "c1");
  EXPECT_EQ(p.state, "s");
  EXPECT_EQ(p.error, "access_denied: User denied");
  // A description that comes before its error is not joined to it, unlike in the order tested
  // above.
  EXPECT_EQ(parse_oauth_callback_target("/cb?error_description=d&error=access_denied").error, "access_denied");
  EXPECT_FALSE(parse_oauth_callback_target("/callback").code);
}

}  // namespace
}  // namespace morvet
