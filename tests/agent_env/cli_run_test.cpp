// Timed runs of the agent CLI on worker threads, the CLI jobs and the probe job.
#include <gtest/gtest.h>
#include <signal.h>

#include "agent_env/cli_run.hpp"
#include "agent_env/helpers.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using test::make_cli;
using test::make_exe;
using test::ScopedEnv;
namespace fs = std::filesystem;

class CliRun : public test::HomeTest {
 protected:
  fs::path cli(const std::string& rest) { return make_cli(home_.home() / ".morvet/bin/morvet-v1", "morvet-v1 11.0.0", rest); }
  Result<CliRunOutput> run(const std::vector<std::string>& args, uint64_t secs = 12, std::chrono::milliseconds wait = 5s) {
    return run_agent_cli_with_timeout_using(std::nullopt, args, secs, wait);
  }
};

TEST_F(CliRun, NoCliIsReported) {
  auto r = run({"plugin", "list"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Morvet CLI not found");
}

TEST_F(CliRun, OutputIsTrimmedAndAFailedCommandIsNoError) {
  cli("echo \"args:$*\"; echo ' warn ' >&2; printf 'word\\n\\n\\n'; exit 2\n");
  auto r = run({"plugin", "list", "--json"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout, "args:plugin list --json\nword");
  EXPECT_EQ(r->stderr, "warn");
  EXPECT_FALSE(r->success);
  cli("printf 'ok\\377'\n");
  r = run({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout, "ok\xEF\xBF\xBD");
  EXPECT_TRUE(r->success);
}

// A CLI that writes far past the cap: the run keeps the cap's worth, sees the exit and answers.
TEST_F(CliRun, OutputPastTheCapIsDroppedAndTheExitSeen) {
  cli("/usr/bin/head -c " + std::to_string(kCliRunOutputBytes * 4) + " /dev/zero | /usr/bin/tr '\\0' a\nexit 5\n");
  auto r = run({"export"}, 60, 60s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->stdout.size(), kCliRunOutputBytes);
  EXPECT_EQ(r->stdout.find_first_not_of('a'), std::string::npos);
}

TEST_F(CliRun, ChildPastItsTimeoutIsReportedAndKilled) {
  const fs::path pid_file = home_.root() / "cli.pid";
  cli("echo $$ > " + pid_file.string() + "\nexec /bin/sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  auto r = run({"serve"}, 12, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "zivo command timed out after 12s");
  ASSERT_TRUE(test::wait_for_file(pid_file));
  const pid_t pid = std::stoi(test::read_file(pid_file));
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the timed-out CLI must not keep running";
}

TEST_F(CliRun, TimeoutIsAnsweredOnlyOnceTheChildIsGone) {
  // A CLI that would change a file after its limit (a slow setup, say) must not get to once the
  // time-out has been answered.
  const fs::path pid_file = home_.root() / "late.pid";
  const fs::path late = home_.root() / "late-write";
  cli("echo $$ > " + pid_file.string() + "\nsleep 1\necho changed > " + late.string() + "\n");
  auto r = run({"setup"}, 60, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "zivo command timed out after 60s");
  ASSERT_TRUE(fs::exists(pid_file));
  EXPECT_NE(::kill(std::stoi(test::read_file(pid_file)), 0), 0) << "still running after the time-out answer";
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(late));
}

TEST_F(CliRun, OutcomesBecomeResults) {
  EXPECT_EQ(cli_output_from_outcome(std::nullopt, 30).error(), "zivo command timed out after 30s");
  CliRunOutcome start_failed;
  start_failed.error = "No such file or directory";
  EXPECT_EQ(cli_output_from_outcome(start_failed, 30).error(), "Failed to run zivo: No such file or directory");
  CliRunOutcome killed;
  killed.finished = true;
  killed.exit_code = -1;
  auto k = cli_output_from_outcome(killed, 30);
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->success);
}

TEST_F(CliRun, JobOfAMissingProgramSendsTheStartError) {
  auto [tx, rx] = Channel<CliRunOutcome>::make();
  std::thread(run_cli_job_plain, std::move(tx), CliJobInput{(home_.root() / "gone").string(), {}, {}, {}, {}}).detach();
  auto got = rx.receive_until(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(cli_output_from_outcome(got, 12).error(), "Failed to run zivo: No such file or directory");
}

TEST_F(CliRun, JobsApplyTheirEnvironmentAndFolder) {
  const fs::path prog = make_exe(home_.root() / "show", "echo \"$*|${MORVET_HOME-none}|$(/bin/pwd)\"\n");
  const fs::path dir = home_.root() / "project";
  fs::create_directories(dir);
  const std::string here = fs::current_path().string();
  using Job = void (*)(CliOutcomeSender, CliJobInput);
  struct Case {
    Job job;
    std::string expect;
  } cases[] = {
      {run_cli_job_with_home_var, "a b|" + dir.string() + "|" + here},
      {run_cli_job_with_home_var_and_proxy, "a b|" + dir.string() + "|" + here},
      {run_cli_inspect_job, "inspect --json|none|" + dir.string()},
      {run_cli_job_with_home, "a b|none|" + here},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = Channel<CliRunOutcome>::make();
    std::thread(c.job, std::move(tx), CliJobInput{prog.string(), {"a", "b"}, dir, dir, std::nullopt}).detach();
    auto out = cli_output_from_outcome(rx.receive_until(std::chrono::steady_clock::now() + 5s), 5);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout, c.expect);
  }
}

TEST_F(CliRun, ChannelClosesWhenTheSenderGoesWithoutSending) {
  auto [tx, rx] = Channel<int>::make();
  std::thread([t = std::move(tx)] {}).join();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive_until(start + 5s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(CliRun, ProbeJobSendsTheFourKeys) {
  cli("exit 0\n");
  auto [tx, rx] = Channel<Json>::make();
  std::thread(cli_probe_job, std::move(tx), std::nullopt).detach();
  auto j = rx.receive_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), Json({{"found", true},
                             {"path", (home_.home() / ".morvet/bin/morvet-v1").string()},
                             {"version", "morvet-v1 11.0.0"},
                             {"source", "morvet_home"}})
                           .dump());
}

TEST(CliFlags, RejectedOptionsAndInspect) {
  struct Case {
    const char* text;
    bool flag, inspect, option = flag;
  } cases[] = {
      {"error: unexpected argument '--json' found", true, true},
      {"Unknown flag: --json", true, true},
      {"error: UNRECOGNIZED OPTION", true, true},
      {"unknown option -x", false, false, true},
      {"invalid option -- 'n'", false, false, true},
      {"Unknown option --json", true, true},
      {"--json: command not found", true, true},
      {"error: unrecognized subcommand 'inspect'", false, true},
      {"Unknown command: inspect", false, true},
      {"error: unrecognized subcommand 'plugin'", false, false},
      {"morvet inspect exited with exit status: 3", false, false},
      {"network down", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_cli_flag_unsupported("", c.text), c.flag) << c.text;
    EXPECT_EQ(is_cli_option_rejected(c.text, ""), c.option) << c.text;
    EXPECT_EQ(cli_rejects_inspect(c.text), c.inspect) << c.text;
  }
}

class InspectRun : public CliRun {
 protected:
  // The fake answers only `inspect --json`.
  void answer(const std::string& body) { cli("[ \"$*\" = 'inspect --json' ] || exit 9\n" + body); }
  InspectRunOutcome inspect(const std::optional<std::string>& project = std::nullopt, std::chrono::milliseconds wait = 5s) {
    return run_cli_inspect_using(std::nullopt, project, wait);
  }
};

TEST_F(InspectRun, OutcomesSortIntoDocumentErrorOrUnsupported) {
  struct Case {
    std::string body;
    std::optional<std::string> document, error;
  } cases[] = {
      {"echo \"error: unrecognized subcommand 'inspect'\" >&2; exit 2\n", std::nullopt, std::nullopt},
      {"echo 'error: unexpected argument --json' >&2; exit 0\n", std::nullopt, std::nullopt},
      {"echo '{\"a\":1}'; echo 'warning: unknown flag' >&2\n", R"({"a":1})", std::nullopt},
      {"printf '%1000s' '' | tr ' ' e >&2; exit 1\n", std::nullopt, std::string(400, 'e')},
      {"exit 3\n", std::nullopt, "morvet inspect exited with exit status: 3"},
      {"echo out-only; exit 4\n", std::nullopt, "out-only"},
      // A report to the cap is read; one 100 MB past it is not one document, whatever its kept part
      // parses as.
      {"printf '{\"a\":1}'; /usr/bin/head -c 4194297 /dev/zero | tr '\\0' ' '\n", R"({"a":1})", std::nullopt},
      {"printf '{\"a\":1}'; /usr/bin/head -c 100000000 /dev/zero | tr '\\0' ' '\n", std::nullopt,
       "Failed to parse morvet inspect JSON: the output was cut at 4194304 bytes (95805703 bytes dropped)"},
  };
  for (const auto& c : cases) {
    answer(c.body);
    auto r = inspect(std::nullopt, 30s);  // time to read 100 MB on a loaded machine
    EXPECT_EQ(r.document ? std::optional(r.document->dump()) : std::nullopt, c.document) << c.body;
    EXPECT_EQ(r.error_text, c.error) << c.body;
  }
}

TEST_F(InspectRun, OutputThatIsNotOneDocumentIsAParseError) {
  for (const char* body : {"exit 0\n", "echo 'say hi' >&2\n", "echo log; echo '{}'\n", "echo '{}{}'\n"}) {
    answer(body);
    auto r = inspect();
    EXPECT_FALSE(r.document) << body;
    ASSERT_TRUE(r.error_text) << body;
    EXPECT_TRUE(r.error_text->starts_with("Failed to parse morvet inspect JSON: ")) << *r.error_text;
  }
}

TEST_F(InspectRun, RunsInTheTrimmedProjectFolder) {
  const fs::path dir = home_.root() / "my project";
  fs::create_directories(dir);
  answer("printf '{\"cwd\":\"%s\"}' \"$(/bin/pwd)\"\n");
  EXPECT_EQ(inspect("  " + dir.string() + " ").document->at("cwd"), dir.string());
  EXPECT_EQ(inspect("   ").document->at("cwd"), fs::current_path().string());
  EXPECT_EQ(inspect().document->at("cwd"), fs::current_path().string());
}

TEST_F(InspectRun, MissingAndHungClis) {
  EXPECT_EQ(inspect().error_text, "Morvet CLI not found");
  test::FakeAgent fake(Json{{"version", "zivo 0.2.120"}, {"cli", {{"inspect --json", {{"hang", true}}}}}});
  // Long enough for the fake agent to start and note its pid on a loaded machine before it is killed.
  auto r = run_cli_inspect_using(test::fake_agent_path().string(), std::nullopt, 1500ms);
  EXPECT_FALSE(r.document);
  EXPECT_EQ(r.error_text, "morvet inspect timed out after 12s");
  ASSERT_TRUE(test::wait_for_file(fake.record_path()));
  Json start;
  for (int i = 0; i < 300 && !start.is_object(); ++i) {
    start = fake.start_record();
    if (!start.is_object()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start["argv"].dump(), R"(["inspect","--json"])");
  const pid_t pid = start["pid"].get<int>();
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the timed-out inspect run must not keep running";
}

}  // namespace
}  // namespace morvet
