// The real morvet-gui started with a temporary home and driven through its bridge socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <regex>
#include <thread>

#include "core/json.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"
#include "shell/real_binary.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn, so the bridge client
// sees the environment as the test has set it at that moment.
extern char** environ;

namespace morvet {
namespace {

using namespace std::chrono_literals;

using test::BridgeClient;
using test::launch;
using test::Proc;
using test::RealBinary;
using test::wait_for;

// The checks share one app and one connection, and the request ids tell which request a reply
// belongs to. A dropped request shows up as a gap in the ids, without waiting for a timeout.
TEST_F(RealBinary, AnswersOnTheBridgeAndExitsCleanlyOnSigterm) {
  Proc app = launch(home_, {}, err_);
  // Both files are needed before a request can be made: the socket to connect to and the key to
  // put into the request.
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_); }));
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(key().size(), 64u);

  BridgeClient c(sock_);
  ASSERT_TRUE(c.connected());
  c.send({{"id", 1}, {"invoke", "no_such_command"}, {"key", key()}});
  EXPECT_EQ(c.reply(), (Json{{"id", 1}, {"error", "Command no_such_command not found"}}));

  c.send({{"id", 2}, {"invoke", "tray_set_busy_count"}, {"args", {{"count", 3}}}});  // no key: dropped
  // The wrong key has the right length and differs in the first character only: a key starting
  // with 0 is sent with 1, and one starting with anything else is sent with 0.
  c.send({{"id", 3}, {"invoke", "tray_set_busy_count"}, {"args", Json::object()},
          {"key", std::string(1, key()[0] == '0' ? '1' : '0') + key().substr(1)}});
  // Requests 2 and 3 must stay unanswered, so the next reply read has to carry id 4. An answer to
  // either of them would be read here instead and fail the comparison.
  c.send({{"id", 4}, {"invoke", "tray_set_busy_count"}, {"args", Json::object()}, {"key", key()}});
  EXPECT_EQ(c.reply(), (Json{{"id", 4},
                             {"error", "invalid args `count` for command `tray_set_busy_count`: command "
                                       "tray_set_busy_count missing required key count"}}));
  c.send({{"id", 5}, {"invoke", "tray_set_busy_count"}, {"args", {{"count", 3}}}, {"key", key()}});
  EXPECT_EQ(c.reply(), (Json{{"id", 5}, {"result", nullptr}}));
  // The command and key are those that succeeded as id 5, and the arguments are just as well
  // formed; the added origin is what turns the answer into a refusal.
  c.send({{"id", 6}, {"invoke", "tray_set_busy_count"}, {"args", {{"count", 1}}}, {"key", key()},
          {"origin", "sbdl://localhost"}});
  EXPECT_EQ(c.reply(), (Json{{"id", 6}, {"error", "Command tray_set_busy_count not allowed by ACL"}}));

  // The media server comes up by itself shortly after start.
  Json ep;
  // Until the server is up the reply carries no "result", so the same question is put again. Each
  // round reads exactly the reply to its own request, which keeps the connection in step.
  ASSERT_TRUE(wait_for([&] {
    c.send({{"id", 7}, {"invoke", "media_server_endpoint"}, {"key", key()}});
    ep = c.reply();
    return ep.contains("result");
  }));
  EXPECT_EQ(ep["result"]["baseUrl"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);

  // A second launch with --fire-due-schedules is relayed; the scheduler's event reaches the client.
  test::write_file(home_.app_home() / "automations.json",
                   R"([{"id":"a1","title":"Nightly","prompt":"P","enabled":true,"nextRunAt":"2020-01-01T00:00:00Z","createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"}])");
  // The automation must be on disk before this launch. Its nextRunAt lies in the past, so the
  // first instance finds it due when the relayed request arrives.
  Proc second = launch(home_, {"--fire-due-schedules"}, err_);
  EXPECT_EQ(second.wait_exit(10s), 0) << "the second launch hands over and ends";
  Json ev = c.next_event();
  // The start-up scan's event may come first, and the run's own session states (its connect fails: no agent CLI).
  while (ev["event"] == "editors://updated" || ev["event"].get<std::string>().rfind("session://", 0) == 0)
    ev = c.next_event();
  EXPECT_EQ(ev["event"], "automation://error");
  EXPECT_TRUE(ev["window"].is_null());
  EXPECT_EQ(ev["payload"]["automationId"], "a1");
  EXPECT_TRUE(wait_for([&] {
    return test::read_file(err_).find("secondary-instance oneshot relayed to primary") != std::string::npos;
  }));

  // An exit code of 0 shows that the app handles SIGTERM and ends by itself, since a process
  // killed by the signal would have no normal exit code.
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(10s), 0);
  // Read only after the process has ended, so the last line about the exit code is in the file as
  // well.
  std::string err = test::read_file(err_);
  EXPECT_NE(err.find("diagnostic file logging enabled"), std::string::npos);
  EXPECT_NE(err.find("bridge: dropped a request without the invocation key"), std::string::npos);
  EXPECT_NE(err.find("secondary-instance oneshot relayed to primary"), std::string::npos);
  EXPECT_NE(err.find("exiting with code 0"), std::string::npos);
  // A clean exit also removes the socket file, so a leftover path does not look like a running
  // app.
  EXPECT_FALSE(std::filesystem::exists(sock_));
}

// The main road: a chat is created, connected to the built-in mock agent, sent a prompt, streams its
// reply as events and ends ready, with both rows in its journal.
TEST_F(RealBinary, MockAgentChatEndToEnd) {
  // Has to be set before the launch, because a child process gets its environment when it is
  // started and later changes do not reach it.
  test::ScopedEnv mock("MORVET_GUI_ACP", std::string("mock"));
  Proc app = launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_); }));
  BridgeClient c(sock_);
  ASSERT_TRUE(c.connected());
  int id = 0;
  // Sends one request with a fresh id and takes the next reply. An error reply is reported
  // together with its text and yields null, so the caller's own checks then fail on the missing
  // fields.
  auto call = [&](const std::string& name, Json args) {
    c.send({{"id", ++id}, {"invoke", name}, {"args", std::move(args)}, {"key", key()}});
    Json r = c.reply();
    EXPECT_TRUE(r.contains("result")) << name << ": " << r.dump();
    return r.value("result", Json());
  };
  Json idle = call("session_get_state", Json::object());
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_EQ(idle["backend"], "mock_acp");

  const std::string sid = call("session_create", Json::object())["id"];
  Json connected = call("session_connect", {{"sessionId", sid}});
  EXPECT_EQ(connected["state"], "ready") << connected.dump();
  EXPECT_EQ(connected["sessionId"], sid);
  Json sent = call("session_send", {{"sessionId", sid}, {"text", "hey"}});
  EXPECT_EQ(sent["state"], "streaming") << sent.dump();

  size_t streams = 0;
  bool ready = false;
  // Ends after 500 events or at the first null, so a stalled turn fails the checks below instead
  // of hanging. A ready state counts only once something has streamed, because the ready state of
  // the connect can still be waiting to be read.
  for (int i = 0; i < 500 && !ready; ++i) {
    Json ev = c.next_event();
    if (ev.is_null()) break;
    if (ev["event"] == "session://stream") ++streams;
    if (ev["event"] == "session://state" && ev["payload"]["state"] == "ready" && streams > 0) ready = true;
  }
  EXPECT_GT(streams, 0u);
  EXPECT_TRUE(ready);

  Json rows;
  // The journal is polled rather than read once, since the assistant's row may be filled later
  // than the ready event. Two rows with text in the second one mean that the turn is stored.
  ASSERT_TRUE(wait_for([&] {
    rows = call("session_messages", {{"id", sid}});
    return rows.is_array() && rows.size() == 2 && !rows[1]["content"].get<std::string>().empty();
  }));
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[0]["content"], "hey");
  EXPECT_EQ(rows[1]["role"], "assistant");

  // A failed connect is still a successful command: the bridge answers with "result", and the
  // failure is found in the state and lastError of that result. That is why call() can be used
  // here too.
  Json failed = call("session_connect", {{"mode", "fail_cli_not_found"}});
  EXPECT_EQ(failed["state"], "disconnected");
  EXPECT_EQ(failed["lastError"],
            (Json{{"code", "CLI_NOT_FOUND"}, {"message", "Mock: CLI not found (MORVET_GUI_ACP=mock demo)"}}));

  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(10s), 0);
}

// What a careless or hostile client sends gets no answer, or the plain error, and never a crash; the
// standard error names the fault but never echoes the line.
TEST_F(RealBinary, BadBridgeInputIsRefusedAndTheAppHolds) {
  // One app lives through the whole table while each case opens its own connection. A case that
  // brought the app down is therefore noticed at the latest by the next connect or by the exit
  // code at the end.
  Proc app = launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_); }));
  const std::string k = key();
  const std::string wrong = std::string(1, k[0] == '0' ? '1' : '0') + k.substr(1);
  const std::string secret = "sk-live-0123456789abcdef";
  // Opens and closes 100,000 brackets, which is well-formed JSON of 200,000 bytes. Only the limit
  // of 256 levels gives a reason to refuse it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // NoAnswer is proved by a follow-up request with id 99, whose reply must be the first to arrive.
  // Closed means that the app ends the connection itself.
  enum class Then { NoAnswer, Answer, Closed };
  struct Case {
    std::string name;
    std::string bytes;
    // Sent exactly as it stands, so a case has to bring its own line ends. The two long-line cases
    // leave the final one out, because the limit must take effect before a line is complete.
    Then then;
    Json answer;          // with Then::Answer
    // Text that must turn up in the app's standard error; an empty string skips that check.
    std::string stderr_has;
  };
  // A bare member without braces or commas, to be spliced into the hand-written lines below. The
  // lines are text and not Json objects because several of them must be malformed.
  const std::string keyed = R"("key":")" + k + R"(")";
  // The sizes are chosen around the limits in the messages. 100u << 10 is 102,400 bytes, above
  // 8,192, and 65u << 20 is 68,157,440 bytes, above 67,108,864. In the deep id case the six bytes
  // before the first bracket and 256 brackets add up to the 262 in the message. Raw strings know
  // no escapes, so the newline follows as an ordinary literal.
  std::vector<Case> cases = {
      {"missing key", R"({"id":1,"invoke":"no_such_command"})" "\n", Then::NoAnswer, nullptr,
       "bridge: dropped a request without the invocation key"},
      {"wrong key", R"({"id":1,"invoke":"no_such_command","key":")" + wrong + "\"}\n", Then::NoAnswer, nullptr,
       "bridge: dropped a request without the invocation key"},
      {"malformed JSON holding a secret", R"({"id":1,)" + keyed + R"(,"args":{"apiKey":")" + secret + "\n",
       Then::NoAnswer, nullptr, "bridge: dropped a line that is not JSON: parse error at line 1, column"},
      {"not UTF-8", "{\"id\":1," + keyed + ",\"invoke\":\"\xff\xfe\"}\n", Then::NoAnswer, nullptr,
       "invalid string: ill-formed UTF-8 byte"},
      {"not an object", "[1,2,3]\n", Then::NoAnswer, nullptr, "bridge: dropped a request that is not a JSON object"},
      // A line this long needs a connection that has presented the key.
      {"deep args", "{" + keyed + "}\n" + R"({"id":1,)" + keyed + R"(,"invoke":"no_such_command","args":)" + deep + "}\n", Then::NoAnswer,
       nullptr, "bridge: dropped a line that is not JSON: nesting deeper than 256 levels at byte"},
      {"deep id", "{" + keyed + "}\n" + R"({"id":)" + deep + "," + keyed + R"(,"invoke":"no_such_command"})" "\n", Then::NoAnswer, nullptr,
       "nesting deeper than 256 levels at byte 262"},
      {"unknown command", R"({"id":1,)" + keyed + R"(,"invoke":"no_such_command"})" "\n", Then::Answer,
       Json{{"id", 1}, {"error", "Command no_such_command not found"}}, ""},
      {"command name not text", R"({"id":1,)" + keyed + R"(,"invoke":5})" "\n", Then::Answer,
       Json{{"id", 1}, {"error", "request without a command name"}}, ""},
      {"key alone subscribes", R"({"id":1,)" + keyed + "}\n", Then::Answer, Json{{"id", 1}, {"result", nullptr}}, ""},
      {"long line before the key", std::string(100u << 10, 'x'), Then::Closed, nullptr,
       "closed a connection whose line passed 8192 bytes before the key"},
      {"long line after the key", R"({"id":1,)" + keyed + "}\n" + std::string(65u << 20, 'x'), Then::Closed, nullptr,
       "closed a connection whose line passed 67108864 bytes"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, because the line limit depends on whether this connection
    // has already presented the key, and no reply from an earlier case may be left to read.
    BridgeClient conn(sock_);
    ASSERT_TRUE(conn.connected()) << c.name << ": the app is gone";
    (void)conn.send_raw(c.bytes);
    switch (c.then) {
      case Then::Answer: EXPECT_EQ(conn.reply(), c.answer) << c.name; break;
      case Then::NoAnswer:
        // The first answer on the connection is the one to the request that follows.
        conn.send({{"id", 99}, {"invoke", "no_such_command"}, {"key", k}});
        EXPECT_EQ(conn.reply(), (Json{{"id", 99}, {"error", "Command no_such_command not found"}})) << c.name;
        break;
      case Then::Closed:
        // A case that starts with a brace first sends a complete line with the key, which is
        // answered before the long line closes the connection. That reply has to be taken first;
        // the case made up of x alone has none.
        if (c.bytes.starts_with("{")) {
          EXPECT_EQ(conn.reply(), (Json{{"id", 1}, {"result", nullptr}})) << c.name;
        }
        EXPECT_TRUE(conn.closed()) << c.name;
        break;
    }
    if (!c.stderr_has.empty()) {
      // Polled because another process writes this file in its own time. The 30 s leave room for
      // the cases that send many megabytes.
      EXPECT_TRUE(wait_for([&] { return test::read_file(err_).find(c.stderr_has) != std::string::npos; }, 30s))
          << c.name << ": " << c.stderr_has;
    }
  }
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(10s), 0);
  // Taken after the exit, so the search for the secret and the key covers everything the app
  // wrote, shutdown included.
  const std::string err = test::read_file(err_);
  EXPECT_EQ(err.find(secret), std::string::npos) << "a dropped line is echoed to standard error";
  EXPECT_EQ(err.find(k), std::string::npos) << "the key reaches standard error";
}

// One plain HTTP/1.0 GET to the loopback port: the status code, or 0 when nothing came.
int http_status(const std::string& base_url, const std::string& target) {
  const uint16_t port = static_cast<uint16_t>(std::stoi(base_url.substr(base_url.rfind(':') + 1)));
  const std::string got =
      test::loopback_exchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 10s);
  // In "HTTP/1.0 403 Forbidden" the status code takes up the three characters from offset 9. A
  // reply too short to hold it, or one that is no HTTP, gives 0, which equals no expected status.
  return got.starts_with("HTTP/1.") && got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
}

// The media token opens the app's pictures, never its key, its secrets or its logins; a path with a
// NUL byte registers no project.
TEST_F(RealBinary, TheMediaTokenOpensNoPrivateFile) {
  Proc app = launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_); }));
  BridgeClient c(sock_);
  ASSERT_TRUE(c.connected());
  Json ep;
  // Asks until the result is an object, because the fields read next need one; a null result
  // counts as not ready yet.
  ASSERT_TRUE(wait_for([&] {
    c.send({{"id", 1}, {"invoke", "media_server_endpoint"}, {"key", key()}});
    ep = c.reply();
    return ep.contains("result") && ep["result"].is_object();
  }));
  const std::string base = ep["result"]["baseUrl"];
  const std::string token = ep["result"]["token"];
  const auto app_home = home_.app_home();
  test::write_file(app_home / "attachments" / "paste" / "a.png", "png");
  test::write_file(app_home / "secrets.json", "{}");
  test::write_file(app_home / "agent-home" / "config.toml", "k = 1");
  test::write_file(home_.home() / ".zivo" / "auth.json", "{}");
  // The refused files all exist, so a 403 is not merely the answer to a missing file. The picture
  // is the counter-check: its 200 shows that the token and the way the URL is built are right.
  const std::pair<std::filesystem::path, int> cases[] = {
      {key_path_, 403},
      {app_home / "secrets.json", 403},
      {app_home / "agent-home" / "config.toml", 403},
      {home_.home() / ".zivo" / "auth.json", 403},
      {app_home / "attachments" / "paste" / "a.png", 200},
  };
  for (const auto& [path, status] : cases) {
    // Token and path are encoded as query values, since a path may hold characters that would
    // otherwise be read as part of the query.
    EXPECT_EQ(http_status(base, "/v1/media?t=" + test::query_value(token) + "&p=" + test::query_value(path.string())), status)
        << path;
  }

  // The directory really exists, so a path cut off at the NUL byte would name a valid project. The
  // list read afterwards shows that no such project was registered.
  const std::filesystem::path dir = home_.root() / "d";
  std::filesystem::create_directories(dir);
  // The NUL is added as a one-character string because a plain literal would end at it, and "junk"
  // would never be sent.
  c.send({{"id", 2}, {"invoke", "project_add"},
          {"args", {{"path", dir.string() + std::string(1, '\0') + "junk"}, {"trust", false}}}, {"key", key()}});
  EXPECT_EQ(c.reply(), (Json{{"id", 2},
                             {"error", "invalid args `path` for command `project_add`: a path must not contain a NUL byte"}}));
  c.send({{"id", 3}, {"invoke", "projects_list"}, {"key", key()}});
  const Json listed = c.reply();
  ASSERT_TRUE(listed["result"].is_array()) << listed.dump();
  for (const auto& p : listed["result"]) EXPECT_FALSE(p.dump().find(dir.string()) != std::string::npos) << p.dump();
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(10s), 0);
}

// A terminal program that ignores the hang-up outlives the application, as it outlives a closed terminal
// window and a killed application: the exit hangs the terminal up and sends it nothing more.
TEST_F(RealBinary, ATerminalProgramThatIgnoresTheHangupOutlivesTheApp) {
  Proc app = launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_); }));
  BridgeClient c(sock_);
  ASSERT_TRUE(c.connected());
  c.send({{"id", 1}, {"invoke", "terminal_pty_spawn"}, {"args", Json::object()}, {"key", key()}});
  const Json spawned = c.reply();
  ASSERT_TRUE(spawned.contains("result")) << spawned.dump();
  const std::string id = spawned["result"]["sessionId"];
  // An empty trap makes the shell ignore HUP and TERM, and ignored signals stay ignored across
  // exec, so sleep inherits this. exec also keeps the process id, so the number printed by $$ is
  // that of the sleep. The newline at the end makes the terminal's shell run the line.
  c.send({{"id", 2}, {"invoke", "terminal_pty_write"},
          {"args", {{"sessionId", id}, {"data", "sh -c 'trap \"\" HUP TERM; echo SLEEPER=$$=; exec sleep 100'\n"}}},
          {"key", key()}});
  std::string out;
  std::smatch m;
  // Requires digits between the equals signs. The terminal may echo the typed command, but that
  // shows SLEEPER=$$= and does not match.
  const std::regex re("SLEEPER=([0-9]+)=");
  // Output arrives in pieces that can split the marker, so they are joined before each search. The
  // match points into `out`, which must stay unchanged until the number has been read.
  while (!std::regex_search(out, m, re)) {
    Json e = c.next_event();
    ASSERT_FALSE(e.is_null()) << out;
    if (e["event"] == "terminal://data" && e["payload"]["sessionId"] == id) out += e["payload"]["data"].get<std::string>();
  }
  const pid_t sleeper = std::stoi(m[1]);
  ASSERT_TRUE(test::process_running(sleeper));
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(10s), 0);
  // Gives a late signal time to take effect before the program is checked. Afterwards it is ended
  // with SIGKILL, which cannot be ignored; otherwise it would stay until its 100 s are over.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(test::process_running(sleeper));
  ::kill(sleeper, SIGKILL);
}

struct ToolRun {
  // Takes the value of wait_exit, where -1 stands for a process that has not ended in time.
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the morvet-bridge client to its end.
ToolRun run_bridge_tool(const test::TempHome& home, std::vector<std::string> args) {
  // The program path becomes argv[0]. It must be inserted before the pointers below are taken,
  // because growing the vector can move the strings.
  args.insert(args.begin(), MORVET_BRIDGE_EXE);
  const auto out = home.root() / "tool.out";
  const auto err = home.root() / "tool.err";
  // posix_spawn wants a null-terminated array of writable char pointers. They borrow the text held
  // in `args`, which has to stay alive and unchanged until the spawn has returned.
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output goes to files and not to pipes, so a client that prints a lot cannot block on a reader.
  // The names are fixed and the files truncated, so each run replaces the output of the one
  // before, and runs have to follow one another.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Proc p;
  // posix_spawn returns the error number itself, with 0 for success, and takes av[0] as a path
  // without searching PATH. `home` only decides where the output files go and is not passed to the
  // child.
  EXPECT_EQ(posix_spawn(&p.pid, av[0], &fa, nullptr, av.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ToolRun r;
  // The exit is waited for before the files are read, so both are complete.
  r.code = p.wait_exit(30s);
  r.out = test::read_file(out);
  r.err = test::read_file(err);
  return r;
}

// The command-line client holds a chat with the mock agent, as the README shows.
TEST_F(RealBinary, BridgeToolChatsWithTheMockAgent) {
  // Run before the launch on purpose: without an app the client has to give up with code 2 and say
  // why.
  ToolRun none = run_bridge_tool(home_, {"call", "session_get_state"});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("no workbench is running"), std::string::npos) << none.err;

  test::ScopedEnv mock("MORVET_GUI_ACP", std::string("mock"));
  Proc app = launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_); }));

  const auto events_out = home_.root() / "events.jsonl";
  // Declared outside the block because it is needed again at the end, while the argument vectors
  // are no longer needed once the process is spawned.
  Proc events;
  {
    std::vector<std::string> args = {MORVET_BRIDGE_EXE, "events", "session://"};
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard output is redirected, so the file holds nothing but event lines and each one
    // can be parsed as JSON. Errors stay on the test's own standard error.
    posix_spawn_file_actions_addopen(&fa, 1, events_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&events.pid, av[0], &fa, nullptr, av.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  ToolRun created = run_bridge_tool(home_, {"call", "session_create"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string sid = Json::parse(created.out)["id"];
  ToolRun connected = run_bridge_tool(home_, {"call", "session_connect", Json{{"sessionId", sid}}.dump()});
  ASSERT_EQ(connected.code, 0) << connected.err;
  EXPECT_EQ(Json::parse(connected.out)["state"], "ready");
  // The events client has presented its key by now: it connected before the two calls above.
  ToolRun sent = run_bridge_tool(home_, {"call", "session_send", Json{{"sessionId", sid}, {"text", "hey"}}.dump()});
  ASSERT_EQ(sent.code, 0) << sent.err;

  std::string streamed;
  bool ready_after_stream = false;
  EXPECT_TRUE(wait_for([&] {
    // Each poll reads the whole file again from the start, so what the previous poll gathered has
    // to be cleared first or the text would be counted twice.
    streamed.clear();
    ready_after_stream = false;
    std::string text = test::read_file(events_out);
    size_t pos = 0;
    // Takes complete lines only. With "a\nb" in the file, "a" is handled, pos becomes 2, no
    // further newline is found, and the half-written "b" waits for the next poll instead of
    // breaking the parser.
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      Json ev = Json::parse(text.substr(pos, nl - pos));
      if (ev["event"] == "session://stream") streamed += ev["payload"].dump();
      // The connect has already produced a ready state in this file, so a ready state counts only
      // after streamed text.
      if (ev["event"] == "session://state" && ev["payload"]["state"] == "ready" && !streamed.empty()) {
        ready_after_stream = true;
      }
    }
    return ready_after_stream;
  })) << test::read_file(events_out);

  Json rows;
  ASSERT_TRUE(wait_for([&] {
    // Every poll is a complete run of the client. A non-zero code counts as not ready yet, and
    // returning early keeps empty output away from the parser.
    ToolRun m = run_bridge_tool(home_, {"call", "session_messages", Json{{"id", sid}}.dump()});
    if (m.code != 0) return false;
    rows = Json::parse(m.out);
    return rows.is_array() && rows.size() == 2 && !rows[1]["content"].get<std::string>().empty();
  }));
  EXPECT_EQ(rows[0]["content"], "hey");
  EXPECT_EQ(rows[1]["role"], "assistant");

  // `err` is the beginning of the expected message, not all of it, so the parser's own wording may
  // follow. Code 1 stands for an error answered by the app, code 2 for a call the client itself
  // turns down.
  struct Refusal {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  std::vector<Refusal> refusals = {
      {{"call", "no_such_command"}, 1, "Command no_such_command not found\n"},
      {{"call", "session_connect", "{not json"}, 2, "morvet-bridge: the arguments are not JSON: "},
      {{"frobnicate"}, 2, "morvet-bridge: unknown subcommand `frobnicate`\n"},
      {{}, 2, "usage: morvet-bridge call <command> [<json args>]\n"},
  };
  for (const auto& r : refusals) {
    ToolRun ran = run_bridge_tool(home_, r.args);
    EXPECT_EQ(ran.code, r.code) << r.err;
    EXPECT_EQ(ran.err.rfind(r.err, 0), 0u) << ran.err;
    // A refused call leaves standard output empty, so a script reading it never takes an error for
    // a result.
    EXPECT_TRUE(ran.out.empty()) << ran.out;
  }

  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(10s), 0);
  // The events client gets no signal; losing its connection has to be enough to end it, with code
  // 1.
  EXPECT_EQ(events.wait_exit(10s), 1) << "the events client ends when the workbench does";
}

// A file dialog opened by a command is answered by the client tool, from its option or from its input.
TEST_F(RealBinary, BridgeToolAnswersTheDialogsOfACall) {
  Proc app = launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_); }));
  // The transcript carries no title of its own; the title "talk" expected below matches the file
  // name without its extension.
  const auto talk = home_.root() / "talk.json";
  test::write_file(talk, R"([{"role":"user","content":"from file"}])");
  ToolRun answered = run_bridge_tool(home_, {"call", "session_import_transcript_file", "{}", "--answer-dialogs",
                                             talk.string()});
  ASSERT_EQ(answered.code, 0) << answered.err;
  EXPECT_EQ(Json::parse(answered.out)["title"], "talk");
  // Here the JSON arguments are left out altogether, while the call above passes an empty object;
  // the client must take the option in both positions.
  ToolRun missing = run_bridge_tool(home_, {"call", "session_import_transcript_file", "--answer-dialogs",
                                            (home_.root() / "gone.json").string()});
  EXPECT_EQ(missing.code, 0) << missing.err;
  EXPECT_EQ(Json::parse(missing.out), Json(nullptr)) << "a refused path cancels the dialog";
  EXPECT_NE(missing.err.find("no such file: "), std::string::npos) << missing.err;

  // `dialogs` prints the dialog and reads the answer from its input.
  const auto input = home_.root() / "answers.txt";
  const auto shown = home_.root() / "dialogs.jsonl";
  const auto waiting = home_.root() / "dialogs.err";
  // Written before the spawn, which opens it read-only as standard input. It holds a single
  // answer, after which the client reads the end of its input.
  test::write_file(input, talk.string() + "\n");
  Proc dialogs;
  {
    std::vector<std::string> args = {MORVET_BRIDGE_EXE, "dialogs"};
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, shown.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, waiting.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&dialogs.pid, av[0], &fa, nullptr, av.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // It says so once its key is accepted.
  ASSERT_TRUE(wait_for([&] { return test::read_file(waiting).find("waiting for dialogs") != std::string::npos; }));
  // Started only after the notice above, so that a client is there to answer when the dialog
  // opens. This call has no answer option and depends on the other process.
  ToolRun from_input = run_bridge_tool(home_, {"call", "session_import_transcript_file"});
  ASSERT_EQ(from_input.code, 0) << from_input.err;
  EXPECT_EQ(Json::parse(from_input.out)["title"], "talk");
  // Parses the whole file as one value, which works only if exactly one dialog was printed; a
  // second record would make the parser throw.
  Json record = Json::parse(test::read_file(shown));
  EXPECT_EQ(record["kind"], "open_file");
  EXPECT_EQ(record["title"], "Import conversation / 导入对话");

  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(10s), 0);
  // The exit code is left open here. The client only has to be gone within the 10 s.
  EXPECT_NE(dialogs.wait_exit(10s), -1);
}

// Processes whose command line names `needle`.
std::vector<int> processes_naming(const std::string& needle) {
  std::vector<int> out;
  std::error_code ec;
  // If the directory cannot be opened, `ec` takes the error and the loop runs zero times, giving
  // an empty list.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Process directories have numeric names; entries such as "self" or "meminfo" are skipped. The
    // cast is needed because isdigit is undefined for negative char values.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // The kernel separates the arguments in this file with NUL bytes, so `needle` is found only
    // when it lies within a single argument.
    const std::string cmd = read_file(e.path() / "cmdline");
    if (cmd.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// The running workbench shows side-browser pages in headless Chromium and ends it when it exits.
TEST_F(RealBinary, SideBrowserRunsInChromiumAndEndsWithTheApp) {
  // Set before the launch, so the app looks for programs in these system directories whatever PATH
  // the test itself was started with.
  test::ScopedEnv path("PATH", std::string("/usr/local/bin:/usr/bin:/bin"));
  Proc app = launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_); }));
  // A data URL brings the page along, so no network is needed, and its title is what the script
  // below reads back.
  const Json open{{"label", "resource-browser-1"}, {"url", "data:text/html,<title>Bin Page</title>"},
                  {"windowLabel", "main"}, {"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}};
  ToolRun created;
  // The main window may not exist yet shortly after the start. Only that error is tried again;
  // success or a different error ends the wait and is judged below.
  ASSERT_TRUE(wait_for([&] {
    created = run_bridge_tool(home_, {"call", "side_browser_create", open.dump()});
    return created.err.find("window not found") == std::string::npos;
  }));
  // A machine without a usable Chromium skips the test. Any other failure goes on to the assertion
  // that follows and counts.
  if (created.code != 0 && (created.err.find("chromium did not start") != std::string::npos ||
                            created.err.find("side browser needs chromium") != std::string::npos)) {
    GTEST_SKIP() << created.err;
  }
  ASSERT_EQ(created.code, 0) << created.err;
  ToolRun title;
  // The value of the script comes back as JSON text inside a string, hence the inner quotes in the
  // expected title. The exit code is tested first so that the output of a failed run is not
  // parsed, and the repeats allow for a page that is still loading.
  ASSERT_TRUE(wait_for([&] {
    title = run_bridge_tool(home_, {"call", "side_browser_eval",
                                    Json{{"label", "resource-browser-1"}, {"script", "document.title"}}.dump()});
    return title.code == 0 && Json::parse(title.out) == Json("\"Bin Page\"");
  }, 20s)) << title.out << title.err;
  // The browser is recognised by this path in its command line. The path lies in the temporary
  // home, so other browsers on the machine are not counted.
  const std::string cache = (home_.app_home() / "cache").string();
  // Shows that the search does find the browser while it runs; without this, the empty list after
  // the exit would prove nothing.
  EXPECT_FALSE(processes_naming(cache).empty()) << "no browser runs for the page";
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(20s), 0);
  EXPECT_EQ(processes_naming(cache), std::vector<int>{}) << "a browser process outlived the workbench";
}

// No signal is sent here: the command itself ends the process. Its reply must still arrive before
// the connection goes away, so the app may not exit while handling the request.
TEST_F(RealBinary, ForceQuitAnswersThenExits) {
  Proc app = launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_); }));
  BridgeClient c(sock_);
  c.send({{"id", 1}, {"invoke", "app_cancel_pending_quit"}, {"key", key()}});
  EXPECT_EQ(c.reply(), (Json{{"id", 1}, {"result", nullptr}}));
  c.send({{"id", 2}, {"invoke", "app_force_quit"}, {"key", key()}});
  EXPECT_EQ(c.reply(), (Json{{"id", 2}, {"result", nullptr}}));
  EXPECT_EQ(app.wait_exit(10s), 0);
}

// Both options are given at once, and daemon mode has to win over starting in the tray.
TEST_F(RealBinary, DaemonModeRunsTheDaemonLoopOnly) {
  Proc d = launch(home_, {"--start-in-tray", "--daemon"}, err_);
  ASSERT_TRUE(wait_for([&] { return test::read_file(err_).find("morvet-guid start") != std::string::npos; }));
  // Absence cannot be waited for, so the test allows 200 ms in which a bridge could have appeared
  // before it looks for the socket.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(sock_)) << "no bridge, no window in daemon mode";
  EXPECT_EQ(d.wait_exit(100ms), -1) << "the loop keeps running";
  ::kill(d.pid, SIGTERM);
  // Any exit code will do after the SIGTERM; the loop has up to 30 s to finish.
  EXPECT_NE(d.wait_exit(30s), -1);
}

// One-shot mode: nothing due, the process ends with 0 after its 3 s wait; a due automation is fired
// with the mock agent, its turn is waited for, and the process ends with 0 too.
TEST_F(RealBinary, FireDueSchedulesOneshotExitsWithZero) {
  auto started = std::chrono::steady_clock::now();
  Proc idle = launch(home_, {"--fire-due-schedules"}, err_);
  EXPECT_EQ(idle.wait_exit(20s), 0);
  // The bound is 100 ms below the 3 s wait, leaving some room for timing. A process that ended at
  // once, without waiting, would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
  EXPECT_NE(test::read_file(err_).find("oneshot fire outcome"), std::string::npos);

  test::ScopedEnv mock("MORVET_GUI_ACP", std::string("mock"));
  // The record leaves out `enabled` and is still expected to run, so a missing field has to count
  // as enabled.
  test::write_file(home_.app_home() / "automations.json",
                   R"([{"id":"o1","title":"Nightly","prompt":"P","nextRunAt":"2020-01-01T00:00:00Z",)"
                   R"("createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"}])");
  Proc fired = launch(home_, {"--fire-due-schedules"}, err_);
  EXPECT_EQ(fired.wait_exit(30s), 0);
  // The old due time must be gone, or the next run would fire the same automation again. The
  // search for lastRunAt includes the space after the colon, so it depends on how the store lays
  // out its JSON.
  const std::string stored = test::read_file(home_.app_home() / "automations.json");
  EXPECT_EQ(stored.find("2020-01-01"), std::string::npos) << "the run was written back: " << stored;
  EXPECT_NE(stored.find("\"lastRunAt\": \"20"), std::string::npos) << stored;
}

// ---- turns of an out-of-process agent through the built binary ----

Json fake_chunk(const std::string& text) {
  // A JSON-RPC notification: it has no id and expects no answer. Its session id must equal the one
  // that the scenario below returns for session/new.
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params", {{"sessionId", "agent-1"},
                      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

// The handshake, the prompt (its id saved as "p"), then `steps`.
Json fake_turn_scenario(std::vector<Json> steps) {
  // Builds a step in which the fake agent waits for `method` and answers it with `r`.
  auto reply = [](const char* method, Json r) { return Json{{"expect", method}, {"reply", std::move(r)}}; };
  Json all = Json::array({reply("initialize", Json::object()), reply("authenticate", Json::object()),
                          reply("session/new", Json{{"sessionId", "agent-1"}}), reply("session/set_mode", Json::object()),
                          Json{{"expect", "session/prompt"}, {"save", "p"}}});
  // The steps go between the prompt and its answer, so everything they send belongs to an open
  // turn.
  for (auto& s : steps) all.push_back(std::move(s));
  // "$p" refers to the id saved from the prompt, which makes this message the response to that
  // request and ends the turn.
  all.push_back(Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$p"}, {"result", {{"stopReason", "end_turn"}}}}}});
  return Json{{"version", "morvet 9.9.9"}, {"steps", all}};
}

struct BinaryTurn {
  std::string streamed;   // the text of every session://stream event of the turn, in order
  std::string journaled;  // the journal's assistant row
  // True only if a ready state came after streamed text and no further stream event followed while
  // the app was being questioned.
  bool ready_after_last_stream = false;
};

// One chat turn against the fake agent through the running binary's bridge.
class FakeAgentBinary : public RealBinary {
 protected:
  // Uses EXPECT throughout because the fatal ASSERT macros need a function returning void.
  // `patience` limits the whole turn and, capped at 120 s, each single read: 10 s stays 10 s,
  // while 600 s gives 120 s per read.
  BinaryTurn run_turn(const Json& scenario, std::chrono::milliseconds patience = 10s) {
    BinaryTurn out;
    test::FakeAgent fake(scenario);
    // Stored before the launch, so the app finds the fake agent as its CLI when it connects.
    EXPECT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
    // Keeps a mock setting in the surrounding environment from taking the place of the fake agent.
    test::ScopedEnv no_mock("MORVET_GUI_ACP", std::nullopt);
    Proc app = launch(home_, {"--start-in-tray"}, err_);
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_); }));
    BridgeClient c(sock_);
    EXPECT_TRUE(c.connected());
    // A loaded machine can take long to read back and send a journal of many megabytes.
    c.set_patience(std::chrono::duration_cast<std::chrono::seconds>(std::min<std::chrono::milliseconds>(patience, 120s)));
    int id = 0;
    auto call = [&](const std::string& name, Json args) {
      c.send({{"id", ++id}, {"invoke", name}, {"args", std::move(args)}, {"key", key()}});
      Json r = c.reply();
      EXPECT_TRUE(r.contains("result")) << name << ": " << r.dump();
      return r.value("result", Json());
    };
    const std::string sid = call("session_create", Json::object())["id"];
    Json connected = call("session_connect", {{"sessionId", sid}});
    EXPECT_EQ(connected["state"], "ready") << connected.dump();
    Json sent = call("session_send", {{"sessionId", sid}, {"text", "go"}});
    EXPECT_EQ(sent["state"], "streaming") << sent.dump();
    // The clock starts once the prompt has been accepted, so starting the app and connecting do
    // not use up the turn's time.
    const auto until = std::chrono::steady_clock::now() + patience;
    bool stream_after_ready = false, ready = false;
    while (!ready && std::chrono::steady_clock::now() < until) {
      Json ev = c.next_event();
      if (ev.is_null()) break;
      if (ev["event"] == "session://stream" && ev["payload"]["sessionId"] == sid)
        out.streamed += ev["payload"]["text"].get<std::string>();
      // The first ready once the turn streamed (the connect's own ready states come before any text).
      ready = ev["event"] == "session://state" && ev["payload"]["state"] == "ready" && !out.streamed.empty();
    }
    // Anything the workbench still had to say about the turn would follow at once.
    for (int i = 0; i < 20; ++i) {
      // The state request serves as a marker: whatever was queued before its reply is read first,
      // and a stream event among it is a late one. Twenty rounds with 10 ms pauses watch the
      // connection for at least 200 ms.
      c.send({{"id", ++id}, {"invoke", "session_get_state"}, {"key", key()}});
      for (Json r = c.next(); !r.is_null(); r = c.next()) {
        if (r.contains("id")) break;
        if (r["event"] == "session://stream") stream_after_ready = true;
      }
      std::this_thread::sleep_for(10ms);
    }
    out.ready_after_last_stream = ready && !stream_after_ready;
    Json rows = call("session_messages", {{"id", sid}});
    // Joins the assistant's rows in journal order and leaves out rows marked as errors, so a turn
    // stored in several rows still compares as one text.
    for (const auto& r : rows)
      if (r["role"] == "assistant" && !r.value("isError", false)) out.journaled += r["content"].get<std::string>();
    EXPECT_EQ(::kill(app.pid, SIGTERM), 0);
    EXPECT_EQ(app.wait_exit(20s), 0);
    return out;
  }
};

// The turn that lost its last chunk: three chunks 60 ms apart, then the reply.
TEST_F(FakeAgentBinary, ChunksRightBeforeTheReplyAreAllStreamedAndJournaled) {
  const std::string text = "Hello from the fake agent.";
  // No pause follows the third chunk, so it and the reply can reach the app in a single read. The
  // app has to pass on and store that chunk before it reports ready.
  BinaryTurn t = run_turn(fake_turn_scenario({Json{{"send", fake_chunk("Hello ")}}, Json{{"sleep_ms", 60}},
                                              Json{{"send", fake_chunk("from ")}}, Json{{"sleep_ms", 60}},
                                              Json{{"send", fake_chunk("the fake agent.")}}}));
  EXPECT_EQ(t.streamed, text);
  EXPECT_EQ(t.journaled, text);
  EXPECT_TRUE(t.ready_after_last_stream);
}

// A flood of 200,000 chunk lines of 120 characters written as fast as the pipe takes them, then the reply.
TEST_F(FakeAgentBinary, AFloodOfChunksLosesNothing) {
  constexpr size_t kLines = 200000;
  std::string piece;
  // Runs through the alphabet and ends at index 119, where 119 % 26 is 15, a "p". The next piece
  // starts again with "a", so text lost or swapped inside a piece or at a seam changes the result.
  for (size_t i = 0; i < 120; ++i) piece.push_back(static_cast<char>('a' + i % 26));
  // One repeat step makes the agent send the chunk kLines times, 24,000,000 characters in all, so
  // the scenario itself stays small.
  BinaryTurn t = run_turn(fake_turn_scenario({Json{{"repeat", fake_chunk(piece)}, {"count", kLines}}}), 600s);
  EXPECT_EQ(t.streamed.size(), kLines * 120);
  EXPECT_EQ(t.journaled.size(), kLines * 120);
  std::string all;
  all.reserve(kLines * 120);
  for (size_t i = 0; i < kLines; ++i) all += piece;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, many
  // megabytes each. The size checks above already show how much is missing.
  EXPECT_TRUE(t.streamed == all) << "the streamed text differs from what the agent sent";
  EXPECT_TRUE(t.journaled == all) << "the journal differs from what the agent sent";
  EXPECT_TRUE(t.ready_after_last_stream);
}

}  // namespace
}  // namespace morvet
