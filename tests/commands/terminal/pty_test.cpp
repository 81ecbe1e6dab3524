// Terminal sessions through the real pseudo-terminal, reader and waiter threads, and the decoder table.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "commands/app_context.hpp"
#include "commands/terminal.hpp"
#include "stores/path_scope.hpp"
#include "support/probes.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"
#include "terminal/pty_decoder.hpp"
#include "terminal/pty_host.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;
using namespace std::chrono_literals;

// A read returns the text that is complete, and an unfinished tail waits for the next one. A bad
// byte at the front is held while at most 16 bytes are pending and becomes U+FFFD at 17. Text
// ahead of it is returned first: nine c, 0xFF and sixteen d give just the nine c, though 17 bytes
// stay behind, and the next read brings those out.
TEST(PtyDecoder, HoldsSplitCharactersAndDeliversBadBytesPastTheLimit) {
  // The three UTF-8 bytes of U+20AC, cut at different points by the cases below.
  const std::string euro = "\xE2\x82\xAC";
  // U+FFFD, the replacement character, as UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> want;  // the text of each read
  };
  // One bad byte and 15 letters make exactly 16 bytes, the most that is held; the "b" of the next
  // read makes 17.
  const std::string bad_then_text16 = "\xFF" + std::string(15, 'a');
  const Case cases[] = {
      {"split euro", {"x" + euro.substr(0, 1), euro.substr(1)}, {"x", euro}},
      {"split three ways", {euro.substr(0, 1), euro.substr(1, 1), euro.substr(2) + "y"}, {"", "", euro + "y"}},
      {"bad lead held at 16", {bad_then_text16}, {""}},
      {"bad lead delivered at 17", {bad_then_text16, "b"}, {"", fffd + std::string(15, 'a') + "b"}},
      {"text before bad bytes goes first", {"ok\xFF"}, {"ok"}},
      {"two bad sequences", {"\xFF\xC3" + std::string(15, 'z')}, {fffd + fffd + std::string(15, 'z')}},
      {"long text then a split character",
       {std::string(19, 'a') + euro.substr(0, 2), euro.substr(2) + std::string(9, 'b')},
       {std::string(19, 'a'), euro + std::string(9, 'b')}},
      {"bad byte after a long run", {std::string(9, 'c') + "\xFF" + std::string(16, 'd'), "e"},
       {std::string(9, 'c'), fffd + std::string(16, 'd') + "e"}},
      {"character inside the run", {std::string(8, 'f') + euro + std::string(9, 'g')},
       {std::string(8, 'f') + euro + std::string(9, 'g')}},
  };
  for (const auto& c : cases) {
    // Each case needs its own decoder, since held bytes carry over from one read to the next.
    PtyTextDecoder d;
    // The loop indexes `want` by the reads, so a case with fewer wants must stop here.
    ASSERT_EQ(c.reads.size(), c.want.size());
    for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(d.feed(c.reads[i]), c.want[i]) << c.name << " read " << i;
  }
  PtyTextDecoder d;
  // The literal is split because "\xFFab" would be parsed as one long hex escape. Three bytes stay
  // under the limit, so nothing comes out until finish() flushes them with the bad byte replaced.
  EXPECT_EQ(d.feed("\xFF" "ab"), "");
  EXPECT_EQ(d.finish(), fffd + "ab");
  EXPECT_EQ(d.pending(), 0u);
}

TEST(PtyHost, SizeFloorShellArgsAndEnvironment) {
  // Columns and rows have separate floors, 20 and 5; a value above its floor passes unchanged, as
  // the 90 rows below do.
  EXPECT_EQ(pty_size_floor(10, 2).cols, 20);
  EXPECT_EQ(pty_size_floor(10, 2).rows, 5);
  EXPECT_EQ(pty_size_floor(0, 0).cols, 20);
  EXPECT_EQ(pty_size_floor(300, 90).rows, 90);
  EXPECT_EQ(terminal_shell_args("/bin/sh"), (std::vector<std::string>{"-l", "-i"}));
  // PowerShell and cmd do not take the POSIX login and interactive flags. The cmd case also shows
  // that an upper-case name behind backslashes is recognised.
  EXPECT_TRUE(terminal_shell_args("/opt/PowerShell/pwsh").empty());
  EXPECT_TRUE(terminal_shell_args("C:\\Windows\\CMD.EXE").empty());

  // LC_ALL would override LC_CTYPE in the child, so it has to be dropped for the character type
  // derived from LANG to count.
  ScopedEnv lang("LANG", "de_DE.UTF-8"), all("LC_ALL", "fr_FR.UTF-8"), ctype("LC_CTYPE", std::nullopt);
  auto env = terminal_env("/bin/sh", "1.2.3");
  std::map<std::string, std::string> m(env.begin(), env.end());
  EXPECT_EQ(m["LANG"], "de_DE.UTF-8");
  // count() and not operator[], which would insert the missing name and hide its absence.
  EXPECT_EQ(m.count("LC_ALL"), 0u);
  EXPECT_EQ(m["LC_CTYPE"], "de_DE.UTF-8");
  EXPECT_EQ(m["TERM_PROGRAM_VERSION"], "1.2.3");
}

// Runs the command bodies directly against a recording emitter. Output and exits arrive from the
// session's own threads, so the tests poll the recorded events and do not expect them when a call
// returns.
class PtyCommandsTest : public HomeTest {
 protected:
  PtyCommandsTest() {
    bind_terminal_commands(bodies_);
    app_.events = events_;
  }
  Result<Json> call(const std::string& name, const Json& args) {
    // The lookup is dereferenced unchecked, so `name` must be one that bind_terminal_commands
    // bound.
    return (*bodies_.find(name))(app_, args, Invocation{});
  }
  // The concatenated output of a session so far.
  std::string output(const std::string& id) {
    std::string out;
    // Filtering by session id keeps the output of two sessions open at once apart.
    for (auto& e : events_->named("terminal://data"))
      if (e.payload["sessionId"] == id) out += e.payload["data"].get<std::string>();
    return out;
  }
  // Searches the joined output, so a needle split over two events is still found. The terminal
  // also echoes what is typed: a needle must be text that the input itself does not contain, or it
  // matches before the command has run.
  bool wait_output(const std::string& id, const std::string& needle, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output(id).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // A count and not a flag, so that a second exit event for the same session shows up.
  size_t exits(const std::string& id) {
    size_t n = 0;
    for (auto& e : events_->named("terminal://exit")) n += e.payload["sessionId"] == id ? 1 : 0;
    return n;
  }
  bool wait_exit(const std::string& id, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && exits(id) == 0) std::this_thread::sleep_for(20ms);
    // Asked once more after the loop, so an exit that comes during the last sleep still counts.
    return exits(id) > 0;
  }

  // The padding is deliberate: the spawn has to report the trimmed "/bin/sh".
  ScopedEnv shell_{"SHELL", " /bin/sh "};
  // With the three locale variables unset, the shell must get the en_US.UTF-8 default that the
  // first test reads back.
  ScopedEnv lang_{"LANG", std::nullopt};
  ScopedEnv lc_all_{"LC_ALL", std::nullopt};
  ScopedEnv lc_ctype_{"LC_CTYPE", std::nullopt};
  std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(PtyCommandsTest, RealShellSeesItsEnvironmentAndEchoesInput) {
  // Every argument here is one the spawn must replace: 10 by 2 is raised to 20 by 5, the caller's
  // session id gives way to a generated one, and the blank project path falls back to the home
  // folder.
  auto r = call("terminal_pty_spawn", {{"cols", 10}, {"rows", 2}, {"sessionId", "mine"}, {"projectPath", "  "}});
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string id = (*r)["sessionId"];
  // The form of a random UUID: version digit 4, and a variant digit of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("pty_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ((*r)["shell"], "/bin/sh");
  EXPECT_EQ((*r)["cwd"], home_.home().string());
  EXPECT_EQ((*r)["cols"], 20);
  EXPECT_EQ((*r)["rows"], 5);
  EXPECT_TRUE(pty_session_live(id));

  // The echoed input shows the variable names and the answer their values, so the needle below
  // matches the answer alone. stty prints rows before columns, hence "5 20".
  ASSERT_TRUE(call("terminal_pty_write",
                   {{"sessionId", id}, {"data", "echo \"<$TERM|$TERM_PROGRAM|$LANG|$LC_ALL|$LC_CTYPE|$(stty size)>\"\n"}})
                  .has_value());
  EXPECT_TRUE(wait_output(id, "<xterm-256color|morvet-gui|en_US.UTF-8|en_US.UTF-8|en_US.UTF-8|5 20>")) << output(id);

  // The floor holds for a resize too: 0 rows become 5, while 132 columns stay.
  ASSERT_TRUE(call("terminal_pty_resize", {{"sessionId", id}, {"cols", 132}, {"rows", 0}}).has_value());
  ASSERT_TRUE(call("terminal_pty_write", {{"sessionId", id}, {"data", "echo \"[$(stty size)]\"\n"}}).has_value());
  EXPECT_TRUE(wait_output(id, "[5 132]")) << output(id);

  // The shell ends on its own: one exit, the id leaves the table.
  ASSERT_TRUE(call("terminal_pty_write", {{"sessionId", id}, {"data", "exit\n"}}).has_value());
  ASSERT_TRUE(wait_exit(id));
  // Asked without a wait after the exit event, so the session must have left the table before that
  // event is emitted.
  EXPECT_FALSE(pty_session_live(id));
  EXPECT_TRUE(events_->named("terminal://exit").back().payload["code"].is_null());
}

// A paste into a program that reads a little at a time takes longer than the write limit: it goes through
// because the limit runs from the last progress.
TEST_F(PtyCommandsTest, ALongPasteIntoASlowReaderIsWrittenWhole) {
  auto r = call("terminal_pty_spawn", {{"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string id = (*r)["sessionId"];
  // Raw mode without echo lets bytes through unedited, and the loop then takes 4096 of them every
  // 0.3 seconds. The quotes in SLOW''READER vanish when the shell runs the echo, so the joined
  // word appears in the output once stty has taken effect and not in the echoed command.
  ASSERT_TRUE(call("terminal_pty_write", {{"sessionId", id},
                                          {"data",
                                           "stty raw -echo; echo SLOW''READER; while :; do head -c 4096 "
                                           ">/dev/null; sleep 0.3; done\n"}})
                  .has_value());
  ASSERT_TRUE(wait_output(id, "SLOWREADER")) << output(id);
  const auto start = std::chrono::steady_clock::now();
  // 64 KiB at 4096 bytes a round is 16 rounds, nearly 5 seconds; the call can return a little
  // sooner because the last bytes may still sit in the terminal's buffer.
  auto w = call("terminal_pty_write", {{"sessionId", id}, {"data", std::string(64 * 1024, 'x')}});
  EXPECT_TRUE(w.has_value()) << w.error();
  EXPECT_GT(std::chrono::steady_clock::now() - start, 3s) << "the reader was not slow enough to show the limit";
  // The loop has no end of its own, so the session is closed here.
  ASSERT_TRUE(call("terminal_pty_kill", {{"sessionId", id}}).has_value());
}

TEST_F(PtyCommandsTest, UnknownIdsAndDoubleCloseGiveOneExit) {
  auto w = call("terminal_pty_write", {{"sessionId", "pty_nope"}, {"data", "x"}});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "pty session not found: pty_nope");
  EXPECT_EQ(call("terminal_pty_resize", {{"sessionId", "pty_nope"}, {"cols", 1}, {"rows", 1}}).error(),
            "pty session not found: pty_nope");

  // No arguments at all gives the default size of 80 by 24.
  auto r = call("terminal_pty_spawn", Json::object());
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string id = (*r)["sessionId"];
  EXPECT_EQ((*r)["cols"], 80);
  EXPECT_EQ((*r)["rows"], 24);
  // An empty write to a live session succeeds.
  ASSERT_TRUE(call("terminal_pty_write", {{"sessionId", id}, {"data", ""}}).has_value());
  EXPECT_EQ(*call("terminal_pty_kill", {{"sessionId", id}}), Json(nullptr));
  // Closing an id that is already closed answers null like the first close, not an error.
  EXPECT_EQ(*call("terminal_pty_kill", {{"sessionId", id}}), Json(nullptr));
  // The id is gone as soon as the kill returns, before the exit event has been waited for.
  EXPECT_EQ(call("terminal_pty_write", {{"sessionId", id}, {"data", "x"}}).error(), "pty session not found: " + id);
  ASSERT_TRUE(wait_exit(id));
  // Leaves time for a second exit event, which the count would then show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(exits(id), 1u);
  EXPECT_TRUE(events_->named("terminal://exit").back().payload["code"].is_null());
}

// The open descriptors, each with what it names: a descriptor another test is still closing is in a
// count taken before this test, but never among those this test opened.
std::set<std::pair<std::string, std::string>> open_fds() {
  std::set<std::pair<std::string, std::string>> out;
  // Error codes instead of exceptions: a descriptor may close between being listed and being read,
  // and is then skipped.
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    // The listing's own descriptor is no descriptor of the test's.
    if (link_ec || target.filename() == "fd") continue;
    out.emplace(it->path().filename().string(), target.string());
  }
  return out;
}

// The descriptors open now that were not open in `before`.
std::vector<std::string> opened_since(const std::set<std::pair<std::string, std::string>>& before) {
  std::vector<std::string> out;
  for (const auto& fd : open_fds()) {
    // Number and target are compared together, so a reused number that now names something else
    // counts as newly opened.
    if (!before.contains(fd)) out.push_back(fd.first + " -> " + fd.second);
  }
  return out;
}

// A loop that prints now and then (the reader waits for it) and one that prints without pause (the
// reader always finds output waiting): both end at the close.
TEST_F(PtyCommandsTest, CloseEndsAProgramThatIgnoresEofAndHangup) {
  for (const std::string loop : {"while :; do echo tick; sleep 0.05; done", "while :; do echo tick; done"}) {
    SCOPED_TRACE(loop);
    // Taken before the spawn, so that whatever the session opens is in the difference checked at
    // the end.
    const auto fds_before = open_fds();
    auto r = call("terminal_pty_spawn", Json::object());
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string id = (*r)["sessionId"];
    ASSERT_TRUE(call("terminal_pty_write", {{"sessionId", id}, {"data", "echo \"PID=$$=\"\n"}}).has_value());
    // The echoed input holds "PID=$$=", the answer the number.
    std::smatch m;
    std::string out;
    // Up to 500 tries of 20 ms, about 10 seconds. The search runs before `out` is assigned again,
    // so after a match `m` still points into the text it was found in.
    for (int i = 0; i < 500 && !std::regex_search(out, m, std::regex("PID=([0-9]+)=")); ++i) {
      std::this_thread::sleep_for(20ms);
      out = output(id);
    }
    ASSERT_FALSE(m.empty()) << out;
    const pid_t shell_pid = std::stoi(m[1]);
    // The loop keeps printing, never reads its input and ignores the hang-up.
    ASSERT_TRUE(call("terminal_pty_write", {{"sessionId", id}, {"data", "trap '' HUP; " + loop + "\n"}}).has_value());
    // The terminal turns each newline into "\r\n", so two ticks joined this way come from the
    // running loop and not from the echoed command line.
    ASSERT_TRUE(wait_output(id, "tick\r\ntick"));

    ASSERT_TRUE(call("terminal_pty_kill", {{"sessionId", id}}).has_value());
    // Counted once the kill has returned: from then on no data event may arrive, even from the
    // loop that prints without pause.
    const size_t data_at_kill = events_->named("terminal://data").size();
    ASSERT_TRUE(wait_exit(id, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events_->named("terminal://data").size(), data_at_kill);
    EXPECT_EQ(exits(id), 1u);

    auto end = std::chrono::steady_clock::now() + 5s;
    // The shell is reaped and the descriptors are closed in the background, so both are polled.
    // Signal 0 merely probes, and it still succeeds for a zombie, so this also waits for the
    // reaping.
    while (std::chrono::steady_clock::now() < end && (::kill(shell_pid, 0) == 0 || !opened_since(fds_before).empty()))
      std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(shell_pid, 0), 0) << "the shell is still there";
    EXPECT_EQ(opened_since(fds_before), std::vector<std::string>{});
  }
}

// Serves both ways: a true result within a long limit shows that a process was killed, a false one
// after a short limit that it was spared.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && test::process_running(pid)) std::this_thread::sleep_for(20ms);
  return !test::process_running(pid);
}

// The shell dies at the hang-up at once; what it leaves behind is killed after the grace: a
// foreground program and a background job that ignore SIGHUP, and a plain background job. Closing
// every terminal at the application's exit hangs them up as a closed window does: what ignores the
// hang-up runs on.
TEST_F(PtyCommandsTest, ProgramsThatIgnoreTheHangupDieWithTheTerminal) {
  // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
  const auto start = [&](const std::string& commands) {
    auto r = call("terminal_pty_spawn", Json::object());
    EXPECT_TRUE(r.has_value()) << r.error();
    const std::string id = (*r)["sessionId"];
    EXPECT_TRUE(call("terminal_pty_write", {{"sessionId", id}, {"data", commands}}).has_value());
    return id;
  };
  const auto pid_after = [&](const std::string& id, const std::string& tag) -> pid_t {
    std::smatch m;
    std::string out;
    // The digits tell the answer from the echo: the typed line holds "PLAIN=$!=", the output
    // "PLAIN=1234=".
    const std::regex re(tag + "=([0-9]+)=");
    for (int i = 0; i < 500 && !std::regex_search(out, m, re); ++i) {
      std::this_thread::sleep_for(20ms);
      out = output(id);
    }
    EXPECT_FALSE(m.empty()) << out;
    return m.empty() ? -1 : std::stoi(m[1]);
  };
  // exec keeps the process id and ignored signals stay ignored across it, so the printed id is
  // that of a sleep deaf to the hang-up. FRONT also ignores SIGTERM, and comes last because it
  // holds the foreground.
  const std::string jobs =
      "sleep 100 & echo PLAIN=$!=\n"
      "sh -c 'trap \"\" HUP; exec sleep 100' & echo BACK=$!=\n"
      "sh -c 'trap \"\" HUP TERM; echo FRONT=$$=; exec sleep 100'\n";
  const std::string id = start(jobs);
  const pid_t plain = pid_after(id, "PLAIN"), back = pid_after(id, "BACK"), front = pid_after(id, "FRONT");
  ASSERT_GT(front, 0);
  ASSERT_TRUE(call("terminal_pty_kill", {{"sessionId", id}}).has_value());
  for (pid_t p : {plain, back, front}) EXPECT_TRUE(wait_gone(p, 5s)) << p;

  const std::string a = start(jobs), b = start(jobs);
  const pid_t fronts[] = {pid_after(a, "FRONT"), pid_after(b, "FRONT")};
  const pid_t backs[] = {pid_after(a, "BACK"), pid_after(b, "BACK")};
  const pid_t plains[] = {pid_after(a, "PLAIN"), pid_after(b, "PLAIN")};
  // Two sessions are open, and the count must be 0 as soon as this returns.
  pty_close_all();
  EXPECT_EQ(pty_session_count(), 0u);
  // What becomes of the plain jobs is not asserted; they are just cleaned up.
  for (pid_t p : plains) ::kill(p, SIGKILL);
  for (pid_t p : {fronts[0], fronts[1], backs[0], backs[1]}) {
    // Still running after 300 ms means spared; each is then killed so that no sleep outlives the
    // test.
    EXPECT_FALSE(wait_gone(p, 300ms)) << p;
    ::kill(p, SIGKILL);
  }
}

TEST_F(PtyCommandsTest, PathExistsManyAnswersOnlyInsideThePathScope) {
  refresh_path_scope_roots();
  TempDir dir;
  learn_scope_of(dir.path(), ScopeLesson{ScopeEntry::Folder, ScopeVouch::User, {}});
  write_file(dir.path() / "f.txt", "x");
  // A link whose target does not exist counts as a missing path, although the link itself is in
  // the folder.
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  const std::string file = dir.path().string() + "/f.txt";
  Json paths = {"  " + file + " ", dir.path().string(), "   ", dir.path().string() + "/dangling", "/etc/passwd", file};
  auto r = call("path_exists_many", {{"paths", paths}});
  ASSERT_TRUE(r.has_value());
  // Paths are trimmed for the check but returned as they were given, in their order. The same file
  // with and without spaces is therefore listed twice, while the blank, the dangling link and the
  // path outside the scope drop out.
  EXPECT_EQ((*r)["existing"], Json({"  " + file + " ", dir.path().string(), file}));
  EXPECT_EQ((*call("path_exists_many", {{"paths", Json::array()}}))["existing"], Json::array());
}

// A probe of many paths outside the scope logs one line, not one a path.
TEST_F(PtyCommandsTest, PathExistsManyLogsItsDenialsOnce) {
  refresh_path_scope_roots();
  Json paths = Json::array();
  for (int i = 0; i < 50; ++i) paths.push_back("/etc/passwd");
  test::LogCapture logs;
  auto r = call("path_exists_many", {{"paths", paths}});
  ASSERT_TRUE(r.has_value());
  // Denied paths are left out of the list; the call itself succeeds.
  EXPECT_EQ((*r)["existing"], Json::array());
  size_t denials = 0;
  for (const std::string& m : logs.messages()) denials += m.find("denied") != std::string::npos;
  // Exactly one: fifty would flood the log, and none would hide the denial.
  EXPECT_EQ(denials, 1u);
}

}  // namespace
}  // namespace morvet
