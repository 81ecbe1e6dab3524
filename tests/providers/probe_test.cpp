// Provider probes against a local fake endpoint: replies, sorting, balance parsing, where keys go.
#include <gtest/gtest.h>

#include "agent_config/agent_home_config.hpp"
#include "support/fake_upstream.hpp"
#include "providers/probe.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::FakeUpstream;

class ProbeTest : public test::HomeTest {
 protected:
  test::ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1"};
};

TEST_F(ProbeTest, PingReportsAnyStatusAndSendsNoKeyWhenNoneIsKnown) {
  FakeUpstream up([](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(401, "application/json", "{}"));
  });
  auto r = probe_ping(up.base() + "/v1//", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["status"], 401);
  EXPECT_TRUE((*r)["error"].is_null());
  EXPECT_EQ((*r)["endpoint"], up.base() + "/v1/models");
  EXPECT_FALSE(up.requests().at(0).has_header("authorization"));
  EXPECT_EQ(probe_ping(std::nullopt, std::nullopt, std::nullopt).error(), "base_url must start with http:// or https://");
  EXPECT_EQ(probe_ping("HTTP://x", std::nullopt, std::nullopt).error(), "base_url must start with http:// or https://");
}

TEST_F(ProbeTest, SavedKeyGoesOnlyToTheSavedProvidersOwnOrigin) {
  FakeUpstream own([](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "application/json", "[]"));
  });
  FakeUpstream foreign([](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "application/json", "[]"));
  });
  test::write_file(agent_home_config_path(),
                   "[model.acme]\nbase_url = \"" + own.base() + "/v1\"\napi_key = \"sk-saved\"\n");
  ASSERT_TRUE(probe_ping(foreign.base(), std::nullopt, std::string("acme")));
  EXPECT_FALSE(foreign.requests().at(0).has_header("authorization"));
  EXPECT_EQ(probe_list_models(foreign.base(), std::nullopt, std::string("acme")).error(),
            "api_key is required to list models");
  ASSERT_TRUE(probe_list_models(own.base() + "/v1", std::nullopt, std::string("Acme")));
  EXPECT_EQ(own.requests().at(0).header("authorization"), "Bearer sk-saved");
}

TEST_F(ProbeTest, ListModelsSortsAndFilters) {
  FakeUpstream up([](const test::UpstreamRequest& r, const FakeUpstream::Send& send) {
    if (r.target == "/bad/models") send(FakeUpstream::response(500, "text/plain", std::string(300, 'e')));
    else send(FakeUpstream::response(200, "application/json", R"([{"id":" b "},{"id":"a","owned_by":"x"},{"id":""},7])"));
  });
  auto r = probe_list_models(up.base(), std::string("k"), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["models"], Json::parse(R"([{"id":"a","ownedBy":"x"},{"id":"b","ownedBy":null}])"));
  auto e = probe_list_models(up.base() + "/bad", std::string("k"), std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "models HTTP 500: " + std::string(240, 'e'));
}

TEST(ProbeBalance, ParsingAndUrls) {
  auto p = parse_balance_response(
      R"({"is_available":true,"balance_infos":[{"currency":" CNY ","total_balance":110,"granted_balance":"0.00"},{"currency":"X"}]})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->first);
  EXPECT_EQ(p->second, Json::parse(R"([{"currency":"CNY","totalBalance":"110","grantedBalance":"0.00","toppedUpBalance":""}])"));
  EXPECT_EQ(parse_balance_response("{}").error(), "balance response missing is_available");
  EXPECT_EQ(parse_balance_response("nope").error(), "balance response is not JSON");
  EXPECT_EQ(balance_url_for("https://other.test/v1"), "https://api.deepseek.com/user/balance");
  EXPECT_EQ(balance_url_for("http://eu.api.deepseek.com:8443/v1"), "http://eu.api.deepseek.com:8443/user/balance");
  EXPECT_EQ(models_url_for("https://h/V1/Models/").value(), "https://h/V1/Models");
}

TEST_F(ProbeTest, BalanceUnsupportedAndMissingKey) {
  auto u = probe_balance(std::string("https://other.test"), std::nullopt, std::nullopt);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["kind"], "unsupported");
  EXPECT_FALSE(u->contains("status"));
  auto k = probe_balance(std::nullopt, std::nullopt, std::string("my-deepseek"));
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)["endpoint"], "https://api.deepseek.com/user/balance");
  EXPECT_EQ((*k)["errorKind"], "auth");
  EXPECT_FALSE(k->contains("isAvailable"));
}

}  // namespace
}  // namespace morvet
