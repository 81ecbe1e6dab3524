// The credential store: reading either layout and the expiry rules, saving into both agent folders.
#include <sys/stat.h>

#include "core/json_strict.hpp"
#include "mcp/credentials.hpp"
#include "mcp/fixture.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Checks how a stored credential is read from JSON, how a provider's token response is read, and
// how saving and loading work on real files. The JSON tests are pure and need no home folder;
// `from` parses a document and looks up one entry in it. The file tests run on the MCP fixture,
// whose fixed clock of 1000000 makes the saved times predictable. They seed the agent and user
// files, save or load through the store, then read the files back.
std::optional<McpCredential> from(const char* text, const char* name = "srv") {
  return mcp_credential_from_json(Json::parse(text), name);
}

TEST(McpCredentialJson, ExpiryAndFields) {
  struct Case {
    const char* what;
    const char* entry;
    std::optional<uint64_t> expires_at;
  };
  // 1000000000000 is still taken as seconds; one more is taken as milliseconds, and 1000000000001
  // / 1000 drops to 1000000000. A relative lifetime is added to obtained_at, 100 + 60 = 160, and
  // without obtained_at the result is 0, not 60.
  const std::vector<Case> cases = {
      {"seconds", R"({"access_token":"t","expires_at":1000000000000})", 1000000000000ull},
      {"milliseconds", R"({"access_token":"t","expires_at":1000000000001})", 1000000000ull},
      {"expires_in with obtained_at", R"({"token_response":{"access_token":"t","expires_in":60},"obtained_at":100})", 160},
      {"fraction dropped", R"({"token_response":{"access_token":"t","expires_in":60.9},"obtained_at":100})", 160},
      {"no obtained_at", R"({"token_response":{"access_token":"t","expires_in":60}})", 0},
      {"a string expiry", R"({"access_token":"t","expires_at":"soon"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The padded name must still find the key "srv". Even the unusable string expiry yields a
    // credential, only without an expiry.
    auto cred = mcp_credential_from_json(Json{{"srv", Json::parse(c.entry)}}, " srv ");
    ASSERT_TRUE(cred) << c.what;
    EXPECT_EQ(cred->expires_at, c.expires_at) << c.what;
  }
  // A resource of the wrong type is dropped and does not fall back to the url beside it; the url
  // is used, trimmed, when the resource key is absent.
  auto c = from(R"({"srv":{"token_response":{"access_token":" tok ","refresh_token":"r"},"resource":5,"url":"u"}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_token, "tok");
  EXPECT_EQ(c->refresh_token, "r");
  EXPECT_FALSE(c->resource);
  EXPECT_EQ(from(R"({"srv":{"access_token":"t","url":" u "}})")->resource, "u");
  // A token of blanks trims to nothing, and a refresh token alone does not make a credential.
  EXPECT_FALSE(from(R"({"srv":{"access_token":"   ","refresh_token":"r"}})"));
  // A "servers" object that lacks the name does not end the lookup; the top level is tried too.
  EXPECT_EQ(from(R"({"servers":{"other":{"access_token":"a"}},"srv":{"access_token":"flat"}})")->access_token, "flat");
}

TEST(McpCredentialJson, TokenResponse) {
  // Stricter than the stored form: a fractional lifetime and a repeated key are both refused here.
  EXPECT_FALSE(parse_token_response(R"({"access_token":"a","expires_in":3599.5})"));
  EXPECT_FALSE(parse_token_response(R"({"access_token":"a","access_token":"b"})"));
  EXPECT_FALSE(parse_token_response(R"({"token_type":"Bearer"})"));
  auto t = parse_token_response(R"(["a", null, 60, null, null])");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->access_token, "a");
  EXPECT_EQ(t->expires_in, 60u);
}

class McpCredentialStore : public McpTest {};

TEST_F(McpCredentialStore, SaveMergesKeepsOthersAndIsPrivate) {
  write_file(agent_credentials(), R"({"servers":{"a":{"access_token":"x"},"srv":{"access_token":"old","refresh_token":"keep","scope":"s1","client_secret":"cs"}}})");
  write_file(user_credentials(), "[]");
  TokenResponse t;
  t.access_token = " new ";
  // The response carries no refresh token, scope or lifetime, and no client secret is passed, so
  // those fields show what a save keeps or fills in.
  ASSERT_TRUE(save_mcp_credential("srv", t, "cid", std::nullopt, "https://t/token", "https://r/"));

  auto agent = parse_json(read_file(agent_credentials())).value();
  EXPECT_EQ(agent["servers"]["a"]["access_token"], "x");
  const Json& e = agent["servers"]["srv"];
  EXPECT_EQ(e["access_token"], "new");
  EXPECT_EQ(e["refresh_token"], "keep");
  EXPECT_EQ(e["scope"], "s1");
  EXPECT_EQ(e["client_secret"], "cs");
  // With no lifetime given, 3600 s is assumed: 1000000 + 3600 = 1003600.
  EXPECT_EQ(e["expires_in"], 3600);
  EXPECT_EQ(e["obtained_at"], 1000000);
  EXPECT_EQ(e["expires_at"], 1003600);
  EXPECT_EQ(e["token_type"], "Bearer");
  // The array file became a flat document holding the entry (the refresh token carried over too).
  auto user = parse_json(read_file(user_credentials())).value();
  EXPECT_EQ(user["srv"]["refresh_token"], "keep");
  const std::string text = read_file(user_credentials());
  // rfind from position 0 is a prefix test: it pins the two-space indent and the sorted keys.
  EXPECT_EQ(text.rfind("{\n  \"srv\": {\n    \"access_token\": \"new\",\n    \"client_id\": \"cid\",", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  for (const auto& p : {agent_credentials(), user_credentials()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  EXPECT_EQ(load_mcp_credentials(" srv ")->access_token, "new");
}

TEST_F(McpCredentialStore, FileThatIsNotJsonIsLeftAlone) {
  write_file(agent_credentials(), "{broken");
  TokenResponse t;
  t.access_token = "a";
  auto st = save_mcp_credential("srv", t, "c", std::nullopt, "e", "r");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("not valid JSON"), std::string::npos);
  // The save fails without touching the broken file and before the user file is created.
  EXPECT_EQ(read_file(agent_credentials()), "{broken");
  EXPECT_FALSE(fs::exists(user_credentials()));
}

TEST_F(McpCredentialStore, ReaderFallsBackToTheUserFolder) {
  // The agent file is valid but has no "srv", so the fallback works per entry, not only for an
  // absent file.
  write_file(agent_credentials(), R"({"other":{"access_token":"x"}})");
  write_file(user_credentials(), R"({"srv":{"access_token":"u"}})");
  EXPECT_EQ(load_mcp_credentials("srv")->access_token, "u");
}

}  // namespace
}  // namespace morvet
