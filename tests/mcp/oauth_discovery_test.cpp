// OAuth metadata discovery: the candidate URLs, the documents it accepts and its failures against a
// provider on 127.0.0.1; the form encoder and where tokens may be sent.
#include "mcp/fixture.hpp"
#include "mcp/oauth_discovery.hpp"
#include "mcp/oauth_fake_server.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Follows OAuth discovery from an MCP URL to the endpoints used for sign-in. Pure tests cover the
// candidate URLs, the form encoding, the rule on where secrets may go and the reading of metadata
// documents. The fixture tests run the whole chain against a local provider: protected-resource
// metadata first, then the metadata of the authorization server it names. They change the
// provider's routes between calls and check the result, the error text or the recorded requests.
// This first test replaces a global network setting and must put it back itself, as it has no
// fixture to do so.
TEST(McpOAuthCandidates, WellKnownUrlsFollowTheMcpUrl) {
  set_mcp_oauth_net({"https://vid.example/fixed"});
  // The path goes after the well-known part, and the bare form follows as the second candidate.
  // The trailing slash, the query and the default port 443 are dropped, while port 8765 stays. A
  // URL without a path gives the same candidate twice. The vidrel host gets the fixed URL set
  // above ahead of the usual two.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"https://mcphost/api/mcp/",
       {"https://mcphost/.well-known/oauth-protected-resource/api/mcp", "https://mcphost/.well-known/oauth-protected-resource"}},
      {"http://127.0.0.1:8765/mcp",
       {"http://127.0.0.1:8765/.well-known/oauth-protected-resource/mcp", "http://127.0.0.1:8765/.well-known/oauth-protected-resource"}},
      {"https://mcphost:443/mcp",
       {"https://mcphost/.well-known/oauth-protected-resource/mcp", "https://mcphost/.well-known/oauth-protected-resource"}},
      {"https://mcphost/mcp?x=1",
       {"https://mcphost/.well-known/oauth-protected-resource/mcp", "https://mcphost/.well-known/oauth-protected-resource"}},
      {"https://mcphost", {"https://mcphost/.well-known/oauth-protected-resource", "https://mcphost/.well-known/oauth-protected-resource"}},
      {"https://mcp.vidrel.com/m",
       {"https://vid.example/fixed", "https://mcp.vidrel.com/.well-known/oauth-protected-resource/m",
        "https://mcp.vidrel.com/.well-known/oauth-protected-resource"}},
      {"not a url", {}},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(protected_resource_candidates(url), want) << url;
  // Outer blanks and any number of trailing slashes are removed.
  EXPECT_EQ(normalize_mcp_url("  https://mcphost/api/mcp//  "), "https://mcphost/api/mcp");
  set_mcp_oauth_net({});
}

TEST(McpOAuthForm, EncodesEverythingButUnreservedCharacters) {
  // A space becomes %20, not "+", and an empty value keeps its equals sign.
  EXPECT_EQ(encode_form_pairs({{"scope", "read write"}, {"redirect_uri", "http://127.0.0.1:9/callback"}, {"e", ""}}),
            "scope=read%20write&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&e=");
  // Encoding works on bytes: é is two bytes in UTF-8 and so gives %C3%A9.
  EXPECT_EQ(encode_form_pairs({{"k~-._", "é+"}}), "k~-._=%C3%A9%2B");
}

TEST(McpOAuthForm, SecretsGoOnlyOverHttpsOrToLoopback) {
  // Plain http is accepted for loopback hosts only, and the host must match as a whole: a name
  // that merely begins with the loopback address is refused. Another scheme is refused even for
  // loopback.
  const std::pair<const char*, bool> cases[] = {
      {"https://as.example/token", true},  {"http://127.0.0.1:9/token", true}, {"http://localhost/t", true},
      {"http://[::1]:8/t", true},          {"http://as.example/token", false}, {"http://127.0.0.1.evil.com/t", false},
      {"ftp://127.0.0.1/t", false},        {"token", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(oauth_secret_url_allowed(url), ok) << url;
}

class McpOAuthDiscover : public McpTest {
 protected:
  // A new provider for each test, so its routes are the defaults and its request record starts
  // empty.
  FakeOAuthServer as_;
};

TEST_F(McpOAuthDiscover, AFailedFirstCandidateFallsBackAndAnEmptyDocumentEndsDiscovery) {
  // The path candidate answers 404 (no route); the bare one holds the document.
  as_.route("/.well-known/oauth-protected-resource",
            {{200, Json{{"authorization_servers", {as_.base() + "/"}}, {"resource", "urn:r"}}.dump()}});
  auto d = discover_mcp_oauth_metadata(as_.base() + "/api/mcp/");
  ASSERT_TRUE(d) << d.error();
  // The recorded order shows the fallback. The authorization server was given with a trailing
  // slash, yet its well-known URL has no double slash.
  EXPECT_EQ(as_.targets(), (std::vector<std::string>{"/.well-known/oauth-protected-resource/api/mcp",
                                                     "/.well-known/oauth-protected-resource",
                                                     "/.well-known/oauth-authorization-server"}));
  EXPECT_EQ(d->resource, "urn:r");
  EXPECT_EQ(d->token_endpoint, as_.base() + "/token");
  EXPECT_EQ(d->registration_endpoint, as_.base() + "/register");

  // A 200 {} names no authorization server: the later candidate is not tried.
  FakeOAuthServer empty;
  empty.route("/.well-known/oauth-protected-resource/api/mcp", {{200, "{}"}});
  auto e = discover_mcp_oauth_metadata(empty.base() + "/api/mcp/");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "no authorization_servers in resource metadata");
  // A single request proves that the bare candidate was not tried after the empty document.
  EXPECT_EQ(empty.targets(), std::vector<std::string>{"/.well-known/oauth-protected-resource/api/mcp"});
}

TEST_F(McpOAuthDiscover, ResourceDefaultsToTheMcpUrlAndBadMetadataIsNamed) {
  // The provider's default document names no resource, so the normalized MCP URL takes its place.
  auto d = discover_mcp_oauth_metadata(" " + as_.base() + "/mcp/ ");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->resource, as_.base() + "/mcp");
  EXPECT_EQ(d->protected_resource.scopes_supported, (std::vector<std::string>{"read", "write"}));

  // The new route replaces the default one and repeats for later calls. The document lacks a token
  // endpoint, which fails under the "auth server meta" prefix.
  as_.route("/.well-known/oauth-authorization-server", {{200, R"({"authorization_endpoint":"a"})"}});
  auto missing = discover_mcp_oauth_metadata(as_.base() + "/mcp");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("auth server meta: ")) << missing.error();

  as_.route("/.well-known/oauth-authorization-server", {{500, "{}"}});
  auto down = discover_mcp_oauth_metadata(as_.base() + "/mcp");
  ASSERT_FALSE(down);
  // A failed request for the server metadata is reported with its URL and status, unlike the
  // general message for the first step.
  EXPECT_EQ(down.error(), "GET " + as_.base() + "/.well-known/oauth-authorization-server → HTTP 500 Internal Server Error");

  // Every candidate failing, or a document of the wrong shape, is the one message.
  as_.route("/.well-known/oauth-protected-resource/mcp", {{200, R"({"scopes_supported":null})"}});
  // The path candidate now has a null scope list and the bare one has no route, so neither can be
  // used.
  auto none = discover_mcp_oauth_metadata(as_.base() + "/mcp");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "could not load OAuth protected-resource metadata for this MCP URL");
}

TEST(McpOAuthMeta, ReadsObjectsAndArraysByPosition) {
  // In array form the position gives the field: the server list comes first and the resource
  // third.
  auto a = read_protected_resource_meta(Json::parse(R"([["https://as"], null, "r"])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->authorization_servers, std::vector<std::string>{"https://as"});
  EXPECT_EQ(a->resource, "r");
  // Refused are an array ending in a stray number, a server list holding a number, and a plain
  // string.
  EXPECT_FALSE(read_protected_resource_meta(Json::parse(R"([[], null, null, [], 5])")));
  EXPECT_FALSE(read_protected_resource_meta(Json::parse(R"({"authorization_servers":[1]})")));
  EXPECT_FALSE(read_protected_resource_meta(Json::parse(R"("x")")));
  // An empty list is accepted here, and the singular key is kept in a field of its own.
  auto single = read_protected_resource_meta(Json::parse(R"({"authorization_servers":[],"authorization_server":"https://one"})"));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->authorization_server, "https://one");
  // A null registration endpoint is valid and reads as absent.
  auto as = read_auth_server_meta(Json::parse(R"(["https://a", "https://t", null])"));
  ASSERT_TRUE(as);
  EXPECT_FALSE(as->registration_endpoint);
}

}  // namespace
}  // namespace morvet
