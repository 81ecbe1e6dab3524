// The built binary's scheduled runs beside the CLI's hanging side runs and a pre-warm stuck in the
// agent's handshake: a due run still begins.
#include <gtest/gtest.h>
#include <signal.h>

#include "automations/store.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

class ScheduledBesideSideRuns : public test::RealBinary {
 protected:
  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
};

// The first agent (the pre-warm) never answers its handshake; the CLI's `mcp list` and `inspect` runs
// hang until killed. The due run's prompt still reaches its agent at the scheduler's first tick.
TEST_F(ScheduledBesideSideRuns, ADueRunBeginsWhileThePrewarmAndTheSideRunsHang) {
  Json answers = test::handshake_answers();
  answers.erase("initialize");
  answers["session/prompt"] = {{"stopReason", "end_turn"}};
  const Json hang = {{"hang", true}};
  // The first protocol run reads its initialize and answers nothing; a later one answers it (the
  // first request a client sends has the id 1).
  const Json init_answer = {{"send", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}}};
  test::FakeAgent fake(Json{{"version", "morvet 9.9.9"},
                            {"answer", answers},
                            {"runs", Json::array({Json::array({{{"hang", true}}}), Json::array({init_answer})})},
                            {"cli", {{"mcp*", hang}, {"inspect*", hang}}}});
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    s.manualCliPath = test::fake_agent_path().string();
    return Status{};
  }));
  Automation a;
  a.id = make_uuid_v4();
  a.title = "nightly";
  a.prompt = "write the report";
  a.createdAt = a.updatedAt = utc_now();
  a.nextRunAt = utc_now() - std::chrono::minutes(1);
  ASSERT_TRUE(save_automations({a}));
  Proc app = launch_listening();
  // The front-end's own listings run beside it, each on a connection of its own.
  KeyedClient listing(sock_, key()), inspecting(sock_, key());
  (void)listing.call("inspect_mcp", Json::object(), 50ms);
  (void)inspecting.call("project_inspect", Json::object(), 50ms);
  // The first tick comes 12 s in; the run waits 2.5 s for the pre-warm, then its session's MCP listing
  // waits for `mcp list` and `inspect`, each killed at 8 s: about 30 s. A run held back behind the side
  // runs or the pre-warm would take twice that.
  EXPECT_TRUE(wait_for([&] { return !fake.received_method("session/prompt").empty(); }, 60s)) << test::read_file(err_);
  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.wait_exit(60s), 0);
}

}  // namespace
}  // namespace morvet
