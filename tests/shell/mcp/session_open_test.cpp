// The application's setup hands the session opening its MCP server list: the real client sends the
// configured servers to the fake agent with session/new.
#include "acp/fixture.hpp"
#include "acp/services.hpp"
#include "mcp/fixture.hpp"
#include "shell/app_setup.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

class McpSessionOpen : public McpTest {
 protected:
  void TearDown() override {
    set_acp_services(saved_);
    McpTest::TearDown();
  }
  AcpServices saved_ = acp_services();
};

TEST_F(McpSessionOpen, SessionNewCarriesTheEnabledServers) {
  write_file(agent_config(), "[mcp_servers.local]\ncommand = \"run\"\nargs = [\"-v\"]\n[mcp_servers.off]\ncommand = \"c\"\n");
  write_file(home_.app_home() / "extensions.json", R"({"mcp":{"off":false},"skills":{}})");
  install_acp_services();
  FakeAgent fake(Json{{"steps", Json::array({Json{{"expect", "session/new"}, {"reply", {{"sessionId", "s1"}}}}})}});
  auto agent = start_fake_agent();
  TempDir cwd;
  auto opened = agent.client->open_session(std::nullopt, cwd.path().string(), false);
  ASSERT_TRUE(opened) << opened.error().message;
  auto sent = fake.received_method("session/new");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["mcpServers"].dump(), R"([{"args":["-v"],"command":"run","env":[],"name":"local"}])");
  agent.client->kill_agent_process();
}

}  // namespace
}  // namespace morvet
