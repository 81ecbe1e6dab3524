// The agent CLI sidecar repair: the link it makes, and the CLI it refuses to destroy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/app_context.hpp"
#include "commands/cli_setup.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

class CliSetupTest : public HomeTest {
 protected:
  CliSetupTest() { bind_cli_setup_commands(bodies_); }
  Result<Json> call(const std::string& name, const Json& args) { return (*bodies_.find(name))(app_, args, Invocation{}); }
  fs::path bin() { return home_.home() / ".morvet" / "bin"; }
  fs::path fake_cli(const fs::path& p) {
    fs::create_directories(p.parent_path());
    write_file(p, "#!/bin/sh\necho 'morvet 11.2.0'\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(CliSetupTest, RepairLinksAgentToTheChosenCli) {
  const fs::path cli = fake_cli(home_.root() / "opt" / "morvet");
  fs::create_directories(bin());
  write_file(bin() / "agent", "old");
  auto r = call("cli_repair_agent_sidecar", {{"zivoPath", "  " + cli.string() + "  "}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["agentPath"], (bin() / "agent").string());
  EXPECT_EQ(fs::read_symlink(bin() / "agent"), cli);

  // A CLI that is itself a link: the new link copies its stored text.
  fs::create_symlink("opt/morvet", home_.root() / "rel-morvet");
  ASSERT_TRUE(call("cli_repair_agent_sidecar", {{"zivoPath", (home_.root() / "rel-morvet").string()}}).has_value());
  EXPECT_EQ(fs::read_symlink(bin() / "agent"), fs::path("opt/morvet"));
}

TEST_F(CliSetupTest, RepairWithoutCliChangesNothing) {
  fs::create_directories(bin());
  write_file(bin() / "agent", "keep");
  auto r = call("cli_repair_agent_sidecar", {{"zivoPath", "/nowhere/morvet"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "morvet-v1 binary not found — install morvet-v1 first (then imorvet / morvet) or set path in Settings");
  EXPECT_EQ(read_file(bin() / "agent"), "keep");
}

TEST_F(CliSetupTest, RepairRefusesToLinkAgentToItself) {
  // The CLI installed as the agent file itself, named directly or through a link to it.
  const fs::path agent = fake_cli(bin() / "agent");
  fs::create_symlink(agent, home_.root() / "to-agent");
  for (const fs::path& input : {agent, home_.root() / "to-agent", bin() / "." / "agent"}) {
    auto r = call("cli_repair_agent_sidecar", {{"zivoPath", input.string()}});
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_TRUE(r.error().starts_with("refusing to link ")) << r.error();
    EXPECT_FALSE(fs::is_symlink(agent)) << input;
    EXPECT_TRUE(fs::is_regular_file(agent)) << input;
  }
}

// A folder where the link goes is refused, empty or not, and stays.
TEST_F(CliSetupTest, RepairRefusesAFolderInTheLinksPlace) {
  const fs::path cli = fake_cli(home_.root() / "opt" / "morvet");
  for (bool empty : {true, false}) {
    fs::remove_all(bin() / "agent");
    fs::create_directories(bin() / "agent");
    if (!empty) write_file(bin() / "agent" / "kept", "x");
    auto r = call("cli_repair_agent_sidecar", {{"zivoPath", cli.string()}});
    ASSERT_FALSE(r.has_value()) << empty;
    EXPECT_TRUE(r.error().starts_with("symlink agent → " + cli.string() + ": ")) << r.error();
    EXPECT_TRUE(fs::is_directory(bin() / "agent")) << empty;
  }
}

}  // namespace
}  // namespace morvet
