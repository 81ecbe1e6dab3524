// The doctor commands as bound: argument checks and the bodies' answers.
#include <gtest/gtest.h>

#include "stores/settings.hpp"
#include "support/command_bodies.hpp"
#include "support/fake_agent.hpp"

namespace morvet {
namespace {

// Calls the doctor commands and checks how each one reports trouble. A bad session id fails the
// call, so those tests read error(). A missing CLI, a cancelled save or a failed import is a
// normal answer, and the tests look for it in fields such as reason, cancelled or ok.
class DoctorCommands : public test::CommandBodiesTest {};

TEST_F(DoctorCommands, ExportsCheckTheSessionFirst) {
  for (const char* name : {"session_trace_export", "session_cli_export"}) {
    // A blank id and an unknown one give different errors. The second shows that the id is trimmed
    // before the lookup, because " s9 " is reported as s9.
    EXPECT_EQ(call(name, {{"sessionId", "  "}}).error(), "session id is empty") << name;
    EXPECT_EQ(call(name, {{"sessionId", " s9 "}}).error(), "session not found: s9") << name;
  }
}

TEST_F(DoctorCommands, ReportAndProbesAnswerWithoutACli) {
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    // Points the setting at a file that does not exist under the temporary home, so the report has
    // to say that there is no CLI.
    s.manualCliPath = (home_.root() / "no-cli").string();
    return Status{};
  }));
  const Json report = *call("doctor_report");
  EXPECT_EQ(report["checks"][0]["level"], "fail");
  EXPECT_EQ(report["cliDoctor"]["error"], "Morvet CLI not found");
  EXPECT_EQ((*call("streaming_messages_json_probe"))["reason"], "cli_missing");
  // The manual path given here is a directory that exists, so existing is not enough for a path to
  // count as the binary.
  EXPECT_EQ((*call("probe_streaming_acp_ndjson", {{"manualPath", home_.root().string()}}))["error"],
            "CLI binary not found");
}

TEST_F(DoctorCommands, StreamingProbeWithoutIncludePartial) {
  test::TempDir tmp;
  // Declared after tmp and so destroyed before it: the variable is put back before the directory
  // it names is removed.
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // The canned output is filed under the complete command line. A probe that added an option for
  // partial messages would ask for a different line, so the "ok" below depends on leaving it out.
  // The version 0.2.120 is above the reported minimum of 0.2.117.
  auto fake = test::install_fake_cli(Json{{"version", "zivo 0.2.120"},
                                          {"cli",
                                           {{"-p Reply with exactly: SMJ_PROBE_OK --always-approve --max-turns 1 "
                                             "--effort low --output-format streaming-messages-json",
                                             {{"stdout", "{}\n"}}}}}});
  // Leaving the key out and passing null must mean the same, and both are reported as false.
  for (const Json& args : {Json::object(), Json{{"includePartial", nullptr}}}) {
    auto r = call("streaming_messages_json_probe", args);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["reason"], "ok") << r->dump();
    EXPECT_EQ((*r)["includePartial"], false);
    EXPECT_EQ((*r)["minVersion"], "0.2.117");
  }
}

TEST_F(DoctorCommands, BundleSaveImportAndResetBodies) {
  EXPECT_EQ(call("export_session_bundle", {{"sessionId", " "}}).error(), "session id is empty");
  auto saved = call("export_bytes_save", {{"bytesBase64", "YWJj"}, {"defaultName", "a"}, {"extensions", {".csv"}}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["cancelled"], true);
  EXPECT_EQ((*call("import_zivo_cli_config"))["ok"], false);
  // A null counts as keeping the secrets, so a caller that states no choice does not lose them.
  // The next call shows that an explicit false is respected.
  auto reset = call("reset_app_data", {{"keepSecrets", nullptr}});
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ((*reset)["keptSecrets"], true);
  EXPECT_EQ((*call("reset_app_data", {{"keepSecrets", false}}))["keptSecrets"], false);
}

}  // namespace
}  // namespace morvet
