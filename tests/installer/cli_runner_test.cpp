// The CLI runner against small scripts standing in for the CLI, and the channel names.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include "installer/cli_runner.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

class CliRunnerTest : public test::HomeTest {};

TEST_F(CliRunnerTest, OutcomesOfAFinishedRun) {
  const std::string long_err(1000, 'e');
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> args;
    Result<std::string> want;
  };
  // On success stdout is returned untrimmed, and stderr stands in when stdout is empty. JSON on
  // stdout counts as an answer even with exit status 1. Otherwise a failure reports stderr, then
  // trimmed stdout if stderr is blank, and the exit status when both are silent.
  const std::vector<Case> cases = {
      {"exit 0 prints stdout", "echo 'Updated to 1.4.2'\n", {"update"}, std::string("Updated to 1.4.2\n")},
      {"stderr-only answer", "echo 'already up to date' >&2\n", {"update"}, std::string("already up to date\n")},
      {"JSON with a failing status", "echo '{\"latest\":\"2.0.0\"}'\nexit 1\n", {"update", "--check", "--json"},
       std::string("{\"latest\":\"2.0.0\"}\n")},
      {"silent exit 2", "exit 2\n", {"update"}, fail("morvet update exited with exit status: 2")},
      {"long stderr is cut to 400 characters", "printf '" + long_err + "' >&2\nexit 1\n", {"update"},
       fail(std::string(400, 'e'))},
      {"stdout when stderr is blank", "echo '  no network  '\necho '   ' >&2\nexit 3\n", {"update"}, fail("no network")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cli = home_.add_program("fake-cli", c.script);
    EXPECT_EQ(run_cli_with_timeout(cli.string(), c.args, 5), c.want);
  }
}

TEST_F(CliRunnerTest, MissingProgramNamesTheArguments) {
  // The message shows "morvet" and the arguments instead of the program's path. Only the start is
  // compared, since the rest gives the reason for the failed start.
  auto r = run_cli_with_timeout((home_.root() / "absent").string(), {"update", "--stable"}, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("failed to run morvet update --stable: ")) << r.error();
}

TEST_F(CliRunnerTest, ATimedOutRunIsKilledBeforeTheAnswer) {
  const auto pid_file = home_.root() / "pid";
  // $$ is the shell's process id, and exec replaces the shell with sleep under that same id, so
  // the recorded number belongs to the process that hangs.
  const auto cli = home_.add_program("hung-cli", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  auto r = run_cli_with_timeout(cli.string(), {"update", "--alpha"}, 1, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "morvet update --alpha timed out after 1s");
  const std::string pid_text = test::read_file(pid_file);
  // stoi throws on empty text, so an unwritten pid file has to stop the test here.
  ASSERT_FALSE(pid_text.empty());
  // Reaped already: the process no longer exists.
  EXPECT_EQ(::kill(std::stoi(pid_text), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(CliChannel, Names) {
  // Blanks and letter case are ignored, but an unknown or blank name gives no channel instead of
  // falling back to a default.
  EXPECT_EQ(parse_cli_channel("  STABLE "), CliChannel::Stable);
  EXPECT_EQ(parse_cli_channel("alpha"), CliChannel::Alpha);
  EXPECT_EQ(parse_cli_channel("beta"), std::nullopt);
  EXPECT_EQ(parse_cli_channel("   "), std::nullopt);
  EXPECT_STREQ(cli_channel_name(CliChannel::Alpha), "alpha");
}

}  // namespace
}  // namespace morvet
