// The ACP-shaped streaming JSON probe over the fake agent CLI: the gate, the run's outcomes, the kill at
// its limit and the redaction of stored keys.
#include <gtest/gtest.h>

#include "doctor/streaming_acp_probe.hpp"
#include "stores/secrets.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Scripts a fake agent CLI and checks the JSON record that run_acp_ndjson_probe returns. The fake
// is told its version and, for one exact argument string, what to print and how to exit, so this
// constant has to match what the probe passes. use_cli must come before probe, which starts that
// fake. The version is the gate: one that is too old gives supported false, an unreadable one
// gives null.
constexpr const char* kAcpProbeArgs =
    "--no-auto-update -p Reply with exactly the word ok and nothing else. --max-turns 1 --always-approve "
    "--output-format streaming-json";

class AcpProbe : public test::HomeTest {
 protected:
  void use_cli(const char* version, const Json& cli) {
    // The old fake is destroyed before the new one is built; a plain assignment would have both
    // alive for a moment.
    fake_.reset();
    fake_ = std::make_unique<test::FakeAgent>(Json{{"version", version}, {"cli", cli}});
  }
  Json probe(std::chrono::milliseconds limit = kAcpProbeLimit) {
    // The prompt passed is blank, and the argument string above shows the default text that takes
    // its place.
    return run_acp_ndjson_probe(std::string("  "), test::fake_agent_path().string(), std::nullopt, limit);
  }
  test::TempDir tmp_;
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  std::unique_ptr<test::FakeAgent> fake_;
};

TEST_F(AcpProbe, ExitCodeWithOutputIsOk) {
  use_cli("zivo 0.2.117", Json{{kAcpProbeArgs, {{"stdout", "ok"}, {"exit", 3}}}});
  const Json r = probe();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["exitCode"], 3);
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_EQ(r["usedStreamingJson"], true);
  // The prompt is a single argument, which makes eight; a refused run lists six, without
  // --output-format and its value.
  EXPECT_EQ(r["args"].size(), 8u);
  EXPECT_EQ(r["stdout"], "ok ");

  use_cli("zivo 0.2.117", Json{{kAcpProbeArgs, {{"exit", 4}}}});
  EXPECT_EQ(probe()["error"], "probe exit 4");
}

TEST_F(AcpProbe, GateAndMissingBinary) {
  use_cli("zivo 0.2.116", Json::object());
  Json r = probe();
  EXPECT_EQ(r["supported"], false);
  EXPECT_EQ(r["error"], "CLI too old for ACP-shaped streaming-json (need ≥ 0.2.117)");
  EXPECT_EQ(r["args"].size(), 6u);
  use_cli("zivo dev", Json::object());
  r = probe();
  EXPECT_TRUE(r["supported"].is_null());
  EXPECT_EQ(r["error"], "Could not soft-enable --output-format streaming-json (unknown CLI version)");
  // A folder is given as the CLI path: it exists but is no program, so it counts as not found.
  r = run_acp_ndjson_probe(std::nullopt, home_.root().string(), std::nullopt);
  EXPECT_EQ(r["error"], "CLI binary not found");
  EXPECT_TRUE(r["args"].empty());
}

TEST_F(AcpProbe, AHangIsKilledAtTheLimit) {
  use_cli("zivo 0.2.120", Json{{kAcpProbeArgs, {{"hang", true}}}});
  const Json r = probe(std::chrono::milliseconds(1500));
  EXPECT_EQ(r["timedOut"], true);
  EXPECT_EQ(r["error"], "probe timed out after 45s");
  EXPECT_TRUE(r["exitCode"].is_null());
}

TEST_F(AcpProbe, StoredKeysAreRedacted) {
  SecretsFile s;
  s.officialApiKey = "stored-secret-value-42";
  ASSERT_TRUE(save_secrets(s));
  // Makes the probe read the key just saved and not an older cached state.
  clear_secrets_cache();
  use_cli("zivo 0.2.120", Json{{kAcpProbeArgs, {{"stdout", "key=stored-secret-value-42 done"}}}});
  const Json r = probe();
  EXPECT_EQ(r["stdout"].get<std::string>().find("stored-secret-value-42"), std::string::npos) << r["stdout"];
  EXPECT_NE(r["stdout"].get<std::string>().find("[REDACTED]"), std::string::npos) << r["stdout"];
  clear_secrets_cache();
}

}  // namespace
}  // namespace morvet
