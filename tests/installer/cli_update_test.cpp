// The CLI update command: its arguments, the update road, the installer fallback, and the version
// readers of CLI output.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "installer/cli_runner.hpp"
#include "installer/cli_update.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

TEST(CliUpdateText, NormalizedVersionLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Morvet CLI 1.4.2", "1.4.2"}, {"ZIVO BUILD 0.9.1", "0.9.1"}, {"  zevodov 3.0 ", "3.0"},
      {"imorvet 2.0", "imorvet 2.0"}, {"morvet-cli 1.0", "morvet-cli 1.0"}, {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_cli_version_output(in), want) << in;
}

TEST(CliUpdateText, VersionFromUpdateOutput) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Checking…\r\nUpdated to (1.4.2)\n", "1.4.2"},
      {"now at 1.4.2.", "1.4.2."},
      {"now at v1.4.2", std::nullopt},
      {"nothing to do", std::nullopt},
      {"from 1.4.1 to 1.4.2", "1.4.1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(version_from_update_output(in), want) << in;
}

TEST(CliUpdateArgs, ChannelsPinsAndForce) {
  using Args = std::vector<std::string>;
  struct Case {
    CliUpdateRequest request;
    Result<Args> want;
  };
  const std::string pin65(65, '1');
  const std::vector<Case> cases = {
      {{" Alpha ", std::nullopt, false}, Args{"update", "--alpha"}},
      {{"stable", "  ", true}, Args{"update", "--stable", "--force-reinstall"}},
      {{" Alpha ", "1.2.3", false}, fail("channel switch and version pin are mutually exclusive")},
      {{"beta", std::nullopt, false}, fail("unknown CLI channel `beta` — only stable and alpha are supported")},
      {{std::nullopt, " 1.2.3-rc.1+build_5 ", false}, Args{"update", "--version", "1.2.3-rc.1+build_5"}},
      {{std::nullopt, "v1.2.3", false}, Args{"update", "--version", "v1.2.3"}},
      {{std::nullopt, "latest", false}, fail("invalid CLI version pin: latest")},
      {{std::nullopt, "-1", false}, fail("invalid CLI version pin: -1")},
      {{std::nullopt, "1/2", false}, fail("invalid CLI version pin: 1/2")},
      {{std::nullopt, "1 2", false}, fail("invalid CLI version pin: 1 2")},
      {{std::nullopt, pin65, false}, fail("invalid CLI version pin: " + pin65)},
      {{std::nullopt, std::string(64, '1'), false}, Args{"update", "--version", std::string(64, '1')}},
      {{std::nullopt, std::nullopt, true}, Args{"update", "--force-reinstall"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_cli_update_args(c.request), c.want) << c.request.channel.value_or("-") << " / "
                                                        << c.request.version.value_or("-");
  }
}

class CliUpdateTest : public test::HomeTest {
 protected:
  CliUpdateSeams seams() {
    CliUpdateSeams s;
    s.resolve = [this](const std::optional<std::string>&) {
      ++resolves_;
      AgentCliResolution r = resolutions_.front();
      if (resolutions_.size() > 1) resolutions_.erase(resolutions_.begin());
      return r;
    };
    s.run = [this](const std::string& program, const std::vector<std::string>& args) {
      runs_.push_back({program, args});
      return run_result_;
    };
    s.install = [this](bool allow) -> Result<CliInstallResult> {
      install_flags_.push_back(allow);
      return install_result_;
    };
    return s;
  }
  static AgentCliResolution found(std::optional<std::string> path, std::optional<std::string> version) {
    AgentCliResolution r;
    r.found = true;
    r.path = std::move(path);
    r.version = std::move(version);
    return r;
  }

  std::vector<AgentCliResolution> resolutions_{found("/opt/cli/morvet", "Morvet CLI 1.4.1")};
  Result<std::string> run_result_ = std::string("Updated to 1.4.2\n");
  Result<CliInstallResult> install_result_ = CliInstallResult{true, "/h/.zivo/bin/zivo", "zivo 1.5.0", "https://m/cli",
                                                              "Morvet installed", std::string(64, 'a'), true};
  int resolves_ = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> runs_;
  std::vector<bool> install_flags_;
};

TEST_F(CliUpdateTest, UpdateRoadRecord) {
  resolutions_ = {found("/opt/cli/morvet", "Morvet CLI 1.4.1"), found("/opt/cli/morvet", "Morvet CLI 1.4.2")};
  auto r = cli_update_install({}, seams());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(runs_, (std::vector<std::pair<std::string, std::vector<std::string>>>{{"/opt/cli/morvet", {"update"}}}));
  EXPECT_EQ(Json(*r), (Json{{"ok", true}, {"path", "/opt/cli/morvet"}, {"version", "1.4.2"}, {"mirrorUsed", "morvet-update"},
                            {"message", "Updated via `morvet update`"}}));
  EXPECT_TRUE(install_flags_.empty());
  EXPECT_EQ(load_settings().lastCliChecksumVerified, std::nullopt);  // the update road writes no setting

  // No version after the update: the run's output names it; the channel message keeps the argument as given.
  resolutions_ = {found("/opt/cli/morvet", std::nullopt)};
  r = cli_update_install({" Alpha ", std::nullopt, false}, seams());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->version, "1.4.2");
  EXPECT_EQ(r->message, "Switched Morvet CLI channel via `morvet update -- Alpha `");
  r = cli_update_install({std::nullopt, "1.4.2", false}, seams());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "Installed Morvet CLI 1.4.2 via `morvet update --version`");
}

TEST_F(CliUpdateTest, FailuresFallBackOnlyForAPlainRequest) {
  run_result_ = fail("morvet update --force-reinstall timed out after 600s");
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.allowUnverifiedCliInstall = true;
    return Status{};
  }));
  auto r = cli_update_install({std::nullopt, std::nullopt, true}, seams());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->mirrorUsed, "https://m/cli");
  EXPECT_EQ(install_flags_, std::vector<bool>{true});
  EXPECT_EQ(load_settings().lastCliChecksumVerified, true);

  run_result_ = fail("morvet update --stable timed out after 600s");
  r = cli_update_install({"stable", std::nullopt, false}, seams());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "morvet update --stable failed: morvet update --stable timed out after 600s");
  EXPECT_EQ(install_flags_.size(), 1u);

  // The installer's own failure reaches the caller unchanged.
  install_result_ = fail("All mirrors failed. Last error: unknown");
  r = cli_update_install({}, seams());
  EXPECT_EQ(r, Result<CliInstallResult>(fail("All mirrors failed. Last error: unknown")));
}

TEST_F(CliUpdateTest, NoCliInstalled) {
  resolutions_ = {AgentCliResolution{}};
  auto r = cli_update_install({std::nullopt, "1.2.3", false}, seams());
  EXPECT_EQ(r, Result<CliInstallResult>(fail("Morvet CLI not found — install or set the path under Runtime")));
  r = cli_update_install({}, seams());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "Morvet installed");
  EXPECT_TRUE(runs_.empty());

  // Argument errors come before any run.
  resolutions_ = {found("/opt/cli/morvet", "1.0.0")};
  r = cli_update_install({"stable", "1.2.3", false}, seams());
  EXPECT_EQ(r, Result<CliInstallResult>(fail("channel switch and version pin are mutually exclusive")));
  EXPECT_TRUE(runs_.empty());
}

// Through the real runner: a hung update is killed before the installer road begins.
TEST_F(CliUpdateTest, TimedOutUpdateIsKilledBeforeTheInstallerRuns) {
  const auto pid_file = home_.root() / "pid";
  const auto cli = home_.add_program("hung-cli", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  resolutions_ = {found(cli.string(), "1.0.0")};
  CliUpdateSeams s = seams();
  s.run = [](const std::string& program, const std::vector<std::string>& args) {
    return run_cli_with_timeout(program, args, kCliUpdateTimeoutSecs, 300ms);
  };
  bool cli_gone_at_install = false;
  s.install = [&](bool) -> Result<CliInstallResult> {
    const std::string pid = test::read_file(pid_file);
    cli_gone_at_install = !pid.empty() && ::kill(std::stoi(pid), 0) == -1 && errno == ESRCH;
    return install_result_;
  };
  test::LogCapture logs;
  auto r = cli_update_install({}, s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(cli_gone_at_install);
  EXPECT_TRUE(logs.contains("cli_update_install: morvet update failed (morvet update timed out after 600s); falling back"));
}

}  // namespace
}  // namespace morvet
