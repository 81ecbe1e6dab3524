// The services the application gives the agent connection layer at setup, seen through a real spawn.
#include <gtest/gtest.h>

#include "acp/fixture.hpp"
#include "acp/services.hpp"
#include "core/paths.hpp"
#include "shell/app_setup.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

class ServicesTest : public HomeTest {
 protected:
  ~ServicesTest() override { set_acp_services(saved_); }
  AcpServices saved_ = acp_services();
};

TEST_F(ServicesTest, SetupFillsTheHooksAndTheSpawnUsesThem) {
  install_acp_services();
  const AcpServices s = acp_services();
  EXPECT_TRUE(s.resolve_agent_model_id && s.has_official_credentials && s.sync_conjure_block_hook &&
              s.sync_agent_home_auth_json && s.sync_agent_prefs && s.sync_agent_home_settings);
  EXPECT_TRUE(s.build_session_mcp_servers);

  FakeAgent fake(Json{{"version", "zivo 0.2.120"}});
  AgentSpawnOptions o;
  o.tuning = test_tuning();
  o.tuning.second = std::chrono::milliseconds(1000);  // the version probe gets its real 3 s
  o.model_id = "zivo-fast";                          // the model catalogue maps it to the default model
  o.permission_policy = "always_approve";
  auto spawned = AcpClient::spawn_agent(fake_agent_path().string(), home_.root().string(), "independent", o);
  ASSERT_TRUE(spawned) << spawned.error().message;
  ASSERT_TRUE(fake.wait_received([&](auto&) { return !fake.start_record().is_null(); }));
  auto argv = fake.start_record()["argv"].get<std::vector<std::string>>();
  auto model = std::find(argv.begin(), argv.end(), "--model");
  ASSERT_NE(model, argv.end());
  EXPECT_EQ(*(model + 1), "morvet-2.1");

  // The agent home's writers ran: the to-do gate's keys and the permission preferences are there.
  const auto home = agent_home_dir("independent");
  EXPECT_NE(read_file(home / "config.toml").find("todo_gate_max_fires_per_prompt"), std::string::npos);
  EXPECT_NE(read_file(home / ".claude" / "settings.json").find("bypassPermissions"), std::string::npos);
  spawned->client->kill_agent_process();
  EXPECT_TRUE(wait_event<AcpEvent::AgentExited>(spawned->events));
}

}  // namespace
}  // namespace morvet
