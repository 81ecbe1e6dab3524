// The membership client, the session file and its write-through, and the agent CLI's login files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "account/fake_membership.hpp"
#include "account/membership.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/secret_mask.hpp"
#include "providers/agent_auth.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::FakeMembership;
using test::HomeTest;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

TEST(MembershipBase, EnvironmentRules) {
  struct Case {
    std::optional<std::string> first, second;
    std::string want;
  } cases[] = {
      {"  http://x///", std::nullopt, "http://x"},
      {"   ", "http://other", "https://api.morvet.ai"},
      {std::nullopt, "/", "https://api.morvet.ai"},
      {std::nullopt, " http://b/ ", "http://b"},
      {std::string("\xff\xfe"), "http://b", "http://b"},
      {std::nullopt, std::nullopt, "https://api.morvet.ai"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("MORVET_MEMBERSHIP_API_BASE", c.first);
    ScopedEnv b("MORVET_BASE_URL", c.second);
    EXPECT_EQ(membership_api_base(), c.want) << c.first.value_or("<unset>") << " / " << c.second.value_or("<unset>");
  }
  ScopedEnv w("MORVET_MEMBERSHIP_WEB_ORIGIN", " https://web.example// ");
  EXPECT_EQ(membership_web_origin(), "https://web.example");
}

// What these tests run reaches the application home: each has a home of its own.
using MembershipMe = test::HomeTest;
using MembershipLogout = test::HomeTest;

TEST_F(MembershipMe, RepliesToResults) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string want_error;  // empty: success
  } cases[] = {
      {401, R"({"error":"nope"})", "application/json", "unauthorized"},
      {200, R"({"ok":false})", "application/json", "auth/me failed (HTTP 200 OK)"},
      {200, R"({"ok":false,"error":5})", "application/json", "auth/me failed (HTTP 200 OK)"},
      {503, R"({"error":"down"})", "application/json", "down (HTTP 503 Service Unavailable)"},
      {200, R"([1,2])", "application/json", ""},
  };
  for (const auto& c : cases) {
    FakeMembership svc;
    svc.route("/api/membership/auth/me", {{c.status, c.body, c.content_type}});
    auto r = fetch_membership_me("tok");
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->first.userId, "unknown");
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error(), c.want_error);
    }
  }
  FakeMembership svc;
  svc.route("/api/membership/auth/me", {{401, "not json", "text/plain"}});
  auto r = fetch_membership_me("tok");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("auth/me body: ")) << r.error();
}

TEST_F(MembershipMe, SendsTokenAndKeepsFixedApiUrl) {
  FakeMembership svc;
  svc.me(test::me_reply());
  auto r = fetch_membership_me("tok-1");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto reqs = svc.requests_to("/api/membership/auth/me");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("user-agent"), "MorvetGUI/0.1 (desktop; membership)");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(r->first.userId, "u1");
  EXPECT_EQ(r->first.planTitle, "Pro");
  EXPECT_EQ(r->first.apiBaseUrl, "https://api.morvet.ai/api/membership/v1");
  EXPECT_TRUE(r->first.loggedInAt.ends_with("+00:00")) << r->first.loggedInAt;
}

TEST_F(MembershipMe, NetworkFailureIsNamed) {
  ScopedEnv a("MORVET_MEMBERSHIP_API_BASE", "http://127.0.0.1:1");
  auto r = fetch_membership_me("t");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("auth/me network: ")) << r.error();
}

// The session token goes only over https or to this machine: a plain-http base elsewhere is refused
// before anything is sent.
TEST_F(MembershipMe, APlainHttpBaseElsewhereIsRefused) {
  ScopedEnv a("MORVET_MEMBERSHIP_API_BASE", "http://10.255.255.1:9");
  auto r = fetch_membership_me("t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "auth/me network: refusing to send credentials to http://10.255.255.1: only https, or plain "
                       "http to a loopback address");
}

TEST_F(MembershipMe, ParseSources) {
  struct Case {
    const char* reply;
    std::string user_id;
    std::optional<std::string> name, plan_id, plan_title;
  } cases[] = {
      {R"({"user":{"id":7},"userId":"top"})", "top", {}, {}, {}},
      {R"({"user":{}})", "unknown", {}, {}, {}},
      {R"({"user":{"id":"a","name":null,"displayName":"D"}})", "a", {}, {}, {}},
      {R"({"user":{"id":"a","displayName":"D"}})", "a", "D", {}, {}},
      {R"({"account":{"user":{"id":"acc"},"plan":{"id":"p","name":"Plan"}}})", "acc", {}, "p", "Plan"},
      {R"({"user":{"id":"a","planId":"up"},"plan":{"title":"T"}})", "a", {}, "up", "T"},
      {R"({"user":null,"account":{"user":{"id":"x"}}})", "unknown", {}, {}, {}},
  };
  for (const auto& c : cases) {
    MembershipSession s = parse_membership_me("t", Json::parse(c.reply));
    EXPECT_EQ(s.userId, c.user_id) << c.reply;
    EXPECT_EQ(s.name, c.name) << c.reply;
    EXPECT_EQ(s.planId, c.plan_id) << c.reply;
    EXPECT_EQ(s.planTitle, c.plan_title) << c.reply;
    EXPECT_EQ(s.client, "morvet-gui");
  }
}

MembershipSession sample_session() {
  MembershipSession s;
  s.sessionToken = "sess-tok";
  s.userId = "u1";
  s.email = "ada@example.com";
  s.name = "Ada";
  s.apiBaseUrl = "https://api.morvet.ai/api/membership/v1";
  s.client = "morvet-gui";
  s.loggedInAt = "2026-01-01T00:00:00+00:00";
  return s;
}

class MembershipFiles : public HomeTest {
 protected:
  fs::path cli() const { return home_.home() / ".morvet"; }
};

TEST_F(MembershipFiles, SaveWritesSessionTwoLoginsAndProfile) {
  ScopedEnv base("MORVET_MEMBERSHIP_API_BASE", "http://override:9");
  ASSERT_TRUE(save_membership_session(sample_session()));
  const fs::path session = home_.app_home() / "membership_session.json";
  const fs::path copy = home_.app_home() / "agent-home" / "auth.json";
  const fs::path login = cli() / "auth.json";
  for (const auto& p : {session, copy, login}) EXPECT_EQ(test::mode_bits(p), 0600u) << p;
  EXPECT_EQ(read_file(copy), read_file(login));
  std::string text = read_file(session);
  EXPECT_EQ(text.back(), '}');
  EXPECT_LT(text.find("sessionToken"), text.find("loggedInAt"));
  EXPECT_NE(text.find("\"planId\": null"), std::string::npos);
  EXPECT_EQ(load_membership_session(), sample_session());

  auto doc = SortedJson::parse(read_file(login));
  ASSERT_TRUE(doc.contains("http://override:9::morvet-gui")) << doc.dump();
  auto& e = doc["http://override:9::morvet-gui"];
  EXPECT_EQ(e["key"], "sess-tok");
  EXPECT_EQ(e["access_token"], "sess-tok");
  EXPECT_EQ(e["api_base_url"], "https://api.morvet.ai/api/membership/v1");
  EXPECT_EQ(e["oidc_issuer"], "http://override:9");
  EXPECT_EQ(e["plan_id"], nullptr);

  auto cfg = SortedJson::parse(read_file(cli() / ".morvet.json"));
  EXPECT_EQ(cfg.size(), 3u) << cfg.dump();
  EXPECT_EQ(cfg["morvetActiveProviderProfileId"], "morvet-cloud");
  ASSERT_EQ(cfg["morvetProviderProfiles"].size(), 1u);
  EXPECT_EQ(cfg["morvetProviderProfiles"][0]["credential"], "sess-tok");
  EXPECT_FALSE(cfg["morvetMembership"].contains("sessionToken"));
  EXPECT_EQ(test::mode_bits(cli() / ".morvet.json"), 0600u);
  EXPECT_EQ(read_auth_json_token(login), "sess-tok");
}

TEST_F(MembershipFiles, ConfigProfilesReplacedAndOthersKept) {
  write_file(cli() / ".morvet.json",
             R"({"theme":"dark","morvetProviderProfiles":[{"id":"morvet-cloud"},{"id":"mine"},{"id":"morvet-cloud"}]})");
  ASSERT_TRUE(save_membership_session(sample_session()));
  auto cfg = SortedJson::parse(read_file(cli() / ".morvet.json"));
  EXPECT_EQ(cfg["theme"], "dark");
  ASSERT_EQ(cfg["morvetProviderProfiles"].size(), 2u);
  EXPECT_EQ(cfg["morvetProviderProfiles"][0]["id"], "mine");
  EXPECT_EQ(cfg["morvetProviderProfiles"][1]["id"], "morvet-cloud");

  clear_membership_state();
  cfg = SortedJson::parse(read_file(cli() / ".morvet.json"));
  EXPECT_EQ(cfg, SortedJson::parse(R"({"theme":"dark","morvetProviderProfiles":[{"id":"mine"}]})"));
  EXPECT_FALSE(fs::exists(cli() / "auth.json"));
  EXPECT_FALSE(fs::exists(home_.app_home() / "agent-home" / "auth.json"));
  EXPECT_FALSE(load_membership_session().has_value());
}

TEST_F(MembershipFiles, UnparsableConfigIsKeptAside) {
  write_file(cli() / ".morvet.json", "{ not json, my settings");
  ASSERT_TRUE(save_membership_session(sample_session()));
  EXPECT_EQ(read_file(cli() / ".morvet.json.corrupt"), "{ not json, my settings");
  auto cfg = SortedJson::parse(read_file(cli() / ".morvet.json"));
  EXPECT_EQ(cfg["morvetActiveProviderProfileId"], "morvet-cloud");
}

TEST_F(MembershipFiles, ConfigFileChoiceAndSignOutScope) {
  write_file(cli() / "settings.json", "{}");
  ASSERT_TRUE(save_membership_session(sample_session()));
  EXPECT_FALSE(fs::exists(cli() / ".morvet.json"));
  clear_membership_state();
  auto cfg = SortedJson::parse(read_file(cli() / "settings.json"));
  EXPECT_EQ(cfg["morvetActiveProviderProfileId"], "morvet-cloud");  // settings.json is not cleaned
}

TEST_F(MembershipFiles, LoginWriteFailureLeavesConfig) {
  write_file(cli() / ".morvet.json", R"({"a":1})");
  fs::create_directories(cli() / "auth.json");  // a folder where the file should go
  auto st = save_membership_session(sample_session());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().starts_with("write ")) << st.error();
  EXPECT_EQ(read_file(cli() / ".morvet.json"), R"({"a":1})");
}

TEST_F(MembershipFiles, SessionFileForms) {
  const fs::path p = home_.app_home() / "membership_session.json";
  struct Case {
    const char* text;
    bool loads;
  } cases[] = {
      {R"({"sessionToken":"t","userId":"u","apiBaseUrl":"a","loggedInAt":"x"})", false},
      {R"({"sessionToken":"t","userId":"u","email":null,"apiBaseUrl":"a","client":"c","loggedInAt":"x"})", true},
      {R"(["t","u",null,null,null,null,"a","c","x"])", true},
      {R"({"sessionToken":"t","sessionToken":"t","userId":"u","apiBaseUrl":"a","client":"c","loggedInAt":"x"})", false},
      {R"({"sessionToken":"t","userId":"u","apiBaseUrl":"a","client":"c","loggedInAt":"x"} x)", false},
      {R"({"sessionToken":1,"userId":"u","apiBaseUrl":"a","client":"c","loggedInAt":"x"})", false},
  };
  for (const auto& c : cases) {
    write_file(p, c.text);
    EXPECT_EQ(load_membership_session().has_value(), c.loads) << c.text;
  }
}

TEST_F(MembershipLogout, PostsBearerWithoutBody) {
  FakeMembership svc;
  svc.route("/api/membership/auth/logout", {{200, "{}"}});
  membership_logout("bye");
  auto reqs = svc.requests_to("/api/membership/auth/logout");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer bye");
  EXPECT_TRUE(reqs[0].body.empty());
}

// --- the agent CLI's login files ---

class LoginFiles : public HomeTest {
 protected:
  fs::path login() const { return home_.home() / ".morvet" / "auth.json"; }
};

TEST_F(LoginFiles, ProfileCases) {
  struct Case {
    std::string doc;
    bool signed_in, has_refresh, expired;
    std::optional<std::string> display;
    bool token;
  } cases[] = {
      {R"({"z":{"key":"","access_token":"t"}})", false, false, false, {}, false},
      {R"({"z":{"refresh_token":"r"}})", true, true, false, {}, false},
      {R"({"z":{"key":"k","expires_at":"2000-01-01T00:00:00Z"}})", true, false, true, {}, true},
      {R"({"z":{"key":"k","expires_at":"tomorrow"}})", true, false, false, {}, true},
      {R"({"key":"k"})", false, false, false, {}, false},
      {R"({"a":5,"b":{"user_id":"u"}})", false, false, false, {}, false},
      {R"({"z":{"access_token":"t","first_name":"Ada"}})", true, false, false, "Ada", true},
      {R"({"z":{"key":"k","first_name":" ","last_name":"","email":"e@x"}})", true, false, false, "e@x", true},
  };
  for (const auto& c : cases) {
    write_file(login(), c.doc);
    AccountProfile p = read_auth_json();
    EXPECT_EQ(p.signedIn, c.signed_in) << c.doc;
    EXPECT_EQ(p.hasRefresh, c.has_refresh) << c.doc;
    EXPECT_EQ(p.expired, c.expired) << c.doc;
    EXPECT_EQ(p.displayName, c.display) << c.doc;
    EXPECT_EQ(read_auth_json_token(login()).has_value(), c.token) << c.doc;
  }
}

// A login file nested past the depth limit reads as no login, its token as none.
TEST_F(LoginFiles, DeepNestingIsNoLogin) {
  write_file(login(), R"({"z":{"key":"k"},"deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_EQ(parse_auth_json_file(login()), std::nullopt);
  EXPECT_FALSE(read_auth_json().signedIn);
  EXPECT_EQ(read_auth_json_token(login()), std::nullopt);
}

TEST_F(LoginFiles, ExpiryOneSecondPast) {
  std::time_t t = std::time(nullptr) - 1;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  write_file(login(), std::string(R"({"z":{"key":"k","expires_at":")") + buf + "\"}}");
  AccountProfile p = read_auth_json();
  EXPECT_TRUE(p.expired);
  EXPECT_TRUE(p.signedIn);
  EXPECT_EQ(p.expiresAt, buf);
}

TEST_F(LoginFiles, CliHomeFollowsMorvetHome) {
  EXPECT_EQ(cli_home_dir(), home_.home() / ".morvet");
  ScopedEnv mh("MORVET_HOME", (home_.root() / "cli").string());
  EXPECT_EQ(cli_home_dir(), home_.root() / "cli");
  EXPECT_FALSE(read_auth_json().signedIn);
  EXPECT_TRUE(sync_agent_home_auth_json());
  EXPECT_FALSE(fs::exists(home_.app_home() / "agent-home" / "auth.json"));
  write_file(home_.root() / "cli" / "auth.json", R"({"z":{"key":"k"}})");
  EXPECT_TRUE(read_auth_json().signedIn);
}

TEST_F(LoginFiles, ACopiedLoginIsMaskedInLaterLogLines) {
  const std::string token = "login-value-made-for-this-test";
  write_file(login(), R"({"tokens":{"access_token":")" + token + R"("}})");
  ASSERT_TRUE(sync_agent_home_auth_json());
  EXPECT_EQ(mask_secrets("sent " + token).find(token), std::string::npos);
}

TEST_F(LoginFiles, MirrorWritesOnlyOnChange) {
  const fs::path copy = home_.app_home() / "agent-home" / "auth.json";
  write_file(login(), R"({"z":{"key":"k"}})");
  {
    test::LogCapture logs;
    ASSERT_TRUE(sync_agent_home_auth_json());
    EXPECT_TRUE(logs.contains("account: synced auth.json to agent-home (" + copy.string() + ")"));
  }
  EXPECT_EQ(read_file(copy), read_file(login()));
  EXPECT_EQ(test::mode_bits(copy), 0600u);
  ::chmod(copy.c_str(), 0640);
  {
    test::LogCapture logs;
    ASSERT_TRUE(sync_agent_home_auth_json());
    EXPECT_FALSE(logs.contains("synced auth.json"));
  }
  EXPECT_EQ(test::mode_bits(copy), 0640u);  // untouched: the bytes were equal
  clear_agent_home_auth_json();
  EXPECT_FALSE(fs::exists(copy));
  fs::create_directories(copy);
  clear_agent_home_auth_json();
  EXPECT_TRUE(fs::is_directory(copy));
}

}  // namespace
}  // namespace morvet
