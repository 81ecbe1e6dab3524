// The settings commands through their bodies: the wire form in both directions and the argument errors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "agent_env/proxy.hpp"
#include "commands/app_context.hpp"
#include "commands/settings.hpp"
#include "core/store.hpp"
#include "providers/api_keys.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {
using namespace morvet::test;

class SettingsCommandsTest : public HomeTest {
 protected:
  SettingsCommandsTest() { bind_settings_commands(bodies_); }
  Result<Json> call(const std::string& name, const Json& args) {
    const CommandBody* body = bodies_.find(name);
    EXPECT_NE(body, nullptr) << name;
    return (*body)(app_, args, Invocation{});
  }
  Json required_only() {
    return Json{{"theme", "dark"},       {"locale", "system"},      {"sessionDataMode", "independent"},
                {"permissionPolicy", "ask"}, {"mode", "agent"},    {"onboardingDone", true},
                {"setupSkipped", false}};
  }
  CommandBodies bodies_;
  AppContext app_;
};

// The proxy password rests in secrets.json (0600) only; settings.json, settings_get and the reply show
// the mask; the mask sent back keeps the password; the proxy is given the URL as typed.
TEST_F(SettingsCommandsTest, ProxyPasswordRestsWithTheSecrets) {
  struct Step {
    std::optional<std::string> submitted;
    std::optional<std::string> shown;
    std::optional<std::string> stored;
    std::optional<std::string> effective;
  };
  const std::string masked = "http://u:********@host:3128";
  const Step steps[] = {
      {"http://u:PASS@host:3128", masked, "PASS", "http://u:PASS@host:3128"},
      {masked, masked, "PASS", "http://u:PASS@host:3128"},
      {"socks5h://u:p%40ss@h:1080/", "socks5h://u:********@h:1080/", "p%40ss", "socks5h://u:p%40ss@h:1080/"},
      {"u:PW2@host:8080", "u:********@host:8080", "PW2", std::nullopt},  // masked, though no proxy URL
      {"http://u@host:3128", "http://u@host:3128", std::nullopt, "http://u@host:3128"},
      {"http://u:PASS@host:3128", masked, "PASS", "http://u:PASS@host:3128"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& step : steps) {
    const std::string label = step.submitted.value_or("<none>");
    Json settings = required_only();
    settings["proxyMode"] = "manual";
    if (step.submitted) settings["proxyUrl"] = *step.submitted;
    auto reply = call("settings_set", Json{{"settings", settings}});
    ASSERT_TRUE(reply) << label << ": " << reply.error();
    auto got = call("settings_get", Json::object());
    ASSERT_TRUE(got);
    for (const Json* view : {&*reply, &*got}) {
      EXPECT_EQ(view->contains("proxyUrl") ? std::optional<std::string>((*view)["proxyUrl"]) : std::nullopt, step.shown)
          << label;
    }
    const std::string file = read_file(settings_path());
    if (step.stored) {
      EXPECT_EQ(file.find(*step.stored), std::string::npos) << label << "\n" << file;
    }
    EXPECT_EQ(load_proxy_password(), step.stored) << label;
    if (step.stored) {
      EXPECT_EQ(fs::status(secrets_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write) << label;
    }
    EXPECT_TRUE(store_take_quarantine().is_null()) << label << ": nothing was corrupt";
    const ResolvedProxy proxy = resolve_effective_proxy();
    EXPECT_EQ(proxy.kind == ProxyKind::Use ? std::optional<std::string>(proxy.url) : std::nullopt, step.effective)
        << label;
  }
}

TEST_F(SettingsCommandsTest, ProxyPasswordSurvivesOtherSecretWritesAndOldFilesMove) {
  Json settings = required_only();
  settings["proxyUrl"] = "http://u:PASS@host:3128";
  write_file(settings_path(), settings.dump());
  EXPECT_EQ(load_settings().proxyUrl, "http://u:********@host:3128");
  EXPECT_EQ(read_file(settings_path()).find("PASS"), std::string::npos);
  EXPECT_EQ(load_proxy_password(), "PASS");
  SecretsUpdate update;
  update.official_api_key = "sk-test";
  ASSERT_TRUE(set_app_secrets(update));
  EXPECT_EQ(load_proxy_password(), "PASS");
  EXPECT_EQ(load_secrets_file().officialApiKey, "sk-test");
}

TEST_F(SettingsCommandsTest, EmptyObjectFailsNamingTheme) {
  auto r = call("settings_set", Json{{"settings", Json::object()}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("settings_set"), std::string::npos);
  EXPECT_NE(r.error().find("theme"), std::string::npos) << r.error();
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST_F(SettingsCommandsTest, IntegerRange) {
  const std::pair<Json, bool> cases[] = {{Json(8.0), false},      {Json(-1), false},       {Json::parse("4294967296"), false},
                                         {Json("8"), false},      {Json::parse("0"), true},         {Json::parse("4294967295"), true}};
  for (const auto& [value, ok] : cases) {
    Json s = required_only();
    s["maxConcurrentAgents"] = value;
    auto r = call("settings_set", Json{{"settings", s}});
    EXPECT_EQ(bool(r), ok) << value.dump() << " " << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ((*r)["maxConcurrentAgents"], value);
    }
  }
}

TEST_F(SettingsCommandsTest, RequiredKeysOnlyGiveTheAbsentValuesAndOmissions) {
  Json s = required_only();
  s["Theme"] = "ignored";
  s["unknownKey"] = Json::array({1});
  auto r = call("settings_set", Json{{"settings", s}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["effort"].is_null());
  EXPECT_TRUE((*r)["modelId"].is_null());
  EXPECT_EQ((*r)["poolSizeMigrated"], false);
  EXPECT_EQ((*r)["closeToTray"], true);
  for (const char* k : {"acpServerAddr", "maxAgentTurns", "allowedTools", "proxyUrl", "lastCliChecksumVerified", "Theme",
                        "unknownKey"}) {
    EXPECT_FALSE(r->contains(k)) << k;
  }
}

TEST_F(SettingsCommandsTest, NullAndListTypes) {
  const std::pair<const char*, Json> refused[] = {{"theme", nullptr}, {"disallowedTools", nullptr},
                                                  {"disallowedTools", Json::array({"Read", 3})}};
  for (const auto& [key, value] : refused) {
    Json s = required_only();
    s[key] = value;
    EXPECT_FALSE(call("settings_set", Json{{"settings", s}})) << key << value.dump();
  }
  Json s = required_only();
  s["effort"] = nullptr;
  s["maxAgentTurns"] = nullptr;
  s["disallowedTools"] = Json::array();
  auto r = call("settings_set", Json{{"settings", s}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["effort"].is_null());
  EXPECT_FALSE(r->contains("maxAgentTurns"));
  EXPECT_FALSE(r->contains("disallowedTools"));
}

TEST_F(SettingsCommandsTest, GetReplyRoundTripsThroughSet) {
  AppSettings stored;
  stored.theme = "light";
  stored.allowedTools = {"Read"};
  stored.maxAgentTurns = 7;
  stored.acpServerAddr = "127.0.0.1:4000";
  stored.lastCliChecksumVerified = false;
  ASSERT_TRUE(save_settings(stored));
  auto got = call("settings_get", Json::object());
  ASSERT_TRUE(got);
  auto set = call("settings_set", Json{{"settings", *got}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, *got);
  EXPECT_EQ(load_settings(), stored);
}

}  // namespace
}  // namespace morvet
