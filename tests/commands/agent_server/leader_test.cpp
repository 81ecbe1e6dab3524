// The leader: socket path, listing and info readers, support detection, status, start, stop and the
// list fallbacks, with the fake agent CLI as the leader commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "agent_server/leader.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::FakeAgent;

// Checks the leader code from both ends: the readers get raw JSON strings, while status, start,
// stop, info and listing run a fake CLI whose answers are keyed by command line. A test that needs
// another CLI behaviour installs a new fake in the middle and calls the same function again. The
// socket path comes from the environment and lies in the test's home, so each test has its own. A
// started leader is a real child process, which is why the fixture stops leaders at the end.
constexpr const char* kListHelp = "Usage: zivo leader list [--json]\nList running leaders";
// The key ends in * where the socket path would stand, because that path differs with each test's
// home.
constexpr const char* kLeaderSpawnKey = "agent leader --no-exit-on-disconnect --no-auto-update --leader-socket *";

// Searches the raw text of the record line by line, so it depends on the compact form without a
// space after the colon. A record that cannot be opened yields no lines and gives false.
bool record_has_term(const FakeAgent& f) {
  std::ifstream in(f.record_path());
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"signal\":\"TERM\"") != std::string::npos) return true;
  }
  return false;
}

// Points the socket at run/leader.sock in the test's home without creating the run folder, which
// lets a test check that starting a leader makes it.
class LeaderTest : public test::HomeTest {
 protected:
  LeaderTest() : socket_env_("ZIVO_LEADER_SOCKET", (home_.root() / "run" / "leader.sock").string()) {}
  void use_cli(Json cli) {
    fake_.reset();  // first, so that its environment is restored before the new one is set
    // The new CLI knows just the commands passed here; answers given to an earlier fake do not
    // carry over.
    fake_ = test::install_fake_cli(Json{{"version", "zivo 0.2.120"}, {"cli", std::move(cli)}});
  }
  // A CLI with the leader commands whose `leader list --json` answers `listing`.
  void use_leader_cli(Json listing, Json more = Json::object()) {
    Json cli{{"leader list --help", {{"stdout", kListHelp}}}, {"leader list --json", std::move(listing)}};
    // Applied after the two defaults, so an entry in `more` with the same key replaces the default
    // answer.
    for (auto& [k, v] : more.items()) cli[k] = v;
    use_cli(std::move(cli));
  }
  std::filesystem::path socket() const { return home_.root() / "run" / "leader.sock"; }
  // Ends a leader that a test started and left hanging. It runs while fake_ and socket_env_ still
  // exist, so the stop still meets the same CLI and socket path. The result is dropped because
  // most tests have no leader to stop.
  void TearDown() override { (void)kill_leaders(nullptr); }

  test::ScopedEnv socket_env_;
  std::unique_ptr<FakeAgent> fake_;
};

TEST(LeaderSocket, PathFromTheEnvironmentOrTheHome) {
  test::TempHome home;
  {
    // A value of nothing but blanks counts as unset and gives the path under the home.
    test::ScopedEnv e("ZIVO_LEADER_SOCKET", " \t ");
    EXPECT_EQ(resolve_leader_socket_path(), home.home() / ".zivo" / "leader.sock");
  }
  // The surrounding blanks are trimmed, but the `~` stays as written: the path is not expanded.
  test::ScopedEnv e("ZIVO_LEADER_SOCKET", "  ~/x/l.sock ");
  EXPECT_EQ(resolve_leader_socket_path(), std::filesystem::path("~/x/l.sock"));
}

TEST(LeaderReaders, ListingShapes) {
  EXPECT_TRUE(parse_leader_list("  ")->empty());
  EXPECT_TRUE(parse_leader_list("[]")->empty());
  // Valid JSON that is neither an object nor an array is an empty listing, not an error.
  EXPECT_TRUE(parse_leader_list("5")->empty());
  // `leaders` holds an object here, not an array, so it is not unwrapped: the whole outer object
  // becomes one leader, as its raw value shows.
  auto one = parse_leader_list(R"({"leaders":{}})");
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].raw.dump(), R"({"leaders":{}})");

  // The entries may sit under `processes`, the pid may be called leader_pid, and the version may
  // come from a nested info object.
  auto two = parse_leader_list(
      R"({"processes":[{"leader_pid":7,"socket":"/s","classification":"c"},{"pid":9,"info":{"leader_binary_version":"1.2"}}]})");
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].pid, 7u);
  EXPECT_EQ((*two)[0].socketPath, "/s");
  EXPECT_EQ((*two)[1].version, "1.2");
  // A missing classification leaves its key out, whereas a missing pid is written as null, as
  // checked further down.
  EXPECT_EQ(to_json((*two)[1]).contains("classification"), false);
  EXPECT_EQ(to_json((*two)[0])["classification"], "c");

  // The first key present decides, even when its value has the wrong type.
  auto typed = parse_leader_list(R"([{"pid":"42","leader_pid":42},{"pid":-1}])");
  EXPECT_FALSE((*typed)[0].pid.has_value());
  // A negative number is kept but wraps around to the unsigned range: -1 reads as
  // 18446744073709551615.
  EXPECT_EQ((*typed)[1].pid, static_cast<uint64_t>(-1));
  EXPECT_TRUE(to_json((*typed)[0])["pid"].is_null());

  auto bad = parse_leader_list("not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid leader list JSON: "));
  // Text after a complete JSON value makes the whole listing invalid.
  EXPECT_FALSE(parse_leader_list("[] x").has_value());
}

TEST(LeaderReaders, InfoShapes) {
  // The object under `info` is unwrapped and becomes the raw value. The uptime of 120 is taken
  // over as it stands, with no conversion of units, and the socket is trimmed in its field while
  // raw keeps the blanks.
  auto i = parse_leader_info(R"({"info":{"leaderPid":42,"socket":"  /tmp/l.sock ","uptime":120,"b":1,"a":2}})");
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(i->pid, 42u);
  EXPECT_EQ(i->socketPath, "/tmp/l.sock");
  EXPECT_EQ(i->uptimeMs, 120u);
  const Json j = to_json(*i);
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["raw"].dump(), R"({"a":2,"b":1,"leaderPid":42,"socket":"  /tmp/l.sock ","uptime":120})");

  // The presence of `info` decides, even when it is null: the pid 5 beside it is not used, and raw
  // is written as null instead of being left out.
  auto null_info = parse_leader_info(R"({"info":null,"pid":5})");
  EXPECT_FALSE(null_info->pid.has_value());
  EXPECT_TRUE(to_json(*null_info)["raw"].is_null());
  EXPECT_TRUE(to_json(*null_info).contains("raw"));

  // The info reader passes over a value that does not qualify and tries the next key.
  auto passed = parse_leader_info(
      R"({"pid":"42","leader_pid":42,"version":" ","leaderVersion":"0.3","protocolVersion":3,"active_tools":1.5})");
  EXPECT_EQ(passed->pid, 42u);
  EXPECT_EQ(passed->version, "0.3");
  // The number 3 does not qualify as a protocol version, nor the fraction 1.5 as a count of tool
  // calls, and no other key offers a value, so both stay empty.
  EXPECT_FALSE(passed->protocolVersion.has_value());
  EXPECT_FALSE(passed->activeToolCalls.has_value());

  // With both wrappers present `info` wins, although it is empty and `leader` has a pid.
  auto both = parse_leader_info(R"({"leader":{"pid":1},"info":{}})");
  EXPECT_FALSE(both->pid.has_value());
  EXPECT_EQ(parse_leader_info(" \n ").error(), "empty leader info response");
  EXPECT_TRUE(parse_leader_info("{").error().starts_with("invalid leader info JSON: "));
  // Error text is cut to 400 characters, so a CLI that prints a lot cannot fill the answer.
  EXPECT_EQ(leader_info_from_error(std::string(1000, 'x')).error->size(), 400u);
}

// An unknown subcommand counts when it is `leader` itself, but not when it is `info`. The banner
// of an interactive session counts too, unless the same text mentions `leader list`, since then
// the CLI does have the command.
TEST(LeaderReaders, UnsupportedOutput) {
  struct Case {
    const char* err;
    const char* out;
    bool unsupported;
  } cases[] = {
      {"error: unexpected argument '--json'", "", true},
      {"error: too many arguments", "", true},
      {"error: unrecognized subcommand 'leader'", "", true},
      {"error: unrecognized subcommand 'info'", "", false},
      {"", "Zivo starts an interactive session by default; execution-first", true},
      {"", "starts an interactive session by default; execution-first; see leader list", false},
      {"", "pid 7 socket /s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(leader_output_unsupported(c.err, c.out), c.unsupported) << c.err << c.out;
}

TEST_F(LeaderTest, StatusFromTheListingAndTheSocket) {
  // The CLI exits normally and prints nothing, which means no leader and is no error.
  use_leader_cli(Json{{"stdout", ""}});
  LeaderStatus s = build_leader_status();
  EXPECT_EQ(s.state, "stopped");
  EXPECT_FALSE(s.message.has_value());
  EXPECT_TRUE(s.cliSupportsLeader);
  EXPECT_EQ(s.socketPath, socket().string());
  EXPECT_EQ(to_json(s)["serveHint"], "Managed in Settings → Runtime → Agent serve (`morvet serve`; secret masked).");

  // An ordinary file is enough here, as the state follows from something existing at the path
  // while the listing is empty.
  test::write_file(socket(), "");
  s = build_leader_status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "Leader socket exists but no reachable leader process was listed.");
  EXPECT_TRUE(s.socketExists);
  ASSERT_TRUE(s.socketAgeSecs.has_value());

  // A modification time in the future gives no age.
  const auto future = std::chrono::system_clock::now() + std::chrono::minutes(1);
  // utimes takes the access time first and the modification time second; both are set to one
  // minute ahead.
  timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = std::chrono::system_clock::to_time_t(future);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(socket().c_str(), tv), 0);
  // The first entry supplies the pid and the socket path, so 7 and /other.sock replace the
  // configured path. The second entry is seen only in the list of leaders.
  use_leader_cli(Json{{"stdout", R"([{"leader_pid":7,"socket":"/other.sock"},{"pid":9}])"}});
  s = build_leader_status();
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.pid, 7u);
  EXPECT_EQ(s.socketPath, "/other.sock");
  EXPECT_FALSE(s.socketAgeSecs.has_value());
  EXPECT_EQ(to_json(s)["leaders"].size(), 2u);

  // A listing that cannot be read makes the state an error and passes the reader's message on; it
  // does not mean the commands are unsupported.
  use_leader_cli(Json{{"stdout", "not json"}});
  s = build_leader_status();
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(s.message->starts_with("invalid leader list JSON: "));
}

TEST_F(LeaderTest, SupportDetection) {
  // All three probes print the session banner, so no fallback can rescue the detection. The CLI
  // itself still counts as found.
  use_cli(Json{{"leader list --help", {{"stdout", "Zivo starts an interactive session by default. execution-first"}}},
               {"leader list", {{"stdout", "Zivo starts an interactive session by default. execution-first"}}},
               {"agent leader --help", {{"stdout", "Zivo starts an interactive session by default. execution-first"}}}});
  LeaderStatus s = build_leader_status();
  EXPECT_EQ(s.state, "unsupported");
  EXPECT_TRUE(s.cliFound);
  EXPECT_FALSE(s.cliSupportsLeader);
  EXPECT_EQ(detect_leader_support().message, std::string(kLeaderUnsupportedMessage));

  // The fall-backs: `leader list` printing a JSON array, or the leader's own help.
  use_cli(Json{{"leader list --help", {{"exit", 1}}}, {"leader list", {{"stdout", "[]"}}}});
  EXPECT_TRUE(detect_leader_support().supportsLeader);
  // The first two probes fail, so the answer rests on the leader's own help naming
  // --leader-socket.
  use_cli(Json{{"leader list --help", {{"exit", 1}}},
               {"leader list", {{"exit", 1}}},
               {"agent leader --help", {{"stdout", "--leader-socket <PATH>"}}}});
  EXPECT_TRUE(detect_leader_support().supportsLeader);

  // The manual path wins over the installed fake, and nothing exists there. The setting stays for
  // the rest of the test, so this part has to come last.
  ASSERT_TRUE(update_settings([&](AppSettings& st) {
    st.manualCliPath = (home_.root() / "no-cli").string();
    return Status{};
  }));
  s = build_leader_status();
  EXPECT_EQ(s.state, "error");
  EXPECT_FALSE(s.cliFound);
  EXPECT_EQ(s.message, "Morvet CLI not found. Install or set the CLI path under Runtime.");
  EXPECT_EQ(list_leaders().dump(), R"({"error":"Morvet CLI not found","leaders":[],"unsupported":false})");
  // A stop without a CLI and without a leader is no failure.
  auto stopped = kill_leaders(nullptr);
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  // The call succeeds, yet the status it returns still reports the missing CLI as its state.
  EXPECT_EQ(stopped->state, "error");
}

TEST_F(LeaderTest, StartWaitsThenStopSignalsTheTrackedLeader) {
  // The listing stays empty and no socket appears, so the spawned process is the one sign of a
  // leader. It hangs until it is killed and records a TERM instead of ending on it.
  use_leader_cli(Json{{"stdout", ""}}, Json{{kLeaderSpawnKey, {{"hang", true}, {"term", "record"}}},
                                            {"leader kill", {{"exit", 0}}}});
  // Checked first, so that the folder found after the start is known to be made by start_leader.
  ASSERT_FALSE(std::filesystem::exists(socket().parent_path()));
  auto started = start_leader();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->state, "running");
  EXPECT_EQ(started->message, "Leader process spawned; waiting for socket to become ready.");
  ASSERT_TRUE(started->trackedPid.has_value());
  EXPECT_EQ(started->pid, started->trackedPid);
  EXPECT_TRUE(std::filesystem::is_directory(socket().parent_path()));
  const int pid = static_cast<int>(*started->trackedPid);
  // A process whose session id equals its own pid leads a session, so the leader is detached from
  // the one the test runs in.
  EXPECT_EQ(::getsid(pid), pid);

  bool respawned = false;
  auto stopped = kill_leaders([&] { respawned = true; });
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_FALSE(stopped->trackedPid.has_value());
  EXPECT_FALSE(respawned);  // useLeader is off
  EXPECT_TRUE(record_has_term(*fake_));  // TERM first; it ignores that, so only the KILL ended it
  bool gone = false;
  // Signal 0 delivers nothing and just tells whether the pid exists. A killed child that nobody
  // has reaped still exists in this sense, so the loop waits up to 200 times 10 ms, two seconds,
  // for it to disappear.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(LeaderTest, StartSeesTheSocketOfTheNewLeader) {
  // The listed entry has no pid, and start_leader still goes on to spawn. The fake then listens on
  // the path it gets after --leader-socket, which changes the message from waiting to present. The
  // process hangs on until TearDown stops it.
  use_leader_cli(Json{{"stdout", R"([{"classification":"starting"}])"}},
                 Json{{kLeaderSpawnKey, {{"unix_listen", "--leader-socket"}, {"hang", true}}}});
  auto started = start_leader();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->state, "running");
  EXPECT_EQ(started->message, "Leader started; socket present.");
  EXPECT_TRUE(started->socketExists);
  EXPECT_EQ(started->classification, "starting");
}

TEST_F(LeaderTest, StartAnswersARunningLeaderAndRefusesWithoutLeaderCommands) {
  use_leader_cli(Json{{"stdout", R"([{"pid":12}])"}});
  auto r = start_leader();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, "running");
  // A leader that was already running is reported but not tracked, since this program did not
  // spawn it.
  EXPECT_FALSE(r->trackedPid.has_value());

  use_cli(Json{{"leader list --help", {{"stderr", "error: unrecognized subcommand 'leader'"}, {"exit", 2}}}});
  r = start_leader();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "This Morvet CLI version does not expose `agent leader` / `leader` commands.");
}

TEST_F(LeaderTest, InfoRuns) {
  // The two keys differ by `--pid 7`, which is passed when a pid is asked for and left out
  // otherwise.
  use_leader_cli(Json{{"stdout", ""}}, Json{{"leader info --json --pid 7", {{"stdout", R"({"socket_path":"/s"})"}}},
                                            {"leader info --json", {{"exit", 1}}}});
  LeaderInfo i = fetch_leader_info(7);
  // The answer holds nothing but a socket path, so this pid is the one from the request.
  EXPECT_EQ(i.pid, 7u);
  EXPECT_EQ(i.socketPath, "/s");
  i = fetch_leader_info(std::nullopt);
  // The command failed without printing anything, so a fixed message takes the place of its
  // output.
  EXPECT_EQ(i.error, "morvet leader info failed");
  EXPECT_FALSE(i.unsupported);

  use_leader_cli(Json{{"stdout", ""}}, Json{{"leader info --json", {{"stderr", std::string(1000, 'e')}, {"exit", 1}}}});
  EXPECT_EQ(fetch_leader_info(std::nullopt).error->size(), 400u);
  use_leader_cli(Json{{"stdout", ""}},
                 Json{{"leader info --json", {{"stderr", "error: unrecognized subcommand 'info'"}, {"exit", 2}}}});
  i = fetch_leader_info(std::nullopt);
  // The info call treats an unknown `info` subcommand as unsupported, although
  // leader_output_unsupported returns false for the same text.
  EXPECT_TRUE(i.unsupported);
  EXPECT_EQ(i.error, "error: unrecognized subcommand 'info'");
}

TEST_F(LeaderTest, ListFallbacks) {
  // The JSON listing fails, so the plain `leader list` is tried, and its sentence about no leaders
  // running becomes an empty list without an error.
  use_leader_cli(Json{{"exit", 1}}, Json{{"leader list", {{"stdout", "no leaders running"}}}});
  EXPECT_EQ(list_leaders().dump(), R"({"leaders":[]})");

  // Both forms fail. With nothing on stderr the error is taken from stdout of the JSON call, and
  // this wording also marks the command as unsupported.
  use_leader_cli(Json{{"exit", 1}, {"stdout", "no such leader"}}, Json{{"leader list", {{"exit", 1}}}});
  EXPECT_EQ(list_leaders().dump(), R"({"error":"no such leader","leaders":[],"unsupported":true})");

  // Both forms fail in silence, which gives the fixed message and does not count as unsupported.
  use_leader_cli(Json{{"exit", 1}}, Json{{"leader list", {{"exit", 1}}}});
  EXPECT_EQ(list_leaders().dump(), R"({"error":"morvet leader list failed","leaders":[],"unsupported":false})");

  use_leader_cli(Json{{"stdout", "oops"}});
  const Json bad = list_leaders();
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("invalid leader list JSON: "));

  use_leader_cli(Json{{"stdout", R"({"leaders":[{"pid":3,"version":"1"},{"socketPath":"/s"}]})"}});
  // Each entry carries pid, raw, socketPath and version, with null where the listing has no value.
  EXPECT_EQ(list_leaders().dump(),
            R"({"leaders":[{"pid":3,"raw":{"pid":3,"version":"1"},"socketPath":null,"version":"1"},)"
            R"({"pid":null,"raw":{"socketPath":"/s"},"socketPath":"/s","version":null}]})");
}

}  // namespace
}  // namespace morvet
