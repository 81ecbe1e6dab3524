// The headless batch run against the out-of-process fake agent CLI: answers, reasons and the time limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/probes.hpp"
#include "worktrees/batch_agents.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

constexpr const char* kArgs = "-p hello --always-approve --max-turns 8 --output-format plain";

class BatchAgentsTest : public test::HomeTest {
 protected:
  void use_fake(const Json& run) {
    fake_.reset();  // its scoped environment goes before the next one is set
    fake_ = std::make_unique<test::FakeAgent>(Json{{"version", "zivo 1.2.3"}, {"cli", {{kArgs, run}}}});
    ASSERT_TRUE(update_settings([](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
    project_ = home_.root() / "proj";
    fs::create_directories(project_);
  }
  std::unique_ptr<test::FakeAgent> fake_;
  fs::path project_;
};

TEST(BatchAgentsRules, ClipAndLimits) {
  EXPECT_EQ(clip_output_text("\n" + std::string(8000, 'a') + "\n\n", 8000), std::string(8000, 'a'));
  EXPECT_EQ(clip_output_text(std::string(8001, 'a'), 8000), std::string(7999, 'a') + "\u2026");
  EXPECT_EQ(batch_timeout_ms(1000), 5000u);
  EXPECT_EQ(batch_timeout_ms(10000000), 300000u);
  EXPECT_EQ(batch_timeout_ms(std::nullopt), 120000u);
}

TEST_F(BatchAgentsTest, ArgumentReasonsComeFirst) {
  use_fake(Json{{"stdout", "x"}});
  EXPECT_EQ(run_batch_agents_headless("  ", "  ", {}).reason, "empty_prompt");
  EXPECT_EQ(run_batch_agents_headless("  ", "hello", {}).reason, "empty_path");
  test::write_file(project_ / "f", "x");
  EXPECT_EQ(run_batch_agents_headless((project_ / "f").string(), "hello", {}).reason, "path_missing");
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    s.manualCliPath = (home_.root() / "none").string();
    return Status{};
  }));
  const auto missing = run_batch_agents_headless(project_.string(), "hello", {});
  EXPECT_EQ(missing.reason, "cli_missing");
  EXPECT_FALSE(missing.cli_path);
}

TEST_F(BatchAgentsTest, OutcomesOfTheCliRun) {
  struct Case {
    Json run;
    bool ok;
    std::optional<std::string> reason;
    std::optional<std::string> text;
  } cases[] = {
      {{{"stdout", "\nanswer\n"}}, true, std::nullopt, "answer"},
      {{{"stdout", "answer"}, {"exit", 1}}, true, "nonzero_exit", "answer"},
      {{{"stderr", "boom"}, {"exit", 2}}, false, "spawn_failed", "boom"},
      {{{"stdout", "\n\n"}}, false, "empty", std::nullopt},
  };
  for (const auto& c : cases) {
    use_fake(c.run);
    const auto r = run_batch_agents_headless(" " + project_.string() + " ", " hello ", {});
    EXPECT_EQ(r.ok, c.ok) << c.run.dump();
    EXPECT_EQ(r.reason, c.reason) << c.run.dump();
    EXPECT_EQ(r.text, c.text) << c.run.dump();
    EXPECT_EQ(r.cli_path, test::fake_agent_path().string());
    EXPECT_EQ(r.cli_version, "zivo 1.2.3");
  }
  // The run's folder and agent home.
  const Json start = fake_->start_record();
  EXPECT_EQ(start["cwd"], project_.string());
  EXPECT_EQ(start["env"]["MORVET_HOME"], (home_.app_home() / "agent-home").string());
}

// A prompt that begins with "-" reaches the CLI inside its option ("-p=--help"), never as an option.
TEST_F(BatchAgentsTest, APromptLikeAnOptionStaysThePromptsValue) {
  fake_ = std::make_unique<test::FakeAgent>(Json{
      {"version", "zivo 1.2.3"},
      {"cli", {{"-p=--output-format json --always-approve --max-turns 8 --output-format plain", {{"stdout", "ok"}}}}}});
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.manualCliPath = test::fake_agent_path().string();
    return Status{};
  }));
  project_ = home_.root() / "proj";
  fs::create_directories(project_);
  const auto r = run_batch_agents_headless(project_.string(), " --output-format json ", {});
  EXPECT_TRUE(r.ok) << r.reason.value_or("");
  EXPECT_EQ(r.text, "ok");
  EXPECT_EQ(fake_->start_record()["argv"][0], "-p=--output-format json");
  EXPECT_EQ(batch_cli_args("plain words")[1], "plain words");
}

using test::process_running;

TEST_F(BatchAgentsTest, HangingCliIsKilledWithItsChildrenAtTheClampedLimit) {
  use_fake(Json{{"stdout", "unused"}});
  const fs::path pids = home_.root() / "pids";
  const fs::path cli = home_.add_program(
      "zivo", "if [ \"$1\" = --version ]; then echo 'zivo 1.0.0'; exit 0; fi\n"
              "/bin/sleep 120 &\necho $$ $! > " + pids.string() + "\nwait\n");
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    s.manualCliPath = cli.string();
    return Status{};
  }));
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = run_batch_agents_headless(project_.string(), "hello", 1000);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.reason, "timeout");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.cli_path, cli.string());
  EXPECT_GE(waited, std::chrono::milliseconds(5000));
  // The CLI's child sleeps 120 s: a run ended well before that was ended at its limit. The room above
  // the limit is for what comes before the run on a loaded machine (the CLI's version probe, the run's
  // records written and synced), which took over 5 s once beside a full parallel test run.
  EXPECT_LT(waited, std::chrono::milliseconds(60000));
  int shell = 0, sleeper = 0;
  std::istringstream(test::read_file(pids)) >> shell >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The child it started goes with it; give the reaper of the orphan a moment.
  for (int i = 0; i < 50 && process_running(sleeper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_running(shell));
  EXPECT_FALSE(process_running(sleeper)) << "the CLI's child still runs after the time-out";
  const Json j = r;
  EXPECT_EQ(j.size(), 6u);
  EXPECT_TRUE(j["text"].is_null());
}

}  // namespace
}  // namespace morvet
