// The CLI-made session exports over the fake agent CLI: arguments, upload reports, missing archives,
// the markdown's sources and a run past its limit.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "doctor/cli_export.hpp"
#include "platform/shell.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"
#include "support/thread_waits.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAgentSid = "agent-1234567890";

class CliExports : public test::HomeTest {
 protected:
  CliExports() {
    SessionMeta m;
    m.id = "s1";
    m.agentSessionId = kAgentSid;
    EXPECT_TRUE(upsert_session_meta(m));
  }
  // An export shows its file in the file manager from a thread of its own, whose opener runs with this
  // test's home and folders: it ends before they go back.
  void TearDown() override {
    EXPECT_TRUE(test::wait_for_threads_to_end("reveal-export")) << "the export's reveal still runs";
  }
  void use_cli(const Json& cli) {
    fake_.reset();
    fake_ = test::install_fake_cli(Json{{"version", "zivo 0.2.120"}, {"cli", cli}});
  }
  // The argv of the last run that began with `first`.
  Json last_argv(const std::string& first) const {
    Json argv;
    std::ifstream in(fake_->record_path());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("argv") && !j["argv"].empty() && j["argv"][0] == first) argv = j["argv"];
    }
    return argv;
  }
  test::TempDir tmp_;
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  std::unique_ptr<test::FakeAgent> fake_;
};

TEST(TraceUploads, Reports) {
  struct Case {
    const char* report;
    bool uploaded;
  } cases[] = {
      {R"({"status":" UPLOAD-COMPLETE "})", true},  {R"({"uploaded":false,"share_url":"https://x"})", true},
      {R"({"uploaded":false})", false},             {R"([{"uploaded":true}])", false},
      {R"({"uploaded":true})", true},               {R"({"remote_url":"  "})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trace_upload_reported(Json::parse(c.report)), c.uploaded) << c.report;
  EXPECT_FALSE(trace_upload_reported(std::nullopt));
}

TEST_F(CliExports, TraceArgumentsAndTheMissingArchive) {
  use_cli(Json{{"trace agent-1234567890 --local -o *", {{"stdout", "wrote nothing"}}}});
  auto r = export_session_trace(nullptr, "s1", std::nullopt, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "morvet trace succeeded but archive missing: wrote nothing");
  const Json argv = last_argv("trace");
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[1], kAgentSid);
  EXPECT_EQ(argv[2], "--local");
  EXPECT_EQ(argv[3], "-o");
  EXPECT_EQ(argv[5], "--json");
  const fs::path archive = argv[4].get<std::string>();
  EXPECT_EQ(archive.parent_path(), tmp_.path() / "morvet-gui-smj-probe");
  const std::string name = archive.filename().string();
  EXPECT_TRUE(name.starts_with("zivo-trace-agent-12-")) << name;
  EXPECT_TRUE(name.ends_with(".tar.gz")) << name;
  EXPECT_EQ(name.size(), std::string("zivo-trace-agent-12-20260101-000000.tar.gz").size()) << name;
}

TEST_F(CliExports, TraceOffersTheArchiveAndReportsTheUpload) {
  use_cli(Json{{"trace agent-1234567890 -o *",
                {{"write", {{"path_after", "-o"}, {"text", "tgz"}}}, {"stdout", R"({"status":"uploaded"})"}}}});
  auto r = export_session_trace(nullptr, "s1", std::nullopt, false);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["localOnly"], false);
  EXPECT_EQ((*r)["uploaded"], true);
  // Without a shell the dialog counts as cancelled: the archive stays where it was made.
  const std::string archive = last_argv("trace")[3].get<std::string>();
  EXPECT_EQ((*r)["path"], archive);
  EXPECT_TRUE(fs::exists(archive));
}

TEST_F(CliExports, AnArchiveTheReportNamesElsewhereIsCopiedAndKept) {
  const fs::path mine = home_.home() / "thesis.tar.gz";
  write_file(mine, "my own work");
  use_cli(Json{{"trace agent-1234567890 --local -o *", {{"stdout", Json{{"local_path", mine.string()}}.dump()}}}});
  test::TempDir cfg;
  platform::Shell shell(cfg.path());
  const fs::path target = home_.home() / "saved.tar.gz";
  shell.queue_dialog_answer(std::vector<std::string>{target.string()});
  // The export reveals the copy from a thread of its own, which reads the environment to start the
  // opener: the test ends, and its fixture puts the environment back, only once the opener has started.
  const fs::path revealed = home_.root() / "revealed";
  home_.add_program("xdg-open", "echo started > " + revealed.string() + "\n");
  auto r = export_session_trace(&shell, "s1", std::nullopt, true);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(test::wait_for_file_text(revealed, "started"));
  EXPECT_EQ((*r)["path"], target.string());
  EXPECT_EQ(test::read_file(target), "my own work");
  EXPECT_EQ(test::read_file(mine), "my own work") << "only the export's own folders lose their file";
}

TEST_F(CliExports, RefusalsBeforeTheCli) {
  EXPECT_EQ(export_session_trace(nullptr, "nope", std::nullopt, true).error(), "session not found: nope");
  SessionMeta fresh;
  fresh.id = "s2";
  ASSERT_TRUE(upsert_session_meta(fresh));
  EXPECT_EQ(export_session_markdown("s2", std::nullopt).error(),
            "No agent session linked. Start a conversation first so the App has an agent session id.");
}

TEST_F(CliExports, MarkdownFromTheFileOrTheOutput) {
  use_cli(Json{{"export agent-1234567890 *",
                {{"write", {{"path_last", true}, {"text", "\n# Chat\n\n"}}}, {"stdout", "ignored"}}}});
  auto r = export_session_markdown("s1", "  live-sid-ignored  ");
  ASSERT_FALSE(r.has_value());  // the live agent session id wins, and the fake knows only the stored one
  r = export_session_markdown("s1", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(), R"({"ok":true,"markdown":"\n# Chat\n\n","agentSessionId":"agent-1234567890","source":"cli"})");
  EXPECT_FALSE(fs::exists(last_argv("export")[2].get<std::string>()));

  use_cli(Json{{"export agent-1234567890 *", {{"stdout", "  # From stdout  "}}}});
  EXPECT_EQ((*export_session_markdown("s1", std::nullopt))["markdown"], "# From stdout");
  use_cli(Json{{"export agent-1234567890 *", {{"write", {{"path_last", true}, {"text", " \n \n"}}}}}});
  EXPECT_EQ(export_session_markdown("s1", std::nullopt).error(), "morvet export produced empty markdown");
  use_cli(Json{{"export agent-1234567890 *", {{"exit", 0}}}});
  EXPECT_EQ(export_session_markdown("s1", std::nullopt).error(), "morvet export succeeded but produced no markdown");
  use_cli(Json{{"export agent-1234567890 *", {{"exit", 2}}}});
  EXPECT_EQ(export_session_markdown("s1", std::nullopt).error(), "morvet export failed");
}

TEST_F(CliExports, ARunPastItsLimitIsKilledBeforeItWritesTheArchive) {
  use_cli(Json{{"trace agent-1234567890 --local -o *",
                {{"write", {{"path_after", "-o"}, {"text", "late"}, {"delay_ms", 1500}}}, {"stdout", "{}"}}}});
  auto r = export_session_trace(nullptr, "s1", std::nullopt, true, CliExportLimits{std::chrono::milliseconds(400)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "morvet trace timed out after 90s");
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  // On a loaded machine the limit can strike before the fake CLI records its arguments: then it never
  // reached the write either.
  const Json argv = last_argv("trace");
  if (argv.size() > 4) {
    EXPECT_FALSE(fs::exists(argv[4].get<std::string>()));
  }
}

}  // namespace
}  // namespace morvet
