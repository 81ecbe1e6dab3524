// Managed setup: error classes, payload masking, the inspection verdict, the status and the setup runs.
#include <gtest/gtest.h>

#include "extensions/managed_setup.hpp"
#include "core/paths.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;

// What these tests run reaches the application home: each has a home of its own.
using ManagedSetup = test::HomeTest;

TEST_F(ManagedSetup, ClassifySetupErrorTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Morvet CLI not found", "cli_missing"},
      {"Failed to run zivo: No such file or directory", "cli_missing"},
      {"zivo command timed out after 60s", "timeout"},
      {"Timeout; signature rejected", "timeout"},
      {"error: No Deployment Key configured", "missing_auth"},
      {"please EXPORT ZIVO_DEPLOYMENT_KEY first", "missing_auth"},
      {"the signature was rejected by the server", "signature_rejected"},
      {"managed config signature mismatch", "signature_rejected"},
      {"your deployment key was rejected", "rejected"},
      {"check the key hasnt expired", "rejected"},
      {"Invalid JSON in response", "parse"},
      {"could not parse json", "parse"},
      {"json ok", "other"},
      {"Could not install managed configuration", "other"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_setup_error(text), kind) << text;
}

TEST_F(ManagedSetup, PayloadMaskingByKey) {
  Json p = Json::parse(R"({"api_key":{"x":1},"nested":{"name":"  n  ","token_count":3,"Client-Secret":"s",
      "keyFingerprint":"f","signature_fingerprint":"g","ident_sig":"h","signatureInfo":"i"},"list":[" a ",{"env":{"A":"1"}}],
      "n":5,"b":true,"":"keep"})");
  sanitize_setup_payload(p);
  EXPECT_EQ(p.dump(), R"({"api_key":"[REDACTED]","nested":{"name":"n","token_count":3,"Client-Secret":"[REDACTED]",)"
                      R"("keyFingerprint":"f","signature_fingerprint":"g","ident_sig":"[REDACTED]","signatureInfo":"[REDACTED]"},)"
                      R"("list":["a",{"env":"[REDACTED]"}],"n":5,"b":true,"":"keep"})");
  EXPECT_EQ(build_setup_preview_result("not json").dump(),
            R"({"error":null,"errorKind":null,"message":"not json","ok":true,"payload":null})");
}

TEST_F(ManagedSetup, InspectVerdictSearch) {
  struct Case {
    const char* report;
    std::optional<bool> verified;
    const char* source;
  };
  const std::vector<Case> cases = {
      {R"({"signatures":{"verified":true}})", true, "inspect"},
      {R"({"verified":true,"managedConfig":{"verified":true}})", std::nullopt, ""},
      {R"({"doctor":{"signature_verified":false}})", false, "doctor"},
      {R"({"signatureVerified":"yes","managed_config":{"verified":false}})", false, "inspect"},
      {R"({"permissions":{"configSignatureVerified":true},"doctor":{"verified":false}})", true, "inspect"},
      {R"([true])", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ManagedSetupStatus s;
    read_managed_inspect_report(Json::parse(c.report), s);
    EXPECT_EQ(s.signatureVerified, c.verified) << c.report;
    EXPECT_EQ(s.signatureVerifySource.value_or(""), c.source) << c.report;
  }
  ManagedSetupStatus s;
  read_managed_inspect_report(Json{{"permissions", {{"managedSettingsActive", true}, {"managedSettingsExists", "no"},
                                                    {"managedSettingsPath", " " + std::string(1000, 'p') + " "}}}},
                              s);
  EXPECT_EQ(s.managedSettingsActive, true);
  EXPECT_FALSE(s.managedSettingsExists);
  EXPECT_EQ(s.managedSettingsPath, std::string(400, 'p'));
}

class ManagedProbe : public HomeTest {
 protected:
  void use_cli(const Json& cli) {
    fake_.reset();
    fake_ = std::make_unique<FakeAgent>(Json{{"version", "zivo 11.0.0"}, {"cli", cli}});
    ASSERT_TRUE(update_settings([](AppSettings& s) {
      s.manualCliPath = fake_agent_path().string();
      return Status{};
    }));
  }
  ManagedProbeOptions opts() const { return {(home_.root() / "etc-managed.toml").string(), 1500ms}; }
  std::unique_ptr<FakeAgent> fake_;
};

TEST_F(ManagedProbe, WithoutCliOnlyFilesCount) {
  write_file(agent_home_dir("independent") / "managed_config.toml", "x");
  fs::create_directories(agent_home_dir("independent") / "requirements.toml");  // a folder is no file
  Json j = Json(probe_managed_setup(opts()));
  EXPECT_EQ(j.dump(), Json({{"ok", true}, {"cliFound", false}, {"zivoHome", agent_home_dir("independent").string()},
                            {"managedConfigPresent", true}, {"requirementsPresent", false},
                            {"configSignaturePresent", false}, {"identitySignaturePresent", false},
                            {"systemManagedConfigPresent", false}, {"presenceOnly", true},
                            {"reason", "Morvet CLI not found; local files only"}})
                          .dump());
}

TEST_F(ManagedProbe, ReportsAndSoftFailures) {
  write_file(home_.root() / "etc-managed.toml", "x");
  use_cli({{"inspect --json", {{"stderr", R"({"signatures":{"verified":true}})"}}}});
  Json j = Json(probe_managed_setup(opts()));
  EXPECT_EQ(j["cliFound"], true);
  EXPECT_EQ(j["systemManagedConfigPresent"], true);
  EXPECT_EQ(j["signatureVerified"], true);
  EXPECT_EQ(j["presenceOnly"], false);
  EXPECT_FALSE(j.contains("reason"));

  use_cli({{"inspect --json", {{"stdout", "{}"}}}});
  EXPECT_EQ(Json(probe_managed_setup(opts()))["reason"], "presence only \u2014 App does not re-verify cryptographic signatures");
  use_cli({{"inspect --json", {{"exit", 0}}}});
  EXPECT_EQ(Json(probe_managed_setup(opts()))["reason"], "inspect soft-fail: inspect returned no output");
  use_cli({{"inspect --json", {{"stdout", "usage: zivo"}}}});
  EXPECT_TRUE(Json(probe_managed_setup(opts()))["reason"].get<std::string>().starts_with("inspect soft-fail: inspect json: "));
  use_cli({{"inspect --json", {{"hang", true}}}});
  const auto start = std::chrono::steady_clock::now();
  Json hung = Json(probe_managed_setup(opts()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(hung["reason"], "inspect soft-fail: inspect timed out after 12s");
  EXPECT_EQ(hung["presenceOnly"], true);
}

SetupCliRunner canned(Result<CliRunOutput> out, std::vector<std::string>* seen = nullptr) {
  return [out, seen](const std::vector<std::string>& args, uint64_t secs) {
    EXPECT_EQ(secs, kSetupRunSecs);
    if (seen) *seen = args;
    return out;
  };
}

TEST_F(ManagedSetup, InstallAndPreviewAnswers) {
  bool applied = false;
  std::vector<std::string> args;
  EXPECT_EQ(run_setup_install(applied, canned(CliRunOutput{"", "", true}, &args)).dump(),
            R"({"error":null,"errorKind":null,"message":"Applied managed configuration.","ok":true})");
  EXPECT_TRUE(applied);
  EXPECT_EQ(args, std::vector<std::string>{"setup"});
  EXPECT_EQ(run_setup_install(applied, canned(CliRunOutput{"", "", false})).dump(),
            R"({"error":"Could not install managed configuration","errorKind":"other","message":null,"ok":false})");
  EXPECT_FALSE(applied);
  EXPECT_EQ(run_setup_install(applied, canned(fail("zivo command timed out after 60s")))["errorKind"], "timeout");
  EXPECT_FALSE(applied);

  EXPECT_EQ(run_setup_preview(canned(CliRunOutput{"", "[1, \" x \"]", true}, &args)).dump(),
            R"({"error":null,"errorKind":null,"message":null,"ok":true,"payload":[1,"x"]})");
  EXPECT_EQ(args, (std::vector<std::string>{"setup", "--json"}));
  EXPECT_EQ(run_setup_preview(canned(CliRunOutput{"", "plain note", true})).dump(),
            R"({"error":null,"errorKind":null,"message":"plain note","ok":true,"payload":null})");
  EXPECT_EQ(run_setup_preview(canned(CliRunOutput{"out", "No deployment key", false})).dump(),
            R"({"error":"No deployment key","errorKind":"missing_auth","message":null,"ok":false,"payload":null})");
}

}  // namespace
}  // namespace morvet
