// The provider commands through their bodies: replies, side effects on settings and secrets, recycles.
#include <gtest/gtest.h>

#include "agent_config/agent_home_config.hpp"
#include "commands/app_context.hpp"
#include "commands/providers.hpp"
#include "core/paths.hpp"
#include "providers/config_tables.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::read_file;
using test::write_file;

class ProviderCommands : public test::HomeTest {
 protected:
  void SetUp() override {
    bind_providers_commands(bodies_);
    set_agent_recycler([this](AppContext&, const std::string& reason) { recycled_.push_back(reason); });
  }
  // The installed callback captures this fixture, so it is taken out before the fixture is
  // destroyed; a later call would otherwise use a dead object.
  void TearDown() override { set_agent_recycler(nullptr); }

  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    const CommandBody* body = bodies_.find(name);
    if (!body) return fail("no body for " + name);
    return (*body)(app_, args, Invocation{});
  }
  Json upsert_args(const std::string& id, bool set_default = false) {
    return Json{{"id", id}, {"model", "m-" + id}, {"baseUrl", "https://" + id + ".test"}, {"apiKey", "sk-" + id},
                {"setAsDefault", set_default}};
  }

  CommandBodies bodies_;
  AppContext app_;
  std::vector<std::string> recycled_;
};

TEST_F(ProviderCommands, ListWithNoConfigWritesOnlyMaxRetries) {
  test::LogCapture logs;
  auto r = call("providers_list");
  ASSERT_TRUE(r) << r.error();
  // The whole file is compared, so listing without a config may add this one setting and nothing
  // more.
  EXPECT_EQ(read_file(agent_home_config_path()), "[models]\nmax_retries = 12\n");
  EXPECT_EQ((*r)["providers"], Json::array());
  EXPECT_TRUE((*r)["defaultModel"].is_null());
  EXPECT_EQ((*r)["activeSource"], "official");
  EXPECT_TRUE((*r)["activeProviderId"].is_null());
  // The second listing finds the value already set and must not log the write again, so the count
  // below stays 1.
  ASSERT_TRUE(call("providers_list"));
  auto msgs = logs.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "set [models].max_retries = 12"), 1);
  EXPECT_TRUE(recycled_.empty());
}

TEST_F(ProviderCommands, ListImportsRelaySecretsOnce) {
  SecretsFile s;
  s.relayBaseUrl = " https://relay.test ";
  s.relayApiKey = "rk";
  ASSERT_TRUE(save_secrets(s));
  // Listing has a side effect here: the stored relay address and key become a provider named
  // relay, which is also made active. The secrets name no model, so DEFAULT_MODEL_ID is filled in.
  auto r = call("providers_list");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["providers"].size(), 1u);
  EXPECT_EQ((*r)["providers"][0]["id"], "relay");
  EXPECT_EQ((*r)["providers"][0]["name"], "Imported relay");
  EXPECT_EQ((*r)["providers"][0]["apiBackend"], "responses");
  EXPECT_EQ((*r)["providers"][0]["model"], DEFAULT_MODEL_ID);
  EXPECT_EQ((*r)["activeProviderId"], "relay");
}

TEST_F(ProviderCommands, UpsertRecyclesOnlyWhenTheRouteChanges) {
  auto r = call("providers_upsert", upsert_args("idle"));
  ASSERT_TRUE(r) << r.error();
  // idle is stored without becoming the default, so the route in use has not changed.
  EXPECT_TRUE(recycled_.empty());
  const Json& p = (*r)["providers"][0];
  EXPECT_FALSE(p.contains("contextWindow"));
  EXPECT_FALSE(p.dump().find("sk-idle") != std::string::npos);  // the key never leaves the file

  r = call("providers_upsert", upsert_args("main", true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(recycled_, std::vector<std::string>{"provider_route"});
  EXPECT_EQ(load_settings().modelId, "m-main");
  EXPECT_EQ(load_app_secrets().relayBaseUrl, "https://main.test/v1");
  EXPECT_EQ(load_app_secrets().defaultModel, "main");

  // The id is trimmed, so this updates main again. setAsDefault is false this time, yet saving the
  // provider behind the current route still recycles, taking the count from 1 to 2.
  auto again = upsert_args("  main ");
  r = call("providers_upsert", again);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(recycled_.size(), 2u);

  auto bad = upsert_args("x");
  bad["models"] = Json::array({Json{{"id", "only-id"}}});
  auto e = call("providers_upsert", bad);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("invalid args `models`"), std::string::npos) << e.error();
}

TEST_F(ProviderCommands, RemovingTheDefaultFallsBackToTheOfficialModel) {
  ASSERT_TRUE(call("providers_upsert", upsert_args("acme", true)));
  recycled_.clear();
  // The id matches without regard to case: ACME removes acme.
  auto r = call("providers_remove", Json{{"id", "ACME"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["defaultModel"], DEFAULT_MODEL_ID);
  EXPECT_EQ((*r)["activeSource"], "official");
  EXPECT_TRUE((*r)["activeProviderId"].is_null());
  EXPECT_EQ(recycled_, std::vector<std::string>{"provider_route"});

  recycled_.clear();
  // The id is normalised before the lookup, so Ghost Co is reported as ghost-co. A failed removal
  // must not recycle.
  auto missing = call("providers_remove", Json{{"id", "Ghost Co"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "provider `ghost-co` not found");
  EXPECT_TRUE(recycled_.empty());
}

TEST_F(ProviderCommands, SetDefaultAndActivateRealignTheSettingsModel) {
  ASSERT_TRUE(call("providers_upsert", upsert_args("acme")));
  // modelId names the provider entry, trimmed to acme, while the settings receive that provider's
  // own model, m-acme.
  auto r = call("providers_set_default", Json{{"modelId", "  acme "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["activeProviderId"], "acme");
  EXPECT_EQ(load_settings().modelId, "m-acme");

  r = call("providers_set_default", Json{{"modelId", "morvet-2.1-pro"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["activeSource"], "official");
  EXPECT_EQ(load_settings().modelId, DEFAULT_MODEL_ID);

  AppSettings s = load_settings();
  s.modelId = "morvet-2.1-pro";
  ASSERT_TRUE(save_settings(s));
  // An official model already chosen in the settings is kept when the official source is
  // activated.
  ASSERT_TRUE(call("providers_activate", Json{{"source", "official"}}));
  EXPECT_EQ(load_settings().modelId, "morvet-2.1-pro");

  auto e = call("providers_activate", Json{{"source", "foo"}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "unknown source `foo` (use official|custom)");
}

}  // namespace
}  // namespace morvet
