// The quota summary and fetch, the billing cache, the signals walk and heatmap, and the account status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>

#include "account/billing.hpp"
#include "account/fake_membership.hpp"
#include "account/membership.hpp"
#include "account/quota.hpp"
#include "account/status.hpp"
#include "core/paths.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

namespace morvet {
namespace {

using test::FakeMembership;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

TEST(MembershipQuotaSummary, Pools) {
  // The reply gives no remaining amount, so it is worked out: 100 - 30 = 70. The premium pool is
  // missing and counts as a limit of 0, whose bar shows 0 percent instead of dividing by zero.
  MembershipQuota q = parse_membership_quota(Json::parse(R"({"usage":{"fastLimit":100,"fastUsed":30}})"));
  EXPECT_EQ(q.fast_remaining, 70);
  EXPECT_EQ(q.premium_limit, 0);
  EXPECT_EQ(q.used_percent, 30);
  EXPECT_EQ(q.remaining_percent, 70);
  ASSERT_EQ(q.bars.size(), 2u);
  EXPECT_EQ(q.bars[0].label, "Fast");
  EXPECT_EQ(q.bars[0].percent, 30);
  EXPECT_EQ(q.bars[1].percent, 0);
}

TEST(MembershipQuotaSummary, Cases) {
  // With no usage member the plan's title becomes the single bar, while a usage of null still
  // gives the two pool bars. A top-up of 12.6 is rounded to 13 in its label. A remaining 150 of
  // 100 gives 0 percent used, not -50. Where no limit is known, the used percentage is absent
  // rather than zero.
  struct Case {
    const char* reply;
    std::vector<std::string> bar_labels;
    std::optional<double> used;
  } cases[] = {
      {R"({"plan":{"title":"Pro"}})", {"Pro"}, std::nullopt},
      {R"({"usage":{"topUpRemaining":12.6}})", {"Fast", "Premium", "Top-up · 13"}, std::nullopt},
      {R"({"usage":null,"plan":{"title":"Pro"}})", {"Fast", "Premium"}, std::nullopt},
      {R"({"usage":{"fastLimit":100,"fastRemaining":150}})", {"Fast", "Premium"}, 0.0},
  };
  for (const auto& c : cases) {
    MembershipQuota q = parse_membership_quota(Json::parse(c.reply));
    std::vector<std::string> labels;
    for (auto& b : q.bars) labels.push_back(b.label);
    EXPECT_EQ(labels, c.bar_labels) << c.reply;
    EXPECT_EQ(q.used_percent, c.used) << c.reply;
  }
  MembershipQuota q = parse_membership_quota(Json::parse(
      R"({"usage":{"fastLimit":10,"fastUsed":5,"boost":{"packs":"x","requestCredits":4},"windows":{"day":{"fast":{"limit":50}}}},
         "recentEvents":[{"id":""},{"id":"a","promptTokens":-5,"completionTokens":10},{"id":"b","productModel":"m","tier":"pro"}]})"));
  // The packs value is text, not a number, so requestCredits is taken instead.
  EXPECT_EQ(q.boost_packs, 4);
  EXPECT_EQ(q.fast_limit, 10);  // a day window pair with one member leaves the pool alone
  // The event with an empty id is dropped, which leaves two of the three.
  ASSERT_EQ(q.recent_events.size(), 2u);
  // A negative count adds nothing: -5 and 10 make 10, not 5.
  EXPECT_EQ(q.recent_events[0].total_tokens, 10u);
  // This event names neither model nor tier, so its title is made of the defaults.
  EXPECT_EQ(q.recent_events[0].title, "chat · fast");
  EXPECT_EQ(q.recent_events[1].title, "m · pro");
  // A recentEvents of the wrong type at the top level still hides the list under account; there is
  // no falling back to it.
  EXPECT_TRUE(parse_membership_quota(Json::parse(R"({"recentEvents":{},"account":{"recentEvents":[{"id":"x"}]}})"))
                  .recent_events.empty());
}

TEST(PremiumQuotaFetch, UsageAndRetry) {
  test::TempHome home;
  FakeMembership svc;
  svc.me(R"({"usage":{"fastLimit":100,"fastUsed":30},"plan":{"title":"Pro"}})");
  PremiumQuota q = fetch_premium_quota("t");
  EXPECT_EQ(q.source, "membership-me");
  EXPECT_FLOAT_EQ(q.used_percent, 30);
  EXPECT_FLOAT_EQ(q.remaining_percent, 70);
  ASSERT_EQ(q.products.size(), 1u);
  EXPECT_EQ(q.products[0].kind, 2u);

  // The first answer is a 500 and the second a 200, so the fetch has to ask twice. The second
  // answer has a plan but no usage, which makes the source partial.
  svc.route("/api/membership/auth/me", {{500, R"({"error":"e1"})"}, {200, R"({"plan":{"title":"Pro"}})"}});
  q = fetch_premium_quota("t");
  EXPECT_EQ(q.source, "membership-me-partial");

  svc.route("/api/membership/auth/me", {{401, R"({})"}});
  // The capture has to be in place before the fetch whose log lines are checked.
  test::LogCapture logs;
  q = fetch_premium_quota("t");
  EXPECT_EQ(q.source, "error");
  // Both tries met the 401, and the message keeps the reason of each, the first one in front.
  EXPECT_EQ(q.message, "membership me: unauthorized; fallback: membership me: unauthorized");
  EXPECT_TRUE(logs.contains("membership quota failed"));
  EXPECT_TRUE(logs.contains("cli-proxy quota failed"));
}

class Billing : public test::HomeTest {};

TEST_F(Billing, CacheRoundTripAndNan) {
  BillingSnapshot s;
  s.source = "x";
  // JSON has no form for NaN. It is written as null and comes back as an absent value, as checked
  // below.
  s.remainingPercent = std::nan("");
  s.manageUrl = "m";
  s.subscribeUrl = "s";
  s.products.push_back({2, "Pro", 12.5});
  save_billing_cache(s);
  std::string text = read_file(billing_cache_path());
  EXPECT_NE(text.find("\"remainingPercent\": null"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // Members that were not set are written as well, so the count stays at 21 although this test
  // fills in just a few.
  EXPECT_EQ(Json::parse(text).size(), 21u);
  auto back = load_billing_cache();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->remainingPercent.has_value());
  EXPECT_EQ(back->products[0].label, "Pro");

  // In turn: an empty file, a missing manageUrl, a source given twice, and a negative product id.
  // Each makes the whole cache count as absent; nothing is read in part.
  for (const char* bad : {"", R"({"available":true,"source":"x","products":[],"subscribeUrl":"s"})",
                          R"({"available":true,"source":"x","source":"y","products":[],"manageUrl":"m","subscribeUrl":"s"})",
                          R"({"available":true,"source":"x","products":[{"productId":-1,"label":"a","usedPercent":1}],"manageUrl":"m","subscribeUrl":"s"})"}) {
    write_file(billing_cache_path(), bad);
    EXPECT_FALSE(load_billing_cache().has_value()) << bad;
  }
}

// Sets both the access and the modification time, in whole seconds.
void touch_at(const fs::path& p, time_t t) {
  struct utimbuf u {t, t};
  ::utime(p.c_str(), &u);
}

TEST_F(Billing, HeatmapAndCallLog) {
  auto [empty_heat, empty_log] = collect_session_usage();
  // The heatmap has its full length even when there are no sessions, so a reader can rely on the
  // size.
  ASSERT_EQ(empty_heat.size(), 371u);
  EXPECT_TRUE(empty_log.empty());

  const fs::path root = home_.home() / ".morvet" / "sessions";
  const time_t now = std::time(nullptr);
  // The folder name is the encoded project path: %2F stands for a slash and + for a space, which
  // gives /Users/me/my app, and the title is its last part.
  write_file(root / "%2FUsers%2Fme%2Fmy+app" / "s1" / "signals.json", R"({"contextTokensUsed":100,"turnCount":3})");
  // This name has no percent sign, so its + is kept as it is. The turn count of -1 is read as 0.
  write_file(root / "a+b" / "s2" / "signals.json", R"({"contextTokensUsed":250,"turnCount":-1})");
  // The same session id turns up under a second root. It is counted once, with the figures from
  // the first root: 100 + 250 = 350 tokens, and the 999 is left out.
  write_file(home_.app_home() / "agent-home" / "sessions" / "p" / "s1" / "signals.json", R"({"contextTokensUsed":999})");
  write_file(root / "bad" / "s3" / "signals.json", "not json");
  // Setting the times by hand fixes the order of the log: s2 is five seconds newer and has to come
  // first. Files written this close together could otherwise share a time.
  touch_at(root / "%2FUsers%2Fme%2Fmy+app" / "s1" / "signals.json", now - 10);
  touch_at(root / "a+b" / "s2" / "signals.json", now - 5);
  auto [heat, log] = collect_session_usage();
  ASSERT_EQ(heat.size(), 371u);
  EXPECT_EQ(heat.back().requests, 2u);
  EXPECT_EQ(heat.back().tokens, 350u);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].id, "s2");
  EXPECT_EQ(log[0].projectPath, "a+b");
  EXPECT_EQ(log[0].turns, 0u);
  EXPECT_EQ(log[1].projectPath, "/Users/me/my app");
  EXPECT_EQ(log[1].title, "my app");
}

// A session folder that cannot be read is skipped; the scan takes the folders after it.
TEST_F(Billing, AnUnreadableSessionFolderIsSkipped) {
  const fs::path root = home_.home() / ".morvet" / "sessions";
  for (const char* p : {"a/s1", "locked/s9", "z/s2"})
    write_file(root / p / "signals.json", R"({"contextTokensUsed":1})");
  // Root can read a folder whatever its permission bits say, so the check means something just for
  // an ordinary user.
  test::run_unprivileged(home_.root(), [&] {
    fs::permissions(root / "locked", fs::perms::none);
    auto [heat, log] = collect_session_usage();
    std::vector<std::string> ids;
    for (const auto& e : log) ids.push_back(e.id);
    // The files were written almost together, so their order in the log is not fixed, and the ids
    // are sorted before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2"}));
    // The permissions are put back so that the temporary home can be cleared away afterwards.
    fs::permissions(root / "locked", fs::perms::owner_all);
  });
}

TEST_F(Billing, StatusWithoutRefreshIsIdleAndSendsNothing) {
  FakeMembership svc;
  // A session with a token is saved first, which shows that the idle answer comes from the missing
  // refresh and not from a missing login.
  ASSERT_TRUE(save_membership_session(parse_membership_me("tok", Json::parse(test::me_reply()))));
  AccountStatus s = refresh_account(std::nullopt, false);
  EXPECT_EQ(s.billing.source, "idle");
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(s.heatmap.size(), 371u);
  EXPECT_EQ(s.channel, "official_oauth");
}

TEST_F(Billing, StatusWithoutTokenIsNoToken) {
  FakeMembership svc;
  // A refresh is asked for here, but without a token there is nothing to send, and the status says
  // so with no request made.
  AccountStatus s = refresh_account(std::nullopt, true);
  EXPECT_EQ(s.billing.source, "no_token");
  EXPECT_EQ(s.billing.message, "Sign in with official Morvet to load quota.");
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(s.channel, "none");
}

TEST_F(Billing, StatusFromMembershipReply) {
  FakeMembership svc;
  svc.me(R"({"user":{"id":"u1","email":"a@x"},"plan":{"title":"Pro"},
             "usage":{"fastLimit":100,"fastUsed":30,"topUpRemaining":0},
             "recentEvents":[{"id":"e1","productModel":"m","createdAt":"2026-01-01T00:00:00Z","promptTokens":5}]})");
  ASSERT_TRUE(save_membership_session(parse_membership_me("tok", Json::parse(test::me_reply()))));
  AccountStatus s = refresh_account(std::nullopt, true);
  EXPECT_EQ(s.billing.source, "membership-me");
  EXPECT_TRUE(s.billing.available);
  EXPECT_EQ(s.billing.creditUsagePercent, 30);
  // The top-up of 0 in the reply is a known balance of zero, not an absent one.
  EXPECT_EQ(s.billing.prepaidBalance, 0);
  EXPECT_EQ(s.billing.onDemandEnabled, false);
  ASSERT_FALSE(s.callLogs.empty());
  // Events from the service get the prefix cloud: on their id, which keeps them apart from the ids
  // of local sessions in the same log.
  EXPECT_EQ(s.callLogs[0].id, "cloud:e1");
  // A successful refresh also writes the cache.
  EXPECT_TRUE(load_billing_cache().has_value());
  Json j = account_status_json(s);
  // The order of the members is part of the output, and profile has to lead.
  EXPECT_EQ(j.begin().key(), "profile");
  EXPECT_EQ(j["usageManageUrl"], "https://morvet.ai/account");
}

TEST_F(Billing, UnauthorizedKeepsADifferentCliLogin) {
  FakeMembership svc;
  svc.me(R"({"error":"no"})", 401);
  ASSERT_TRUE(save_membership_session(parse_membership_me("old", Json::parse(test::me_reply()))));
  const fs::path cli = home_.home() / ".morvet" / "auth.json";
  // Written after the session is saved, so that the CLI login holds another token than the one the
  // service is about to refuse.
  write_file(cli, R"({"other":{"key":"valid-other"}})");
  AccountStatus s = refresh_account(std::nullopt, true);
  EXPECT_FALSE(fs::exists(home_.app_home() / "membership_session.json"));
  EXPECT_FALSE(fs::exists(home_.app_home() / "agent-home" / "auth.json"));  // held the refused token
  EXPECT_EQ(read_file(cli), R"({"other":{"key":"valid-other"}})");
  // The profile still counts as signed in because of the CLI login that was left alone.
  EXPECT_TRUE(s.profile.signedIn);

  // The same answer with the refused token in the CLI login removes it.
  ASSERT_TRUE(save_membership_session(parse_membership_me("old", Json::parse(test::me_reply()))));
  s = refresh_account(std::nullopt, true);
  EXPECT_FALSE(fs::exists(cli));
  EXPECT_FALSE(s.profile.signedIn);
}

}  // namespace
}  // namespace morvet
