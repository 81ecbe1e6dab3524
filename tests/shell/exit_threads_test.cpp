// The exit's order leaves no thread of the app behind: after a turn, a terminal, the mirror and the chat bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "commands/bindings.hpp"
#include "core/thread_registry.hpp"
#include "mirror/host.hpp"
#include "net/runtime.hpp"
#include "remote_im/bridge.hpp"
#include "remote_im/state.hpp"
#include "session_manager/manager.hpp"
#include "shell/app_exit.hpp"
#include "shell/app_setup.hpp"
#include "shell/fixture.hpp"
#include "shell/real_binary.hpp"
#include "stores/message_journal.hpp"
#include "support/fake_agent.hpp"
#include "support/reserved_port.hpp"
#include "support/session_fixtures.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A thread the app has not named carries the name of the program that started it.
std::string program_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// This process's threads: id -> name.
std::map<std::string, std::string> process_threads() {
  std::map<std::string, std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[task.path().filename().string()] = name;
  }
  return out;
}

std::string names_of(const std::map<std::string, std::string>& threads) {
  std::string out;
  for (const auto& [id, name] : threads) out += name + "(" + id + ") ";
  return out;
}

Json prompt_answered(const std::string& text) {
  const Json chunk{
      {"jsonrpc", "2.0"},
      {"method", "session/update"},
      {"params",
       {{"sessionId", "agent-1"},
        {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
  return Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}, Json{{"send", chunk}},
                      Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$p"}, {"result", {{"stopReason", "end_turn"}}}}}}});
}

class ExitThreads : public test::ShellTest {
 protected:
  Json call(const std::string& name, const Json& args = Json::object()) {
    const CommandBody* body = bodies_.find(name);
    EXPECT_NE(body, nullptr) << name;
    if (body == nullptr) return Json();
    auto r = (*body)(*app_, args, Invocation{});
    EXPECT_TRUE(r) << name << ": " << (r ? std::string() : r.error());
    return r ? *r : Json();
  }

  // A LINE instance listening on a reserved loopback port; nothing is sent to it.
  void configure_chat_channel() {
    fs::create_directories(home_.app_home() / "remote");
    const Json instance{{"id", "ln1"},
                        {"channel", "line"},
                        {"name", "Line"},
                        {"enabled", true},
                        {"hasCredentials", true},
                        {"options", {{"port", port_.text()}}},
                        {"acl", {{"allowFrom", "U1"}}},
                        {"projectScope", Json::object()},
                        {"presenter", "auto"},
                        {"status", "configured"}};
    test::write_file(home_.app_home() / "remote" / "channels.json",
                     Json{{"instances", Json::array({instance})}}.dump());
    test::write_file(home_.app_home() / "remote" / "channel-secrets.json",
                     Json{{"ln1", {{"channel_secret", "secret"}, {"channel_access_token", "tok"}}}}.dump());
  }

  CommandBodies bodies_;
  const test::ReservedPort port_;
};

TEST_F(ExitThreads, NoThreadOfTheAppOutlivesTheExit) {
  // The runtime's event threads and pool live as long as the process, so they are there before.
  runtime::start();
  const auto before = process_threads();

  bind_all_commands(bodies_);
  auto fake = test::install_fake_cli(
      {{"version", "morvet 9.9.9"}, {"answer", test::handshake_answers()}, {"steps", prompt_answered("hi there")}});
  configure_chat_channel();
  MirrorHostOptions mirror;
  mirror.no_tunnel = true;
  app_->mirror = std::make_shared<MirrorHost>(mirror);
  app_->remote_im = std::make_shared<RemoteImState>(load_bridge_persisted_config().config);
  app_->sessions = std::make_shared<SessionManager>(test::quick_session_timings());
  SetupOptions options;
  options.args = {"morvet-gui"};
  options.remote_im_delay = 1ms;
  test::LogCapture logs;
  ASSERT_TRUE(app_setup(app_, options));
  // The chat bridge starts by itself, and an agent is pre-warmed, each a moment after the setup.
  ASSERT_TRUE(wait_until([&] { return logs.contains("remote_im: deferred autostart finished"); }, 10s));
  EXPECT_TRUE(logs.contains("remote_im: in-process bridge started channels=[line]"));
  ASSERT_TRUE(wait_until([&] { return logs.contains("prewarm ready"); }, 10s));

  const std::string sid = call("session_create")["id"];
  EXPECT_EQ(call("session_connect", {{"sessionId", sid}})["state"], "ready");
  call("session_send", {{"sessionId", sid}, {"text", "hello"}});
  EXPECT_TRUE(wait_until([&] { return load_messages(sid).size() == 2; }, 10s)) << "the turn did not end";
  call("terminal_pty_spawn");
  EXPECT_TRUE(call("mirror_start")["running"].get<bool>());
  EXPECT_FALSE(thread_registry().running_names().empty());

  test::LogCapture exit_logs;
  stop_exit_services(*app_);
  end_app_work(*app_);
  EXPECT_EQ(thread_registry().running_names(), std::vector<std::string>{});
  for (const auto& line : exit_logs.messages())
    EXPECT_FALSE(line.starts_with("background thread let go at exit thread=")) << line;
  // Joined threads are gone from the process; one the app named and still running would show here.
  std::map<std::string, std::string> left;
  for (const auto& [id, name] : process_threads())
    if (!before.count(id) && name != program_name()) left.emplace(id, name);
  EXPECT_TRUE(left.empty()) << "threads of the app left: " << names_of(left);
}

// What the setup starts a moment later (the chat bridge's start, an agent's pre-warm, the scheduler's first
// pass) is cancelled by an exit that comes first: none of them begins once the exit has run.
TEST_F(ExitThreads, AnExitBeforeTheDeferredStartsCancelsThem) {
  auto fake = test::install_fake_cli({{"version", "morvet 9.9.9"}, {"answer", test::handshake_answers()}});
  configure_chat_channel();
  app_->remote_im = std::make_shared<RemoteImState>(load_bridge_persisted_config().config);
  app_->sessions = std::make_shared<SessionManager>(test::quick_session_timings());
  SetupOptions options;
  options.args = {"morvet-gui"};
  options.remote_im_delay = 1500ms;
  options.scheduler.continuous_first = 1500ms;
  test::LogCapture logs;
  ASSERT_TRUE(app_setup(app_, options));
  stop_exit_services(*app_);
  end_app_work(*app_);
  // Past every delay: the pre-warm's is the longest, 2.5 s.
  std::this_thread::sleep_for(3500ms);
  for (const auto& line : logs.messages()) {
    EXPECT_EQ(line.find("deferred autostart"), std::string::npos) << line;
    EXPECT_EQ(line.find("prewarm"), std::string::npos) << line;
    EXPECT_EQ(line.find("automation scheduler started"), std::string::npos) << line;
  }
  EXPECT_TRUE(fake->received_method("initialize").empty()) << "an agent was started after the exit";
}

// The exit's first step ends the chat bridge's watchdog, so no pass of it starts the bridge again while
// the rest of the exit runs.
TEST(ExitServices, TheBridgeWatchdogEndsBeforeTheBridgeStops) {
  auto state = std::make_shared<RemoteImState>(BridgePersistedConfig{});
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> start_alive = sentinel;
  remote_im_bridge_watchdog(state, [sentinel](RemoteImState&, BridgeState&) -> Status { return {}; });
  sentinel.reset();
  AppContext app;
  app.remote_im = state;
  stop_exit_services(app);
  EXPECT_TRUE(start_alive.expired());  // the watchdog's pass, which holds the start, is gone
}

}  // namespace
}  // namespace morvet
