// The settings commands through their bodies: the wire form in both directions and the argument errors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "session_manager/app_context.hpp"
#include "commands/settings_cmds.hpp"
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
    if (r) EXPECT_EQ((*r)["maxConcurrentAgents"], value);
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
