// The headless agent turn against the fake agent CLI: arguments, environment, fallbacks and the kill
// switch.
#include "remote_im/headless_turn.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "agent_env/child_env.hpp"
#include "core/paths.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using std::chrono::milliseconds;
// Runs whole agent turns through run_agent_turn, with a scripted program in place of the agent
// CLI. install_fake_cli maps an argument line to the output, exit code or hang of that run, so a
// reply is found only if the turn built the expected arguments. The fake records its runs in a
// file, which runs_of reads back for the argument list, environment, directory and process id.
// Settings are written before the turn that should see them. The limit here is 60 seconds, for
// turns that are meant to end by themselves.
constexpr milliseconds kNoLimit{60000};

// The argv of every run of the fake agent, in order (the version probe is not recorded).
std::vector<Json> runs_of(const test::FakeAgent& fake) {
  std::vector<Json> out;
  // Before the first run there may be no file; the stream then yields no lines and the result is
  // empty, which the stop test relies on while it polls.
  std::ifstream in(fake.record_path());
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a broken line into a discarded value, which the next check
    // skips. That matters when the file is read while the fake is still writing to it.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("argv")) out.push_back(j);
  }
  return out;
}

void set_partial_messages(bool on) {
  // A failed ASSERT leaves only this helper; the calling test goes on, with the failure recorded.
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    s.includePartialMessages = on;
    return Status{};
  }));
}

TEST(HeadlessTurnArgs, OrderAndTheSafePrompt) {
  // The prompt looks like an option on purpose. It is joined to its flag as "-p=--resume x", so
  // that it cannot be taken for a real --resume. The resume id is trimmed to "r1".
  AgentTurnArgs a{std::string(" r1 "), "/w", "--resume x", true};
  EXPECT_EQ(streaming_turn_argv(a, true, {"--no-wait-for-background"}),
            (std::vector<std::string>{"-p=--resume x", "--always-approve", "--output-format",
                                      "streaming-messages-json", "--include-partial-messages", "--resume", "r1",
                                      "--no-wait-for-background"}));
  // A resume id of blanks counts as none, so no --resume may appear.
  a.resume = "  ";
  a.always_approve = false;
  EXPECT_EQ(streaming_turn_argv(a, false, {}),
            (std::vector<std::string>{"-p=--resume x", "--output-format", "streaming-json"}));
  EXPECT_EQ(plain_turn_argv(AgentTurnArgs{std::string("s"), "/w", "hi", true}),
            (std::vector<std::string>{"-p", "hi", "--always-approve", "--resume", "s"}));
  struct Case {
    std::optional<std::string> version;
    bool partial;
  };
  // The flag is allowed from 0.2.117 on, one patch above the refused 0.2.116. A version that is
  // absent or cannot be read counts as too old.
  for (const Case& c : {Case{"morvet 0.2.116", false}, Case{"morvet 0.2.117", true}, Case{"v0.3.0", true},
                        Case{"unknown", false}, Case{std::nullopt, false}}) {
    EXPECT_EQ(version_allows_partial_messages(c.version), c.partial) << c.version.value_or("none");
  }
}

TEST(HeadlessTurnArgs, FailureTextsAndBindingAfterTurn) {
  EXPECT_EQ(turn_failure_text("en", BridgeErrorClass::Auth, "x"),
            "Authentication failed for Morvet. Check login / API key in Settings → Account or Providers.");
  // The 250 characters of detail are cut to 200; the prefix is not part of that count.
  EXPECT_EQ(turn_failure_text("zh", BridgeErrorClass::Unknown, std::string(250, 'd')), "错误：" + std::string(200, 'd'));
  ScopeBinding b;
  b.agentSessionId = "old";
  // The highest value shows that the turn counter stays at its limit instead of wrapping to 0.
  b.turnCount = UINT32_MAX;
  // A blank session id must not wipe the known one, or the next turn would lose its conversation.
  ScopeBinding after = binding_after_turn(b, std::string("  "));
  EXPECT_EQ(after.agentSessionId, "old");
  EXPECT_EQ(after.pendingMode, PendingMode::Continue);
  EXPECT_EQ(after.turnCount, UINT32_MAX);
  EXPECT_EQ(binding_after_turn(ScopeBinding{}, std::string(" n ")).agentSessionId, "n");
}

class HeadlessTurnTest : public test::HomeTest {};

TEST_F(HeadlessTurnTest, StreamingRunWithPartialMessagesInTheAgentHome) {
  set_partial_messages(true);
  // The partial-messages flag needs both the setting switched on above and a version that allows
  // it. If either were missing, the argument line would differ and this entry would not match.
  auto fake = test::install_fake_cli(Json{
      {"version", "morvet 0.2.117"},
      {"cli",
       {{"-p=--resume x --output-format streaming-messages-json --include-partial-messages",
         {{"stdout", "{\"type\":\"text\",\"data\":\"Hel\"}\n{\"type\":\"text\",\"data\":\"lo\"}\n"
                     "{\"session_id\":\"s-1\",\"usage\":{\"input_tokens\":10,\"output_tokens\":5}}\n"}}}}}});
  const fs::path work = home_.root() / "work";
  fs::create_directories(work);
  AgentTurnResult r = run_agent_turn(AgentTurnArgs{std::nullopt, work.string(), "--resume x", false}, kNoLimit);
  // Joined from the two text events, "Hel" and "lo".
  EXPECT_EQ(r.answer, "Hello");
  // The streamed text is evaluated only when the check fails, and then the error has a value to
  // dereference.
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.agent_session_id, "s-1");
  ASSERT_TRUE(r.usage);
  // The agent reports no total, so it is the sum 10 + 5.
  EXPECT_EQ(r.usage->totalTokens, 15u);
  auto runs = runs_of(*fake);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"][0], "-p=--resume x");
  EXPECT_EQ(runs[0]["env"]["MORVET_HOME"], agent_home_dir("independent").string());
  EXPECT_TRUE(fs::is_directory(agent_home_dir("independent")));
  // The temporary directory may be reached through a symbolic link, while a process sees its
  // resolved directory, so the expected path is resolved as well.
  EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), fs::canonical(work));
}

TEST_F(HeadlessTurnTest, ALostSessionRunsOneFreshStreamingTurnWhoseSessionIsKept) {
  // The CLI tells of the lost session on its standard error, or as its answer.
  const std::vector<Json> lost_reports = {
      {{"stderr", "Error: Failed to restore session old\n"}, {"exit", 1}},
      {{"stdout", "Session old not found locally\n"}},
      {{"stdout", "Failed to load old: 404 Not Found\n"}},
  };
  for (const Json& report : lost_reports) {
    SCOPED_TRACE(report.dump());
    // Version 0.2.100 is below the partial-messages threshold, so plain streaming-json is
    // expected. The second entry has no --resume: the fresh turn must not ask for the lost session
    // again.
    auto fake = test::install_fake_cli(Json{
        {"version", "morvet 0.2.100"},
        {"cli",
         {{"-p hi --output-format streaming-json --resume old", report},
          {"-p hi --output-format streaming-json",
           {{"stdout", "fresh answer\n" + Json{{"session_id", "s-new"}}.dump() + "\n"}}}}}});
    AgentTurnResult r = run_agent_turn(AgentTurnArgs{std::string("old"), home_.root().string(), "hi", false}, kNoLimit);
    // The notice naming the lost session comes first, then a blank line and the fresh answer.
    EXPECT_EQ(r.answer, "⚠️ 未能恢复历史会话 `old`，已在同一项目下新开一轮。\n\nfresh answer");
    EXPECT_EQ(r.agent_session_id, "s-new");
    EXPECT_TRUE(r.session_lost);
    EXPECT_FALSE(r.error);
    // The lost run and the fresh one, with no plain fallback in between.
    EXPECT_EQ(runs_of(*fake).size(), 2u);
  }
}

TEST_F(HeadlessTurnTest, AnAnswerQuotingNotFoundIsNoRestoreFailure) {
  // The text ends like the third lost report above, but lacks its "Failed to load old" beginning.
  // Matching on "404 Not Found" alone would throw away a good answer and run the prompt twice.
  auto fake = test::install_fake_cli(Json{
      {"cli", {{"-p hi --output-format streaming-json --resume old", {{"stdout", "the page said 404 Not Found\n"}}}}}});
  AgentTurnResult r = run_agent_turn(AgentTurnArgs{std::string("old"), home_.root().string(), "hi", false}, kNoLimit);
  EXPECT_EQ(r.answer, "the page said 404 Not Found");
  // The output names no session, so the id that was passed in is kept.
  EXPECT_EQ(r.agent_session_id, "old");
  EXPECT_FALSE(r.session_lost);
  EXPECT_EQ(runs_of(*fake).size(), 1u);
}

TEST_F(HeadlessTurnTest, SilentFailureFallsBackToAPlainRun) {
  // The streaming run exits with 2 and prints nothing, so there is neither an answer nor an error
  // to show, and the prompt is run again without streaming.
  auto fake = test::install_fake_cli(Json{
      {"cli",
       {{"-p hi --output-format streaming-json", {{"exit", 2}}},
        {"-p hi", {{"stderr", std::string(1000, 'e')}, {"exit", 3}}}}}});
  AgentTurnResult r = run_agent_turn(AgentTurnArgs{std::nullopt, home_.root().string(), "hi", false}, kNoLimit);
  EXPECT_EQ(r.answer, "");
  // The plain run keeps its whole standard error.
  EXPECT_EQ(r.error, std::string(1000, 'e'));
  EXPECT_EQ(runs_of(*fake).size(), 2u);
}

// An agent that prints without end, streamed and plain, costs the turn at most the run cap of its output.
TEST_F(HeadlessTurnTest, AFloodingAgentKeepsOnlyTheCapOfItsAnswer) {
  // Prints three times the cap in letters "a". The doubled backslash leaves '\0' for tr, which
  // turns the zero bytes into text.
  const std::string flood =
      "/usr/bin/head -c " + std::to_string(kCliRunOutputBytes * 3) + " /dev/zero | /usr/bin/tr '\\0' a";
  // The version probe is answered first and briefly, so only real turns flood. The streaming run
  // then exits with 2, the plain one with the status of its pipeline.
  const fs::path cli = home_.add_program("zivo",
                                         "if [ \"$1\" = --version ]; then echo 'zivo 1.0.0'; exit 0; fi\n"
                                         "case \"$*\" in *streaming*) " +
                                             flood + "; exit 2;; esac\n" + flood + "\n");
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    s.manualCliPath = cli.string();
    return Status{};
  }));
  AgentTurnResult r = run_agent_turn(AgentTurnArgs{std::nullopt, home_.root().string(), "hi", false}, kNoLimit);
  // Equality shows that the answer is cut at the cap and also filled up to it.
  EXPECT_EQ(r.answer.size(), kCliRunOutputBytes);
}

TEST_F(HeadlessTurnTest, StopAndTimeLimitKillTheAgent) {
  auto fake = test::install_fake_cli(Json{{"cli", {{"-p *", {{"hang", true}}}}}});
  auto control = std::make_shared<AgentTurnControl>();
  // Stopping waits for a recorded run, so that the stop meets a live process and not a turn still
  // starting.
  std::thread stopper([&] {
    while (runs_of(*fake).empty()) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(control->stop());
  });
  AgentTurnResult r = run_agent_turn(AgentTurnArgs{std::nullopt, home_.root().string(), "hi", false}, kNoLimit, control);
  stopper.join();
  EXPECT_EQ(r.error, kTurnStoppedError);
  // Once the turn is over there is nothing left to stop, and the control says so.
  EXPECT_FALSE(control->stop());
  const int pid = runs_of(*fake)[0]["pid"].get<int>();
  // Signal 0 delivers nothing and only tests whether the process exists. A killed child that
  // nobody had waited for would still be found, so this also shows it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);

  // The limit leaves the fake room to record its run on a busy machine.
  r = run_agent_turn(AgentTurnArgs{std::nullopt, home_.root().string(), "hi", false}, milliseconds(1500));
  EXPECT_EQ(r.error, kTurnTimedOutError);
  EXPECT_EQ(runs_of(*fake).size(), 2u);
}

// The plain run after a silent failure is as much the turn as the first: the turn's limit ends it.
TEST_F(HeadlessTurnTest, TheTimeLimitEndsThePlainRunAfterASilentFailure) {
  auto fake = test::install_fake_cli(
      Json{{"cli", {{"-p hi --output-format streaming-json", {{"exit", 2}}}, {"-p hi", {{"hang", true}}}}}});
  // The turn runs on its own thread so that the test can give up after 30 seconds instead of
  // hanging with it.
  auto turn = std::async(std::launch::async, [&] {
    return run_agent_turn(AgentTurnArgs{std::nullopt, home_.root().string(), "hi", false}, milliseconds(1500));
  });
  const bool ended = turn.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto runs = runs_of(*fake);
  // The future of std::async waits in its destructor for the task to end. The agents are therefore
  // killed before the assertion below can leave the test.
  if (!ended)
    for (const auto& run : runs) ::kill(run["pid"].get<int>(), SIGKILL);
  ASSERT_TRUE(ended) << "the plain run outlived the turn's limit";
  EXPECT_EQ(turn.get().error, kTurnTimedOutError);
  // Two runs prove that the limit struck in the plain run and not in the first one.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(::kill(runs[1]["pid"].get<int>(), 0), 0);
}

TEST_F(HeadlessTurnTest, MissingProgramIsASpawnError) {
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    s.manualCliPath = (home_.root() / "nope").string();
    return Status{};
  }));
  AgentTurnResult r = run_agent_turn(AgentTurnArgs{std::nullopt, home_.root().string(), "hi", false}, kNoLimit);
  ASSERT_TRUE(r.error);
  // Only the beginning is compared, as the rest of the text depends on the system.
  EXPECT_EQ(r.error->rfind("spawn zivo failed: ", 0), 0u) << *r.error;
}

}  // namespace
}  // namespace morvet
