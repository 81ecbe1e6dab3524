// The CLI update check with the fake agent CLI's answer and a fake npm for the fallback.
#include <gtest/gtest.h>

#include "installer/cli_update_check.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"

namespace morvet {
namespace {

class CliUpdateCheckTest : public test::HomeTest {
 protected:
  // Points the settings at a fake CLI that follows the given scenario. The ASSERT leaves only this
  // helper, so the calling test carries on after a failure here.
  void use_fake(const Json& scenario) {
    // The old fake is destroyed first. Assigning alone would build the new one while the old still
    // exists and run the old one's cleanup last.
    fake_.reset();
    fake_ = std::make_unique<test::FakeAgent>(scenario);
    ASSERT_TRUE(update_settings([](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
  }
  // A failed check is recorded and gives a null Json, so the error result is never dereferenced.
  Json check() {
    auto v = check_cli_update();
    EXPECT_TRUE(v) << v.error();
    return v ? Json(*v) : Json();
  }
  std::unique_ptr<test::FakeAgent> fake_;
};

TEST(CliUpdateRules, KeysAndComparison) {
  // The text "null" counts as absent and the next key is tried; the integer 3 becomes "3", but 1.5
  // is not accepted.
  EXPECT_EQ(json_first_string(Json{{"current", "null"}, {"version", 3}}, {"current", "version"}), "3");
  EXPECT_FALSE(json_first_string(Json{{"current", 1.5}}, {"current"}));
  EXPECT_FALSE(versions_differ("v1.2.0", "1.2.0"));
  EXPECT_TRUE(versions_differ("1.3.0", "1.2.0"));
  // An older "latest" counts as different too: the comparison ignores a leading "v" but does not
  // rank versions.
  EXPECT_TRUE(versions_differ("1.1.0", "1.2.0"));
}

TEST_F(CliUpdateCheckTest, TheCliAnswer) {
  const char* kArgs = "update --check --json";
  struct Case {
    std::string out;
    // Text before the JSON is skipped. Without an updateAvailable key the two versions are
    // compared; an explicit false wins even when they differ. The unknown channel "beta" is
    // dropped. If only the latest version is given, it also serves as the current one, ahead of
    // the 1.2.0 from --version.
    Json want;
  } cases[] = {
      {"log line\n{\"currentVersion\":\"1.2.0\",\"latestVersion\":\"1.3.0\",\"channel\":\"ALPHA\"}",
       {{"currentVersion", "1.2.0"}, {"latestVersion", "1.3.0"}, {"updateAvailable", true}, {"channel", "alpha"}}},
      {"{\"current\":\"1.2.0\",\"latest\":\"1.3.0\",\"updateAvailable\":false,\"channel\":\"beta\"}",
       {{"currentVersion", "1.2.0"}, {"latestVersion", "1.3.0"}, {"updateAvailable", false}}},
      {"{\"latest_version\":\"2.0.0\",\"installer\":\"npm\",\"auto_update\":true}",
       {{"currentVersion", "2.0.0"}, {"latestVersion", "2.0.0"}, {"updateAvailable", false}, {"installer", "npm"},
        {"autoUpdate", true}}},
  };
  for (auto& c : cases) {
    use_fake({{"version", "zivo 1.2.0"}, {"cli", {{kArgs, {{"stdout", c.out}}}}}});
    c.want["cliPath"] = test::fake_agent_path().string();
    // Whole objects are compared, so an unexpected extra key fails as well.
    EXPECT_EQ(check(), c.want) << c.out;
  }
}

// The fake rejects the check command, so the current version comes from "zivo 1.2.0" and the
// latest from npm. When npm fails as well, the current version is repeated as the latest, no
// update is offered and the error says why.
TEST_F(CliUpdateCheckTest, FallbackToTheProbeAndNpm) {
  use_fake({{"version", "zivo 1.2.0"}, {"cli", {{"update --check --json", {{"stderr", "unknown option"}, {"exit", 2}}}}}});
  home_.add_program("npm", "exit 1\n");
  Json v = check();
  EXPECT_EQ(v["currentVersion"], "1.2.0");
  EXPECT_EQ(v["latestVersion"], "1.2.0");
  EXPECT_EQ(v["updateAvailable"], false);
  EXPECT_EQ(v["installer"], "unknown");
  EXPECT_NE(v["error"].get<std::string>().find("does not support `update --check --json`"), std::string::npos);

  // This npm answers only if its second argument is the expected package name. The success also
  // clears the error field.
  home_.add_program("npm", "[ \"$2\" = zevodov ] && echo 2.0.1\n");
  v = check();
  EXPECT_EQ(v["latestVersion"], "2.0.1");
  EXPECT_EQ(v["updateAvailable"], true);
  EXPECT_EQ(v["installer"], "npm");
  EXPECT_FALSE(v.contains("error"));
}

TEST_F(CliUpdateCheckTest, NoCli) {
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    // The path names a file that does not exist, so the check ends with an error instead of asking
    // npm.
    s.manualCliPath = (home_.root() / "none").string();
    return Status{};
  }));
  EXPECT_EQ(check_cli_update().error(), "Morvet CLI not found \u2014 install or set the path under Runtime");
}

}  // namespace
}  // namespace morvet
