// The headless batch run against the out-of-process fake agent CLI: answers, reasons and the time limit.
#include <gtest/gtest.h>
#include <signal.h>

#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "worktrees/wt_batch_agents.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

// The whole command line the fake answers to. The prompt is part of it, so runs that are meant to
// reach the fake have to use "hello" after trimming.
constexpr const char* kArgs = "-p hello --always-approve --max-turns 8 --output-format plain";

// use_fake scripts the reply to one batch command, registers the fake as the CLI in the settings
// and creates the project folder the run starts in. It can be called several times in a test, each
// call replacing the previous fake.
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
  // Newlines at both ends are removed before the length is checked, so 8003 characters shrink to
  // exactly 8000 and nothing is cut.
  EXPECT_EQ(clip_output_text("\n" + std::string(8000, 'a') + "\n\n", 8000), std::string(8000, 'a'));
  // Here the ellipsis counts towards the limit: 7999 characters and the ellipsis make 8000.
  EXPECT_EQ(clip_output_text(std::string(8001, 'a'), 8000), std::string(7999, 'a') + "\u2026");
  // Requested times are held between 5000 and 300000 milliseconds, and no request means 120000.
  EXPECT_EQ(batch_timeout_ms(1000), 5000u);
  EXPECT_EQ(batch_timeout_ms(10000000), 300000u);
  EXPECT_EQ(batch_timeout_ms(std::nullopt), 120000u);
}

TEST_F(BatchAgentsTest, ArgumentReasonsComeFirst) {
  use_fake(Json{{"stdout", "x"}});
  // Both arguments are blank, so the reason shows that the prompt is checked before the path.
  EXPECT_EQ(run_batch_agents_headless("  ", "  ", {}).reason, "empty_prompt");
  EXPECT_EQ(run_batch_agents_headless("  ", "hello", {}).reason, "empty_path");
  // The path exists but is a file, which is reported the same way as a folder that is not there.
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
  // Output decides over the exit status: with an answer on stdout, an exit of 1 is still ok and
  // just noted as a reason. Without one, the stderr text is returned and the run fails. Output of
  // nothing but newlines is "empty" and has no text.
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

TEST_F(BatchAgentsTest, HangingCliIsKilledAtTheClampedLimit) {
  use_fake(Json{{"hang", true}});
  const auto t0 = std::chrono::steady_clock::now();
  // The 1000 asked for is below the minimum and is raised to 5000, so this test takes at least
  // five seconds.
  const auto r = run_batch_agents_headless(project_.string(), "hello", 1000);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.reason, "timeout");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.cli_path);
  EXPECT_GE(waited, std::chrono::milliseconds(5000));
  const int pid = fake_->start_record()["pid"].get<int>();
  // Signal 0 sends nothing and just asks whether the process exists. A killed child that was not
  // yet waited for would still be found, so this also checks that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the hung CLI is still there";
  const Json j = r;
  // The JSON form keeps its six keys after a failure too, with null for the missing text.
  EXPECT_EQ(j.size(), 6u);
  EXPECT_TRUE(j["text"].is_null());
}

}  // namespace
}  // namespace morvet
