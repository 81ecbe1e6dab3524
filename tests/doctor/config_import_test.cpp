// The set-up imports: the other client's relay credentials and the CLI's sign-in files.
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "doctor/config_import.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// Runs the two set-up imports in a temporary home and checks both the reply and what reaches the
// stores. The config import tries several places under the home, so the test writes the candidate
// files itself and then reads secrets and settings back. The CLI import only reports which files
// exist. The steps inside a test build on each other: what one import stored is still there for
// the next.
class ConfigImport : public HomeTest {
 protected:
  fs::path first() const { return home_.home() / ".vantis" / "config.json"; }
  fs::path third() const { return home_.home() / "Library" / "Application Support" / "Vantis" / "config.json"; }
};

TEST_F(ConfigImport, VantisCandidatesAndMemberGroups) {
  EXPECT_EQ(import_vantis_config().error(), "vantis config not found in known locations");
  fs::create_directories(first());  // a folder is skipped
  // The null apiKey still wins over api_key, so the relay key stays unset, while the endpoint is
  // stored on its own.
  write_file(third(), R"({"apiKey": null, "api_key": "ignored-key", "endpoint": "https://relay.example"})");
  auto r = import_vantis_config();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"message", "Imported vantis config (keys stored, not logged)."}, {"ok", true},
                      {"path", third().string()}}));
  SecretsFile s = load_app_secrets();
  EXPECT_FALSE(s.relayApiKey);
  EXPECT_EQ(s.relayBaseUrl, "https://relay.example");
  EXPECT_TRUE(load_settings().onboardingDone);

  // The folder has to go before a file can take its path; from here on the first place wins,
  // though the third still holds its file.
  fs::remove(first());
  write_file(first(), R"({"api_key": "k-1", "endpoint": ""})");
  ASSERT_TRUE(import_vantis_config());
  s = load_app_secrets();
  EXPECT_EQ(s.relayApiKey, "k-1");
  EXPECT_EQ(s.relayBaseUrl, "");

  // An array parses but has no members to import: the call succeeds and k-1 from the step before
  // stays.
  write_file(first(), "[1, 2]");
  EXPECT_TRUE(import_vantis_config());
  EXPECT_EQ(load_app_secrets().relayApiKey, "k-1");
  write_file(first(), "{\n  \"a\": }");
  const std::string err = import_vantis_config().error();
  EXPECT_NE(err.find("line 2"), std::string::npos) << err;
}

TEST_F(ConfigImport, CliFilesArePresenceOnly) {
  write_file(cli_home_dir() / "config.toml", "x = 1\n");
  auto r = import_zivo_cli_config();
  ASSERT_TRUE(r) << r.error();
  // With config.toml alone ok is false, yet onboarding is marked done; ok turns true once
  // auth.json exists.
  EXPECT_EQ(*r, (Json{{"ok", false}, {"messages", {"No ~/.morvet/auth.json", "Found ~/.morvet/config.toml"}}}));
  EXPECT_TRUE(load_settings().onboardingDone);
  write_file(cli_home_dir() / "auth.json", "{}");
  EXPECT_EQ((*import_zivo_cli_config())["messages"][0], "Found ~/.morvet/auth.json (CLI will use cached_token)");
  EXPECT_EQ((*import_zivo_cli_config())["ok"], true);
}

}  // namespace
}  // namespace morvet
