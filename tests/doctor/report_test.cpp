// The doctor report and the CLI doctor envelope: checks, summary, raw facts and the envelope's outcomes.
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "doctor/report.hpp"
#include "providers/agent_auth.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// A CLI run that answers the given output.
CliCaptured doctor_answers(std::string out, std::string err, bool success) {
  // The capture by value copies all three answers into the callable, which therefore stays usable
  // after this function returns. Both call arguments are ignored.
  return [=](const std::vector<std::string>&, uint64_t) -> Result<CliRunOutput> { return CliRunOutput{out, err, success}; };
}

TEST(CliDoctorEnvelope, Outcomes) {
  EXPECT_EQ(run_cli_doctor(doctor_answers("{}", "", true)).dump(),
            R"({"available":true,"error":null,"exitOk":true,"report":{}})");
  // Output that parses keeps the exitOk member, and a failed exit just turns it false.
  EXPECT_EQ(run_cli_doctor(doctor_answers("[1]", "", false))["exitOk"], false);

  // One character over the preview length: 201 characters come back as the first 200 and an
  // ellipsis.
  const SortedJson text = run_cli_doctor(doctor_answers(std::string(201, 'x'), "", true));
  EXPECT_EQ(text["available"], false);
  EXPECT_TRUE(text["error"].get<std::string>().starts_with("Failed to parse zivo doctor JSON: "));
  EXPECT_EQ(text["stdoutPreview"], std::string(200, 'x') + "…");

  // Blank stdout counts as no output, so stderr decides: the complaint about --json gets a reason
  // of its own instead of a parse error.
  const SortedJson old = run_cli_doctor(doctor_answers(" \n ", "error: Unknown Option '--json'", false));
  EXPECT_EQ(old["reason"], "cli_unsupported_json");
  EXPECT_TRUE(old["report"].is_null());

  // No output has two messages, one for a successful exit and one for a failed exit, which quotes
  // stderr.
  EXPECT_EQ(run_cli_doctor(doctor_answers("", "", true))["error"], "zivo doctor returned no output");
  EXPECT_EQ(run_cli_doctor(doctor_answers("", "boom", false))["error"], "zivo doctor returned no JSON: boom");

  const SortedJson failed = run_cli_doctor(
      [](const std::vector<std::string>&, uint64_t) -> Result<CliRunOutput> { return fail("Morvet CLI not found"); });
  // When the run itself fails there is neither exitOk nor a preview, and the exact text shows
  // that.
  EXPECT_EQ(failed.dump(), R"({"available":false,"error":"Morvet CLI not found","report":null})");
}

// The result points into report, so the report must outlive it. It is nullptr when no check has
// the id; a caller that goes straight on to at() relies on the check being there.
const SortedJson* find_check(const SortedJson& report, const char* id) {
  for (const auto& c : report["checks"]) {
    if (c["id"] == id) return &c;
  }
  return nullptr;
}

class DoctorReport : public test::HomeTest {};

TEST_F(DoctorReport, WithoutACliTheFirstCheckFailsAndTheSummaryAddsUp) {
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    // Nothing is created at this path, so the manual setting leads to no program.
    s.manualCliPath = (home_.root() / "no-cli").string();
    return Status{};
  }));
  const SortedJson r = build_doctor_report(doctor_answers("", "", true));
  const SortedJson& first = r["checks"][0];
  EXPECT_EQ(first["id"], "cli");
  EXPECT_EQ(first["level"], "fail");
  EXPECT_TRUE(first["meta"]["candidatesTried"].is_array());
  const SortedJson& sum = r["summary"];
  EXPECT_GE(sum["fail"].get<uint64_t>(), 1u);
  // A check has exactly one of the three levels, so the counts must add up to the number of
  // checks; a check left out of the summary would show here.
  EXPECT_EQ(sum["ok"].get<uint64_t>() + sum["warn"].get<uint64_t>() + sum["fail"].get<uint64_t>(), r["checks"].size());
  EXPECT_EQ(r["raw"]["cliDoctor"], r["cliDoctor"]);
  EXPECT_TRUE(r["generatedAt"].get<std::string>().ends_with("+00:00"));
  // The checksum check is absent here, unlike in the next test, where the stored flag is false.
  EXPECT_EQ(find_check(r, "cli_checksum"), nullptr);
  // The log folder appears with the first line written, which the report's own CLI search may write.
  const bool logs = r["raw"]["logs"]["exists"].get<bool>();
  EXPECT_EQ(find_check(r, "logs")->at("level"), logs ? "ok" : "warn");
  EXPECT_TRUE(find_check(r, "logs")->at("detail").get<std::string>().starts_with(
      logs ? "Logs directory: " : "Logs directory not created yet: "));
}

TEST_F(DoctorReport, AuthSourcesChecksumAndBackend) {
  // The environment selects the mock backend, which the report names mock_acp and marks with a
  // warning.
  test::ScopedEnv mock("MORVET_GUI_ACP", "mock");
  auto fake = test::install_fake_cli(Json{{"version", "zivo 0.2.120"}});
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    // False is a stored result, not a missing one: it brings in the cli_checksum check at level
    // warn and adds the sidecar note to the CLI detail.
    s.lastCliChecksumVerified = false;
    return Status{};
  }));
  test::write_file(cli_auth_json_path(), R"({"key":"k"})");
  SecretsFile secrets;
  secrets.officialApiKey = "official-key-123";
  secrets.relayBaseUrl = "https://relay.example";
  secrets.relayApiKey = "relay-key-456";
  ASSERT_TRUE(save_secrets(secrets));
  // Dropping the cache makes the report load the secrets just written; the second call at the end
  // keeps these keys from reaching a later test.
  clear_secrets_cache();

  const SortedJson r = build_doctor_report(doctor_answers("{}", "", true));
  // All three sources are set up above, and the detail must list them in this order.
  EXPECT_EQ(find_check(r, "auth")->at("detail"), "Auth available via: cliAuthJson, officialKey, relay");
  EXPECT_EQ(find_check(r, "backend")->at("level"), "warn");
  EXPECT_EQ(r["raw"]["app"]["backendDefault"], "mock_acp");
  EXPECT_EQ(find_check(r, "cli_checksum")->at("level"), "warn");
  const std::string cli_detail = find_check(r, "cli")->at("detail").get<std::string>();
  EXPECT_NE(cli_detail.find(" · last install missing checksum sidecar"), std::string::npos) << cli_detail;
  const SortedJson& meta = find_check(r, "cli")->at("meta");
  EXPECT_EQ(meta["found"], true);
  EXPECT_EQ(meta["checksumVerified"], false);
  EXPECT_FALSE(meta.contains("agentPath"));
  EXPECT_EQ(r["cliDoctor"]["available"], true);
  clear_secrets_cache();
}

}  // namespace
}  // namespace morvet
