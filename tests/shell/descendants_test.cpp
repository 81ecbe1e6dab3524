// The built binary's agents and what they run: the descriptors they are given, and their end when the
// app quits or was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/descendants.hpp"
#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::wait_for;

class AgentDescendants : public test::RealBinary {
 protected:
  void TearDown() override {
    if (app_) {
      ::kill(app_->pid, SIGKILL);
      app_->wait_exit(10s);
      app_.reset();
    }
    // Whatever the test left is ended here, however it ended.
    if (fake_) {
      for (pid_t p : recorded_pids())
        if (alive(p)) ::kill(p, SIGKILL);
    }
  }

  // An agent that answers the handshake and, once it is one, runs a child that sleeps until killed.
  void use_agent(Json as_agent) {
    fake_.reset();  // the one before gives its environment back first
    fake_ = std::make_unique<test::FakeAgent>(Json{{"version", "morvet 9.9.9"},
                                                   {"answer", test::handshake_answers()},
                                                   {"steps", Json::array()},
                                                   {"as_agent", std::move(as_agent)}});
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
  }
  void start_app() { app_.emplace(launch_listening()); }
  // Connects a chat and waits until its agent and the agent's child have reported in.
  void connect_agent() {
    KeyedClient c(sock_, key());
    const std::string sid = c.result("session_create")["id"];
    EXPECT_EQ(c.result("session_connect", {{"sessionId", sid}})["state"], "ready");
    ASSERT_TRUE(wait_for([&] { return !agents().empty(); }, 20s)) << "no agent reported in";
  }

  std::vector<Json> record_lines() const {
    std::vector<Json> out;
    std::istringstream in(test::read_file(fake_->record_path()));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  // The {"agent", "child"} lines.
  std::vector<Json> agents() const {
    std::vector<Json> out;
    for (auto& j : record_lines())
      if (j.contains("agent")) out.push_back(j);
    return out;
  }
  // The {"holders", "pid"} lines of the CLI's headless runs.
  std::vector<Json> holder_lines() const {
    std::vector<Json> out;
    if (!fake_) return out;
    for (auto& j : record_lines())
      if (j.contains("holders") && j.contains("pid") && !j.contains("agent")) out.push_back(j);
    return out;
  }
  // The {"agent", ...} lines of the agents that serve a chat (each read its chat's "session/new"): a pre-warmed
  // agent waiting for the next chat, which a slow start on a loaded machine lets in beside it, is none of them.
  std::vector<Json> chat_agents() const {
    const std::vector<pid_t> serving = fake_->readers_of("session/new");
    std::vector<Json> out;
    for (auto& j : agents())
      if (std::find(serving.begin(), serving.end(), j["agent"].get<pid_t>()) != serving.end()) out.push_back(j);
    return out;
  }
  // The pids of the agents' lines (every agent's unless `lines` are given) and of what each started.
  std::vector<pid_t> recorded_pids() const { return pids_of(agents()); }
  static std::vector<pid_t> pids_of(const std::vector<Json>& lines) {
    std::vector<pid_t> out;
    for (const auto& j : lines) {
      out.push_back(j["agent"].get<pid_t>());
      if (j.contains("child")) out.push_back(j["child"].get<pid_t>());
      if (j.contains("holders"))
        for (const auto& [kind, pid] : j["holders"].items()) out.push_back(pid.get<pid_t>());
    }
    return out;
  }
  // Those of `pids` still alive once all have ended or `limit` has passed.
  static std::vector<pid_t> still_alive_after(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    std::vector<pid_t> left;
    (void)wait_for(
        [&] {
          left.clear();
          for (pid_t p : pids)
            if (alive(p)) left.push_back(p);
          return left.empty();
        },
        limit);
    return left;
  }
  // True while the process runs (a zombie has ended).
  static bool alive(pid_t pid) {
    const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
  }
  // Each descriptor of a process and what it is, read from outside.
  static std::map<std::string, std::string> descriptors_of(pid_t pid) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code lec;
      out[e.path().filename().string()] = fs::read_symlink(e.path(), lec).string();
    }
    return out;
  }
  static std::string listing(const std::map<std::string, std::string>& fds) {
    std::string out;
    for (const auto& [n, what] : fds) out += n + "=" + what + " ";
    return out;
  }

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  // The mirror listens too, so that the app holds TCP listeners as well as the bridge's socket.
  test::ScopedEnv mirror_{"ZIVO_MIRROR_HEADLESS", std::string("1")};
  test::ScopedEnv mirror_local_{"ZIVO_MIRROR_NO_TUNNEL", std::string("1")};
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<test::Proc> app_;
};

// Every agent process (and the CLI runs beside it) starts with its three streams only, and a program
// the agent runs holds nothing of the app's: no listener, no bridge connection.
TEST_F(AgentDescendants, AnAgentAndTheToolItRunsHoldNoDescriptorOfTheApp) {
  use_agent({{"child", true}});
  start_app();
  connect_agent();
  size_t started = 0;
  for (const auto& line : record_lines()) {
    if (!line.contains("fds")) continue;
    ++started;
    std::map<std::string, std::string> fds;
    for (const auto& [n, what] : line["fds"].items()) fds[n] = what.get<std::string>();
    std::set<std::string> numbers;
    for (const auto& [n, what] : fds) numbers.insert(n);
    EXPECT_EQ(numbers, (std::set<std::string>{"0", "1", "2"})) << line["argv"].dump() << ": " << listing(fds);
  }
  EXPECT_GE(started, 1u);
  for (const auto& a : agents()) {
    ASSERT_TRUE(a.contains("child"));
    const pid_t tool = a["child"].get<pid_t>();
    ASSERT_TRUE(wait_for([&] { return descriptors_of(tool).size() <= 3; }, 30s)) << listing(descriptors_of(tool));
    const auto fds = descriptors_of(tool);
    std::set<std::string> numbers;
    for (const auto& [n, what] : fds) {
      numbers.insert(n);
      EXPECT_EQ(what.rfind("socket:", 0), std::string::npos) << n << "=" << what;
    }
    EXPECT_EQ(numbers, (std::set<std::string>{"0", "1", "2"})) << listing(fds);
  }
}

// The app's own sockets (the bridge's listener and connections, the mirror's and the media server's
// listeners) are close-on-exec, as /proc tells from outside: no spawn path can hand one on.
TEST_F(AgentDescendants, EverySocketOfTheAppIsCloseOnExec) {
  start_app();
  KeyedClient c(sock_, key());  // a live bridge connection
  (void)c.result("mirror_status");
  size_t sockets = 0;
  for (const auto& [n, what] : descriptors_of(app_->pid)) {
    if (what.rfind("socket:", 0) != 0) continue;
    ++sockets;
    std::istringstream info(test::read_file("/proc/" + std::to_string(app_->pid) + "/fdinfo/" + n));
    unsigned long flags = 0;
    for (std::string key; info >> key;) {
      if (key == "flags:") {
        info >> std::oct >> flags;
        break;
      }
    }
    EXPECT_NE(flags & 02000000UL, 0UL) << n << "=" << what << " is inherited by children";
  }
  EXPECT_GE(sockets, 3u);
}

// A tool the agent runs in a session of its own (as a daemonising tool does) is no member of the
// agent's group, and it too is gone within 5 s of the app's SIGTERM.
TEST_F(AgentDescendants, NoDescendantOutlivesTheAppATaskInASessionOfItsOwnIncluded) {
  use_agent({{"child", true}, {"child_setsid", true}});
  start_app();
  connect_agent();
  const std::vector<pid_t> started = recorded_pids();
  for (const auto& a : agents()) {
    const pid_t tool = a["child"].get<pid_t>();
    ASSERT_TRUE(wait_for([&] { return ::getsid(tool) == tool; }, 30s)) << "the tool did not start its own session";
  }
  ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
  EXPECT_EQ(app_->wait_exit(30s), 0);
  app_.reset();
  const std::vector<pid_t> left = still_alive_after(started, 5s);
  EXPECT_TRUE(left.empty()) << left.size() << " of " << started.size() << " descendants outlived the app";
}

// An agent that ends on its own is waited for as it ends (no zombie waits for the next connect): the
// idle one the pool holds for the next chat, and a chat's. The tool each ran in a session of its own,
// adopted by the app once its agent is gone, is reaped as it ends in turn.
TEST_F(AgentDescendants, AnAgentThatEndsAndTheToolItLeftAreReapedAsTheyEnd) {
  use_agent({{"child", true}, {"child_setsid", true}});
  start_app();
  auto gone = [](pid_t pid) { return !process_facts(pid).has_value(); };
  auto ends_and_leaves = [&](const Json& line) {
    const pid_t agent = line["agent"].get<pid_t>();
    const pid_t tool = line["child"].get<pid_t>();
    ASSERT_TRUE(wait_for([&] { return ::getsid(tool) == tool; }, 30s)) << "the tool did not start its own session";
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    EXPECT_TRUE(wait_for([&] { return gone(agent); }, 10s)) << "the ended agent was left a zombie";
    ASSERT_TRUE(wait_for([&] { return process_facts(tool) && process_facts(tool)->parent == app_->pid; }, 10s))
        << "the tool was not adopted by the app";
    ASSERT_EQ(::kill(tool, SIGKILL), 0);
    EXPECT_TRUE(wait_for([&] { return gone(tool); }, 10s)) << "the adopted tool was left a zombie";
  };
  {
    SCOPED_TRACE("the idle agent");
    KeyedClient c(sock_, key());
    (void)c.result("session_prewarm");
    ASSERT_TRUE(wait_for([&] { return !agents().empty(); }, 30s)) << "no agent was pre-warmed";
    ends_and_leaves(agents().front());
  }
  {
    SCOPED_TRACE("the chat's agent");
    connect_agent();
    ASSERT_TRUE(wait_for([&] { return !chat_agents().empty(); }, 30s)) << "no agent serves the chat";
    ends_and_leaves(chat_agents().front());
  }
}

// After a kill -9 the agents run on, with what they started; the next start ends them: the members of
// the agents' groups, and a tool in a session of its own by the run's id in its environment.
TEST_F(AgentDescendants, TheNextStartEndsWhatTheAgentsOfAKilledRunLeft) {
  for (bool own_session : {false, true}) {
    SCOPED_TRACE(own_session ? "a tool in its own session" : "a tool in the agent's group");
    use_agent({{"child", true}, {"child_setsid", own_session}, {"stay_at_eof", true}});
    start_app();
    connect_agent();
    const std::vector<pid_t> started = recorded_pids();
    ASSERT_EQ(::kill(app_->pid, SIGKILL), 0);
    EXPECT_EQ(app_->wait_exit(10s), 128 + SIGKILL);
    app_.reset();
    std::this_thread::sleep_for(200ms);  // an agent that would end with the app has had its chance
    for (pid_t p : started) ASSERT_TRUE(alive(p)) << p << " ended with the killed app";
    start_app();
    const std::vector<pid_t> left = still_alive_after(started, 5s);
    EXPECT_TRUE(left.empty()) << left.size() << " of " << started.size() << " processes of the killed run still run";
    ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0);
    app_.reset();
    for (pid_t p : started)
      if (alive(p)) ::kill(p, SIGKILL);
  }
}

// A recorded pid that now names another process (another start time), and one that names none, are
// left alone; the record is emptied.
TEST_F(AgentDescendants, ARecordedPidThatIsNowAnotherProcessIsLeftAlone) {
  // A process leading a group of its own, as an agent would.
  std::string exe = test::fake_agent_path().string(), hold = "--hold-until-killed";
  char* argv[] = {exe.data(), hold.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  test::Proc other;
  ASSERT_EQ(::posix_spawn(&other.pid, argv[0], nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  ASSERT_TRUE(wait_for([&] { return process_facts(other.pid).has_value(); }, 30s));
  const auto facts = process_facts(other.pid);
  ASSERT_TRUE(facts);
  std::string boot = test::read_file("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  Json record = {
      {"bootId", boot},
      {"agents",
       {{{"pid", other.pid}, {"startTime", facts->start_time + 1}}, {{"pid", 0x3ffffff0}, {"startTime", 1}}}}};
  test::write_file(home_.app_home() / "agent_groups.json", record.dump());
  start_app();
  EXPECT_TRUE(alive(other.pid)) << "a process the record did not name was signalled";
  EXPECT_EQ(Json::parse(test::read_file(home_.app_home() / "agent_groups.json"))["agents"], Json::array());
}

// A record naming a group whose leader has exited and whose member lives on, but carries no id of the
// killed run (a forged record, or a number reused by a stranger's group): the member is left alone.
TEST_F(AgentDescendants, AGroupWhoseMembersProveNothingIsLeftAlone) {
  const fs::path member_pid = home_.root() / "member";
  std::string sh = "/bin/sh", c = "-c",
              script = "/bin/sleep 300 </dev/null >/dev/null 2>&1 & echo $! > " + member_pid.string();
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  test::Proc leader;
  ASSERT_EQ(::posix_spawn(&leader.pid, argv[0], nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  const auto facts = process_facts(leader.pid);
  ASSERT_TRUE(facts);
  const pid_t group = leader.pid;
  EXPECT_EQ(leader.wait_exit(10s), 0);
  ASSERT_TRUE(test::wait_for_file_text(member_pid, "\n"));
  const pid_t member = std::stoi(test::read_file(member_pid));
  std::string boot = test::read_file("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  const Json record = {{"bootId", boot},
                       {"runId", "0123456789abcdef0123456789abcdef"},
                       {"agents", {{{"pid", group}, {"startTime", facts->start_time}}}}};
  test::write_file(home_.app_home() / "agent_groups.json", record.dump());
  start_app();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(member)) << "a stranger's group was ended";
  ::kill(member, SIGKILL);
}

// A process of the user's, started before the app, that was handed an agent's output (as an SSH
// master is handed its client's streams) holds a pipe of the killed run without being the run's: the
// next start leaves it alone, and still ends the agent and its daemon that cleared its environment,
// which only its pipe ties to the run.
TEST_F(AgentDescendants, TheNextStartEndsTheKilledRunsPipeHoldersButNotAUsersProcessHandedOne) {
  const fs::path handed = home_.root() / "handed";
  std::string sh = "/bin/sh", c = "-c",
              script = "while [ ! -s " + handed.string() + " ]; do /bin/sleep 0.05; done; exec 3<>\"$(/bin/cat " +
                       handed.string() + ")\"; exec /bin/sleep 300";
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  test::Proc user;
  ASSERT_EQ(::posix_spawn(&user.pid, argv[0], nullptr, nullptr, argv, environ), 0);
  use_agent({{"holders", Json::array({"daemon_clean_env"})}, {"stay_at_eof", true}});
  start_app();
  connect_agent();
  ASSERT_TRUE(wait_for([&] { return chat_agents().size() == 1; }, 20s)) << "no agent serves the chat";
  const std::vector<pid_t> started = pids_of(chat_agents());
  ASSERT_EQ(started.size(), 2u);
  const std::string agent_out = "/proc/" + std::to_string(chat_agents()[0]["agent"].get<pid_t>()) + "/fd/1";
  const std::string pipe = fs::read_symlink(agent_out).string();
  ASSERT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;
  test::write_file(handed, agent_out);
  ASSERT_TRUE(wait_for([&] { return descriptors_of(user.pid)["3"] == pipe; }, 30s))
      << listing(descriptors_of(user.pid));
  ASSERT_EQ(::kill(app_->pid, SIGKILL), 0);
  EXPECT_EQ(app_->wait_exit(10s), 128 + SIGKILL);
  app_.reset();
  start_app();
  const std::vector<pid_t> left = still_alive_after(started, 10s);
  EXPECT_TRUE(left.empty()) << left.size() << " of " << started.size() << " processes of the killed run still run";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(alive(user.pid)) << "the user's process holding the agent's pipe was ended";
  EXPECT_EQ(descriptors_of(user.pid)["3"], pipe);
}

// What the user started outlives the app whichever way it ends, as it outlives a terminal window: jobs
// made immune to the hang-up in a terminal whose shell then exited, and a program an opener launched
// that detached into a session of its own. (An agent's tool in a session of its own ends either way:
// the two tests above.)
TEST_F(AgentDescendants, WhatTheUserStartedOutlivesACleanExitAndAKill) {
  const fs::path pids = home_.root() / "pids";
  fs::create_directories(pids);
  // The test's PATH holds its own programs only.
  home_.add_program("xdg-open", "/usr/bin/setsid /bin/sh -c 'echo $$ > " + (pids / "opened").string() +
                                    "; exec /bin/sleep 300' </dev/null >/dev/null 2>&1 &\n");
  test::write_file(home_.home() / "doc.txt", "x");
  for (const bool kill9 : {false, true}) {
    SCOPED_TRACE(kill9 ? "kill -9 and the next start" : "a clean exit");
    for (const char* f : {"nohup", "setsid", "opened"}) fs::remove(pids / f);
    start_app();
    {
      KeyedClient c(sock_, key());
      const std::string id = c.result("terminal_pty_spawn", Json::object())["sessionId"];
      const std::string jobs = "nohup sh -c 'echo $$ > " + (pids / "nohup").string() +
                               "; exec sleep 300' >/dev/null 2>&1 &\nsetsid sh -c 'echo $$ > " +
                               (pids / "setsid").string() + "; exec sleep 300' </dev/null >/dev/null 2>&1 &\nexit\n";
      (void)c.result("terminal_pty_write", {{"sessionId", id}, {"data", jobs}});
      (void)c.result("path_open", {{"path", (home_.home() / "doc.txt").string()}});
    }
    std::vector<pid_t> users;
    for (const char* f : {"nohup", "setsid", "opened"}) {
      ASSERT_TRUE(test::wait_for_file_text(pids / f, "\n")) << f;
      users.push_back(std::stoi(test::read_file(pids / f)));
    }
    std::this_thread::sleep_for(500ms);  // the shell has exited; its jobs are adopted by the app
    if (kill9) {
      ASSERT_EQ(::kill(app_->pid, SIGKILL), 0);
      EXPECT_EQ(app_->wait_exit(10s), 128 + SIGKILL);
      app_.reset();
      start_app();
    }
    ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0);
    app_.reset();
    std::this_thread::sleep_for(500ms);
    for (size_t k = 0; k < users.size(); ++k) EXPECT_TRUE(alive(users[k])) << "job " << k << " was ended";
    for (pid_t p : users) ::kill(p, SIGKILL);
  }
}

// An agent's tools that keep its output open: in a session of its own, a daemon (forked twice, its
// parent gone) and a daemon that cleared its environment (as `env -i` does). A clean exit ends them
// all, and after a kill -9 the next start does.
TEST_F(AgentDescendants, AnAgentsDaemonsEndWithACleanExitAndAfterAKillWithTheNextStart) {
  for (bool kill9 : {false, true}) {
    SCOPED_TRACE(kill9 ? "kill -9 and the next start" : "a clean exit");
    use_agent({{"holders", Json::array({"setsid", "daemon", "daemon_clean_env"})}, {"stay_at_eof", true}});
    start_app();
    connect_agent();
    const std::vector<pid_t> started = recorded_pids();
    ASSERT_GE(started.size(), 4u);
    if (kill9) {
      ASSERT_EQ(::kill(app_->pid, SIGKILL), 0);
      EXPECT_EQ(app_->wait_exit(10s), 128 + SIGKILL);
      app_.reset();
      std::this_thread::sleep_for(200ms);
      for (pid_t p : started) ASSERT_TRUE(alive(p)) << p << " ended with the killed app";
      start_app();
    } else {
      ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
      EXPECT_EQ(app_->wait_exit(30s), 0);
      app_.reset();
    }
    const std::vector<pid_t> left = still_alive_after(started, 10s);
    EXPECT_TRUE(left.empty()) << left.size() << " of " << started.size() << " processes of the agent still run";
    if (app_) {
      ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
      EXPECT_EQ(app_->wait_exit(30s), 0);
      app_.reset();
    }
    for (pid_t p : started)
      if (alive(p)) ::kill(p, SIGKILL);
  }
}

// Every headless run of the agent CLI, each started by its command, with a child, a child in a session
// of its own and a daemon holding its streams, the CLI itself hanging: a clean exit ends them all, and
// after a kill -9 the next start does, while the user's terminal jobs and the program opened for the
// user live on either way.
TEST_F(AgentDescendants, EveryHeadlessCliRunEndsWithACleanExitAndAfterAKillWithTheNextStart) {
  const Json hold = {{"holders", Json::array({"plain", "setsid", "daemon"})}, {"hang", true}};
  const fs::path project = home_.home() / "project";
  fs::create_directories(project);
  struct Kind {
    const char* name;
    const char* command;
    Json args;  // "$SESSION" stands for a session made for the run
  };
  const std::vector<Kind> kinds = {
      {"title refine", "session_auto_title", {{"id", "$SESSION"}, {"firstMessage", "name this chat"}}},
      {"batch agent", "batch_agents_headless", {{"projectPath", project.string()}, {"prompt", "edit it"}}},
      {"agent setup (memory clear)", "memory_clear", {{"cwd", project.string()}, {"scope", "workspace"}}},
      {"session search", "cli_sessions_search", {{"query", "needle"}}},
      {"mcp list", "inspect_mcp", {{"projectPath", project.string()}}},
      {"inspect", "project_inspect", {{"projectPath", project.string()}}},
      {"mcp doctor", "mcp_doctor", Json::object()},
  };
  const fs::path pids = home_.root() / "pids";
  fs::create_directories(pids);
  home_.add_program("xdg-open", "/usr/bin/setsid /bin/sh -c 'echo $$ > " + (pids / "opened").string() +
                                    "; exec /bin/sleep 300' </dev/null >/dev/null 2>&1 &\n");
  test::write_file(home_.home() / "doc.txt", "x");
  for (const bool kill9 : {false, true}) {
    SCOPED_TRACE(kill9 ? "kill -9 and the next start" : "a clean exit");
    fake_.reset();
    fake_ = std::make_unique<test::FakeAgent>(
        Json{{"version", "morvet 9.9.9"},
             {"cli", {{"-p*", hold}, {"memory*", hold}, {"sessions*", hold}, {"mcp*", hold}, {"inspect*", hold}}}});
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
    for (const char* f : {"nohup", "setsid", "opened"}) fs::remove(pids / f);
    start_app();
    KeyedClient user(sock_, key());
    const std::string term = user.result("terminal_pty_spawn", Json::object())["sessionId"];
    (void)user.result(
        "terminal_pty_write",
        {{"sessionId", term},
         {"data", "nohup sh -c 'echo $$ > " + (pids / "nohup").string() +
                      "; exec sleep 300' >/dev/null 2>&1 &\nsetsid sh -c 'echo $$ > " + (pids / "setsid").string() +
                      "; exec sleep 300' </dev/null >/dev/null 2>&1 &\nexit\n"}});
    (void)user.result("path_open", {{"path", (home_.home() / "doc.txt").string()}});
    std::vector<pid_t> users;
    for (const char* f : {"nohup", "setsid", "opened"}) {
      ASSERT_TRUE(test::wait_for_file_text(pids / f, "\n")) << f;
      users.push_back(std::stoi(test::read_file(pids / f)));
    }
    // One client a kind, so that no run waits behind another's command.
    std::vector<std::unique_ptr<KeyedClient>> clients;
    std::map<std::string, std::vector<pid_t>> runs;
    for (const auto& kind : kinds) {
      const size_t before = holder_lines().size();
      clients.push_back(std::make_unique<KeyedClient>(sock_, key()));
      Json args = kind.args;
      if (args.value("id", "") == "$SESSION") args["id"] = user.result("session_create")["id"];
      (void)clients.back()->call(kind.command, args, 50ms);
      ASSERT_TRUE(wait_for([&] { return holder_lines().size() > before; }, 20s)) << kind.name << ": no CLI run";
      const Json line = holder_lines()[before];
      runs[kind.name].push_back(line["pid"].get<pid_t>());
      for (const auto& [k, pid] : line["holders"].items()) runs[kind.name].push_back(pid.get<pid_t>());
      ASSERT_EQ(runs[kind.name].size(), 4u) << kind.name << ": " << line.dump();
    }
    if (kill9) {
      ASSERT_EQ(::kill(app_->pid, SIGKILL), 0);
      EXPECT_EQ(app_->wait_exit(10s), 128 + SIGKILL);
      app_.reset();
      clients.clear();
      std::this_thread::sleep_for(200ms);
      for (const auto& [name, started] : runs)
        for (pid_t p : started) ASSERT_TRUE(alive(p)) << name << ": " << p << " ended with the killed app";
      start_app();
    }
    ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0);
    app_.reset();
    clients.clear();
    // Every run's processes, those a later run of the same command started included.
    for (const Json& line : holder_lines()) {
      std::vector<pid_t> started{line["pid"].get<pid_t>()};
      for (const auto& [k, pid] : line["holders"].items()) started.push_back(pid.get<pid_t>());
      std::string name = "a later run";
      for (const auto& [n, first] : runs)
        if (first[0] == started[0]) name = n;
      const std::vector<pid_t> left = still_alive_after(started, 10s);
      std::string argv;
      for (const auto& j : record_lines())
        if (j.contains("argv") && j.value("pid", 0) == started[0]) argv = j["argv"].dump();
      EXPECT_TRUE(left.empty()) << name << " " << argv << ": " << left.size() << " of " << started.size()
                                << " still run";
      for (pid_t p : left) ::kill(p, SIGKILL);
    }
    for (size_t k = 0; k < users.size(); ++k) EXPECT_TRUE(alive(users[k])) << "the user's job " << k << " was ended";
    for (pid_t p : users) ::kill(p, SIGKILL);
  }
}

// An agent killed while a tool in a session of its own keeps its output open has ended: its chat is
// disconnected at once, and the next connect starts another agent and is ready.
TEST_F(AgentDescendants, AnAgentKilledWhileItsToolHoldsItsOutputIsDisconnectedAndAReconnectIsAnswered) {
  use_agent({{"holders", Json::array({"setsid"})}, {"stay_at_eof", true}});
  start_app();
  KeyedClient c(sock_, key());
  const std::string sid = c.result("session_create")["id"];
  ASSERT_EQ(c.result("session_connect", {{"sessionId", sid}})["state"], "ready");
  ASSERT_TRUE(wait_for([&] { return chat_agents().size() == 1; }, 20s)) << "no agent serves the chat";
  const pid_t agent = chat_agents()[0]["agent"].get<pid_t>();
  const pid_t tool = chat_agents()[0]["holders"]["setsid"].get<pid_t>();
  const size_t from = c.mark();
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  const auto down = [&](const Json& e) {
    return e["event"] == "session://state" && test::payload_text(e, "sessionId") == sid &&
           test::payload_text(e, "state") == "disconnected";
  };
  EXPECT_GE(c.wait_event(down, from, 30s), 0) << "the killed agent's chat was never disconnected";
  EXPECT_TRUE(alive(tool));
  Json again = c.call("session_connect", {{"sessionId", sid}}, 30s);
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(again["result"]["state"], "ready") << again.dump();
  ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
  EXPECT_EQ(app_->wait_exit(30s), 0);
  app_.reset();
  EXPECT_TRUE(still_alive_after(recorded_pids(), 10s).empty());
}

}  // namespace
}  // namespace morvet
