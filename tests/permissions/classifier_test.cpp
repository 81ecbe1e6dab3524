// The headless reviewer run: its argument list, its null input, its answer and its time limit.
#include <gtest/gtest.h>

#include <sstream>

#include "agent_runs/agent_groups.hpp"
#include "core/json.hpp"
#include "permissions/auto_review.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {

// Runs the reviewer end to end with a shell script as the CLI, found through the saved settings,
// and reads back what the script recorded in the temporary home. The rules have the first say, so
// tests that need the script use commands the rules leave undecided, such as `python x.py`. The
// printer stands in the verdict type's own namespace, outside the unnamed one, because GoogleTest
// finds it by argument-dependent lookup.
void PrintTo(const AutoReviewVerdict& v, std::ostream* os) {
  *os << "{" << auto_review_tier_display(v.tier) << ", ask=" << v.ask << ", \"" << v.reason << "\"}";
}

namespace {

using test::read_file;
using test::write_file;

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    // NUL ends each argument, so "a\0b\0" gives {a, b} with no empty tail, while an empty argument
    // in between is kept. A last piece without a NUL is taken whole.
    size_t z = s.find('\0', start);
    out.push_back(s.substr(start, z - start));
    if (z == std::string::npos) break;
    start = z + 1;
  }
  return out;
}

class ClassifierTest : public test::HomeTest {
 protected:
  // A fake CLI that answers --version, records its argv (NUL-separated) and its input, then runs `body`.
  void fake_cli(const std::string& body) {
    // The version probe exits before anything is recorded, so argv and stdin describe the review
    // run alone. `cat` returns only at end of input, so an input left open would hold the script
    // until the time limit.
    cli_ = home_.add_program("morvet-fake",
                             "if [ \"$1\" = --version ]; then echo 'morvet 11.0.0'; exit 0; fi\n"
                             "printf '%s\\0' \"$@\" > \"$HOME/argv\"\n"
                             "cat > \"$HOME/stdin\"\n" +
                                 body);
    AppSettings s = load_settings();
    s.manualCliPath = cli_.string();
    // A fatal assertion leaves only this helper, so the calling test would still go on.
    ASSERT_TRUE(save_settings(s));
  }
  AutoReviewVerdict review(const std::string& cmd, AutoReviewRunOptions opts = {}) {
    return run_auto_review_classifier("Bash", cmd, "", std::nullopt, false, opts);
  }
  fs::path cli_;
  // Replaces the whole PATH: the temporary bin comes first, then the system directories that
  // supply cat, head and sleep to the script.
  test::ScopedEnv path_{"PATH", (home_.bin().string() + ":/usr/bin:/bin")};
};

TEST_F(ClassifierTest, ArgumentListNullInputAndAnswer) {
  // The answer counts despite the chatter before it and the exit status of 3.
  fake_cli("echo 'thinking...'\necho ALLOW\nexit 3");
  auto v = review("python build.py");
  EXPECT_EQ(v, (AutoReviewVerdict{"reviewer judged this safe for the project", false, AutoReviewTier::Model}));
  auto argv = split_nul(read_file(home_.home() / "argv"));
  std::string prompt = build_auto_review_prompt("Bash", "python build.py", "", std::nullopt, {});
  EXPECT_EQ(argv, (std::vector<std::string>{
                      "-p", prompt, "--effort", "low", "--max-turns", "2", "--always-approve", "--no-subagents",
                      "--disable-web-search", "--disallowed-tools",
                      "run_terminal_cmd,run_terminal_command,web_search,web_fetch,search_replace,write,Agent,"
                      "spawn_subagent,bash,bash_tool,read_file,read,list_dir,grep,glob"}));
  EXPECT_EQ(read_file(home_.home() / "stdin"), "");
}

TEST_F(ClassifierTest, RulesDecideFirstWithoutAnyRun) {
  fake_cli("echo ALLOW");
  auto v = review("rm -rf build");
  EXPECT_EQ(v.tier, AutoReviewTier::Rules);
  // No argv file means the script never got past a version probe, so its ALLOW played no part.
  EXPECT_FALSE(fs::exists(home_.home() / "argv"));
}

TEST_F(ClassifierTest, UnusableAnswerAndMissingCli) {
  fake_cli("echo 'Answer: ALLOW'");
  EXPECT_EQ(review("python x.py").reason, "classifier gave no ALLOW/ASK answer");
  AutoReviewRunOptions missing;
  missing.cli_path = home_.root() / "no-such-cli";
  auto v = review("python x.py", missing);
  EXPECT_EQ(v.tier, AutoReviewTier::Fallback);
  EXPECT_TRUE(v.ask);
}

// An answer past the cap has lost its last line: no kept line stands for it.
TEST_F(ClassifierTest, OutputPastTheCapIsNoAnswer) {
  // The script writes 3,000,000 bytes, well past the cap of 1,048,576, so the final NO is lost and
  // the kept part holds only ALLOW lines.
  fake_cli("yes ALLOW | head -c 3000000\necho NO");
  auto v = review("python x.py");
  EXPECT_EQ(v.tier, AutoReviewTier::Fallback);
  EXPECT_TRUE(v.ask);
  EXPECT_EQ(v.reason, "classifier wrote more than 1048576 bytes");
}

TEST_F(ClassifierTest, NoCliInstalled) {
  auto v = review("python x.py");
  EXPECT_EQ(v, (AutoReviewVerdict{"Morvet CLI not found", true, AutoReviewTier::Fallback}));
}

TEST_F(ClassifierTest, SleeperIsKilledAtTheLimit) {
  fake_cli("echo $$ > \"$HOME/pid\"\nsleep 30\necho ALLOW");
  const auto start = std::chrono::steady_clock::now();
  auto v = review("python x.py");
  // Nine seconds leaves room above the 6 s limit and stays far below the script's 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(v, (AutoReviewVerdict{"classifier timed out after 6s", true, AutoReviewTier::Fallback}));
  std::string pid = read_file(home_.home() / "pid");
  ASSERT_FALSE(pid.empty());
  // A killed process keeps its /proc entry until its parent reaps it, so this checks that the
  // script was waited for as well as killed.
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(std::stoi(pid))));
}

// The classifier's CLI run starts through the runner: it carries the run's id, which what it starts
// inherits, and its group is on record before it answers, for the exit and the start after a kill -9.
TEST_F(ClassifierTest, TheRunCarriesTheRunsIdAndIsOnRecord) {
  fake_cli("echo \"$$ $MORVET_AGENT_RUN\" > \"$HOME/run\"\nsleep 1\necho ALLOW");
  auto v = review("python x.py");
  EXPECT_EQ(v.tier, AutoReviewTier::Model) << v.reason;
  std::istringstream run(read_file(home_.home() / "run"));
  pid_t pid = 0;
  std::string id;
  run >> pid >> id;
  EXPECT_EQ(id, agent_run_id());
  const Json record = Json::parse(read_file(agent_groups_path()));
  ASSERT_TRUE(record.contains("agents")) << record.dump();
  bool listed = false;
  // The file is read after the run has ended, so the entry has to outlast the run.
  for (const auto& a : record["agents"]) listed = listed || a.value("pid", 0) == pid;
  EXPECT_TRUE(listed) << pid << " not in " << record.dump();
}

TEST_F(ClassifierTest, InstructionsReachThePrompt) {
  fake_cli("echo NO");
  fs::path proj = home_.root() / "proj";
  write_file(proj / ".morvet/permissions.json", R"({"autoRun":{"allow_instructions":["npm ci"]}})");
  auto v = run_auto_review_classifier("Bash", "npm ci", "", proj.string(), false, {});
  // The script's NO stands although the project allows `npm ci`: instructions inform the reviewer
  // through the prompt and do not decide by themselves.
  EXPECT_EQ(v, (AutoReviewVerdict{"reviewer wants you to look", true, AutoReviewTier::Model}));
  EXPECT_NE(read_file(home_.home() / "argv").find("- npm ci\n"), std::string::npos);
}

}  // namespace
}  // namespace morvet
