// The sign-in flows, cancel and deadline, and sign-out, through the command bodies and the fake
// membership service; agents recycled through the real session manager.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account/fake_membership.hpp"
#include "account/membership.hpp"
#include "account/profiles.hpp"
#include "account/sign_in.hpp"
#include "commands/account.hpp"
#include "commands/app_context.hpp"
#include "commands/providers.hpp"
#include "core/paths.hpp"
#include "session_manager/manager.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::FakeMembership;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

constexpr const char* kStart = "/api/membership/auth/device/start";
constexpr const char* kPoll = "/api/membership/auth/device/poll";
constexpr const char* kLogin = "/api/membership/auth/login";
constexpr const char* kLogout = "/api/membership/auth/logout";

class SignIn : public test::HomeTest {
 protected:
  void SetUp() override {
    bind_account_commands(bodies_);
    set_agent_recycler(nullptr);
    emitter_ = std::make_shared<test::RecordingEmitter>();
    app_.events = emitter_;
    app_.sessions = std::make_shared<SessionManager>();
    opened_ = home_.root() / "opened.txt";
    home_.add_program("xdg-open", "echo \"$1\" >> '" + opened_.string() + "'\n");
  }

  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    const CommandBody* body = bodies_.find(name);
    if (!body) return fail("no body for " + name);
    return (*body)(app_, args, Invocation{});
  }

  void start_reply(const std::string& extra = "") {
    svc_.route(kStart, {{200, R"({"device_code":"dc","user_code":"UC-1","verification_uri":")" + svc_.base() +
                                  R"(/verify")" + extra + "}"}});
  }
  size_t recycles(const std::string& reason) const {
    size_t n = 0;
    for (auto& e : emitter_->named("session://agents_recycled")) n += e.payload.value("reason", "") == reason;
    return n;
  }

  FakeMembership svc_;
  CommandBodies bodies_;
  AppContext app_;
  std::shared_ptr<test::RecordingEmitter> emitter_;
  fs::path opened_;
};

TEST_F(SignIn, DeviceFlowSignsInSavesAndRecycles) {
  start_reply();
  svc_.route(kPoll, {{200, R"({"sessionToken":"sess-1","user":{"id":"u1","email":"ada@example.com"}})"}});
  auto r = call("account_login");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["method"], "device");
  EXPECT_EQ((*r)["message"], "Signed in to Morvet as ada@example.com");
  EXPECT_EQ((*r)["deviceCode"], "UC-1");
  EXPECT_EQ((*r)["deviceUrl"], svc_.base() + "/verify");
  EXPECT_EQ((*r)["profile"]["signedIn"], true);
  EXPECT_EQ(recycles("account_auth"), 1u);
  EXPECT_EQ(read_file(opened_), svc_.base() + "/verify\n");
  auto polls = svc_.requests_to(kPoll);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(Json::parse(polls[0].body), Json({{"device_code", "dc"}}));
  EXPECT_EQ(Json::parse(svc_.requests_to(kStart)[0].body), Json({{"client", "morvet-gui"}}));
  EXPECT_EQ(load_membership_session()->sessionToken, "sess-1");
  // The login was kept as a saved profile.
  AccountsIndex idx = load_accounts_index();
  ASSERT_EQ(idx.profiles.size(), 1u);
  EXPECT_EQ(idx.profiles[0].email, "ada@example.com");
}

TEST_F(SignIn, SecondLoginRefusedAndCancelEndsTheFirst) {
  start_reply(R"(,"interval":30)");
  svc_.route(kPoll, {{200, R"({"status":"pending"})"}});
  auto first = std::async(std::launch::async, [&] { return call("account_login"); });
  // Wait until the first flow has polled once, so it is in its long wait.
  for (int i = 0; i < 200 && svc_.requests_to(kPoll).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(svc_.requests_to(kPoll).empty());
  auto second = call("account_login");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["message"], "Another login is already in progress");
  EXPECT_TRUE((*second)["deviceUrl"].is_null());
  // A cancel reaches only a flow that is waiting, so repeat it until the flow has seen one.
  while (first.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    ASSERT_TRUE(call("account_login_cancel"));
  }
  auto r = first.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["message"], "Login cancelled");
  EXPECT_EQ((*r)["timedOut"], false);
  EXPECT_EQ((*r)["deviceCode"], "UC-1");
  EXPECT_EQ(recycles("account_auth"), 0u);
  EXPECT_FALSE(fs::exists(home_.app_home() / "membership_session.json"));
}

TEST_F(SignIn, CancelWithNothingRunningIsForgotten) {
  ASSERT_TRUE(call("account_login_cancel"));
  start_reply();
  svc_.route(kPoll, {{200, R"({"sessionToken":"s"})"}});
  auto r = call("account_login");
  EXPECT_EQ((*r)["ok"], true) << r->dump();
}

TEST_F(SignIn, DeadlineEndsWithTimedOutText) {
  ScopedEnv t("MORVET_GUI_LOGIN_TIMEOUT_SECS", "1");
  start_reply(R"(,"interval":2,"expires_in":30)");
  svc_.route(kPoll, {{200, R"({"status":"pending","interval":2})"}});
  auto r = call("account_login");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["timedOut"], true);
  EXPECT_EQ((*r)["message"], "Login timed out. Open " + svc_.base() + "/verify and approve code UC-1 then try again.");
}

TEST_F(SignIn, PollEndings) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    bool timed_out;
  } cases[] = {
      {400, R"({"error":"expired_token"})", "Device code expired — start login again", true},
      {400, R"({"error":"authorization_pending"})", "authorization_pending", false},
      {200, R"({"status":"pending","ok":false,"error":"access_denied"})", "Login denied in browser", false},
      {200, R"({"sessionToken":""})", "missing sessionToken", false},
  };
  for (const auto& c : cases) {
    start_reply();
    svc_.route(kPoll, {{c.status, c.body}});
    auto r = call("account_login");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["message"], c.message) << c.body;
    EXPECT_EQ((*r)["timedOut"], c.timed_out) << c.body;
    EXPECT_EQ((*r)["ok"], false);
  }
}

TEST(DevicePoll, Classification) {
  using K = DevicePollOutcome::Kind;
  struct Case {
    long status;
    const char* body;
    K kind;
    int64_t wait;
  } cases[] = {
      {200, "{}", K::Pending, 5},
      {200, R"({"status":"pending","interval":7})", K::Pending, 7},
      {200, R"({"status":"pending","ok":true,"error":"access_denied"})", K::Pending, 5},
      {200, R"({"note":1})", K::Pending, 5},
      {200, R"({"status":"expired","sessionToken":null})", K::Expired, 5},
      {500, R"({"sessionToken":"t"})", K::SignedIn, 5},
  };
  for (const auto& c : cases) {
    auto o = classify_device_poll(c.status, Json::parse(c.body));
    EXPECT_EQ(o.kind, c.kind) << c.body;
    if (c.kind == K::Pending) {
      EXPECT_EQ(o.wait_secs, c.wait) << c.body;
    }
  }
}

TEST(DeviceLogin, DeadlineAndLabel) {
  struct Case {
    std::optional<std::string> env;
    int64_t expires_in;
    uint64_t want;
  } cases[] = {
      {std::nullopt, 30, 60}, {"600", 900, 600}, {"0", 900, 120},  {"abc", 900, 120},
      {" 300", 900, 120},     {"+300", 900, 300}, {std::nullopt, 900, 120},
  };
  for (const auto& c : cases) {
    ScopedEnv e("MORVET_GUI_LOGIN_TIMEOUT_SECS", c.env);
    EXPECT_EQ(device_login_deadline_secs(c.expires_in), c.want) << c.env.value_or("<unset>");
  }
  EXPECT_EQ(login_method_label(" PASSWORD "), "password");
  EXPECT_EQ(login_method_label("oauth"), "device");
  EXPECT_EQ(login_method_label(std::nullopt), "device");
}

TEST_F(SignIn, PasswordLogin) {
  svc_.route(kLogin, {{200, R"({"token":"pw-tok","user":{"id":"u9","displayName":"Bo"}})"}});
  auto r = call("account_login_password", {{"identifier", " bo@example.com "}, {"password", " pw "}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["method"], "password");
  EXPECT_EQ((*r)["message"], "Signed in to Morvet as Bo");
  auto body = Json::parse(svc_.requests_to(kLogin)[0].body);
  EXPECT_EQ(body, Json({{"identifier", "bo@example.com"}, {"password", "pw"}, {"client", "morvet-gui"}, {"email", "bo@example.com"}}));
  EXPECT_EQ(recycles("account_auth"), 1u);

  svc_.route(kLogin, {{200, R"({"sessionToken":null,"token":"t"})"}});
  r = call("account_login_password", {{"identifier", "+15550100"}, {"password", "x"}});
  EXPECT_EQ((*r)["message"], "login response missing sessionToken");
  EXPECT_FALSE(Json::parse(svc_.requests_to(kLogin).back().body).contains("email"));
  r = call("account_login_password", {{"identifier", " "}, {"password", "x"}});
  EXPECT_EQ((*r)["message"], "Email/phone and password required");
}

TEST_F(SignIn, SubmitCode) {
  auto r = call("account_login_submit_code", {{"code", "  "}});
  EXPECT_EQ(r.error(), "verification code is empty");
  r = call("account_login_submit_code", {{"code", "123456"}});
  EXPECT_EQ(r.error(), "no active login waiting for a code — start Sign in first, then paste");
}

TEST_F(SignIn, SignOutPostsBothTokensAndRemovesFiles) {
  MembershipSession s = parse_membership_me("same-tok", Json::parse(test::me_reply()));
  ASSERT_TRUE(save_membership_session(s));
  svc_.route(kLogout, {{200, "{}"}});
  auto r = call("account_logout");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["signedIn"], false);
  auto posts = svc_.requests_to(kLogout);
  ASSERT_EQ(posts.size(), 2u);
  for (auto& p : posts) EXPECT_EQ(p.header("authorization"), "Bearer same-tok");
  EXPECT_FALSE(fs::exists(home_.app_home() / "membership_session.json"));
  EXPECT_FALSE(fs::exists(home_.home() / ".morvet" / "auth.json"));
  EXPECT_FALSE(fs::exists(home_.app_home() / "agent-home" / "auth.json"));
  EXPECT_EQ(recycles("account_auth"), 1u);

  // Nothing left: no request, still recycled.
  ASSERT_TRUE(call("account_logout"));
  EXPECT_EQ(svc_.requests_to(kLogout).size(), 2u);
  EXPECT_EQ(recycles("account_auth"), 2u);
}

TEST_F(SignIn, SignOutWithServiceUnreachableStillClears) {
  ScopedEnv base("MORVET_MEMBERSHIP_API_BASE", "http://127.0.0.1:1");
  write_file(home_.home() / ".morvet" / "auth.json", R"({"z":{"key":"cli-tok"}})");
  auto r = call("account_logout");
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(home_.home() / ".morvet" / "auth.json"));
}

}  // namespace
}  // namespace morvet
